// Connecting and disconnecting the Google account. The connection's browser round trip runs on
// a thread of its own; it reaches the window only through posted calls.

#include <QLabel>
#include <QString>
#include <QStringList>

#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/qv_norvane_app.hpp"
#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/oauth_flow.hpp"
#include "platform/os_path.hpp"
#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"
#include "ui/sign_in_box.hpp"
#include "ui/ui_thread.hpp"
#include "ui/widgets.hpp"

namespace qv {

void QVNorvaneApp::toggle_login() {
    // The file decides, not what the button shows: it may have changed behind the window's back.
    if (!token_file_exists()) {
        std::thread([this] { perform_login(); }).detach();
        return;
    }
    // No is the default: a Return meant for another window or button keeps the account.
    if (!dialogs().ask_yes_no(root, QString::fromUtf8(texts::DISCONNECT),
                              QString::fromUtf8(texts::DISCONNECT_QUESTION), false, false))
        return;
    if (!backup::remove_credentials(TOKEN_FILE)) return;  // still connected; the panel keeps saying so
    check_account_status();
    dialogs().information(root, QString::fromUtf8(texts::SUCCESS_TITLE),
                          QString::fromUtf8(texts::DISCONNECTED));
}

std::shared_ptr<backup::LoginCancel> QVNorvaneApp::begin_login_attempt() {
    auto attempt = std::make_shared<backup::LoginCancel>();
    std::shared_ptr<backup::LoginCancel> earlier;
    {
        std::lock_guard lock(login_mutex_);
        earlier = std::exchange(login_attempt_, attempt);
    }
    // One attempt at a time: the earlier one closes its listener and ends without a word.
    if (earlier) earlier->cancel();
    return attempt;
}

void QVNorvaneApp::perform_login() {
    const std::shared_ptr<backup::LoginCancel> attempt = begin_login_attempt();
    ui::post([this] { show_status(QString::fromUtf8(texts::OPENING_BROWSER)); });
    // A text given at several lengths shows the fullest one the status line has room for. A
    // warning to go with it comes up in a box once the status line shows the text.
    auto show = [this, attempt](const std::vector<std::string>& forms, const char* color,
                                const char* warning = nullptr) {
        if (attempt->cancelled()) return;  // a newer attempt owns the status line now
        QStringList shown;
        for (const auto& f : forms) shown << QString::fromStdString(f);
        ui::post([this, shown, color, warning] {
            // The attempt is over: an address to open by hand leads nowhere now.
            if (sign_in_box_) sign_in_box_->close();
            show_status(ui::fitting_text(status_lbl, shown), QString::fromLatin1(color));
            if (warning)
                dialogs().warning(root, QString::fromUtf8(texts::WARNING_TITLE), QString::fromUtf8(warning));
        });
    };
    try {
        const backup::ClientConfig config = backup::load_client_config();
        backup::LoginOptions options;
        options.open_browser = [this](const std::string& url) {
            // The desktop's opener belongs to the UI thread.
            bool opened = false;
            ui::post_and_wait([&] { opened = browser().open(url); });
            return opened;
        };
        options.browser_failed = [this, attempt](const std::string& url) {
            // Said at once rather than after the wait: the user can open the address by hand.
            log_diagnostic(LogKind::connection_warning,
                           "the browser could not be opened or has not shown the sign-in; the sign-in address is shown");
            if (attempt->cancelled()) return;
            ui::post([this, address = QString::fromStdString(url)] {
                show_status(QString::fromUtf8(texts::NO_BROWSER), QString::fromLatin1(palette::WARNING));
                if (sign_in_box_) sign_in_box_->close();
                sign_in_box_ = ui::open_sign_in_address_box(root, address);
            });
        };
        options.cancel = attempt;
        const backup::Credentials grant = backup::run_installed_app_flow(config, options);
        if (attempt->cancelled()) return;
        const bool sealed = backup::save_credentials(TOKEN_FILE, grant);
        ui::post([this] { check_account_status(); });
        // Connected all the same when nothing could seal the grant: the file is the owner's
        // alone. The user hears it once, after the success, and support finds it in the log.
        if (!sealed) log_diagnostic(LogKind::connection_warning, texts::GRANT_STORED_UNSEALED);
        show({texts::CONNECTED}, palette::SUCCESS, sealed ? nullptr : texts::GRANT_STORED_UNSEALED);
    } catch (const backup::LoginSuperseded&) {
        // A newer attempt took over; this one ends without a word.
    } catch (const backup::ClientConfigError& e) {
        log_diagnostic(LogKind::connection_error, e.what());
        std::vector<std::string> forms;
        for (const auto& f : e.forms()) forms.push_back(texts::CONNECTION_ERROR + f);
        show(forms, palette::DANGER);
    } catch (const std::exception& e) {
        log_diagnostic(LogKind::connection_error, e.what());
        show({std::string(texts::CONNECTION_ERROR) + e.what()}, palette::DANGER);
    } catch (...) {
        log_diagnostic(LogKind::connection_error, "an unknown failure");
        show({texts::CONNECTION_ERROR}, palette::DANGER);
    }
}

}  // namespace qv
