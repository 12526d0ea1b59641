#pragma once

// The screen of the X display a test's program draws on (DISPLAY of the test process), read by
// colour, and the clicks a user's mouse makes on it.

#include <QImage>
#include <QPoint>
#include <QRect>

#include <utility>

namespace qv::e2e {

// The whole screen, as 32-bit RGB.
QImage grab_screen();
// The bounding box of the pixels of exactly `colour`, and how many there are.
std::pair<QRect, int> area_of(const QImage& image, const char* colour);
// How many pixels of exactly `colour` lie in `region`.
int count_in(const QImage& image, const char* colour, const QRect& region);
// A left click at a point of the screen (xdotool); false when it could not be made.
bool click_at(QPoint at);

}  // namespace qv::e2e
