#pragma once

#include <QString>

class QWidget;

namespace qv::ui {

// The box for a sign-in whose browser could not be opened: it tells the user so and shows the
// address in a read-only entry (selectable) with a Copy button, so it can be opened by hand.
// Not modal: the window keeps working while the user signs in. Closes itself when closed;
// returns the box.
QWidget* open_sign_in_address_box(QWidget* parent, const QString& url);

}  // namespace qv::ui
