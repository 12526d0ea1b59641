/*
 * Feeds hand-made update events to show_update_event and compares the calls it makes on the view,
 * written down as text lines, with the exact lines expected for each event.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/update_status.hpp"

namespace qv::control {
namespace {

using Kind = update::UpdateEvent::Kind;

struct Journal final : UpdateView {
    void update_ui(int pct, const std::string& text, const std::string& color) override {
        lines.push_back("ui " + std::to_string(pct) + " " + text + " " + color);
    }
    void update_error(const std::string& text) override { lines.push_back("error " + text); }
    void reset_buttons_if_idle() override { lines.push_back("reset"); }
    // One list shared by the three overrides, so the order between different kinds of call is
    // checked too: a failure must give the error, then the status at 0, then the reset.
    std::vector<std::string> lines;
};

TEST(UpdateStatus, EachEventIsShownInTheWindowsWordsAndAFailureEndsWithTheButtonsBack) {
    // The two failed cases differ only in their text: an empty one must bring up the general
    // message.
    const std::vector<std::pair<update::UpdateEvent, std::vector<std::string>>> cases = {
        {{Kind::starting, 0, {}}, {"ui 0 Downloading new version... #0d6efd"}},
        {{Kind::downloading, 42, {}}, {"ui 42 Downloading... (42%) #0d6efd"}},
        {{Kind::downloaded, 100, {}}, {"ui 100 Download finished! #0d6efd"}},
        {{Kind::installing, 100, {}}, {"ui 100 ⏳ Installing... Please wait! #ffc107"}},
        {{Kind::failed, 0, "The download ended before it was complete."},
         {"error Update error:\nThe download ended before it was complete.",
          "ui 0 Update failed. Try again. #dc3545", "reset"}},
        {{Kind::failed, 0, {}},
         {"error Update error:\nAn unexpected error occurred.", "ui 0 Update failed. Try again. #dc3545",
          "reset"}},
    };
    for (const auto& [event, lines] : cases) {
        // A fresh journal for each event, or lines of earlier cases would spoil the comparison.
        Journal view;
        show_update_event(event, view);
        EXPECT_EQ(view.lines, lines);
    }
}

}  // namespace
}  // namespace qv::control
