#include "backup/backup_run.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backup/credentials.hpp"
#include "backup/credentials_refresh.hpp"
#include "backup/drive_client.hpp"
#include "backup/drive_names.hpp"
#include "backup/folder_resolution.hpp"
#include "backup/oauth_token.hpp"
#include "backup/retry.hpp"
#include "backup/run_end.hpp"
#include "backup/token_file.hpp"
#include "backup/upload_resume.hpp"
#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/history_journal.hpp"
#include "store/paths.hpp"
#include "store/sync_history.hpp"
#include "store/upload_sessions.hpp"

namespace qv::backup {

namespace {

constexpr std::chrono::milliseconds PAUSE_POLL{500};

int percent(std::uint64_t part, std::uint64_t whole) {
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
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

// How many folders lie directly in `folder`; 0 when it cannot be listed.
std::size_t count_subfolders(const std::string& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(platform::os_path(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code kind;
        if (it->is_directory(kind)) ++n;
    }
    return n;
}

// A cached folder of the backup tree that Drive no longer has (404), or holds in the trash.
struct FolderTreeChanged {
    std::string folder_id;  // empty: somewhere in the file's folder chain, to be found out
};

// The backup root changed during the run: the files' pass starts again.
struct TreeRebound {};

// Another file's upload ended the run: the uploads still under way stop at their next chunk.
struct RunStopped {};

// A file's turn in the run.
struct FileTurn {
    std::size_t n = 0;               // its number in the run, from 1
    std::string name;                // in the folder being backed up
    std::vector<std::string> chain;  // its folders, root first, as resolved
    unsigned tree_epoch = 0;         // the folder tree's mends when its folders were resolved
};

// Lets go of a held lock for the lifetime of the scope (a request that others need not wait
// for), and takes it again however the scope ends.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

// What the run reports while files are in flight: what the lowest-numbered file still under way
// last told. The others' steps are kept, not reported, so the status line does not jump between
// files.
class FilesUnderWay {
public:
    explicit FilesUnderWay(RunReporter& shown) : shown_(shown) {}

    void begin(std::size_t n) {
        std::lock_guard lock(mutex_);
        told_.emplace(n, std::nullopt);
    }
    // A file whose turn is over at once (skipped, left out): shown while no file is under way.
    void show_passing(const RunEvent& step) {
        std::lock_guard lock(mutex_);
        if (told_.empty()) shown_.report(step);
    }
    void show(std::size_t n, const RunEvent& step) {
        std::lock_guard lock(mutex_);
        const auto it = told_.find(n);
        if (it == told_.end()) return;
        it->second = step;
        if (it == told_.begin()) shown_.report(step);
    }
    // The file is done: the next one still under way takes the line with its last step.
    void end(std::size_t n) {
        std::lock_guard lock(mutex_);
        const bool was_shown = !told_.empty() && told_.begin()->first == n;
        told_.erase(n);
        if (was_shown && !told_.empty() && told_.begin()->second) shown_.report(*told_.begin()->second);
    }

private:
    RunReporter& shown_;
    std::mutex mutex_;
    std::map<std::size_t, std::optional<RunEvent>> told_;  // by file number
};

// Runs `call`, which names `parent_id` as the folder it works in; a 404 means that folder is gone.
template <typename Call>
auto in_folder(const std::string& parent_id, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const DriveUploadTargetGone&) {
        throw FolderTreeChanged{parent_id};
    } catch (const HttpStatusError& e) {
        if (e.status() == 404) throw FolderTreeChanged{parent_id};
        throw;
    }
}

// A run once its sign-in is usable: the backup folder in Drive, the local folder's files and the
// closing message; anything thrown from here ends the run with its error message.
//
// Up to files_in_flight threads take the files in turn. One lock (state_) guards everything
// the files share: the history and its journal (one writer at a time, whole lines), the store
// of unfinished uploads, the folder tree and the day folders' listings, the counts. A thread
// holds it for all of a file's turn but the upload itself, so a folder the tree lacks is made
// by the first thread that needs it while the others wait for it.
class FilesRun {
public:
    FilesRun(const RunEnvironment& env, RunReporter& reporter, const Credentials& credentials,
             RetryLoop& retry, FolderCache& folders)
        : env_(env),
          reporter_(reporter),
          folders_(folders),
          service_(credentials, env.api_root, env.http_options),
          journal_(store::SYNC_HISTORY_FILE),
          under_way_(reporter),
          in_flight_limit_(std::max<std::size_t>(1, env.files_in_flight)) {
        // A finished upload's session is forgotten in memory and leaves the store with the next
        // fold, which has to reach the disk anyway.
        if (env.journal_fold_bytes > 0) journal_.min_fold_bytes = env.journal_fold_bytes;
        journal_.after_fold = [this] {
            if (sessions_dirty_) save_sessions();
        };
        service_.set_retry(&retry);
        if (env.largest_chunk > 0) service_.set_largest_chunk(env.largest_chunk);
    }

    // However the run ends, what it recorded goes into the history file (best effort: the
    // journal keeps it otherwise, for the next run to fold).
    ~FilesRun() {
        try {
            if (journal_.pending()) {
                journal_.fold(history_);
            } else if (sessions_dirty_) {
                save_sessions();
            }
        } catch (const std::exception&) {
        }
    }

    // Drive asked for fewer requests: half as many files at once, for the rest of the run.
    // Takes no lock: it is called from requests made under any of them.
    void slow_down() {
        std::size_t was = in_flight_limit_.load();
        while (was > 1 && !in_flight_limit_.compare_exchange_weak(was, was / 2)) {
        }
        if (was <= 1) return;
        store::log_diagnostic(store::LogKind::retry,
                              "Drive asked for fewer requests: " + std::to_string(was / 2) +
                                  (was / 2 == 1 ? " file" : " files") + " at a time for the rest of the run");
    }

    void run() {
        reporter_.report(RunEvent::connecting());
        folders_.begin_run();
        bool root_made = false;
        const std::string root = fresh_root_id(root_made);  // before the local folder is looked at

        const std::string folder = env_.folder_text ? env_.folder_text() : std::string();
        std::error_code ec;
        if (folder.empty() || !std::filesystem::exists(platform::os_path(folder), ec)) {
            store::log_diagnostic(store::LogKind::run_failure,
                                  std::string(run_end_log_words(RunEnd::folder_not_found)) + " (" +
                                      (folder.empty() ? "no folder chosen" : folder) + ")");
            reporter_.report(RunEvent::failed(RunEnd::folder_not_found));
            return;
        }

        own_files_ = program_file_ids();
        sessions_ = store::UploadSessions::load(store::UPLOAD_SESSIONS_FILE);
        history_ = journal_.load();
        drop_finished_sessions();
        bind_to_root(root, root_made);
        platform::reload_time_zone();  // month and date folders follow the zone the computer is in now
        try {
            folder_ = platform::open_folder(folder);
        } catch (const std::exception&) {
            // Each file is then listed and looked at by its whole path.
        }
        std::optional<std::vector<std::string>> listed = folder_ ? folder_->regular_files() : std::nullopt;
        const std::vector<std::string> names = listed ? std::move(*listed) : list_regular_files(folder);
        if (names.empty()) {
            // Only the files directly in the folder are backed up: a folder whose files all lie
            // in subfolders looks empty to the run, which the log says in so many words.
            if (const std::size_t subfolders = count_subfolders(folder); subfolders > 0)
                store::log_diagnostic(store::LogKind::run_failure,
                                      std::string("folder is empty (") + folder +
                                          " holds no files of its own, only " + std::to_string(subfolders) +
                                          (subfolders == 1 ? " subfolder" : " subfolders") +
                                          "; files in subfolders are not backed up)");
            reporter_.report(RunEvent::finished({}));
            return;
        }

        total_ = names.size();
        if (env_.drive_check && !history_.empty()) {
            const auto now = std::chrono::system_clock::now();
            if (env_.drive_check->due(now)) {
                check_tree(folder, names);
                env_.drive_check->last = now;
            }
        }
        for (;;) {
            try {
                back_up_all(folder, names);
                break;
            } catch (const TreeRebound&) {
                // The tree the files went to so far is gone: they all go again, into the new one.
                uploaded_ = skipped_ = unreadable_ = not_verified_ = 0;
            }
        }

        reporter_.report(RunEvent::finished({total_, uploaded_, skipped_, unreadable_, not_verified_}));
    }

private:
    void back_up_all(const std::string& folder, const std::vector<std::string>& names) {
        std::size_t threads = 0;
        {
            std::lock_guard lock(turns_mutex_);
            next_turn_ = 0;
            first_failure_ = nullptr;
            threads = std::min(in_flight_limit_.load(), names.size());
        }
        stopping_ = false;
        std::vector<std::thread> helpers;
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([this, &folder, &names] { take_turns(folder, names); });
            } catch (const std::system_error&) {
                break;  // fewer at once
            }
        }
        take_turns(folder, names);
        for (std::thread& helper : helpers) helper.join();
        if (first_failure_) std::rethrow_exception(first_failure_);
    }

