#include "ui/widgets.hpp"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <cmath>

#include "theme/palette.hpp"
#include "ui/accessibility.hpp"
#include "ui/emoji_text.hpp"

namespace qv::ui {

namespace {

QString button_style_sheet(const ButtonLook& look) {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: %3px solid %1; padding: %4px %5px; }"
               " QPushButton:disabled { color: %6; background-color: %7; border-color: %7; }")
        .arg(look.background, look.foreground)
        .arg(look.border)
        .arg(look.padding_y)
        .arg(look.padding_x)
        .arg(qs(palette::DISABLED_TEXT), qs(palette::DISABLED_BACKGROUND));
}

QString color_name(const QColor& c) {
    return c.name(QColor::HexRgb);
}

}  // namespace

// ---- ColorFrame ----

ColorFrame::ColorFrame(const QString& background, const QString& border, int border_width, QWidget* parent)
    : QFrame(parent), background_(background), border_(border), border_width_(border_width) {
    setContentsMargins(border_width, border_width, border_width, border_width);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A coloured box that holds other widgets: nothing a screen reader should name.
    set_accessible_role(this, QAccessible::Client);
}

void ColorFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect all = rect();
    if (border_width_ > 0) {
        p.fillRect(all, border_);
        p.fillRect(all.adjusted(border_width_, border_width_, -border_width_, -border_width_), background_);
    } else {
        p.fillRect(all, background_);
    }
}

// ---- EmojiLabel ----

EmojiLabel::EmojiLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    set_accessible_role(this, QAccessible::StaticText);  // its text without the emoji
}

void EmojiLabel::set_wrap_width(int px) {
    wrap_width_ = px;
    updateGeometry();
    update();
}

QSize EmojiLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    return EmojiTextLayout(text(), font(), wrap_width_).size().grownBy(m);
}

QSize EmojiLabel::minimumSizeHint() const {
    return sizeHint();
}

void EmojiLabel::set_elide_middle(bool on) {
    elide_middle_ = on;
    update();
}

QString EmojiLabel::full_text() const {
    const QString full = property("qv_full_text").toString();
    return full.isEmpty() ? text() : full;
}

QString EmojiLabel::shown_text() const {
    if (!elide_middle_ || wrap_width_ > 0) return text();
    return elide_middle(text(), font(), contentsRect().width());
}

void EmojiLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter p(this);
    const QRect area = contentsRect();
    const QColor color =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    const QString shown = shown_text();
    if (elide_middle_) {
        // The whole text on hovering whenever the line does not show it all.
        const QString tip = shown == full_text() ? QString() : full_text();
        if (toolTip() != tip) setToolTip(tip);
    }
    EmojiTextLayout(shown, font(), wrap_width_).draw(p, area, alignment(), color, area);
}

