#pragma once

// The main window's widgets, built in the order they stack on the screen. The application
// object owns the actions; this file owns the look.

#include <QImage>
#include <QMargins>
#include <QPixmap>
#include <QRect>
#include <QString>

class QWidget;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;
class QScrollArea;

namespace qv::ui {

struct MainWindowWidgets {
    QScrollArea* scroller = nullptr;  // holds everything below; scrolls when the window is small
    QFrame* card = nullptr;
    QLabel* logo_lbl = nullptr;  // none when there is no logo
    QLabel* title_lbl = nullptr;
    QLabel* subtitle_lbl = nullptr;
    QFrame* acc_frame = nullptr;
    QLabel* acc_lbl = nullptr;
    QPushButton* log_btn = nullptr;
    QFrame* folder_frame = nullptr;
    QLabel* folder_caption_lbl = nullptr;
    QLineEdit* folder_entry = nullptr;
    QPushButton* browse_btn = nullptr;
    QLabel* status_lbl = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* percent_lbl = nullptr;
    QFrame* btn_frame = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* resume_btn = nullptr;
    QLabel* timer_lbl = nullptr;
    QFrame* footer_frame = nullptr;
    QPushButton* about_btn = nullptr;
    QPushButton* privacy_btn = nullptr;
    QPushButton* guide_btn = nullptr;
    QLabel* credit_lbl = nullptr;
};

// The image at half size, made of every second pixel in each direction (no smoothing), so it
// looks the same on every machine.
QImage subsample_half(const QImage& image);

// Builds every widget of the window on `root`, with the buttons in their idle states. `logo` is
// the half-size logo and may be null: the logo is then left out, with no gap. `full_logo` is the
// image it was made from; on a screen of two or more device pixels per pixel the logo is drawn
// from it, at the same size on screen and sharp.
MainWindowWidgets build_main_window(QWidget* root, const QString& folder_text, const QPixmap& logo,
                                    const QImage& full_logo = QImage());

// Where a window whose inner area is `inner` and whose frame adds `frame` around it goes so that
// all of it, frame included, lies within `available`: as large as it is when that fits, else cut
// down to what fits (its contents then scroll); moved in from any edge it crosses. The inner
// area is returned.
QRect fit_window_within(const QRect& inner, const QMargins& frame, const QRect& available);

// Fits a shown top-level window into the free area of its screen (the screen less taskbars and
// docks), at whatever scale the screen has.
void fit_to_screen(QWidget* window);

}  // namespace qv::ui