    // Takes the next file while fewer than the limit are under way, until none is left or the
    // run is to end.
    void take_turns(const std::string& folder, const std::vector<std::string>& names) {
        for (;;) {
            std::size_t i = 0;
            std::optional<platform::FileStamp> to_send;
            {
                std::unique_lock lock(turns_mutex_);
                turns_changed_.wait(lock, [&] {
                    return stopping_ || next_turn_ >= names.size() || active_ < in_flight_limit_.load();
                });
                // The files whose turn is a look alone (unchanged, or not to be looked at) go by
                // here, one after the other, while the thread holds the turns.
                try {
                    while (!stopping_ && next_turn_ < names.size() &&
                           !(to_send = look_at(folder, names[next_turn_], next_turn_ + 1)))
                        ++next_turn_;
                } catch (...) {
                    if (!first_failure_) first_failure_ = std::current_exception();
                    stopping_ = true;
                }
                if (stopping_ || next_turn_ >= names.size()) {
                    turns_changed_.notify_all();
                    return;
                }
                i = next_turn_++;
                ++active_;
            }
            under_way_.begin(i + 1);
            try {
                back_up_file(folder, names[i], i + 1, *to_send);
            } catch (const RunStopped&) {
            } catch (...) {
                std::lock_guard lock(turns_mutex_);
                if (!first_failure_) first_failure_ = std::current_exception();
                stopping_ = true;
            }
            under_way_.end(i + 1);
            {
                std::lock_guard lock(turns_mutex_);
                --active_;
            }
            turns_changed_.notify_all();
        }
    }

