#include "backup/backup_run.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/credentials.hpp"
#include "backup/drive_client.hpp"
#include "backup/folder_resolution.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/json_text.hpp"
#include "store/stores.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"

namespace qv::backup {

namespace {

constexpr const char* ROOT_FOLDER_NAME = "QV_Norvane_Backups";
constexpr std::chrono::milliseconds PAUSE_POLL{500};

// English whatever the user's locale, so the Drive tree reads the same on every machine.
constexpr const char* MONTH_NAMES[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

int percent(std::uint64_t part, std::uint64_t whole) {
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

std::string two_digits(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

struct FolderNames {
    std::string month;  // "March 2025"
    std::string date;   // "05.03.2025"
};

FolderNames folder_names_for(double mtime) {
    const std::time_t t = static_cast<std::time_t>(std::floor(mtime));
    std::tm local{};
    if (!localtime_r(&t, &local))
        throw std::runtime_error("cannot convert a modification time to local time");
    const std::string year = std::to_string(local.tm_year + 1900);
    return {std::string(MONTH_NAMES[local.tm_mon]) + " " + year,
            two_digits(local.tm_mday) + "." + two_digits(local.tm_mon + 1) + "." + year};
}

// Whether the stores can hold `text`: their writer takes UTF-8 only.
bool storable(const std::string& text) {
    try {
        to_stored_string(text);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Linux hands out a file name as bytes, which need not be UTF-8, while a Drive name is text.
// Each stray byte is spelt "\xNN": the usual replacement character would make two such names
// one Drive file, and each upload would then overwrite the other's copy.
std::string drive_name_for(const std::string& name) {
    if (storable(name)) return name;
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;  // of the character starting at i, when one does
        while (len <= 4 && i + len <= name.size() && !storable(name.substr(i, len))) ++len;
        if (len <= 4 && i + len <= name.size()) {
            out.append(name, i, len);
            i += len;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
            out += escaped;
            ++i;
        }
    }
    return out;
}

// The names of the regular files (links followed) directly in `folder`, in the order the
// directory gives them. Throws when the folder cannot be listed.
std::vector<std::string> list_regular_files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(platform::os_path(folder))) {
        std::error_code ec;
        if (entry.is_regular_file(ec)) names.push_back(platform::utf8_text(entry.path().filename()));
    }
    return names;
}

SyncHistory load_history(const RunEnvironment& env) {
    return env.history_file.empty() ? load_sync_history() : load_sync_history(env.history_file);
}

void save_history(const RunEnvironment& env, const SyncHistory& history) {
    if (env.history_file.empty()) {
        save_sync_history(history);
    } else {
        save_sync_history(history, env.history_file);
    }
}

// Steps 3 to 9 of a run; anything thrown from here is the run's connection error.
void run_files(const RunEnvironment& env, RunReporter& reporter, const Credentials& credentials) {
    reporter.update_ui(0, texts::ESTABLISHING);

    DriveService service(credentials, env.api_root, env.http_options);
    const std::string root_id = get_or_create_folder(service, ROOT_FOLDER_NAME, std::nullopt);

    const std::string folder = env.folder_text ? env.folder_text() : std::string();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::exists(platform::os_path(folder), ec)) {
        log_diagnostic(LogKind::run_failure, std::string(texts::FOLDER_NOT_FOUND) + " (" +
                                                 (folder.empty() ? "no folder chosen" : folder) + ")");
        reporter.update_ui(0, texts::FOLDER_NOT_FOUND, palette::DANGER);
        return;
    }

    SyncHistory history = load_history(env);
    tzset();  // month and date folders follow the zone the computer is in now
    const std::vector<std::string> names = list_regular_files(folder);
    if (names.empty()) {
        reporter.update_ui(100, texts::FOLDER_EMPTY, palette::WARNING);
        return;
    }

    RealSleeper real_sleeper;
    Sleeper& sleeper = env.sleeper ? *env.sleeper : real_sleeper;
    auto wait_while_paused = [&] {
        while (env.is_paused && env.is_paused->load()) sleeper.sleep_for(PAUSE_POLL);
    };

    const std::size_t total = names.size();
    int uploaded = 0;
    int skipped = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t n = i + 1;
        const std::string& name = names[i];
        const std::string key = platform::join_history_key(folder, name);
        // Read before the upload: a file changed while it uploads counts as changed next time.
        const double mtime = platform::modification_time(key);
        const std::string position = texts::run_position(n, total, name);

        if (std::optional<double> last = history.get(key); last && *last == mtime) {
            ++skipped;
            reporter.update_ui(percent(n, total), texts::skipping(position));
            continue;
        }

        const FolderNames names_for = folder_names_for(mtime);
        const std::string month_id = get_or_create_folder(service, names_for.month, root_id);
        const std::string date_id = get_or_create_folder(service, names_for.date, month_id);

        const std::string drive_name = drive_name_for(name);
        const std::string q = "name = " + drive_query_literal(drive_name) + " and " +
                              drive_query_literal(date_id) + " in parents and trashed = false";
        const std::vector<DriveFile> existing = service.list_files(q, "files(id)");

        const std::string action = texts::upload_action(!existing.empty(), names_for.date);
        UploadHooks hooks;
        hooks.before_chunk = wait_while_paused;
        hooks.on_progress = [&](std::uint64_t confirmed, std::uint64_t size) {
            reporter.update_ui(size == 0 ? 0 : percent(confirmed, size), action + position);
        };
        if (existing.empty()) {
            service.upload_new(key, drive_name, date_id, hooks);
        } else {
            service.upload_update(key, existing.front().id, hooks);
        }

        // A key the history file cannot hold would make this and every later write of it fail, and
        // so stop every run at this file; unrecorded, the file is simply sent again next time.
        if (storable(key)) {
            history.set(key, mtime);
            save_history(env, history);
        }
        ++uploaded;
    }

    if (uploaded > 0) {
        reporter.update_ui(100, texts::sync_complete(uploaded, skipped), palette::SUCCESS);
    } else {
        reporter.update_ui(100, texts::up_to_date(skipped), palette::SUCCESS);
    }
}

}  // namespace

void run_sync(const RunEnvironment& env, RunReporter& reporter) {
    // reset_buttons() is the last act of every run, whatever happened before it.
    struct ResetAtEnd {
        RunReporter& reporter;
        ~ResetAtEnd() {
            try {
                reporter.reset_buttons();
            } catch (...) {
            }
        }
    } reset_at_end{reporter};
    // The reporter failing too must not keep the run from its reset. The diagnostic log gets
    // the cause behind the status text.
    auto report_failure = [&reporter](const char* text, const std::string& cause) {
        log_diagnostic(LogKind::run_failure, std::string(text) + " (" + cause + ")");
        try {
            reporter.update_ui(0, text, palette::DANGER);
        } catch (...) {
        }
    };

    RunCredentials creds;
    std::string creds_cause;
    try {
        creds = credentials_for_run(env.token_file);
    } catch (const std::exception& e) {
        creds.status = CredentialsStatus::unreadable;
        creds_cause = e.what();
    } catch (...) {
        creds.status = CredentialsStatus::unreadable;
    }
    if (creds.status != CredentialsStatus::usable) {
        if (creds_cause.empty()) {
            switch (creds.status) {
                case CredentialsStatus::none: creds_cause = "no usable sign-in in the token file"; break;
                case CredentialsStatus::unreadable: creds_cause = "the token file cannot be read"; break;
                case CredentialsStatus::refresh_failed: creds_cause = "the sign-in could not be renewed"; break;
                case CredentialsStatus::usable: break;
            }
        }
        report_failure(texts::AUTH_REQUIRED, creds_cause);
        return;
    }

    try {
        run_files(env, reporter, creds.credentials);
    } catch (const DriveRefreshFailed& e) {
        report_failure(texts::AUTH_REQUIRED, e.what());
    } catch (const std::exception& e) {
        report_failure(texts::CHECK_CONNECTION, e.what());
    } catch (...) {
        report_failure(texts::CHECK_CONNECTION, "an unknown failure");
    }
}

}  // namespace qv::backup
