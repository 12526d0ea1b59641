// Connecting and disconnecting the Google account. The connection's browser round trip runs on
// a thread of its own; it reaches the window only through posted calls.

#include <QLabel>
#include <QString>
#include <QStringList>

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/qv_norvane_app.hpp"
#include "backup/client_config.hpp"
#include "backup/credentials.hpp"
#include "backup/credentials_refresh.hpp"
#include "backup/drive_client.hpp"
#include "backup/folder_resolution.hpp"
#include "backup/oauth_flow.hpp"
#include "backup/token_file.hpp"
#include "control/client_config_refusal.hpp"
#include "control/sign_in_pages.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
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
    if (!store::token_file_exists()) {
        platform::start_detached([this] { perform_login(); });
        return;
    }
    // No is the default: a Return meant for another window or button keeps the account.
    if (!dialogs().ask_yes_no(root, QString::fromUtf8(texts::DISCONNECT),
                              QString::fromUtf8(texts::DISCONNECT_QUESTION), false, false))
        return;
    disconnect();
}

void QVNorvaneApp::disconnect() {
    // Off the UI thread: the record may have to be opened with the keyring's key, and Google
    // is asked to withdraw the grant, each of which may take seconds.
    log_btn->setEnabled(false);
    platform::start_detached([this] {
        const std::optional<backup::Credentials> record = backup::read_credentials(store::TOKEN_FILE);
        const bool removed = backup::remove_credentials(store::TOKEN_FILE);
        if (removed) folder_cache.forget_all();  // the next account's tree is found afresh
        // Withdrawn only once the file is gone: a grant still in the file must still work.
        bool withdrawn = true;
        if (removed && (!record || record->refresh_token || !record->token.empty())) {
            withdrawn = record && backup::revoke_grant(*record);
            if (!withdrawn)
                store::log_diagnostic(store::LogKind::connection_warning,
                                      record
                                          ? "Google could not be reached to withdraw the grant"
                                          : "the grant could not be read, so it was not withdrawn at Google");
        }
        ui::post([this, removed, withdrawn] {
            log_btn->setEnabled(true);
            if (!removed) return;  // still connected; the panel keeps saying so
            account_.reset();
            keyring_locked_ = false;
            check_account_status();
            const std::string text = std::string(texts::DISCONNECTED) + (withdrawn ? "" : texts::NOT_REVOKED);
            dialogs().information(root, QString::fromUtf8(texts::SUCCESS_TITLE),
                                  QString::fromStdString(text));
        });
    });
}

void QVNorvaneApp::show_account(const std::optional<backup::AccountIdentity>& account) {
    ui::post([this, account] {
        account_ = account;
        check_account_status();
    });
}