    void back_up_file(const std::string& folder, const std::string& name, std::size_t n,
                      const platform::FileStamp& before) {
        try {
            back_up(folder, name, n, before);
        } catch (const platform::UnreadableFile& e) {
            std::lock_guard lock(state_);
            leave_out(folder, name, e.what());
        } catch (const DriveUploadMismatch& e) {
            // The file was read well; Drive keeps storing something else. Not the user's disk.
            std::lock_guard lock(state_);
            store::log_diagnostic(store::LogKind::run_failure,
                                  "Drive's copy of \"" + platform::join_history_key(folder, name) +
                                      "\" could not be verified, twice: " + e.what());
            forget_session(platform::join_history_key(folder, name));
            ++not_verified_;
        }
    }

    // The history is the program's belief about Drive: once a day it is held against Drive's own
    // listing of the program's files (a page per 1 000 items), and a file recorded as backed up
    // whose copy is not in its date folder (deleted, trashed with a folder, or of another size)
    // is sent again by this run.
    void check_tree(const std::string& folder, const std::vector<std::string>& names) {
        const std::vector<DriveItemInfo> items = service_.list_own_items();
        std::map<std::pair<std::string, std::string>, std::string> folders;  // the oldest of a name
        std::map<std::pair<std::string, std::string>, std::vector<std::uint64_t>> copies;
        for (const DriveItemInfo& item : items) {
            if (item.folder) {
                folders.emplace(std::make_pair(item.parent, item.name), item.id);
            } else {
                copies[{item.parent, item.name}].push_back(item.size.value_or(UINT64_MAX));
            }
        }
        const auto folder_in = [&](const std::string& parent, const std::string& name) -> std::string {
            const auto it = folders.find({parent, name});
            return it == folders.end() ? std::string() : it->second;
        };
        std::size_t recorded = 0;
        for (const std::string& name : names) {
            const std::string key = platform::join_history_key(folder, name);
            const std::optional<double> last = history_.get(key);
            if (!last) continue;
            try {
                const platform::FileStamp now = stamp_of(key, name);
                if (now.mtime != *last) continue;  // it goes anyway
                ++recorded;
                const FolderNames names_for = folder_names_for(now.mtime);
                const std::string date = folder_in(folder_in(bound_root_, names_for.month), names_for.date);
                const auto found = copies.find({date, drive_name_for(name)});
                const bool there =
                    !date.empty() && found != copies.end() &&
                    std::find(found->second.begin(), found->second.end(), now.size) != found->second.end();
                if (!there) unconfirmed_.insert(key);
            } catch (const platform::UnreadableFile&) {
                // Its turn in the run says so.
            }
        }
        store::log_diagnostic(
            store::LogKind::run_failure,
            "the check against Drive found " + std::to_string(unconfirmed_.size()) + " of " +
                std::to_string(recorded) +
                " recorded files missing, in the trash or of another size; they are sent again (" +
                std::to_string(items.size()) + " items listed)");
    }

    std::string root_id(bool* made = nullptr) {
        return get_or_create_folder(service_, folders_, ROOT_FOLDER_NAME, std::nullopt, made);
    }

