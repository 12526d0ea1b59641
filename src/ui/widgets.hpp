#pragma once

// The window's building blocks: labels and buttons that keep their text exact and draw its
// emoji in colour, frames with a background and a border, and the helpers through which the
// rest of the program recolours them.

#include <QFrame>
#include <QLabel>
#include <QMargins>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>

namespace qv::ui {

// A text or a colour of the theme (theme/texts.hpp, theme/palette.hpp) as a Qt string.
inline QString qs(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A frame filled with `background` and outlined by a `border_width` line in `border`.
class ColorFrame : public QFrame {
public:
    explicit ColorFrame(const QString& background, const QString& border = {}, int border_width = 0,
                        QWidget* parent = nullptr);
    QColor background() const { return background_; }
    QColor border() const { return border_; }
    int border_width() const { return border_width_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
    QColor border_;
    int border_width_;
};

// A label that draws its text with emoji in colour. text() stays exactly what was set. The
// text colour is the palette's WindowText, the background its Window.
class EmojiLabel : public QLabel {
public:
    explicit EmojiLabel(const QString& text = {}, QWidget* parent = nullptr);
    // Wraps at word boundaries so that no line is wider than `px` (0: one line).
    void set_wrap_width(int px);
    int wrap_width() const { return wrap_width_; }
    // One line too wide for the label is shown cut in the middle ("…"), keeping its start and
    // its end, with the whole text (full_text()) as its tooltip. Off: cut at both ends.
    void set_elide_middle(bool on);
    // What the label shows now, and the text it stands for: the "qv_full_text" property when
    // set (a shorter form of a longer message was chosen to fit), else text().
    QString shown_text() const;
    QString full_text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int wrap_width_ = 0;
    bool elide_middle_ = false;
};

// `text` cut in the middle with "…" so that it is no wider than `width` in `font` (emoji in the
// colour font), keeping as much of its start and end as fits; `text` itself when it fits. Never
// splits an emoji or a surrogate pair.
QString elide_middle(const QString& text, const QFont& font, int width);

// How a flat coloured button looks; the style sheet of an EmojiButton is made from it.
struct ButtonLook {
    QString background;
    QString foreground;
    QString active_foreground;  // while the mouse button is held down on it; none when empty
    int padding_x = 0;          // inner padding left and right
    int padding_y = 0;          // inner padding above and below
    int border = 2;             // the flat border around the padding, in the background colour
    int width_chars = 0;        // text area this many average digits wide; the text's width when 0
};

// A flat button with a hand cursor that draws its text with emoji in colour; text() stays
// exactly what was set. Space, Return and keypad Enter press it. While the user works by
// keyboard (a Tab, Return, Space or Esc since the last mouse press), the focused button wears a
// ring 2 pixels wide that stands out on its own colour (FOCUS_RING_WIDTH, focus_ring_is_dark);
// the mouse never shows one.
class EmojiButton : public QPushButton {
public:
    EmojiButton(const QString& text, const ButtonLook& look, QWidget* parent = nullptr);
    const ButtonLook& look() const { return look_; }
    void set_look(const ButtonLook& look);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // Whether the ring is drawn now.
    bool shows_focus_ring() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ButtonLook look_;
};

// The focus ring: FOCUS_RING_WIDTH pixels inside the button's edge. On a light button it is the
// heading colour; on a dark one it is white, inside a 1-pixel outline in the heading colour,
// which also parts it from the white card around the button.
inline constexpr int FOCUS_RING_WIDTH = 2;
bool focus_ring_is_dark(const QColor& background);

// The progress bar: the flat blue bar on a light trough with a white border, no bevel and no
// text, 480 long when nothing stretches it.
class ModernProgressBar : public QProgressBar {
public:
    explicit ModernProgressBar(QWidget* parent = nullptr);
    QSize sizeHint() const override;
};

// ---- the window's parts, as the tables describe them ----

// A label named `name` in "Segoe UI" `points`, `color` on `background`.
EmojiLabel* make_label(const QString& text, int points, bool bold, const QString& color,
                       const QString& background, const char* name);
// A bold button named `name` in "Segoe UI" `points`.
EmojiButton* make_button(const QString& text, int points, const ButtonLook& look, const char* name);
// A rule: a line 1 high in the window's background colour.
ColorFrame* make_rule();

// Qt shows the arrow over a disabled widget whatever its own cursor. A button that shows the
// hand in every state goes into the holder this returns, which shows the hand and which the
// mouse reaches through the button while the button is disabled.
QWidget* hand_cursor_in_every_state(QPushButton* button);

// ---- recolouring, for everyone who changes the window after start ----

// A window's (or any container's) background.
void set_window_background(QWidget* window, const QString& color);

// A label's text colour (and, when given, its background).
void set_label_color(QLabel* label, const QString& color);
void set_label_colors(QLabel* label, const QString& color, const QString& background);
// A button's background and text colour, keeping the rest of its look.
void set_button_colors(QPushButton* button, const QString& background, const QString& foreground);
void set_button_background(QPushButton* button, const QString& background);

// The first of `forms` (fullest first) whose one line fits in `label` at its present width; the
// last one when none does. For a message that a label which never wraps would otherwise cut.
QString fitting_text(const QLabel* label, const QStringList& forms);

// What is on screen now, as "#rrggbb" (for checks and tests).
QString label_color(const QLabel* label);
QString label_background(const QLabel* label);
QString button_background(const QPushButton* button);
QString button_foreground(const QPushButton* button);

}  // namespace qv::ui
