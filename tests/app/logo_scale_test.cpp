// The logo on a screen of two device pixels per pixel. This file's process runs at that scale
// from its first line, before the application exists.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>

#include <cstdlib>

#include "app/app_fixture.hpp"

namespace qv::test {
namespace {

const bool SCALED = [] { return setenv("QT_SCALE_FACTOR", "2", 1) == 0; }();

using LogoScaleTest = AppTest;

TEST_F(LogoScaleTest, AtTwoDevicePixelsTheFullImageIsDrawnAtTheSameSize) {
    ASSERT_TRUE(SCALED);
    provide_resource("logo.png");
    QVNorvaneApp& app = start_app();
    app.root->show();
    QApplication::processEvents();
    auto* logo = app.root->findChild<QLabel*>("logo_lbl");
    ASSERT_NE(logo, nullptr);
    ASSERT_EQ(logo->devicePixelRatioF(), 2.0);
    EXPECT_EQ(logo->size(), QSize(120, 120));  // the same place and size on screen

    // Every device pixel comes from the 240-pixel image, none from the half-size copy.
    const QImage source = QImage(QString::fromStdString((resources() / "logo.png").string()))
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // grab() lays the label on its palette's window colour, which the card covers on screen.
    QImage expected(240, 240, QImage::Format_ARGB32_Premultiplied);
    expected.fill(logo->palette().color(QPalette::Window));
    QPainter(&expected).drawImage(0, 0, source);
    const QImage shown = logo->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.size(), QSize(240, 240));
    int differing = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 240; ++x) {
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