    // The root as Drive has it now: a cached root that went into the trash or was deleted since
    // the last run is found or made again (one request a run, so that the history is never
    // trusted for a tree the user threw away).
    std::string fresh_root_id(bool& made) {
        if (const std::optional<std::string> cached =
                folders_.find(FolderCacheKey{std::nullopt, ROOT_FOLDER_NAME})) {
            const std::string id = *cached;
            const std::optional<bool> trashed = service_.is_trashed(id);
            if (trashed && !*trashed) return id;
            folders_.forget_folder(id);
        }
        return root_id(&made);
    }

    // The history counts only for the tree it was made against. Another root (another account
    // or OAuth client, or the old root trashed or deleted and made again) voids every record:
    // each file is sent again. A history without a tree of its own (made before the tree was
    // kept) belongs to the root found now, unless that root was only just made.
    void bind_to_root(const std::string& root, bool root_made) {
        const std::optional<std::string> bound = store::load_backup_root(store::BACKUP_ROOT_FILE);
        if (bound == root) {
            bound_root_ = root;
            return;
        }
        if ((bound || root_made) && (!history_.empty() || journal_.pending())) {
            store::log_diagnostic(store::LogKind::run_failure,
                                  std::string("the history was made for another Drive backup folder (") +
                                      (root_made ? "the folder had to be made again"
                                                 : "another account, or the folder was found again") +
                                      "): every file is sent again");
            history_ = store::SyncHistory{};
            for (const std::string& key : sessions_.keys()) forget_session(key);
            try {
                journal_.fold(history_);
            } catch (const std::exception& e) {
                throw HistoryNotSaved(e.what());
            }
        }
        try {
            store::save_backup_root(store::BACKUP_ROOT_FILE, root);
        } catch (const std::exception& e) {
            throw HistoryNotSaved(e.what());
        }
        bound_root_ = root;
    }

    // This file alone: not recorded, so the next run tries it again; an upload session begun for
    // it is left. The run goes on with the next file.
    void leave_out(const std::string& folder, const std::string& name, const std::string& cause) {
        store::log_diagnostic(
            store::LogKind::run_failure,
            "file left out of the run: " + platform::join_history_key(folder, name) + " (" + cause + ")");
        forget_session(platform::join_history_key(folder, name));
        ++unreadable_;
    }

    // The files of the program's own folders (the data folder with the token file and the stores,
    // the configuration folder with the OAuth client), whatever links or names lead to them.
    std::vector<platform::FileId> program_file_ids() const {
        std::vector<std::string> folders = {store::APP_DATA_DIR};
        try {
            folders.push_back(platform::user_config_dir());
        } catch (const std::exception&) {
            // No home folder: no configuration folder either.
        }
        std::vector<platform::FileId> ids;
        for (const std::string& folder : folders) {
            if (folder.empty()) continue;
            const std::vector<platform::FileId> in = platform::regular_file_ids_in(folder);
            ids.insert(ids.end(), in.begin(), in.end());
        }
        return ids;
    }

    // The file to upload, opened from the open folder and judged on what was opened: a link is
    // followed to a regular file only, and never to a file of the program's own folders (a link
    // to the token file in a shared drop folder would send the sign-in to Drive).
    std::unique_ptr<platform::FileReader> open_for_upload(const std::string& key,
                                                          const std::string& name) const {
        std::unique_ptr<platform::FileReader> file =
            folder_ ? folder_->open(name) : platform::open_file_for_reading(key);
        const platform::FileId id = file->id();
        for (const platform::FileId& own : own_files_)
            if (own == id)
                throw platform::UnreadableFile(key +
                                               " is a file of the program's own data or configuration "
                                               "folder, which is never backed up");
        return file;
    }

    platform::FileStamp stamp_of(const std::string& key, const std::string& name) const {
        return folder_ ? folder_->stamp(name) : platform::file_stamp(key);
    }

    // A file's first look: skipped when unchanged since its record, left out when it cannot be
    // looked at; otherwise its stamp, for the upload. One look at the file: the skip path costs
    // this and a lookup in the history.
    std::optional<platform::FileStamp> look_at(const std::string& folder, const std::string& name,
                                               std::size_t n) {
        std::lock_guard lock(state_);
        const std::string key = platform::join_history_key(folder, name);
        try {
            const platform::FileStamp stamp = stamp_of(key, name);
            if (std::optional<double> last = history_.get(key);
                last && *last == stamp.mtime && !unconfirmed_.count(key)) {
                ++skipped_;
                under_way_.show_passing(RunEvent::skipping(n, total_, name, percent(n, total_)));
                return std::nullopt;
            }
            return stamp;
        } catch (const platform::UnreadableFile& e) {
            leave_out(folder, name, e.what());
            return std::nullopt;
        }
    }