QString elide_middle(const QString& text, const QFont& font, int width) {
    const auto fits = [&](const QString& s) { return EmojiTextLayout(s, font).size().width() <= width; };
    if (fits(text)) return text;
    // Cut points that split no emoji and no surrogate pair.
    QList<bool> cuttable(text.size() + 1, true);
    for (const auto& run : emoji_runs(text))
        for (int i = run.first + 1; i < run.first + run.second; ++i) cuttable[i] = false;
    for (int i = 1; i < text.size(); ++i)
        if (text[i].isLowSurrogate()) cuttable[i] = false;
    const QString ellipsis(QChar(0x2026));
    const auto cut = [&](int keep) {
        int head = (keep + 1) / 2, tail = text.size() - keep / 2;
        while (head > 0 && !cuttable[head]) --head;
        while (tail < text.size() && !cuttable[tail]) ++tail;
        return text.left(head).trimmed() + ellipsis + text.mid(tail).trimmed();
    };
    // The most characters kept that still fit.
    int lo = 0, hi = int(text.size()) - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (fits(cut(mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return cut(lo);
}

namespace {

// Whether the user is working the window by keyboard: the last key that moves the focus or
// presses a button came after the last mouse press. Qt's own sign of it, WA_KeyboardFocusChange,
// is cleared whenever a window becomes active, so a keyboard user would lose the ring on every
// return from a pop-up.
class KeyboardUse final : public QObject {
public:
    using QObject::QObject;
    static bool active;

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            switch (static_cast<QKeyEvent*>(event)->key()) {
                case Qt::Key_Tab:
                case Qt::Key_Backtab:
                case Qt::Key_Return:
                case Qt::Key_Enter:
                case Qt::Key_Space:
                case Qt::Key_Escape:
                    set(true);
                    break;
                default:
                    break;
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            set(false);
        }
        return false;
    }

private:
    static void set(bool on) {
        if (active == on) return;
        active = on;
        if (QWidget* focused = QApplication::focusWidget()) focused->update();
    }
};

bool KeyboardUse::active = false;

void watch_keyboard_use() {
    static const bool installed = [] {
        qApp->installEventFilter(new KeyboardUse(qApp));
        return true;
    }();
    (void)installed;
}

}  // namespace

// ---- EmojiButton ----

EmojiButton::EmojiButton(const QString& text, const ButtonLook& look, QWidget* parent)
    : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    // QAbstractButton reads "&" as a mnemonic: "Privacy & Security" would claim Alt+Space, the
    // window menu's key. Our texts are shown as they are and claim no key.
    setShortcut(QKeySequence());
    watch_keyboard_use();
    // A screen reader says the words, not the emoji, and reads "&" as it stands.
    if (const QString spoken = accessible_text(text); spoken != text || text.contains(QLatin1Char('&')))
        setAccessibleName(spoken);
    set_look(look);
}

bool focus_ring_is_dark(const QColor& background) {
    // Light buttons (the Pause yellow, the footer's grey) take the dark ring: the relative
    // luminance splits the palette's button colours far from the middle.
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double lum = 0.2126 * linear(background.redF()) + 0.7152 * linear(background.greenF()) +
                       0.0722 * linear(background.blueF());
    return lum > 0.4;
}

bool EmojiButton::shows_focus_ring() const {
    return hasFocus() && isEnabled() && KeyboardUse::active;
}

void EmojiButton::keyPressEvent(QKeyEvent* event) {
    const auto mods = event->modifiers() & ~Qt::KeypadModifier;
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && mods == Qt::NoModifier &&
        !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void EmojiButton::set_look(const ButtonLook& look) {
    look_ = look;
    setStyleSheet(button_style_sheet(look_));
    updateGeometry();
    update();
}

QSize EmojiButton::sizeHint() const {
    const QSize text = EmojiTextLayout(this->text(), font()).size();
    const int content_width =
        look_.width_chars > 0 ? look_.width_chars * QFontMetrics(font()).horizontalAdvance(QLatin1Char('0'))
                              : text.width();
    const int frame = 2 * look_.border;
    return {content_width + 2 * look_.padding_x + frame, text.height() + 2 * look_.padding_y + frame};
}

void EmojiButton::paintEvent(QPaintEvent*) {
    QStylePainter p(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text.clear();
    option.icon = QIcon();
    option.state &= ~QStyle::State_HasFocus;  // our own ring below, not the style's faint frame
    p.drawControl(QStyle::CE_PushButton, option);

    QColor color = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    if (isEnabled() && isDown() && !look_.active_foreground.isEmpty())
        color = QColor(look_.active_foreground);
    const int b = look_.border;
    const QRect inner = rect().adjusted(b, b, -b, -b);
    const QRect text_area =
        inner.adjusted(look_.padding_x, look_.padding_y, -look_.padding_x, -look_.padding_y);
    EmojiTextLayout(text(), font()).draw(p, text_area, Qt::AlignCenter, color, inner);

    if (shows_focus_ring()) {
        const QColor heading(qs(palette::HEADING));
        // Filled bands rather than a stroked pen: exact pixels, whatever the render hints.
        const auto ring = [&](const QRect& r, int width, const QColor& c) {
            p.fillRect(QRect(r.left(), r.top(), r.width(), width), c);
            p.fillRect(QRect(r.left(), r.bottom() - width + 1, r.width(), width), c);
            p.fillRect(QRect(r.left(), r.top(), width, r.height()), c);
            p.fillRect(QRect(r.right() - width + 1, r.top(), width, r.height()), c);
        };
        if (focus_ring_is_dark(QColor(button_background(this)))) {
            ring(rect(), FOCUS_RING_WIDTH, heading);
        } else {
            ring(rect(), 1, heading);
            ring(rect().adjusted(1, 1, -1, -1), FOCUS_RING_WIDTH, Qt::white);
        }
    }
}

// ---- ModernProgressBar ----

ModernProgressBar::ModernProgressBar(QWidget* parent) : QProgressBar(parent) {
    setOrientation(Qt::Horizontal);
    setRange(0, 100);
    setValue(0);
    setTextVisible(false);
    // The style sheet is this bar's alone: every other widget keeps the colours it was given.
    setStyleSheet(
        QStringLiteral("QProgressBar { background-color: %1; border: 1px solid %2; border-radius: 0px; }"
                       " QProgressBar::chunk { background-color: %3; border: none; margin: 0px; }")
            .arg(qs(palette::BACKGROUND), qs(palette::CARD), qs(palette::PRIMARY)));
}

QSize ModernProgressBar::sizeHint() const {
    return {480, 18};
}

// ---- the window's parts ----

EmojiLabel* make_label(const QString& text, int points, bool bold, const QString& color,
                       const QString& background, const char* name) {
    auto* l = new EmojiLabel(text);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(ui_font(points, bold));
    set_label_colors(l, color, background);
    return l;
}

EmojiButton* make_button(const QString& text, int points, const ButtonLook& look, const char* name) {
    auto* b = new EmojiButton(text, look);
    b->setObjectName(QString::fromLatin1(name));
    b->setFont(ui_font(points, true));
    return b;
}

ColorFrame* make_rule() {
    auto* r = new ColorFrame(qs(palette::BACKGROUND));
    r->setObjectName(QStringLiteral("rule"));
    r->setFixedHeight(1);
    set_accessible_role(r, QAccessible::Separator);
    return r;
}

namespace {

class PassMouseWhileDisabled final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            auto* w = static_cast<QWidget*>(watched);
            w->setAttribute(Qt::WA_TransparentForMouseEvents, !w->isEnabled());
        }
        return false;
    }
};

}  // namespace

