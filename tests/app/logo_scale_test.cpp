// The logo on a screen of more than one device pixel per pixel: 2, and (built a second time as
// logo_scale_fractional_test) 1.5. Each process runs at its scale from its first line, before
// the application exists.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>

#include <cstdlib>

#include "app/app_fixture.hpp"

namespace qv::test {
namespace {

#ifndef QV_LOGO_SCALE
#define QV_LOGO_SCALE "2"
#endif
const double SCALE = std::atof(QV_LOGO_SCALE);
const bool SCALED = [] { return setenv("QT_SCALE_FACTOR", QV_LOGO_SCALE, 1) == 0; }();

using LogoScaleTest = AppTest;

TEST_F(LogoScaleTest, AboveOneDevicePixelTheFullImageIsDrawnAtTheSameSize) {
    ASSERT_TRUE(SCALED);
    provide_resource("logo.png");
    QVNorvaneApp& app = start_app();
    app.root->show();
    QApplication::processEvents();
    auto* logo = app.root->findChild<QLabel*>("logo_lbl");
    ASSERT_NE(logo, nullptr);
    ASSERT_EQ(logo->devicePixelRatioF(), SCALE);
    EXPECT_EQ(logo->size(), QSize(120, 120));  // the same place and size on screen

    // Every device pixel comes from the 240-pixel image, none from the half-size copy (which,
    // scaled up, would differ at nearly every edge of the drawing).
    const int side = static_cast<int>(120 * SCALE);
    const QImage source = QImage(QString::fromStdString((resources() / "logo.png").string()))
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // grab() lays the label on its palette's window colour, which the card covers on screen.
    QImage expected(side, side, QImage::Format_ARGB32_Premultiplied);
    expected.fill(logo->palette().color(QPalette::Window));
    {
        QPainter p(&expected);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(0, 0, side, side), source);
    }
    const QImage shown = logo->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.size(), QSize(side, side));
    int differing = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const QColor a(shown.pixel(x, y)), b(expected.pixel(x, y));
            if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                    std::abs(a.blue() - b.blue()) >
                6)
                ++differing;
        }
    EXPECT_EQ(differing, 0);
}

}  // namespace
}  // namespace qv::test
