#pragma once

// The program's colours, in one place for the engine and the window alike. The engine names a
// colour with each status it reports; the window paints its parts with them. Every colour is
// "#rrggbb" text (or a colour name) that Qt's colour parser and CSS both read.

namespace qv::palette {

inline constexpr const char* BACKGROUND = "#e9ecef";  // window, footer, pop-ups, rules, progress trough
inline constexpr const char* CARD = "#ffffff";        // cards, progress bar border
inline constexpr const char* BORDER = "#dee2e6";      // card and panel borders
inline constexpr const char* PANEL = "#f8f9fa";       // account panel and folder entry backgrounds
inline constexpr const char* HEADING = "#212529";     // titles, Pause button text
inline constexpr const char* CAPTION = "#343a40";     // folder caption
inline constexpr const char* TEXT = "#495057";        // default status, entry, pop-up and account text
inline constexpr const char* MUTED = "#6c757d";       // subtitle, Browse button, footer links
inline constexpr const char* FAINT = "#adb5bd";       // percent label, busy Force Sync Now, credit line
inline constexpr const char* PRIMARY = "#0d6efd";     // progress, connect and "Got it!", resume and download
inline constexpr const char* SUCCESS = "#198754";     // Force Sync Now, connected, success messages
inline constexpr const char* DANGER = "#dc3545";      // errors, not connected, Disconnect
inline constexpr const char* WARNING = "#ffc107";     // Pause button, paused, empty folder, installing
inline constexpr const char* INFO = "#17a2b8";        // Resume button
inline constexpr const char* TIMER = "#0dcaf0";       // the auto-sync countdown
inline constexpr const char* ON_ACCENT = "white";     // text on coloured buttons
// A disabled button: the muted grey on the window's grey (4.0:1). Against every enabled run
// button its text or its background stands at 3:1 or more (Force Sync Now's green against the
// grey 3.8:1, Pause's dark text against this text 3.2:1, Resume's white 4.8:1), so it does not
// pass for enabled, whatever colours the eye tells apart.
inline constexpr const char* DISABLED_TEXT = "#6c757d";
inline constexpr const char* DISABLED_BACKGROUND = "#e9ecef";

}  // namespace qv::palette
