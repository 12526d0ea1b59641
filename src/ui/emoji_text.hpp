#pragma once

// Emoji in the window's texts come out of the colour emoji font. Qt 6.4 picks fonts per
// character and ignores the emoji variation selector, so a sign such as "ℹ️" that DejaVu also
// has would be drawn black and white. The widgets keep their text exact and draw it through
// these helpers, which lay out every emoji run in the colour font and the rest in the widget's
// own font (the colour font first for the whole text would space digits and blanks oddly).

#include <QColor>
#include <QFont>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <vector>

class QPainter;

namespace qv::ui {

inline constexpr const char* EMOJI_FAMILY = "Noto Color Emoji";

// The family list every widget asks for: "Segoe UI" first, then the family the set-up
// installs, so Linux desktops show a humanist sans of similar width.
QStringList ui_font_families();

// "Segoe UI" (or its fallback) at `point_size`, bold when asked.
QFont ui_font(int point_size, bool bold = false);

// Makes the families above the whole program's, at the platform's size, so that what draws no
// font of its own (message boxes, the folder chooser) draws in them too. Once a QApplication
// exists.
void use_ui_font_everywhere();

// The character ranges (start index, length, in UTF-16 units) of `text` that are emoji: a
// pictograph, or any character followed by the emoji variation selector U+FE0F, together with
// the selectors, joiners and skin-tone modifiers that belong to it.
QList<QPair<int, int>> emoji_runs(const QString& text);

// `text` laid out in `font` with its emoji runs in the colour font. With `wrap_width` > 0,
// lines break at word boundaries so that none is wider than that; otherwise one line. Line
// feeds in the text always start a new line.
class EmojiTextLayout {
public:
    EmojiTextLayout(const QString& text, const QFont& font, int wrap_width = 0);
    // The size of the block of lines.
    QSize size() const { return size_; }
    // Draws the block placed in `rect` by `alignment` (the block moves as a whole; its lines are
    // left-justified against one another), in `color`, clipped to `clip`.
    void draw(QPainter& painter, const QRect& rect, Qt::Alignment alignment, const QColor& color,
              const QRect& clip) const;

private:
    std::vector<std::unique_ptr<QTextLayout>> layouts_;
    QSize size_;
};

}  // namespace qv::ui