    // `before`: the file's stamp, read before the upload, so that a file changed while it
    // uploads counts as changed next time.
    void back_up(const std::string& folder, const std::string& name, std::size_t n,
                 const platform::FileStamp& before) {
        std::unique_lock lock(state_);
        const std::uint64_t pass = pass_;
        const std::string key = platform::join_history_key(folder, name);

        open_for_upload(key, name);  // before any request for it
        FileTurn turn;
        turn.n = n;
        turn.name = name;
        // A file written to while it uploaded may have reached Drive as a mix of old and new
        // bytes. A copy this run made of it is deleted, and the file goes once more at its new
        // stamp; one that changes again waits for the next run. It was busy, not broken, so the
        // run shows no error about it. One gone right after its upload counts as uploaded, once,
        // and is not recorded.
        platform::FileStamp stamp = before;
        for (int sends = 1;; ++sends) {
            const FolderNames names_for = folder_names_for(stamp.mtime);
            std::string made;
            for (;;) {
                try {
                    made = send(lock, turn, key, stamp.mtime, drive_name_for(name), names_for);
                    break;
                } catch (const FolderTreeChanged& changed) {
                    mend_folder_tree(changed, turn);
                }
            }
            std::optional<platform::FileStamp> after;
            try {
                after = stamp_of(key, name);
            } catch (const platform::UnreadableFile&) {
            }
            if (after && *after == stamp) break;
            if (!after) {
                ++uploaded_;
                return;
            }
            if (!made.empty()) service_.delete_file(made);
            if (sends == 2) {
                // Counted with the skipped files: this run leaves it to the next.
                store::log_diagnostic(
                    store::LogKind::run_failure,
                    "\"" + key + "\" kept changing while it was read; it waits for the next run");
                ++skipped_;
                return;
            }
            store::log_diagnostic(store::LogKind::retry,
                                  "\"" + key + "\" changed while it was read; sending it again");
            stamp = *after;
        }
        ++uploaded_;
        const double mtime_sent = stamp.mtime;
        // A key the history file cannot hold would make this and every later write of it fail, and
        // so stop every run at this file; unrecorded, the file is simply sent again next time. A
        // file sent into a tree that went meanwhile (the files' pass starts again) is not recorded.
        if (storable(key) && pass == pass_) {
            try {
                journal_.record(history_, key, mtime_sent);
            } catch (const std::exception& e) {
                throw HistoryNotSaved(e.what());
            }
        }
    }

    // Resolves the file's folders, looks for its Drive copy and uploads it. Throws
    // FolderTreeChanged when a folder of the chain turns out to be gone or in the trash.
    // Returns the id of the copy it made, empty when it replaced the content of one there was.
    // Called with `lock` held; lets go of it for the upload's requests.
    std::string send(std::unique_lock<std::mutex>& lock, FileTurn& turn, const std::string& path,
                     double mtime, const std::string& drive_name, const FolderNames& names_for) {
        bool root_made = false;
        const std::string root = root_id(&root_made);
        if (root != bound_root_) {
            // The root went during the run (trashed or deleted), and what was sent so far with it.
            if (rebound_) throw net::HttpError("the Drive backup folder changed again during the run");
            rebound_ = true;
            ++pass_;
            bind_to_root(root, root_made);
            throw TreeRebound{};
        }
        std::vector<std::string>& chain = turn.chain;
        turn.tree_epoch = tree_epoch_;
        chain = {root};
        const std::string month_id =
            in_folder(root, [&] { return get_or_create_folder(service_, folders_, names_for.month, root); });
        chain.push_back(month_id);
        const std::string date_id = in_folder(
            month_id, [&] { return get_or_create_folder(service_, folders_, names_for.date, month_id); });
        chain.push_back(date_id);

        const std::optional<std::string> existing = copy_in(date_id, drive_name);

        RunEvent step =
            RunEvent::uploading(turn.n, total_, turn.name, existing.has_value(), names_for.date, 0);
        UploadHooks hooks;
        hooks.open_file = [this, path, name = turn.name] { return open_for_upload(path, name); };
        hooks.before_chunk = [this] {
            {
                std::lock_guard relock(state_);
                sync_journal();
            }
            wait_while_paused();
            if (stopping_) throw RunStopped{};
        };
        hooks.on_progress = [this, n = turn.n, step](std::uint64_t done, std::uint64_t size) mutable {
            step.pct = size == 0 ? 0 : percent(done, size);
            under_way_.show(n, step);
        };
        hooks.is_paused = [this] { return env_.is_paused && env_.is_paused->load(); };
        const bool update = existing.has_value();
        const std::string target = update ? *existing : date_id;
        keep_session_for(path, mtime, update, target, hooks);
        try {
            if (!update) {
                DriveFile made;
                {
                    Unlocked meanwhile(lock);
                    made = in_folder(date_id,
                                     [&] { return service_.upload_new(path, drive_name, date_id, hooks); });
                }
                forget_session(path);
                // The copy went into the trash with its folder; it must not count as backed up.
                if (made.trashed) throw FolderTreeChanged{};
                add_to_listing(date_id, drive_name, made.id);
                return made.id;
            }
            {
                Unlocked meanwhile(lock);
                in_folder(date_id, [&] { service_.upload_update(path, target, hooks); });
            }
            forget_session(path);
            return {};
        } catch (const DriveUploadMismatch& e) {
            // Drive stored other bytes than were sent: the file goes once more, over the bad
            // copy's content. A second mismatch leaves the file out of the run.
            forget_session(path);
            const std::string copy_id = update ? target : e.file_id();
            if (copy_id.empty()) throw;
            if (!update) add_to_listing(date_id, drive_name, copy_id);
            store::log_diagnostic(store::LogKind::run_failure,
                                  "sending the file again (" + std::string(e.what()) + ")");
            UploadHooks again = hooks;
            again.resume_session.reset();  // a session of its own, from the first byte
            keep_session_for(path, mtime, true, copy_id, again);
            {
                Unlocked meanwhile(lock);
                service_.upload_update(path, copy_id, again);
            }
            forget_session(path);
            // The first answer, which would have said so, was not to be trusted: ask whether the
            // new copy went into the trash with its folder.
            if (!update && service_.is_trashed(copy_id).value_or(true)) throw FolderTreeChanged{};
            return update ? std::string() : copy_id;
        }
    }

