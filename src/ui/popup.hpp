#pragma once

#include <QPoint>
#include <QSize>
#include <QString>

class QWidget;

namespace qv::ui {

inline constexpr int POPUP_SIZE = 460;
inline constexpr int POPUP_MESSAGE_WRAP = 360;

// Where the top-left corner of a pop-up of `size` goes so that it stands centred on `root`: the
// middle of the main window's content, less half the pop-up. Deliberately not kept on the screen.
QPoint popup_position(const QWidget* root, const QSize& size);

// Builds and shows an information pop-up over `root`: fixed 460 wide and 460 high, or as high as
// its message needs to be shown whole with the button under it, transient for the main
// window, application modal, a card with the sparkles, `header`, a rule, `message` wrapped at
// 360 pixels and a "Got it!" button that closes it. Deleted when closed. Returns at once.
QWidget* open_info_popup(QWidget* root, const QString& title, const QString& header, const QString& message);

}  // namespace qv::ui
