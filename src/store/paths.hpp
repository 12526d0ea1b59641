#pragma once

#include <optional>
#include <string>

namespace qv::store {

// The data folder and the paths of its files, settled once by settle_app_paths() at start,
// before any window or background thread exists, and read-only afterwards: the one source of
// these paths, which the window, the run and the update each read from here.
extern const std::string& APP_DATA_DIR;
extern const std::string& SETTINGS_FILE;         // "qv_settings.json"
extern const std::string& TOKEN_FILE;            // "token.json"
extern const std::string& LAST_ACCOUNT_FILE;     // "last_account.json"
extern const std::string& SYNC_HISTORY_FILE;     // "sync_history.json"
extern const std::string& UPLOAD_SESSIONS_FILE;  // "upload_sessions.json"
extern const std::string& BACKUP_ROOT_FILE;      // "backup_root.json"
extern const std::string& UPDATE_DOWNLOAD_FILE;  // "QV_Norvane_Update.exe"
extern const std::string& UPDATE_SCRIPT_FILE;    // "updater.bat" on Windows, "updater.sh" elsewhere

// Whether the token file exists: the one sign of a connected account for the window, run
// control, the scheduler and the run.
bool token_file_exists();

// Where the data folder is: the platform's data home joined with "QV_Norvane". Creates nothing.
std::string appdata_dir_path();

// The data folder at appdata_dir_path(), created with any missing parents when nothing exists
// at that path, and kept for this user alone (platform::make_private_folder).
std::string get_appdata_dir();

// Whether the data folder settled by settle_app_paths() may be used: nothing when it is a folder
// of this user's, for them alone (made so when it can be); else what is wrong with it, in words
// that follow the folder ("is a symbolic link"), which stops the program. The stores and the token
// file found in a usable folder are made the user's alone (files of an earlier version were
// readable by others).
std::optional<std::string> check_data_folder();

// The program's own executable, which its resources are looked up from (resource_path,
// user_guide_path); settled with the paths above, read-only afterwards like them.
extern const std::string& PROGRAM_PATH;

// Calls get_appdata_dir() and fixes the paths above for the folder it names, and PROGRAM_PATH
// for the running executable (empty when the platform cannot tell it).
void settle_app_paths();

// Fixes the paths above for the data folder `dir`, creating nothing: settle_app_paths()'s last
// step, and how tests and the programs that are not the app (benchmarks, fuzzers) point the
// paths at a folder of their own. An empty `dir` empties them all, as they are before the
// program settles them. PROGRAM_PATH is left as it is.
void settle_app_paths_at(const std::string& dir);

// Fixes PROGRAM_PATH: settle_app_paths()'s step for it, and how tests look up resources as for
// a program elsewhere (tests/support). Empty: no resource is found.
void settle_program_path_at(const std::string& executable_path);

// The folder, below an installation prefix, that holds the resources of an installed program
// (its executable being in the prefix's "bin").
inline constexpr const char* INSTALLED_RESOURCE_DIR = "../share/qv-norvane";

// The full path of a resource delivered with the program (at PROGRAM_PATH), looked up at every
// call in the program's own folders only: beside the executable when it is there (a build tree, an
// unpacked copy, the Windows program folder), else (Linux only) in INSTALLED_RESOURCE_DIR from
// the executable's folder (an installed program). A file there is used only when neither it nor
// its folder may be changed by another user (platform::writable_by_others), as in /usr/share or
// Program Files; one that may is left out with a log line. When none is found, the path beside
// the executable (which does not exist); when the one found there was left out, nothing (empty).
// Never the working folder: a program started from a shared folder would take whatever was
// planted there, an OAuth client included. Empty while PROGRAM_PATH is.
std::string resource_path(const std::string& relative_path);

// The user guide that ships with the program: "User Guide.txt" beside the Windows program;
// user-guide.md beside the program or among its resources, else in the installed documentation
// (share/doc/qv-norvane under the program's prefix). Empty when there is none.
std::string user_guide_path();

// The same lookup for an executable at `executable_path`; empty when that is empty.
std::string resource_path_for(const std::string& executable_path, const std::string& relative_path);

// Joins a folder and a file name with the platform's separator ("/" here), by the same rule
// as a history key (platform::join_history_key).
std::string join_path(const std::string& folder, const std::string& name);

}  // namespace qv::store
