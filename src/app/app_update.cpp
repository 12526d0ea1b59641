// The self-update as the window sees it: the check's question and the download's reports.
// The update engine does the work on background threads; everything it shows is posted here.

#include <QPushButton>
#include <QString>

#include "app/qv_norvane_app.hpp"
#include "control/update_status.hpp"
#include "platform/platform.hpp"
#include "store/paths.hpp"
#include "theme/texts.hpp"
#include "ui/ui_thread.hpp"
#include "update/update_check.hpp"
#include "update/update_download.hpp"

namespace qv {

namespace {

// Turns the download's reports into posts to the UI thread, in the order they are made.
class PostingUpdateReporter final : public update::UpdateReporter, control::UpdateView {
public:
    explicit PostingUpdateReporter(QVNorvaneApp& app) : app_(app) {}

    void report(const update::UpdateEvent& event) override { control::show_update_event(event, *this); }

private:
    void update_ui(int pct, const std::string& text, const std::string& color) override {
        ui::post([&app = app_, pct, text, color] { app.update_ui(pct, text, color); });
    }

    void update_error(const std::string& text) override {
        ui::post([&app = app_, text] {
            app.dialogs().error(app.root, QString::fromUtf8(texts::UPDATE_ERROR_TITLE),
                                QString::fromStdString(text));
        });
    }

    void reset_buttons_if_idle() override {
        // Decided on the UI thread when the post is carried out: during a run the buttons stand
        // as the run has them, and its own end resets them.
        ui::post([&app = app_] { app.reset_buttons_if_idle(); });
    }

    QVNorvaneApp& app_;
};

}  // namespace

void QVNorvaneApp::check_for_updates() {
    const auto offer = update::check_for_update(update_config());
    if (!offer) return;
    ui::post([this, version = offer->version, url = offer->url] { prompt_update(version, url); });
}

void QVNorvaneApp::prompt_update(const std::string& server_version,
                                 const std::optional<std::string>& download_url) {
    const QString text = QString::fromStdString(texts::update_available(server_version));
    if (!dialogs().ask_yes_no(root, QString::fromUtf8(texts::UPDATE_AVAILABLE_TITLE), text, true)) return;
    // Disabled only: the colour stays until the next reset.
    start_btn->setEnabled(false);
    // The offered version goes along: the signed release statement must name the same one.
    platform::start_detached(
        [this, download_url, server_version] { perform_update(download_url, server_version); });
}

void QVNorvaneApp::perform_update(const std::optional<std::string>& download_url,
                                  const std::string& server_version) {
    PostingUpdateReporter reporter(*this);
    update::run_update(download_url, server_version, update_config(), reporter, sleeper());
}

}  // namespace qv