    // The id of the Drive file `name` in the day folder `date_id`, the first one Drive lists
    // when there are several; nothing when there is none. The folder's children are listed once
    // per run, the first time a file of that day is sent, and the files the run makes there are
    // added as they are made.
    std::optional<std::string> copy_in(const std::string& date_id, const std::string& name) {
        auto listing = day_listings_.find(date_id);
        if (listing == day_listings_.end()) {
            const std::vector<DriveFile> children = in_folder(
                date_id, [&] { return service_.list_all(drive_children_query(date_id), "id,name"); });
            std::unordered_map<std::string, std::string> first;
            for (const DriveFile& f : children) first.emplace(f.name, f.id);  // keeps the first of a name
            listing = day_listings_.emplace(date_id, std::move(first)).first;
        }
        auto found = listing->second.find(name);
        if (found == listing->second.end()) return std::nullopt;
        return found->second;
    }

    // A file the run made in a day folder whose listing it holds. A listing it does not hold (or
    // no longer: the tree was mended meanwhile) is made whole, the new file with it, when a file
    // of that day needs it.
    void add_to_listing(const std::string& date_id, const std::string& name, const std::string& id) {
        if (const auto listing = day_listings_.find(date_id); listing != day_listings_.end())
            listing->second.emplace(name, id);
    }

    // ---- unfinished uploads: kept for the next run, resumed when nothing about them changed ----

    // Sets `hooks` to resume the session kept for this very upload (same file size and time,
    // same target, younger than SESSION_MAX_AGE) and to keep the new session when one starts.
    void keep_session_for(const std::string& key, double mtime, bool update, const std::string& target,
                          UploadHooks& hooks) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(platform::os_path(key), ec);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        if (const std::optional<store::UploadSessionEntry> kept = sessions_.get(key)) {
            if (!ec && resumable(*kept, {size, mtime, update, target, now})) {
                hooks.resume_session = kept->session;
            } else {
                forget_session(key);
            }
        }
        if (!storable(key)) return;  // the store holds text keys only, like the history
        if (ec || !worth_keeping(size)) return;
        // Called during the upload, which runs without the lock.
        hooks.on_session = [this, key, size, mtime, update, target, now](const std::string& session) {
            std::lock_guard relock(state_);
            sessions_.put(key, {size, mtime, update, target, session, now});
            save_sessions();
        };
    }

    // Until the next fold the store may still name the session; a kept session is only ever
    // used for the same file, size and time, which the history then records as backed up.
    void forget_session(const std::string& key) {
        if (sessions_.remove(key)) sessions_dirty_ = true;
    }

    // Sessions whose upload finished before a crash took the store's rewrite with it.
    void drop_finished_sessions() {
        for (const std::string& key : sessions_.keys()) {
            const std::optional<store::UploadSessionEntry> kept = sessions_.get(key);
            if (kept && finished_already(*kept, history_.get(key))) forget_session(key);
        }
    }

