#pragma once

// The application object: the one place where the window and the engine meet. Its methods
// keep the program's names (run_sync, start_thread, toggle_login, ...), are short and
// delegate to the engine layers. The methods are defined in one file per concern:
//   qv_norvane_app.cpp  construction, update_ui, check_account_status, select_folder, pop-ups
//   app_account.cpp     toggle_login, perform_login
//   app_run.cpp         start_thread, pause_sync, resume_sync, reset_buttons, run_sync,
//                       auto_sync_loop
//   app_update.cpp      check_for_updates, prompt_update, perform_update

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "backup/backup_run.hpp"
#include "backup/folder_resolution.hpp"
#include "backup/oauth_flow.hpp"
#include "control/run_control.hpp"
#include "platform/clock.hpp"
#include "theme/palette.hpp"
#include "ui/dialogs.hpp"
#include "update/update_config.hpp"

class QWidget;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QProgressBar;

namespace qv {

// The folder entry's text as background threads see it: a copy the UI thread refreshes on
// every change of the entry, guarded so a reader always gets a whole string.
class GuardedText {
public:
    void set(std::string s) {
        std::lock_guard lock(mutex_);
        text_ = std::move(s);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// What tests replace: the boxes and the folder chooser, the browser, every wait, and what the
// update checks and downloads from.
struct AppSeams {
    std::shared_ptr<ui::Dialogs> dialogs;          // QtDialogs when empty
    std::shared_ptr<ui::BrowserLauncher> browser;  // the desktop's browser when empty
    std::shared_ptr<platform::Sleeper> sleeper;    // real time when empty
    bool start_background_threads = true;          // the update check and the scheduler
    // Asked on the run worker before each run: why no backup may run now (this copy does not
    // hold the data folder's one-copy lock and cannot take it), or nothing. Empty: every run may.
    std::function<std::optional<std::string>()> one_copy_gate;
    // The update's configuration for the life of the object: build_update_config() when empty.
    std::optional<update::UpdateConfig> update_config;
};

class QVNorvaneApp {
public:
    // Builds the application object on the main window, in the start-up order.
    explicit QVNorvaneApp(QWidget* root, AppSeams seams = {});
    // The window may outlive the object (tests); its entry then reports to nobody.
    ~QVNorvaneApp();
    QVNorvaneApp(const QVNorvaneApp&) = delete;
    QVNorvaneApp& operator=(const QVNorvaneApp&) = delete;

    // ---- main window and pop-ups (UI thread) ----
    void update_ui(int pct, const std::string& text, const std::string& color = palette::TEXT);
    // The bar and its percent alone.
    void show_progress(int pct);
    // Every new status text goes through here: shown, in `color` when one is given, and told to
    // a screen reader (errors as alerts, a retry countdown only when asked for). `full` is the
    // whole message when `text` is a shorter form of it.
    void show_status(const QString& text, const std::optional<QString>& color = std::nullopt,
                     const QString& full = {});
    // Brings the main window to the front, restored and active: a second start of the program
    // asks for this instead of running beside us.
    void show_window();
    void check_account_status();
    void select_folder();
    // Saves a folder typed or pasted into the entry, as Browse saves a pick, once it names an
    // existing folder: on Enter, on leaving the entry, and when a run starts (UI thread).
    void keep_typed_folder();
    // Returns the pop-up it opened (modal, not waited for), so callers and tests can reach it.
    QWidget* create_modern_popup(const QString& title, const QString& header_title,
                                 const QString& content_text);
    QWidget* show_about();
    QWidget* show_privacy();
    // Opens the installed user guide in the desktop's viewer for it.
    void open_user_guide();

    // ---- account connection ----
    void toggle_login();   // UI thread
    void perform_login();  // authorisation thread
    // Names the connected account in the panel: first as the grant remembers it, then as Drive
    // says now (kept with the grant when it changed). Background thread; started at each start.
    void identify_account();

    // ---- run control (UI thread) and the run worker ----
    void start_thread();
    void pause_sync();
    void resume_sync();
    void reset_buttons();
    void run_sync();        // run worker
    void auto_sync_loop();  // scheduler thread

    // ---- self-update ----
    void check_for_updates();  // update-check thread
    void prompt_update(const std::string& server_version, const std::optional<std::string>& download_url);
    // The update download thread's body, for the version the manifest offered.
    void perform_update(const std::optional<std::string>& download_url, const std::string& server_version);

    // ---- fields ----
    QWidget* root = nullptr;
    nlohmann::ordered_json settings;
    std::atomic<bool> is_running{false};
    std::atomic<bool> is_paused{false};
    backup::DriveCheckSchedule drive_check;  // only the run worker touches it, one run at a time
    // The backup tree's folders as the runs found them; Connect and Disconnect empty it.
    backup::FolderCache folder_cache;
    int auto_sync_interval = 3600;

    QFrame* card = nullptr;
    QPixmap logo_img;
    QLabel* acc_lbl = nullptr;
    QPushButton* log_btn = nullptr;
    GuardedText folder_var;  // the guarded copy of folder_entry's text
    QLineEdit* folder_entry = nullptr;
    QLabel* status_lbl = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* percent_lbl = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* resume_btn = nullptr;
    QLabel* timer_lbl = nullptr;
    QPushButton* about_btn = nullptr;
    QPushButton* privacy_btn = nullptr;
    QPushButton* guide_btn = nullptr;

    ui::Dialogs& dialogs() { return *seams_.dialogs; }
    ui::BrowserLauncher& browser() { return *seams_.browser; }
    platform::Sleeper& sleeper() { return *seams_.sleeper; }
    const update::UpdateConfig& update_config() const { return *seams_.update_config; }

private:
    void build_widgets();
    AppSeams seams_;
    std::string saved_folder_;  // what the settings file holds, as far as this window knows
    QMetaObject::Connection typed_folder_connection_;  // the entry's editingFinished

    // ---- account connection state (app_account.cpp) ----
    // Makes a new connection attempt the current one and ends the one before it.
    std::shared_ptr<backup::LoginCancel> begin_login_attempt();
    std::mutex login_mutex_;
    std::shared_ptr<backup::LoginCancel> login_attempt_;
    // The box with the sign-in address, while one is open (UI thread).
    QPointer<QWidget> sign_in_box_;
    // The connected account as last heard of, for the panel (UI thread).
    std::optional<backup::AccountIdentity> account_;
    // Whether the last run found the sealed grant that the keyring could not open.
    std::atomic<bool> keyring_locked_{false};
    void show_account(const std::optional<backup::AccountIdentity>& account);  // from any thread
    void disconnect();  // UI thread, once the user has said yes

    // ---- run state (app_run.cpp) ----
public:
    // reset_buttons() for callers outside a run (a failed update download): carried out only
    // when no run is under way, so it never re-enables Force Sync Now under a running backup.
    void reset_buttons_if_idle();

private:
    control::RunControl& run_control();
    std::unique_ptr<control::RunControlView> run_view_;
    std::unique_ptr<control::RunControl> run_control_;

    // ---- update state (app_update.cpp) ----
};

}  // namespace qv
