#include "ui/emoji_text.hpp"

#include <QApplication>

#include <QPainter>
#include <QTextCharFormat>

#include <algorithm>
#include <cmath>

namespace qv::ui {

namespace {

constexpr char32_t VARIATION_SELECTOR_16 = 0xFE0F;
constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;
constexpr char32_t COMBINING_KEYCAP = 0x20E3;

bool is_pictograph(char32_t c) {
    if (c >= 0x1F000 && c <= 0x1FAFF) return true;  // the supplementary emoji blocks
    if (c >= 0x2600 && c <= 0x27BF) return true;    // miscellaneous symbols and dingbats
    // Emoji scattered through the technical, geometric and arrow blocks.
    static constexpr char32_t SINGLES[] = {0x231A, 0x231B, 0x2328, 0x23CF, 0x25B6, 0x25C0,
                                           0x25FB, 0x25FC, 0x25FD, 0x25FE, 0x2B05, 0x2B06,
                                           0x2B07, 0x2B1B, 0x2B1C, 0x2B50, 0x2B55};
    if (std::find(std::begin(SINGLES), std::end(SINGLES), c) != std::end(SINGLES)) return true;
    return (c >= 0x23E9 && c <= 0x23F3) || (c >= 0x23F8 && c <= 0x23FA);
}

// Characters that only ever extend the emoji before them.
bool is_emoji_extender(char32_t c) {
    return c == VARIATION_SELECTOR_16 || c == COMBINING_KEYCAP || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

struct CodePoint {
    char32_t value;
    int index;  // in UTF-16 units
    int length;
};

std::vector<CodePoint> code_points(const QString& text) {
    std::vector<CodePoint> out;
    for (int i = 0; i < text.size();) {
        char32_t c = text.at(i).unicode();
        int len = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            len = 2;
        }
        out.push_back({c, i, len});
        i += len;
    }
    return out;
}

}  // namespace

QStringList ui_font_families() {
    return {QStringLiteral("Segoe UI"), QStringLiteral("Open Sans")};
}

QFont ui_font(int point_size, bool bold) {
    QFont f;
    f.setFamilies(ui_font_families());
    f.setPointSize(point_size);
    f.setBold(bold);
    return f;
}

void use_ui_font_everywhere() {
    QFont f = QApplication::font();
    f.setFamilies(ui_font_families());
    QApplication::setFont(f);
}

QList<QPair<int, int>> emoji_runs(const QString& text) {
    const auto cps = code_points(text);
    QList<QPair<int, int>> runs;
    std::size_t i = 0;
    while (i < cps.size()) {
        const bool selected = i + 1 < cps.size() && cps[i + 1].value == VARIATION_SELECTOR_16;
        if (!is_pictograph(cps[i].value) && !selected) {
            ++i;
            continue;
        }
        const int start = cps[i].index;
        std::size_t j = i + 1;
        // Take the selectors and modifiers of this emoji, and any emoji joined to it.
        while (j < cps.size()) {
            if (is_emoji_extender(cps[j].value)) {
                ++j;
            } else if (cps[j].value == ZERO_WIDTH_JOINER && j + 1 < cps.size()) {
                j += 2;
            } else {
                break;
            }
        }
        const int end = cps[j - 1].index + cps[j - 1].length;
        if (!runs.isEmpty() && runs.last().first + runs.last().second == start) {
            runs.last().second += end - start;
        } else {
            runs.append({start, end - start});
        }
        i = j;
    }
    return runs;
}

EmojiTextLayout::EmojiTextLayout(const QString& text, const QFont& font, int wrap_width) {
    QTextCharFormat emoji_format;
    emoji_format.setFontFamilies(QStringList{QString::fromLatin1(EMOJI_FAMILY)});

    QTextOption option;
    option.setWrapMode(wrap_width > 0 ? QTextOption::WordWrap : QTextOption::NoWrap);
    option.setAlignment(Qt::AlignLeft);

    qreal y = 0;
    qreal width = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        auto layout = std::make_unique<QTextLayout>(paragraph, font);
        QList<QTextLayout::FormatRange> ranges;
        for (const auto& [start, length] : emoji_runs(paragraph)) {
            ranges.append({start, length, emoji_format});
        }
        layout->setFormats(ranges);
        layout->setTextOption(option);
        layout->beginLayout();
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(wrap_width > 0 ? wrap_width : 1e6);
            line.setPosition(QPointF(0, y));
            y += line.height();
            width = std::max(width, line.naturalTextWidth());
        }
        layout->endLayout();
        layouts_.push_back(std::move(layout));
    }
    size_ = QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(y)));
}

void EmojiTextLayout::draw(QPainter& painter, const QRect& rect, Qt::Alignment alignment, const QColor& color,
                           const QRect& clip) const {
    qreal x = rect.left();
    if (alignment & Qt::AlignHCenter) {
        x = rect.left() + (rect.width() - size_.width()) / 2.0;
    } else if (alignment & Qt::AlignRight) {
        x = rect.right() + 1 - size_.width();
    }
    qreal y = rect.top();
    if (alignment & Qt::AlignVCenter) {
        y = rect.top() + (rect.height() - size_.height()) / 2.0;
    } else if (alignment & Qt::AlignBottom) {
        y = rect.bottom() + 1 - size_.height();
    }
    painter.save();
    painter.setClipRect(clip, Qt::IntersectClip);
    painter.setPen(color);
    const QPointF origin(std::round(x), std::round(y));
    for (const auto& layout : layouts_) layout->draw(&painter, origin);
    painter.restore();
}

}  // namespace qv::ui