    // Best effort: a store that cannot be written costs only the resume; a later run starts those
    // uploads again from their first byte.
    void save_sessions() {
        try {
            sessions_.save(store::UPLOAD_SESSIONS_FILE);
            sessions_dirty_ = false;
        } catch (const std::exception&) {
        }
    }

    void sync_journal() {
        try {
            journal_.sync_if_due();
        } catch (const std::exception& e) {
            throw HistoryNotSaved(e.what());
        }
    }

    // A folder of the cached tree is gone from Drive or in its trash: forget the highest such
    // folder of the file's chain and everything cached below it, so the next attempt finds or
    // makes the tree afresh. Once per run; a second time the run ends, as for any other Drive
    // failure. A file whose folders were resolved before another file's mend is simply sent
    // again: the tree it met is the one that was mended.
    void mend_folder_tree(const FolderTreeChanged& changed, const FileTurn& turn) {
        if (turn.tree_epoch != tree_epoch_) return;
        if (tree_mended_) throw net::HttpError("the Drive folder tree changed again during the run");
        tree_mended_ = true;
        ++tree_epoch_;
        const std::vector<std::string>& chain = turn.chain;
        // A folder deleted with the one above it, or a file trashed with a folder three levels
        // up, shows only at the bottom; the chain is asked from the top. At most three requests,
        // and only when the tree changed.
        std::string gone = changed.folder_id.empty() && !chain.empty() ? chain.back() : changed.folder_id;
        for (const std::string& id : chain) {
            const std::optional<bool> trashed = service_.is_trashed(id);
            if (!trashed || *trashed) {
                gone = id;
                break;
            }
            if (id == changed.folder_id) break;
        }
        folders_.forget_folder(gone);
        // What was listed of the day folders may be of folders that are gone now.
        day_listings_.clear();
    }

    // A run that is to end (another file's failure) does not wait for Resume.
    void wait_while_paused() {
        while (env_.is_paused && env_.is_paused->load() && !stopping_) sleeper().sleep_for(PAUSE_POLL);
    }
    platform::Sleeper& sleeper() { return env_.sleeper ? *env_.sleeper : real_sleeper_; }

    const RunEnvironment& env_;
    RunReporter& reporter_;
    FolderCache& folders_;  // the app's, kept from one run to the next
    DriveService service_;
    platform::RealSleeper real_sleeper_;
    store::SyncHistory history_;
    store::HistoryJournal journal_;
    std::string bound_root_;
    bool rebound_ = false;  // the root changed during the run (once at most)
    store::UploadSessions sessions_;
    bool sessions_dirty_ = false;                   // forgotten entries the file still holds
    std::unique_ptr<platform::OpenFolder> folder_;  // the folder being backed up
    std::vector<platform::FileId> own_files_;       // of the program's own folders
    std::size_t total_ = 0;
    int uploaded_ = 0;
    int skipped_ = 0;
    int unreadable_ = 0;
    int not_verified_ = 0;               // Drive's copy twice other than what was sent
    std::set<std::string> unconfirmed_;  // recorded, but not found in Drive by the check
    bool tree_mended_ = false;
    unsigned tree_epoch_ = 0;  // how often the tree was mended
    std::uint64_t pass_ = 0;   // how often the files' pass started again for a new tree
    // Day folder id -> name -> the id of the first file of that name Drive lists there.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> day_listings_;
    std::mutex state_;  // all of the above, once the files are under way

    FilesUnderWay under_way_;
    // The turns: which file is next, how many are under way. Taken before state_ when both are.
    std::mutex turns_mutex_;
    std::condition_variable turns_changed_;
    std::atomic<std::size_t> in_flight_limit_;
    std::size_t next_turn_ = 0;
    std::size_t active_ = 0;
    std::atomic<bool> stopping_{false};  // a file's failure ends the run
    std::exception_ptr first_failure_;
};

// The run's reports reach the reporter one at a time: the files in flight and their retries
// report from several threads.
class OneAtATime final : public RunReporter {
public:
    explicit OneAtATime(RunReporter& shown) : shown_(shown) {}
    void report(const RunEvent& event) override {
        std::lock_guard lock(mutex_);
        if (event.is_end()) ended_ = true;
        shown_.report(event);
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    RunReporter& shown_;
    bool ended_ = false;
};

std::string seconds_text(std::chrono::milliseconds wait) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(wait.count()) / 1000.0);
    return buf;
}

