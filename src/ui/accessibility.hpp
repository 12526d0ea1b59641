#pragma once

// What screen readers hear. Qt's own accessible interfaces give a top-level QWidget and every
// QFrame a role they do not have here (a window that reads as a filler, plain containers that
// read as frames), read the emoji in a text as part of its name, and announce every change of
// every label. The widgets that need it carry a role of their own, and the labels of the
// window have interfaces that speak their text without its emoji.

#include <QAccessible>
#include <QString>

class QLabel;
class QProgressBar;
class QWidget;

namespace qv::ui {

// Gives `widget` the accessible role `role`: a window, a dialog (modal when the widget is), a
// plain container, a status line. A label keeps its text as its name, without the emoji; a
// status line announces each change of its text. Our labels (EmojiLabel) call this themselves.
void set_accessible_role(QWidget* widget, QAccessible::Role role);

// A label whose text changes too often to announce (a countdown): read when asked, never
// announced.
void set_accessible_quiet(QWidget* label);

// `text` as a screen reader should say it: without the emoji the program puts in front of its
// texts (with its selectors and joiners, and the blanks after it). Emoji further on belong to
// what the text names (a file called "🎉 party.jpg") and are said.
QString accessible_text(const QString& text);

// The status line, where every outcome is told. Its role is a status line; its name, its text
// (AT-SPI's Text interface) and its description are its text as said. Its changes go through
// show_status_text, which tells a screen reader of each.
void make_status_line(QLabel* label);

// How a new status text reaches a screen reader:
//   spoken  a change of the line's text (AT-SPI object:text-changed) and of its description;
//   quiet   the line reads the new text when asked, nothing is announced (a countdown that
//           would otherwise be said every second);
//   alert   as spoken, and an alert besides (an error, the end of a run).
enum class StatusNotice { spoken, quiet, alert };

// Shows `text` on a status line made by make_status_line. The same text again tells nothing.
// `full` is the whole message when `text` is a shorter form of it (chosen to fit): it is what a
// screen reader says, and the line's tooltip.
void show_status_text(QLabel* label, const QString& text, StatusNotice notice, const QString& full = {});

// Raises the status line's present text as an alert, unless it was raised already: a run's
// closing text that was spoken as it came is raised once the run is over.
void alert_status(QLabel* label);

// A progress bar a screen reader reads (its value and range) but cannot move.
void make_read_only(QProgressBar* bar);

}  // namespace qv::ui