QWidget* hand_cursor_in_every_state(QPushButton* button) {
    auto* holder = new QWidget;
    holder->setObjectName(button->objectName() + QStringLiteral("_holder"));
    holder->setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(button);
    button->installEventFilter(new PassMouseWhileDisabled(button));
    button->setAttribute(Qt::WA_TransparentForMouseEvents, !button->isEnabled());
    return holder;
}

// ---- recolouring ----

void set_window_background(QWidget* window, const QString& color) {
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, QColor(color));
    window->setPalette(pal);
    window->setAutoFillBackground(true);
}

void set_label_color(QLabel* label, const QString& color) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(color));
    label->setPalette(pal);
}

void set_label_colors(QLabel* label, const QString& color, const QString& background) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(color));
    pal.setColor(QPalette::Window, QColor(background));
    label->setPalette(pal);
    label->setAutoFillBackground(true);
}

void set_button_colors(QPushButton* button, const QString& background, const QString& foreground) {
    if (auto* b = dynamic_cast<EmojiButton*>(button)) {
        ButtonLook look = b->look();
        look.background = background;
        look.foreground = foreground;
        b->set_look(look);
        return;
    }
    button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: %2; }").arg(background, foreground));
}

void set_button_background(QPushButton* button, const QString& background) {
    set_button_colors(button, background, button_foreground(button));
}

QString fitting_text(const QLabel* label, const QStringList& forms) {
    if (forms.isEmpty()) return {};
    const int room = label->contentsRect().width();
    for (const QString& form : forms)
        if (EmojiTextLayout(form, label->font()).size().width() <= room) return form;
    return forms.back();
}

QString label_color(const QLabel* label) {
    return color_name(label->palette().color(QPalette::WindowText));
}

QString label_background(const QLabel* label) {
    return color_name(label->palette().color(QPalette::Window));
}

QString button_background(const QPushButton* button) {
    if (auto* b = dynamic_cast<const EmojiButton*>(button)) return color_name(QColor(b->look().background));
    const_cast<QPushButton*>(button)->ensurePolished();
    return color_name(button->palette().color(QPalette::Button));
}

QString button_foreground(const QPushButton* button) {
    if (auto* b = dynamic_cast<const EmojiButton*>(button)) return color_name(QColor(b->look().foreground));
    const_cast<QPushButton*>(button)->ensurePolished();
    return color_name(button->palette().color(QPalette::ButtonText));
}

}  // namespace qv::ui
