// Draws the program's own artwork: a blue cloud with a white arrow going up into it, on a
// transparent ground. Writes logo.png (240 by 240) and app_icon.ico (16, 32, 48 and 256).

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <cstdlib>

namespace {

QPainterPath cloud_path() {
    // In a 100 by 100 box.
    QPainterPath p;
    p.setFillRule(Qt::WindingFill);
    p.addEllipse(QPointF(36, 52), 20, 20);
    p.addEllipse(QPointF(58, 42), 26, 26);
    p.addEllipse(QPointF(76, 58), 16, 16);
    p.addRoundedRect(QRectF(16, 52, 76, 26), 13, 13);
    return p.simplified();
}

QPainterPath arrow_path() {
    QPainterPath p;
    p.moveTo(54, 40);
    p.lineTo(69, 56);
    p.lineTo(60, 56);
    p.lineTo(60, 70);
    p.lineTo(48, 70);
    p.lineTo(48, 56);
    p.lineTo(39, 56);
    p.closeSubpath();
    return p;
}

QImage draw(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 100.0, size / 100.0);
    p.translate(-4, 1);  // centre the cloud's bounding box in the square

    // A soft shadow under the cloud.
    p.save();
    p.translate(0, 3);
    p.fillPath(cloud_path(), QColor(13, 110, 253, 60));
    p.restore();

    QLinearGradient fill(QPointF(50, 16), QPointF(50, 78));
    fill.setColorAt(0, QColor("#4d94ff"));
    fill.setColorAt(1, QColor("#0a58ca"));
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

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    if (!draw(240).save(dir + QStringLiteral("/logo.png"), "PNG")) return 1;
    QFile f(dir + QStringLiteral("/app_icon.ico"));
    if (!f.open(QIODevice::WriteOnly)) return 1;
    const QByteArray data = ico({draw(16), draw(32), draw(48), draw(256)});
    return f.write(data) == data.size() ? 0 : 1;
}