void QVNorvaneApp::identify_account() {
    std::optional<backup::Credentials> record = backup::read_credentials(store::TOKEN_FILE);
    if (!record) return;
    if (record->account) show_account(record->account);
    try {
        backup::DriveService drive(*record, backup::resolve_drive_api_root());
        const backup::AccountIdentity now = drive.about_user();
        if (now != record->account) {
            backup::note_account_in_token_file(store::TOKEN_FILE, record->refresh_token, now);
            show_account(now);
        }
        backup::save_last_account(store::LAST_ACCOUNT_FILE, now);
    } catch (const std::exception& e) {
        // Offline, or the grant no longer works: the next run says so in its own words.
        store::log_diagnostic(store::LogKind::connection_warning,
                              std::string("Drive did not say whose account this is: ") + e.what());
    }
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
                                const std::vector<std::string>& warnings = {}) {
        if (attempt->cancelled()) return;  // a newer attempt owns the status line now
        QStringList shown;
        for (const auto& f : forms) shown << QString::fromStdString(f);
        ui::post([this, shown, color, warnings] {
            // The attempt is over: an address to open by hand leads nowhere now.
            if (sign_in_box_) sign_in_box_->close();
            show_status(ui::fitting_text(status_lbl, shown), QString::fromLatin1(color), shown.front());
            for (const auto& w : warnings)
                dialogs().warning(root, QString::fromUtf8(texts::WARNING_TITLE), QString::fromStdString(w));
        });
    };
    try {
        const backup::ClientConfig config = backup::load_client_config();
        backup::LoginOptions options;
        options.pages = control::sign_in_page;
        options.open_browser = [this](const std::string& url) {
            // The desktop's opener belongs to the UI thread.
            bool opened = false;
            ui::post_and_wait([&] { opened = browser().open(url); });
            return opened;
        };
        options.browser_failed = [this, attempt](const std::string& url) {
            // Said at once rather than after the wait: the user can open the address by hand.
            store::log_diagnostic(
                store::LogKind::connection_warning,
                "the browser could not be opened or has not shown the sign-in; the sign-in address is shown");
            if (attempt->cancelled()) return;
            ui::post([this, address = QString::fromStdString(url)] {
                show_status(QString::fromUtf8(texts::NO_BROWSER), QString::fromLatin1(palette::WARNING));
                if (sign_in_box_) sign_in_box_->close();
                sign_in_box_ = ui::open_sign_in_address_box(root, address);
            });
        };
        options.cancel = attempt;
        backup::Credentials grant = backup::run_installed_app_flow(config, options);
        if (attempt->cancelled()) return;
        // Whose Drive the backups will go to. Connected all the same when Drive does not say:
        // the panel then names no account until a later start asks again.
        try {
            grant.account = backup::DriveService(grant, backup::resolve_drive_api_root()).about_user();
        } catch (const std::exception& e) {
            store::log_diagnostic(store::LogKind::connection_warning,
                                  std::string("Drive did not say whose account this is: ") + e.what());
        }
        const std::optional<backup::AccountIdentity> before =
            backup::load_last_account(store::LAST_ACCOUNT_FILE);
        // A keyring that asks the user (a password for a new keyring, an unlock) is given the
        // time to: the status line says what the program waits for meanwhile.
        const platform::SealOutcome sealing =
            backup::save_credentials(store::TOKEN_FILE, grant, [this, attempt] {
                if (attempt->cancelled()) return;
                ui::post([this] { show_status(QString::fromUtf8(texts::WAITING_FOR_KEYRING)); });
            });
        keyring_locked_ = false;
        // Whoever signed in, the next run finds its tree with Drive afresh.
        folder_cache.forget_all();
        std::vector<std::string> warnings;
        if (grant.account) {
            if (before && before->permission_id != grant.account->permission_id)
                warnings.push_back(texts::another_account(before->email, grant.account->email));
            try {
                backup::save_last_account(store::LAST_ACCOUNT_FILE, *grant.account);
            } catch (const std::exception& e) {
                store::log_diagnostic(store::LogKind::program_error, e.what());
            }
        }
        show_account(grant.account);
        // Connected all the same when nothing could seal the grant: the file is the owner's
        // alone. The user hears it once, after the success, and support finds it in the log.
        if (sealing != platform::SealOutcome::sealed) {
            const char* words = sealing == platform::SealOutcome::declined
                                    ? texts::GRANT_STORED_UNSEALED_DECLINED
                                    : texts::GRANT_STORED_UNSEALED;
            store::log_diagnostic(store::LogKind::connection_warning, words);
            warnings.push_back(words);
        }
        show({texts::CONNECTED}, palette::SUCCESS, warnings);
    } catch (const backup::LoginSuperseded&) {
        // A newer attempt took over; this one ends without a word.
    } catch (const backup::ClientConfigError& e) {
        store::log_diagnostic(store::LogKind::connection_error, e.what());
        std::vector<std::string> forms;
        for (const auto& f : control::client_config_refusal(e)) forms.push_back(texts::CONNECTION_ERROR + f);
        show(forms, palette::DANGER);
    } catch (const std::exception& e) {
        store::log_diagnostic(store::LogKind::connection_error, e.what());
        show({std::string(texts::CONNECTION_ERROR) + e.what()}, palette::DANGER);
    } catch (...) {
        store::log_diagnostic(store::LogKind::connection_error, "an unknown failure");
        show({texts::CONNECTION_ERROR}, palette::DANGER);
    }
}

}  // namespace qv
