// Draws the program's own artwork: a blue cloud with a white arrow going up into it, on a
// transparent ground. Writes logo.png (240 by 240) and app_icon.ico (16, 32, 48 and 256) to the
// first folder; given a second, the desktop's icon theme files below it:
// hicolor/<n>x<n>/apps/<id>.png and hicolor/scalable/apps/<id>.svg.
// With --installer <folder>: the Windows installer's pictures instead, installer-welcome.bmp
// (the side of its first and last page) and installer-header.bmp (the corner of the others).

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "platform/platform.hpp"

namespace {

// The icon's name in the desktop's icon theme: the application id of the menu entry.
constexpr const char* ICON_NAME = qv::platform::DESKTOP_APP_ID;

// The drawing, in a 100 by 100 box, as plain shapes so that the PNGs and the SVG agree.
struct Circle {
    double cx, cy, r;
};
constexpr Circle CLOUD_CIRCLES[] = {{36, 52, 20}, {58, 42, 26}, {76, 58, 16}};
constexpr QRectF CLOUD_BODY(16, 52, 76, 26);
constexpr double CLOUD_BODY_RADIUS = 13;
constexpr QPointF ARROW[] = {{54, 40}, {69, 56}, {60, 56}, {60, 70}, {48, 70}, {48, 56}, {39, 56}};
constexpr QPointF OFFSET(-4, 1);  // centres the cloud's bounding box in the square
constexpr double SHADOW_DROP = 3;
const char* const GRADIENT_TOP = "#4d94ff";
const char* const GRADIENT_BOTTOM = "#0a58ca";
constexpr QPointF GRADIENT_FROM(50, 16), GRADIENT_TO(50, 78);

QPainterPath cloud_path() {
    QPainterPath p;
    p.setFillRule(Qt::WindingFill);
    for (const Circle& c : CLOUD_CIRCLES) p.addEllipse(QPointF(c.cx, c.cy), c.r, c.r);
    p.addRoundedRect(CLOUD_BODY, CLOUD_BODY_RADIUS, CLOUD_BODY_RADIUS);
    return p.simplified();
}

QPainterPath arrow_path() {
    QPainterPath p;
    p.moveTo(ARROW[0]);
    for (std::size_t i = 1; i < std::size(ARROW); ++i) p.lineTo(ARROW[i]);
    p.closeSubpath();
    return p;
}

// The same drawing as scalable vector text. Overlapping shapes of one opaque fill show as one
// cloud; the shadow is such a group made translucent as a whole.
QByteArray svg() {
    QString out;
    QTextStream s(&out);
    auto shapes = [&s](const QString& fill) {
        for (const Circle& c : CLOUD_CIRCLES)
            s << "    <circle cx=\"" << c.cx << "\" cy=\"" << c.cy << "\" r=\"" << c.r << "\" fill=\"" << fill
              << "\"/>\n";
        s << "    <rect x=\"" << CLOUD_BODY.x() << "\" y=\"" << CLOUD_BODY.y() << "\" width=\""
          << CLOUD_BODY.width() << "\" height=\"" << CLOUD_BODY.height() << "\" rx=\"" << CLOUD_BODY_RADIUS
          << "\" fill=\"" << fill << "\"/>\n";
    };
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 100 100\">\n"
      << "  <defs>\n"
      << "    <linearGradient id=\"fill\" gradientUnits=\"userSpaceOnUse\" x1=\"" << GRADIENT_FROM.x()
      << "\" y1=\"" << GRADIENT_FROM.y() << "\" x2=\"" << GRADIENT_TO.x() << "\" y2=\"" << GRADIENT_TO.y()
      << "\">\n"
      << "      <stop offset=\"0\" stop-color=\"" << GRADIENT_TOP << "\"/>\n"
      << "      <stop offset=\"1\" stop-color=\"" << GRADIENT_BOTTOM << "\"/>\n"
      << "    </linearGradient>\n"
      << "  </defs>\n"
      << "  <g transform=\"translate(" << OFFSET.x() << " " << OFFSET.y() << ")\">\n"
      << "   <g transform=\"translate(0 " << SHADOW_DROP << ")\" opacity=\"" << 60 / 255.0 << "\">\n";
    shapes(QStringLiteral("#0d6efd"));
    s << "   </g>\n"
      << "   <g>\n";
    shapes(QStringLiteral("url(#fill)"));
    s << "   </g>\n"
      << "   <polygon fill=\"#ffffff\" points=\"";
    for (std::size_t i = 0; i < std::size(ARROW); ++i)
        s << (i ? " " : "") << ARROW[i].x() << "," << ARROW[i].y();
    s << "\"/>\n"
      << "  </g>\n"
      << "</svg>\n";
    s.flush();
    return out.toUtf8();
}

QImage draw(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 100.0, size / 100.0);
    p.translate(OFFSET);

