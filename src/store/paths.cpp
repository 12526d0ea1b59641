#include "store/paths.hpp"

#include <filesystem>
#include <system_error>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/history_journal.hpp"

namespace qv::store {

namespace {

// What the constant references below name; written by settle_app_paths_at() alone.
struct AppPaths {
    std::string data_dir;
    std::string settings;
    std::string token;
    std::string last_account;
    std::string sync_history;
    std::string upload_sessions;
    std::string backup_root;
    std::string update_download;
    std::string update_script;
} app_paths;

std::string program_path;  // PROGRAM_PATH; written by settle_program_path_at() alone

}  // namespace

const std::string& APP_DATA_DIR = app_paths.data_dir;
const std::string& SETTINGS_FILE = app_paths.settings;
const std::string& TOKEN_FILE = app_paths.token;
const std::string& LAST_ACCOUNT_FILE = app_paths.last_account;
const std::string& SYNC_HISTORY_FILE = app_paths.sync_history;
const std::string& UPLOAD_SESSIONS_FILE = app_paths.upload_sessions;
const std::string& BACKUP_ROOT_FILE = app_paths.backup_root;
const std::string& UPDATE_DOWNLOAD_FILE = app_paths.update_download;
const std::string& UPDATE_SCRIPT_FILE = app_paths.update_script;
const std::string& PROGRAM_PATH = program_path;

namespace fs = std::filesystem;
using platform::os_path;
using platform::utf8_text;

std::string join_path(const std::string& folder, const std::string& name) {
    // The same rule as a history key: one separator, and none after one already there.
    return platform::join_history_key(folder, name);
}

bool token_file_exists() {
    std::error_code ec;
    return fs::exists(os_path(TOKEN_FILE), ec);
}

std::string appdata_dir_path() {
    return join_path(platform::data_home(), "QV_Norvane");
}

std::string get_appdata_dir() {
    const std::string dir = appdata_dir_path();
    // The folder names what is backed up and every file in it: the user's alone, and made so
    // again at every start. One that cannot be created does not stop the program: the window
    // still opens, reads fall back to their defaults and each write reports its own failure.
    platform::make_private_folder(dir);
    return dir;
}

std::optional<std::string> check_data_folder() {
    if (std::optional<std::string> problem = platform::data_folder_problem(APP_DATA_DIR)) return problem;
    for (const std::string* file : {&SETTINGS_FILE, &TOKEN_FILE, &SYNC_HISTORY_FILE, &UPLOAD_SESSIONS_FILE})
        platform::make_file_private(*file);
    platform::make_file_private(HistoryJournal::journal_file_for(SYNC_HISTORY_FILE));
    return std::nullopt;
}

void settle_app_paths() {
    settle_app_paths_at(get_appdata_dir());
    std::string exe;
    try {
        exe = platform::executable_path();
    } catch (...) {
        // No path of our own: no resource can be found.
    }
    settle_program_path_at(exe);
}

void settle_program_path_at(const std::string& executable_path) {
    program_path = executable_path;
}

void settle_app_paths_at(const std::string& dir) {
    if (dir.empty()) {
        app_paths = AppPaths{};
        return;
    }
    app_paths.data_dir = dir;
    app_paths.settings = join_path(dir, "qv_settings.json");
    app_paths.token = join_path(dir, "token.json");
    app_paths.last_account = join_path(dir, "last_account.json");
    app_paths.sync_history = join_path(dir, "sync_history.json");
    app_paths.upload_sessions = join_path(dir, "upload_sessions.json");
    app_paths.backup_root = join_path(dir, "backup_root.json");
    app_paths.update_download = join_path(dir, "QV_Norvane_Update.exe");
    app_paths.update_script =
        join_path(dir, platform::CURRENT_OS == platform::Os::windows ? "updater.bat" : "updater.sh");
}

namespace {

// Whether the resource `name` in `folder` may be used: a folder or file that another user may
// change could hold whatever they put there, an OAuth client that takes the sign-in included.
bool trusted_resource(const fs::path& folder, const fs::path& name) {
    const std::string folder_text = utf8_text(folder);
    const std::string file_text = join_path(folder_text, utf8_text(name));
    const bool folder_open = platform::writable_by_others(folder_text);
    if (!folder_open && !platform::writable_by_others(file_text)) return true;
    log_diagnostic(LogKind::program_error, file_text +
                                               " is not used: " + (folder_open ? "its folder" : "it") +
                                               " may be changed by other users of this computer");
    return false;
}

}  // namespace

std::string resource_path_for(const std::string& executable_path, const std::string& relative_path) {
    if (executable_path.empty()) return {};
    std::error_code ec;
    const fs::path exe_dir = os_path(executable_path).parent_path();
    const fs::path name = os_path(relative_path);
    const std::string beside = join_path(utf8_text(exe_dir), relative_path);
    bool refused = false;
    if (fs::exists(exe_dir / name, ec)) {
        if (trusted_resource(exe_dir, name)) return beside;
        refused = true;
    }
    // An installed program: bin/qv-norvane and share/qv-norvane/ under one prefix. Linux only:
    // the Windows program's folder holds its resources itself, and "..\share" of a program in
    // a folder at the top of a drive is a folder at the top of the drive, which any user may make.
    if (platform::CURRENT_OS == platform::Os::linux_) {
        const fs::path installed = (exe_dir / os_path(INSTALLED_RESOURCE_DIR)).lexically_normal();
        if (fs::exists(installed / name, ec) && trusted_resource(installed, name))
            return join_path(utf8_text(installed), relative_path);
    }
    return refused ? std::string() : beside;
}

std::string user_guide_path() {
    const bool windows = platform::CURRENT_OS == platform::Os::windows;
    std::error_code ec;
    const std::string shipped = resource_path(windows ? "User Guide.txt" : "user-guide.md");
    if (fs::is_regular_file(os_path(shipped), ec)) return shipped;
    if (windows || PROGRAM_PATH.empty()) return {};
    const fs::path doc =
        (os_path(PROGRAM_PATH).parent_path() / "../share/doc/qv-norvane/user-guide.md").lexically_normal();
    return fs::is_regular_file(doc, ec) ? utf8_text(doc) : std::string();
}

std::string resource_path(const std::string& relative_path) {
    return resource_path_for(PROGRAM_PATH, relative_path);
}

}  // namespace qv::store
