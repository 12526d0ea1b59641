#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QPixmap>

#include <algorithm>

#include "ui/emoji_text.hpp"
#include "ui/main_window.hpp"
#include "ui/widgets.hpp"

namespace {

using qv::ui::emoji_runs;

struct RunCase {
    const char* text;
    QList<QPair<int, int>> runs;
};

TEST(EmojiRuns, FindTheEmojiOfTheWindowsTexts) {
    const RunCase cases[] = {
        {"ℹ️ About App", {{0, 2}}},            // base character + U+FE0F that DejaVu also has
        {"🛡️ Privacy & Security", {{0, 3}}},  // surrogate pair + U+FE0F
        {"📁 Browse", {{0, 2}}},
        {"⏸ Pause", {{0, 1}}},  // no selector, still an emoji
        {"⏯ Resume", {{0, 1}}},
        {"✅ Account: Connected", {{0, 1}}},
        {"⚠️ Sync paused...", {{0, 2}}},
        {"✨", {{0, 1}}},
        {"• Over-the-Air Auto Updates", {}},  // the bullet is text
        {"Uploading (3/7): a.txt - 43%", {}},
        {"Done 👍🏽!", {{5, 4}}},                     // skin-tone modifier stays with its emoji
        {"👩‍💻 and 🔄🔄", {{0, 5}, {10, 4}}},  // a joined sequence; neighbours merge
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emoji_runs(QString::fromUtf8(c.text)), c.runs) << c.text;
    }
}

// Pixels that are no grey: black text on white, smoothed or not, has none of them.
int coloured_pixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 40) ++n;
        }
    }
    return n;
}

TEST(EmojiWidgets, DrawEmojiInColourAndKeepTheTextExact) {
    const QString about = QString::fromUtf8("ℹ️ About App");
    qv::ui::EmojiLabel label(about);
    label.setFont(qv::ui::ui_font(9, true));
    qv::ui::set_label_colors(&label, "#000000", "#ffffff");
    label.resize(label.sizeHint());
    EXPECT_EQ(label.text(), about);
    EXPECT_GT(coloured_pixels(label.grab().toImage()), 10);

    qv::ui::EmojiButton button(QString::fromUtf8("🛡️ Privacy & Security"),
                               {"#ffffff", "#000000", "#0d6efd", 0, 0, 0});
    button.setFont(qv::ui::ui_font(9, true));
    button.resize(button.sizeHint());
    EXPECT_EQ(button.text(), QString::fromUtf8("🛡️ Privacy & Security"));
    EXPECT_TRUE(button.shortcut().isEmpty());  // the "&" is text, not a claim on Alt+Space
    EXPECT_GT(coloured_pixels(button.grab().toImage()), 10);

    // The same grey text without an emoji stays grey: the measure sees only the emoji.
    qv::ui::EmojiLabel plain(QStringLiteral("About App"));
    plain.setFont(qv::ui::ui_font(9, true));
    qv::ui::set_label_colors(&plain, "#000000", "#ffffff");
    plain.resize(plain.sizeHint());
    EXPECT_EQ(coloured_pixels(plain.grab().toImage()), 0);
}

TEST(EmojiWidgets, ButtonFillsWithItsBackgroundAndRecoloursInPlace) {
    qv::ui::EmojiButton b(QStringLiteral("Disconnect"), {"#0d6efd", "white", {}, 10, 2});
    b.setFont(qv::ui::ui_font(9, true));
    b.resize(b.sizeHint());
    EXPECT_EQ(b.grab().toImage().pixelColor(1, 1), QColor("#0d6efd"));

    qv::ui::set_button_background(&b, "#dc3545");
    EXPECT_EQ(qv::ui::button_background(&b), "#dc3545");
    EXPECT_EQ(qv::ui::button_foreground(&b), "#ffffff");
    EXPECT_EQ(b.grab().toImage().pixelColor(1, 1), QColor("#dc3545"));
    EXPECT_EQ(b.look().padding_x, 10);  // the rest of its look stays
}

TEST(EmojiWidgets, LinkTurnsBlueOnlyWhileHeldDown) {
    qv::ui::EmojiButton link(QStringLiteral("About App"), {"#e9ecef", "#6c757d", "#0d6efd", 0, 0, 0});
    link.setFont(qv::ui::ui_font(9, true));
    link.resize(link.sizeHint());
    auto blue_pixels = [&] {
        const QImage img = link.grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.blue() - c.red() > 80) ++n;
            }
        return n;
    };
    EXPECT_EQ(blue_pixels(), 0);
    link.setDown(true);
    EXPECT_GT(blue_pixels(), 20);
    link.setDown(false);
    EXPECT_EQ(blue_pixels(), 0);
}

TEST(Logo, HalfSizeTakesEverySecondPixel) {
    QImage src(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < src.height(); ++y)
        for (int x = 0; x < src.width(); ++x) src.setPixel(x, y, qRgba(x * 30, y * 40, x + y, 255 - x));
    const QImage half = qv::ui::subsample_half(src);
    ASSERT_EQ(half.size(), QSize(4, 3));  // odd sizes keep their last row and column
    for (int y = 0; y < half.height(); ++y)
        for (int x = 0; x < half.width(); ++x)
            EXPECT_EQ(half.pixel(x, y), src.pixel(2 * x, 2 * y)) << x << "," << y;
}

TEST(Artwork, LogoAndIconAreThereInTheirSizes) {
    const QString dir = QStringLiteral(QV_TEST_SOURCE_DIR "/resources/");
    const QImage logo(dir + "logo.png");
    EXPECT_EQ(logo.size(), QSize(240, 240));

    QImageReader ico(dir + "app_icon.ico");
    QList<QSize> sizes;
    do {
        const QImage img = ico.read();
        ASSERT_FALSE(img.isNull());
        sizes.append(img.size());
    } while (ico.jumpToNextImage());
    EXPECT_EQ(sizes, (QList<QSize>{{16, 16}, {32, 32}, {48, 48}, {256, 256}}));
}

}  // namespace