    // A soft shadow under the cloud.
    p.save();
    p.translate(0, SHADOW_DROP);
    p.fillPath(cloud_path(), QColor(13, 110, 253, 60));
    p.restore();

    QLinearGradient fill(GRADIENT_FROM, GRADIENT_TO);
    fill.setColorAt(0, QColor(GRADIENT_TOP));
    fill.setColorAt(1, QColor(GRADIENT_BOTTOM));
    p.fillPath(cloud_path(), fill);
    p.fillPath(arrow_path(), QColor("#ffffff"));
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

void put16(QByteArray& out, std::uint16_t v) {
    out.append(char(v & 0xff));
    out.append(char(v >> 8));
}
void put32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
}

// One icon image as a 32-bit bottom-up DIB with its AND mask, as ICO files hold them.
QByteArray dib(const QImage& img) {
    QByteArray out;
    const int w = img.width();
    const int h = img.height();
    const int mask_stride = ((w + 31) / 32) * 4;
    put32(out, 40);
    put32(out, std::uint32_t(w));
    put32(out, std::uint32_t(2 * h));  // colour rows and mask rows
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, std::uint32_t(w * h * 4 + mask_stride * h));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            out.append(char(qBlue(line[x])));
            out.append(char(qGreen(line[x])));
            out.append(char(qRed(line[x])));
            out.append(char(qAlpha(line[x])));
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QByteArray row(mask_stride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.append(row);
    }
    return out;
}

QByteArray ico(const QList<QImage>& images) {
    QList<QByteArray> bodies;
    for (const QImage& img : images) bodies.append(dib(img));
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, std::uint16_t(images.size()));
    std::uint32_t offset = 6 + 16 * std::uint32_t(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const int s = images[i].width();
        out.append(char(s >= 256 ? 0 : s));  // 0 stands for 256
        out.append(char(s >= 256 ? 0 : s));
        out.append('\0');
        out.append('\0');
        put16(out, 1);
        put16(out, 32);
        put32(out, std::uint32_t(bodies[i].size()));
        put32(out, offset);
        offset += std::uint32_t(bodies[i].size());
    }
    for (const QByteArray& b : bodies) out.append(b);
    return out;
}

bool write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The icon theme's files below `dir`.
bool write_theme_icons(const QString& dir) {
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(dir).arg(size);
        QDir().mkpath(folder);
        if (!draw(size).save(folder + "/" + ICON_NAME + ".png", "PNG")) return false;
    }
    const QString scalable = dir + QStringLiteral("/hicolor/scalable/apps");
    QDir().mkpath(scalable);
    return write_file(scalable + "/" + ICON_NAME + ".svg", svg());
}

// The installer's pictures, in the sizes its pages show them at 100 % (Windows stretches them
// for larger scales), as 24-bit bitmaps. The welcome side: the window's blue, the cloud in a
// white disc; the header corner: the cloud on the header's white.
bool write_installer_pictures(const QString& dir) {
    QImage side(164, 314, QImage::Format_RGB32);
    {
        QPainter p(&side);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient ground(0, 0, 0, side.height());
        ground.setColorAt(0, QColor(GRADIENT_TOP));
        ground.setColorAt(1, QColor(GRADIENT_BOTTOM));
        p.fillRect(side.rect(), ground);
        const QPointF centre(side.width() / 2.0, 112);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#ffffff"));
        p.drawEllipse(centre, 62, 62);
        p.drawImage(QRectF(centre.x() - 50, centre.y() - 50, 100, 100), draw(200));
        // Three rising dots under the disc: the backup's steps, in the lighter blue.
        p.setBrush(QColor(255, 255, 255, 110));
        for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(centre.x() - 24 + 24 * i, 214 - 6 * i), 5, 5);
    }
    QImage corner(150, 57, QImage::Format_RGB32);
    corner.fill(QColor("#ffffff"));
    {
        QPainter p(&corner);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(corner.width() - 56, 3, 51, 51), draw(102));
    }
    QDir().mkpath(dir);
    return side.save(dir + QStringLiteral("/installer-welcome.bmp"), "BMP") &&
           corner.save(dir + QStringLiteral("/installer-header.bmp"), "BMP");
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--installer")
        return write_installer_pictures(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    if (!draw(240).save(dir + QStringLiteral("/logo.png"), "PNG")) return 1;
    if (!write_file(dir + QStringLiteral("/app_icon.ico"), ico({draw(16), draw(32), draw(48), draw(256)})))
        return 1;
    if (argc > 2 && !write_theme_icons(QString::fromLocal8Bit(argv[2]))) return 1;
    return 0;
}
