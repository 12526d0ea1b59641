#include "e2e/e2e_screen.hpp"

#include <QColor>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <string>

namespace qv::e2e {

QImage grab_screen() {
    static int argc = 3;
    static char arg0[] = "e2e", arg1[] = "-platform", arg2[] = "xcb";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
}

std::pair<QRect, int> area_of(const QImage& image, const char* colour) {
    const QRgb want = QColor(colour).rgb();
    QRect box;
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] & 0xffffff) == (want & 0xffffff)) {
                box = box.united(QRect(x, y, 1, 1));
                ++count;
            }
    }
    return {box, count};
}

int count_in(const QImage& image, const char* colour, const QRect& region) {
    const QRgb want = QColor(colour).rgb() & 0xffffff;
    const QRect r = region.intersected(image.rect());
    int count = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) count += (line[x] & 0xffffff) == want;
    }
    return count;
}

bool click_at(QPoint at) {
    const std::string command =
        "xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1 </dev/null";
    return std::system(command.c_str()) == 0;
}

}  // namespace qv::e2e
