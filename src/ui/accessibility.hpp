#pragma once

// What screen readers hear. Qt's own accessible interfaces give a top-level QWidget and every
// QFrame a role they do not have here (a window that reads as a filler, plain containers that
// read as frames), read the emoji in a text as part of its name, and announce every change of
// every label. The widgets that need it carry a role of their own, and the labels of the
// window have interfaces that speak their text without its emoji.

#include <QAccessible>
#include <QString>

class QWidget;

namespace qv::ui {

// Gives `widget` the accessible role `role`: a window, a dialog (modal when the widget is), a
// plain container, a status line. A label keeps its text as its name, without the emoji; a
// status line announces each change of its text. Our labels (EmojiLabel) call this themselves.
void set_accessible_role(QWidget* widget, QAccessible::Role role);

// A label whose text changes too often to announce (a countdown): read when asked, never
// announced.
void set_accessible_quiet(QWidget* label);

// `text` as a screen reader should say it: without its emoji (and their selectors and
// joiners), without the blanks that stood next to them at either end.
QString accessible_text(const QString& text);

}  // namespace qv::ui