// The run itself, reporting to `status`; a failure it knows ends the run through end_with or
// report_failure.
template <typename ReportFailure, typename EndWith>
void run_reporting_to(const RunEnvironment& env, RunReporter& status, FolderCache& folders,
                      const ReportFailure& report_failure, const EndWith& end_with) {
    platform::RealSleeper real_sleeper;
    // Set while the files are under way: a rate-limit answer slows the run down.
    std::function<void()> slow_down;
    RetryHooks hooks;
    hooks.is_paused = env.is_paused;
    hooks.on_countdown = [&status](int seconds_left) { status.report(RunEvent::waiting(seconds_left)); };
    hooks.on_countdown_over = [&status] { status.report(RunEvent::waited()); };
    hooks.on_retry = [&env, &slow_down](const RetryRecord& r) {
        store::log_diagnostic(store::LogKind::retry, "try " + std::to_string(r.next_try) + " of " +
                                                         std::to_string(env.retry_policy.max_tries) + " in " +
                                                         seconds_text(r.wait) + " after: " + r.cause);
        if (r.rate_limited && slow_down) slow_down();
    };
    RetryLoop retry(env.sleeper ? *env.sleeper : real_sleeper, env.retry_policy, hooks, env.jitter);

    RunCredentials creds;
    std::string creds_cause;
    try {
        creds = credentials_for_run(store::TOKEN_FILE, &retry);
    } catch (const OAuthError& e) {
        end_with(e);
        return;
    } catch (const std::exception& e) {
        creds.status = CredentialsStatus::unreadable;
        creds_cause = e.what();
    } catch (...) {
        creds.status = CredentialsStatus::unreadable;
    }
    if (env.keyring_locked) *env.keyring_locked = creds.status == CredentialsStatus::locked;
    if (creds.status == CredentialsStatus::locked) {
        report_failure(RunEnd::keyring_locked,
                       "the sealed sign-in cannot be opened: the keyring is "
                       "locked, missing, not answering or without its key");
        return;
    }
    if (creds.status != CredentialsStatus::usable) {
        if (creds_cause.empty()) {
            creds_cause = creds.status == CredentialsStatus::none ? "no usable sign-in in the token file"
                                                                  : "the token file cannot be read";
        }
        report_failure(RunEnd::auth_required, creds_cause);
        return;
    }

    try {
        FilesRun files(env, status, creds.credentials, retry, folders);
        struct SlowDownWhileRunning {
            std::function<void()>& slot;
            ~SlowDownWhileRunning() { slot = nullptr; }
        } while_running{slow_down};
        slow_down = [&files] { files.slow_down(); };
        files.run();
    } catch (const std::exception& e) {
        end_with(e);
    } catch (...) {
        report_failure(RunEnd::check_connection, "an unknown failure");
    }
}

}  // namespace

std::size_t program_files_in_flight() {
    const std::optional<std::string> asked = platform::get_env(FILES_IN_FLIGHT_ENV);
    if (asked && asked->size() == 1 && (*asked)[0] >= '1' &&
        static_cast<std::size_t>((*asked)[0] - '0') <= FILES_IN_FLIGHT)
        return static_cast<std::size_t>((*asked)[0] - '0');
    return FILES_IN_FLIGHT;
}

void run_sync(const RunEnvironment& env, RunReporter& reporter) {
    OneAtATime status(reporter);
    FolderCache own_folders;  // a run on its own: its folders are looked up afresh
    FolderCache& folders = env.folder_cache ? *env.folder_cache : own_folders;
    // The reporter failing too must not keep the run from its end. The diagnostic log gets the
    // cause behind the end.
    auto report_failure = [&status](RunEnd end, const std::string& cause) {
        store::log_diagnostic(store::LogKind::run_failure,
                              std::string(run_end_log_words(end)) + " (" + cause + ")");
        try {
            status.report(RunEvent::failed(end));
        } catch (...) {
        }
    };
    auto end_with = [&](const std::exception& e) {
        const RunEnd end = run_end_of(e);
        std::string cause = e.what();
        // The grant is gone for good: the next step is Connect, so the account panel must say so.
        if (end == RunEnd::sign_in_gone) {
            folders.forget_all();
            cause += remove_credentials(store::TOKEN_FILE) ? "; the sign-in was removed"
                                                           : "; the sign-in could not be removed";
        }
        report_failure(end, cause);
    };
    // Every run ends with one end event, whatever failed on the way there.
    try {
        run_reporting_to(env, status, folders, report_failure, end_with);
    } catch (const std::exception& e) {
        if (!status.ended()) report_failure(RunEnd::check_connection, e.what());
    } catch (...) {
        if (!status.ended()) report_failure(RunEnd::check_connection, "an unknown failure");
    }
}

}  // namespace qv::backup
