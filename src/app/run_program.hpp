#pragma once

#include "app/qv_norvane_app.hpp"

namespace qv {

// The program's name towards the desktop: application name (the X11 window class),
// organisation and desktop file name (the Wayland app id), as the menu entry expects them.
void set_desktop_identity();

// The whole program: the data folder settled, the window and the application object built on
// `seams`, the event loop run, and the process ended with the loop's code without running any
// destructor (background threads may still be posting to the widgets). Never returns.
[[noreturn]] void run_program(int argc, char** argv, AppSeams seams);

}  // namespace qv
