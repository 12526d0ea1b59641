// The backup run end to end inside the process: the real Drive client against the emulator,
// a reporter that records every post, files with chosen modification times.

#include "backup/backup_run.hpp"
#include "backup/drive_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "backup/folder_resolution.hpp"
#include "google_emulator/google_emulator.hpp"
#include "platform/platform.hpp"
#include "store/diagnostic_log.hpp"
#include "store/history_journal.hpp"
#include "store/json_text.hpp"
#include "store/paths.hpp"
#include "store/sync_history.hpp"
#include "store/upload_sessions.hpp"
#include "support/recording_run_reporter.hpp"
#include "support/recording_sleeper.hpp"
#include "support/scoped_data_folder.hpp"
#include "support/test_files.hpp"
#include "support/test_support.hpp"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::RequestKind;
using test::content_for;
using test::Post;
using test::RecordingReporter;
using test::set_mtime;

// 2025-03-04 23:30:00.25 UTC: already 5 March in Berlin, where the tests run.
constexpr double T_MARCH_5 = 1741131000.25;
// 2025-02-28 23:30 UTC: 1 March in Berlin, still February in UTC.
constexpr double T_MARCH_1 = 1740785400.5;
constexpr double DAY = 86400.0;

// The file of that name in a tree that is not in the trash, if any.
std::optional<emu::DriveItem> live_file(const emu::GoogleEmulator& emu, const std::string& name) {
    const std::vector<emu::DriveItem> all = emu.tree();
    auto by_id = [&](const std::string& id) -> const emu::DriveItem* {
        for (const auto& it : all)
            if (it.id == id) return &it;
        return nullptr;
    };
    for (const auto& it : all) {
        if (it.name != name || it.mime_type == emu::FOLDER_MIME) continue;
        bool trashed = false;
        int depth = 0;
        for (const emu::DriveItem* at = &it; at; at = at->parents.empty() ? nullptr : by_id(at->parents[0])) {
            trashed |= at->trashed;
            ++depth;
        }
        if (!trashed && depth == 4) return it;  // file, date, month, root
    }
    return std::nullopt;
}

class RunSyncTest : public ::testing::Test {
protected:
    RunSyncTest() : tz_("TZ", "Europe/Berlin") {
        tzset();
        folder_ = tmp_.path() / "data";
        fs::create_directories(folder_);
        write_token();
        env_.folder_text = [this] { return folder_text_; };
        env_.is_paused = &paused_;
        env_.sleeper = &sleeper_;
        env_.folder_cache = &folders_;
        // These cases are about the nth chunk of a file and the bar's steps: every chunk the
        // first one's size (the chunks that grow are the Drive client's own tests).
        env_.largest_chunk = UPLOAD_CHUNK_SIZE;
        env_.api_root = emulator_.drive_api_root();
        env_.http_options.low_speed_time = std::chrono::seconds(1);
        env_.http_options.connect_timeout = std::chrono::seconds(5);
        folder_text_ = folder_.string();
    }
    ~RunSyncTest() override { tzset(); }

    void write_token(std::optional<std::chrono::seconds> lifetime = {}) {
        test::write_file(tmp_.path() / "token.json",
                         emulator_.authorized_user_json(emulator_.issue_tokens_for_test({}, lifetime)));
    }

    std::string add_file(const std::string& name, std::size_t size, double mtime, char salt = 0) {
        std::string content = content_for(name, size, salt);
        test::write_file(folder_ / name, content);
        set_mtime(folder_ / name, mtime);
        return content;
    }

    RecordingReporter run() {
        RecordingReporter reporter;
        run_sync(env_, reporter);
        EXPECT_EQ(reporter.ends, 1);
        EXPECT_FALSE(reporter.reported_after_end);
        return reporter;
    }

    std::optional<emu::DriveItem> drive_file(const std::string& name, const std::string& month,
                                             const std::string& date) const {
        auto root = emulator_.find("QV_Norvane_Backups");
        if (!root) return std::nullopt;
        auto m = emulator_.find(month, root->id);
        if (!m) return std::nullopt;
        auto d = emulator_.find(date, m->id);
        if (!d) return std::nullopt;
        return emulator_.find(name, d->id);
    }

    std::string key(const std::string& name) const { return platform::join_history_key(folder_text_, name); }

    // Drive holds these files of 5 March, with this content, and no other file: nothing was
    // uploaded twice as a second copy.
    void expect_drive_holds_exactly(const std::map<std::string, std::string>& contents) const {
        for (const auto& [name, content] : contents) {
            auto item = drive_file(name, "March 2025", "05.03.2025");
            ASSERT_TRUE(item) << name;
            EXPECT_EQ(emulator_.content_of(item->id), content) << name;
        }
        std::size_t files = 0;
        for (const auto& item : emulator_.tree()) files += item.mime_type != emu::FOLDER_MIME;
        EXPECT_EQ(files, contents.size());
    }
    store::SyncHistory history() const { return store::load_sync_history(store::SYNC_HISTORY_FILE); }

    // For a case of a table: an empty Drive, folder and history, as for a new user.
    void start_afresh() {
        folders_.forget_all();
        for (const auto& it : emulator_.tree()) emulator_.delete_item(it.id);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        fs::remove(store::SYNC_HISTORY_FILE);
        fs::remove(tmp_.path() / "backup_root.json");
    }

    test::ScopedEnv tz_;
    emu::GoogleEmulator emulator_;
    test::TempDir tmp_;
    test::ScopedDataFolder data_folder_{tmp_.path()};  // the token file and the stores
    fs::path folder_;
    std::string folder_text_;
    std::atomic<bool> paused_{false};
    test::RecordingSleeper sleeper_;
    FolderCache folders_;  // the program's, kept across its runs; forget_all() as after a restart
    RunEnvironment env_;
};

Fault of_type(Fault::Type type) {
    Fault f;
    f.type = type;
    return f;
}

const Post CONNECTING{0, "Establishing connection...", "#495057"};
const Post CHECK_CONNECTION{0, "Error: Check connection!", "#dc3545"};

// Links in the folder are followed to regular files, but never to a file of the program's own
// folders, by whatever name or link: a link to the token file in a shared drop folder would put
// the sign-in in Drive. What is left out is logged and counted; the rest is backed up.
TEST_F(RunSyncTest, LinksAreFollowedButNeverToTheProgramsOwnFiles) {
    const std::string plain = add_file("plain.txt", 100, T_MARCH_5);
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string notes = content_for("notes", 200);
    test::write_file(elsewhere / "notes.txt", notes);
    set_mtime(elsewhere / "notes.txt", T_MARCH_5);
    fs::create_symlink(elsewhere / "notes.txt", folder_ / "notes-link.txt");
    // The data folder is where the token file is: tmp_.
    set_mtime(tmp_.path() / "token.json", T_MARCH_5);
    fs::create_symlink(tmp_.path() / "token.json", folder_ / "token-link.json");
    test::write_file(tmp_.path() / "qv_settings.json", R"({"folder_path": "/home/me"})");
    set_mtime(tmp_.path() / "qv_settings.json", T_MARCH_5);
    fs::create_hard_link(tmp_.path() / "qv_settings.json", folder_ / "settings-copy.json");
    fs::create_symlink("/dev/zero", folder_ / "zero");               // not a regular file: not listed
    fs::create_symlink(tmp_.path() / "gone", folder_ / "dangling");  // nothing there: not listed

    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv logging{store::DIAGNOSTIC_LOG_ENV, log.string()};
    const RecordingReporter reporter = run();
    EXPECT_EQ(
        reporter.posts.back(),
        (Post{100, "⚠️ Sync finished with errors! (Uploaded: 2, Skipped: 0, Unreadable: 2)", "#ffc107"}));
    expect_drive_holds_exactly({{"plain.txt", plain}, {"notes-link.txt", notes}});
    const std::string logged = test::read_file(log);
    for (const char* name : {"token-link.json", "settings-copy.json"})
        EXPECT_NE(logged.find(key(name) + " is a file of the program's own data or configuration folder"),
                  std::string::npos)
            << logged;
    EXPECT_FALSE(history().get(key("token-link.json")));
}

TEST_F(RunSyncTest, FirstBackupUploadsEverySizeThenSkipsEverything) {
    env_.files_in_flight = 1;  // every file's own posts, one file after the other
    struct Local {
        std::string name;
        std::size_t size;
        double mtime;
        std::vector<int> progress;  // what the run posts while it uploads the file
    };
    const std::vector<Local> files = {
        {"empty", 0, T_MARCH_5, {}},
        {"one", 1, T_MARCH_1, {}},
        {"exact chunk", 262144, T_MARCH_5, {}},
        {"chunk and a byte", 262145, T_MARCH_5, {99}},
        {"it's a \\ big one", 600000, T_MARCH_5, {43, 87}},
    };
    std::map<std::string, std::string> contents;
    for (const Local& f : files) contents[f.name] = add_file(f.name, f.size, f.mtime);

    RecordingReporter first = run();
    ASSERT_FALSE(first.posts.empty());
    EXPECT_EQ(first.posts.front(), CONNECTING);
    EXPECT_EQ(first.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 5, Skipped: 0)", "#198754"}));
    EXPECT_EQ(first.posts.size(), 2u + 3u);  // connecting, three progress posts, the closing message
    // The engine tells what happened; the words above are the window's.
    EXPECT_EQ(first.events.back(), RunEvent::finished({5, 5, 0, 0, 0}));
    for (std::size_t i = 1; i + 1 < first.events.size(); ++i) {
        EXPECT_EQ(first.events[i].kind, RunEvent::Kind::uploading);
        EXPECT_EQ(first.events[i].total, 5u);
    }

    for (const Local& f : files) {
        const bool march_1 = f.mtime == T_MARCH_1;
        EXPECT_EQ(
            first.progress_of(march_1 ? "Uploading (01.03.2025) (" : "Uploading (05.03.2025) (", f.name),
            f.progress)
            << f.name;
        auto item = drive_file(f.name, "March 2025", march_1 ? "01.03.2025" : "05.03.2025");
        ASSERT_TRUE(item) << f.name;
        EXPECT_EQ(emulator_.content_of(item->id), contents[f.name]) << f.name;
        EXPECT_EQ(history().get(key(f.name)),
                  std::optional<double>(platform::modification_time(key(f.name))));
    }
    EXPECT_EQ(history().size(), files.size());

    std::vector<std::string> big_ranges;
    std::map<std::string, int> creates;
    for (const auto& r : emulator_.requests()) {
        if (r.content_range.find("/600000") != std::string::npos) big_ranges.push_back(r.content_range);
        if (r.kind == RequestKind::upload_create) ++creates[r.query];
        EXPECT_EQ(r.authorization.rfind("Bearer ", 0), 0u);
    }
    EXPECT_EQ(big_ranges, (std::vector<std::string>{"bytes 0-262143/600000", "bytes 262144-524287/600000",
                                                    "bytes 524288-599999/600000"}));
    // What fits into the first chunk goes in one request with its metadata, the rest in a session.
    EXPECT_EQ(creates,
              (std::map<std::string, int>{{"uploadType=multipart&fields=id,trashed,md5Checksum,size", 3},
                                          {"uploadType=resumable&fields=id,trashed,md5Checksum,size", 2}}));
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_chunk), 2u + 3u) << "the two larger files' chunks";
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_status), 0u);

    // The next run, in the same process: every folder is cached, so Drive is only asked whether
    // the root is still there (the history counts for that tree alone).
    emulator_.clear_requests();
    RecordingReporter second = run();
    EXPECT_EQ(emulator_.requests().size(), 1u);
    EXPECT_EQ(emulator_.request_count(RequestKind::files_get), 1u);
    ASSERT_EQ(second.posts.size(), 7u);
    for (std::size_t n = 1; n <= 5; ++n) {
        EXPECT_EQ(second.posts[n].pct, static_cast<int>(n * 20));
        EXPECT_EQ(second.posts[n].text.rfind("Skipping (" + std::to_string(n) + "/5): ", 0), 0u);
    }
    EXPECT_EQ(second.posts.back(), (Post{100, "✅ Up to date! (Skipped all 5 files)", "#198754"}));

    // After a restart only the root folder is looked up.
    folders_.forget_all();
    emulator_.clear_requests();
    run();
    EXPECT_EQ(emulator_.requests().size(), 1u);
    EXPECT_EQ(emulator_.request_count(RequestKind::files_list), 1u);
}

TEST_F(RunSyncTest, SkipPercentIsTruncatedNotRounded) {
    // A history of an earlier version, which kept no root of its own: it belongs to the tree found.
    emulator_.seed_file("QV_Norvane_Backups", std::nullopt, {}, DRIVE_FOLDER_MIME);
    store::SyncHistory h;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "f" + std::to_string(i);
        add_file(name, 3, T_MARCH_5 + i);
        h.set(key(name), platform::modification_time(key(name)));
    }
    store::save_sync_history(h, store::SYNC_HISTORY_FILE);

    RecordingReporter r = run();
    std::map<std::string, int> pct_at;
    for (const Post& p : r.posts) pct_at[p.text.substr(0, p.text.find(')') + 1)] = p.pct;
    EXPECT_EQ(pct_at["Skipping (29/100)"], 28);
    EXPECT_EQ(pct_at["Skipping (57/100)"], 56);
    EXPECT_EQ(pct_at["Skipping (100/100)"], 100);
    EXPECT_EQ(r.posts.back(), (Post{100, "✅ Up to date! (Skipped all 100 files)", "#198754"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::files_create), 0u);
    EXPECT_EQ(emulator_.uploads_completed(), 0u);
}

// A day folder is listed once for all of the run's files of that day, every page of it, and a
// name that Drive holds twice there is updated in its first (oldest) copy, as a search found it.
TEST_F(RunSyncTest, ADayFolderIsListedOnceForAllItsFilesAndItsFirstCopyIsUpdated) {
    add_file("a.txt", 10, T_MARCH_5);
    run();
    const auto a = drive_file("a.txt", "March 2025", "05.03.2025");
    ASSERT_TRUE(a);
    const std::string day = a->parents.at(0);
    for (int i = 0; i < 1000; ++i) emulator_.seed_file("other " + std::to_string(i), day, "x");
    const std::string later_copy = emulator_.seed_file("a.txt", day, "a later copy");
    const std::string b_copy = emulator_.seed_file("b.txt", day, "on the second page");

    const std::string changed = add_file("a.txt", 20, T_MARCH_5 + 60, 1);
    const std::string b = add_file("b.txt", 5, T_MARCH_5 + 120);
    add_file("c.txt", 5, T_MARCH_5 + 180);
    emulator_.clear_requests();
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)", "#198754"}));

    const auto lists = emulator_.requests(RequestKind::files_list);
    ASSERT_EQ(lists.size(), 2u) << "the folders are known; the day folder's 1002 items in two pages";
    EXPECT_EQ(lists[1].params.find("pageToken")->second.empty(), false);
    EXPECT_EQ(emulator_.content_of(a->id), changed);
    EXPECT_EQ(emulator_.content_of(later_copy), "a later copy");
    EXPECT_EQ(emulator_.content_of(b_copy), b) << "found on the listing's second page";
    EXPECT_EQ(emulator_.requests(RequestKind::upload_update).size(), 2u);
    EXPECT_EQ(emulator_.requests(RequestKind::upload_create).size(), 1u) << "c.txt alone";
}

TEST_F(RunSyncTest, SameDayReplacesInPlaceAnotherDayAddsANewFile) {
    const std::string name = "it's notes.txt";
    add_file(name, 300000, T_MARCH_5);
    run();
    const auto first = drive_file(name, "March 2025", "05.03.2025");
    ASSERT_TRUE(first);

    const std::string edited = add_file(name, 300000, T_MARCH_5 + 3600, 1);
    RecordingReporter same_day = run();
    EXPECT_EQ(same_day.progress_of("Updating (05.03.2025) (1/1)", name), std::vector<int>{87});
    const auto updated = drive_file(name, "March 2025", "05.03.2025");
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->id, first->id);
    EXPECT_EQ(updated->content_versions, 2);
    EXPECT_EQ(emulator_.content_of(updated->id), edited);
    ASSERT_EQ(emulator_.requests(RequestKind::upload_update).size(), 1u);
    EXPECT_EQ(emulator_.requests(RequestKind::upload_update)[0].query,
              "uploadType=resumable&fields=id,md5Checksum,size");
    EXPECT_EQ(emulator_.requests(RequestKind::upload_update)[0].body_bytes, 0u);  // media only
    // The earlier copy is found in the date folder's listing: any type of item, in that folder
    // only, oldest first.
    const emu::LoggedRequest search = emulator_.requests(RequestKind::files_list).back();
    const std::multimap<std::string, std::string> expected = {
        {"q", "'" + first->parents.at(0) + "' in parents and trashed = false"},
        {"spaces", "drive"},
        {"orderBy", "createdTime"},
        {"fields", "nextPageToken,files(id,name)"},
        {"pageSize", "1000"}};
    EXPECT_EQ(search.params, expected);

    const std::string later = add_file(name, 300000, T_MARCH_5 + 2 * DAY, 2);
    RecordingReporter other_day = run();
    EXPECT_EQ(other_day.progress_of("Uploading (07.03.2025) (1/1)", name), std::vector<int>{87});
    const auto fresh = drive_file(name, "March 2025", "07.03.2025");
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->id, first->id);
    EXPECT_EQ(emulator_.content_of(fresh->id), later);
    EXPECT_EQ(emulator_.content_of(first->id), edited);  // the earlier day's copy stays
    EXPECT_EQ(other_day.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
}

TEST_F(RunSyncTest, FolderChecksAfterTheRootIsResolved) {
    const fs::path log = tmp_.path() / "diagnostic.log";
    test::ScopedEnv logging("QV_NORVANE_LOG", log.string());
    fs::create_directories(folder_ / "sub");
    test::write_file(folder_ / "sub" / "inside.txt", "x");
    test::write_file(tmp_.path() / "plain.txt", "x");

    struct Case {
        std::string folder_text;
        Post last;
    };
    const std::vector<Case> cases = {
        {folder_.string(), {100, "⚠️ Folder is empty!", "#ffc107"}},
        {(tmp_.path() / "missing").string(), {0, "Error: Folder not found!", "#dc3545"}},
        {"", {0, "Error: Folder not found!", "#dc3545"}},
        {(tmp_.path() / "plain.txt").string(), CHECK_CONNECTION},
    };
    for (const Case& c : cases) {
        const bool root_made = emulator_.tree().empty();
        folders_.forget_all();
        emulator_.clear_requests();
        folder_text_ = c.folder_text;
        RecordingReporter r = run();
        EXPECT_EQ(r.posts, (std::vector<Post>{CONNECTING, c.last})) << c.folder_text;
        // The root's search (and once it is made, the look for a second one).
        EXPECT_EQ(emulator_.request_count(RequestKind::files_list), root_made ? 2u : 1u) << c.folder_text;
    }
    EXPECT_FALSE(fs::exists(store::SYNC_HISTORY_FILE));
    // The log names the folders, and says why a folder with files in a subfolder is "empty".
    const std::string logged = test::read_file(log);
    for (const std::string& line :
         {"run failure: folder is empty (" + folder_.string() +
              " holds no files of its own, only 1 subfolder; files in subfolders are not backed up)",
          "run failure: folder not found (" + (tmp_.path() / "missing").string() + ")",
          std::string("run failure: folder not found (no folder chosen)")})
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;

    // With the root not cached and Drive out of reach, the folder is never looked at.
    folders_.forget_all();
    folder_text_ = (tmp_.path() / "missing").string();
    emulator_.clear_requests();
    emulator_.inject_fault(RequestKind::files_list, 1, Fault::close().repeated(6));
    const RecordingReporter unreachable = run();
    EXPECT_EQ(unreachable.posts.front(), CONNECTING);
    EXPECT_EQ(unreachable.posts.back(), CHECK_CONNECTION);
    EXPECT_EQ(emulator_.request_count(RequestKind::files_list), 6u);
}

TEST_F(RunSyncTest, NoUsableCredentialsStopsBeforeAnyDriveCall) {
    add_file("a", 10, T_MARCH_5);
    const Post auth{0, "Authentication required...", "#dc3545"};
    const fs::path token = tmp_.path() / "token.json";

    fs::remove(token);
    EXPECT_EQ(run().posts, std::vector<Post>{auth});

    test::write_file(token, "not a credential record");
    EXPECT_EQ(run().posts, std::vector<Post>{auth});

    write_token(std::chrono::seconds(-60));  // expired, and its refresh fails
    emulator_.revoke_all_grants();
    EXPECT_EQ(run().posts, std::vector<Post>{auth});
    EXPECT_FALSE(fs::exists(token)) << "a grant Google no longer accepts is forgotten";

    EXPECT_EQ(emulator_.request_count(RequestKind::files_list), 0u);
    EXPECT_EQ(emulator_.request_count(RequestKind::files_create), 0u);
}

// A sealed grant that the keyring cannot open (locked, gone, not answering, its key lost) is
// named as such, and kept: unlocking the keyring brings it back.
TEST_F(RunSyncTest, ASealedGrantTheKeyringCannotOpenSaysSoAndIsKept) {
    add_file("a", 10, T_MARCH_5);
    std::atomic<bool> locked{false};
    env_.keyring_locked = &locked;
    test::write_file(store::TOKEN_FILE, std::string("QVN1") + std::string(60, 'x'));
    EXPECT_EQ(run().posts,
              (std::vector<Post>{
                  {0, "Error: The keyring is locked or missing: unlock it, or connect again.", "#dc3545"}}));
    EXPECT_TRUE(locked);
    EXPECT_TRUE(fs::exists(store::TOKEN_FILE));

    // A grant that opens again clears it.
    write_token();
    run();
    EXPECT_FALSE(locked);
}

TEST_F(RunSyncTest, GrantRevokedDuringTheRunEndsItAsMissingAuthentication) {
    env_.files_in_flight = 1;  // the second file starts after the first
    add_file("a", 600000, T_MARCH_5);
    add_file("b", 600000, T_MARCH_5);
    RecordingReporter reporter;
    reporter.on_post = [&](const Post& p) {
        // The upload under way keeps its session; the next file's search meets a 401 and the
        // refresh is refused.
        if (p.pct == 43) emulator_.revoke_all_grants();
    };
    run_sync(env_, reporter);
    EXPECT_EQ(reporter.ends, 1);
    EXPECT_EQ(reporter.posts.back(), (Post{0, "Authentication required...", "#dc3545"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::token), 1u);
    EXPECT_EQ(history().size(), 1u);
    EXPECT_FALSE(fs::exists(store::TOKEN_FILE));
}

TEST_F(RunSyncTest, ASignInServiceOutOfReachIsAConnectionProblemAndTheSignInStays) {
    add_file("a", 10, T_MARCH_5);
    // Waits of 0.9 of each ceiling (0.9, 1.8, 3.6, 7.2, 14.4 s), so that the later ones surely
    // count down: with random shares, about one run in 64 had every wait under the countdown's 2 s.
    env_.jitter = [] { return 0.9; };
    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv log_env("QV_NORVANE_LOG", log.string());
    const struct {
        const char* what;
        std::string token_uri;
        std::size_t token_requests;
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:1/token", 0},
        {"it answers 503", emulator_.token_uri(), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        emulator_.clear_requests();
        auto record = nlohmann::json::parse(
            emulator_.authorized_user_json(emulator_.issue_tokens_for_test({}, std::chrono::seconds(-60))));
        record["token_uri"] = c.token_uri;
        test::write_file(store::TOKEN_FILE, record.dump());
        emulator_.inject_fault(RequestKind::token, 1, Fault::answer(503).repeated(6));
        const RecordingReporter r = run();
        emulator_.clear_faults();
        EXPECT_EQ(r.posts.back(), CHECK_CONNECTION);
        EXPECT_EQ(r.posts.front().color, "#ffc107") << "the waits count down";
        EXPECT_NE(std::find(r.posts.begin(), r.posts.end(), CONNECTING), r.posts.end());
        EXPECT_TRUE(fs::exists(store::TOKEN_FILE));
        EXPECT_EQ(emulator_.request_count(RequestKind::token), c.token_requests);
        // One line for each retry, and the last cause.
        const std::string text = test::read_file(log);
        std::size_t retries = 0;
        for (std::size_t at = 0; (at = text.find(" retry: try ", at)) != std::string::npos; ++at) ++retries;
        EXPECT_EQ(retries, 5u) << text;
        EXPECT_NE(text.find("run failure: no connection to Google ("), std::string::npos) << text;
        EXPECT_NE(text.find("sign-in service"), std::string::npos) << text;
        EXPECT_EQ(text.find(record["refresh_token"].get<std::string>()), std::string::npos);
    }
}

TEST_F(RunSyncTest, ARefreshAfterA401ThatCannotReachTheSignInServiceKeepsTheSignIn) {
    add_file("a", 10, T_MARCH_5);
    emulator_.inject_fault(RequestKind::files_list, 2, of_type(Fault::Type::expire_tokens));
    emulator_.inject_fault(RequestKind::token, 1, Fault::answer(503).repeated(6));
    EXPECT_EQ(run().posts.back(), CHECK_CONNECTION);
    EXPECT_EQ(emulator_.request_count(RequestKind::token), 6u) << "its own tries, not six for each Drive try";
    EXPECT_TRUE(fs::exists(store::TOKEN_FILE));

    // Refused with invalid_grant instead: the sign-in goes.
    emulator_.clear_faults();
    emulator_.inject_fault(RequestKind::files_list, 1, of_type(Fault::Type::expire_tokens));
    emulator_.inject_fault(RequestKind::token, 1, Fault::answer(400, "invalid_grant"));
    EXPECT_EQ(run().posts.back(), (Post{0, "Authentication required...", "#dc3545"}));
    EXPECT_FALSE(fs::exists(store::TOKEN_FILE));
}

// Passing failures as Google lists them, besides the 5xx: a 2xx whose body is cut short or is
// not JSON, and a 408. Each is tried again; none leaves a copy twice or a file out.
TEST_F(RunSyncTest, AnAnswerCutShortOrA408IsTriedAgainLikeA5xx) {
    struct Case {
        const char* label;
        RequestKind kind;
        int nth;              // when the big file (three chunks) goes first
        int nth_small_first;  // when the small file (one chunk) does
        Fault fault;
    };
    const Case cases[] = {
        {"search cut short", RequestKind::files_list, 1, 1, of_type(Fault::Type::cut_body)},
        {"search not JSON", RequestKind::files_list, 3, 3, of_type(Fault::Type::not_json)},
        {"folder create cut short", RequestKind::files_create, 2, 2, of_type(Fault::Type::cut_body)},
        {"folder create not JSON", RequestKind::files_create, 1, 1, of_type(Fault::Type::not_json)},
        {"search 408", RequestKind::files_list, 2, 2, Fault::answer(408)},
        {"chunk 408", RequestKind::upload_chunk, 2, 2, Fault::answer(408)},
        {"big file's last chunk cut short", RequestKind::upload_chunk, 3, 4, of_type(Fault::Type::cut_body)},
        {"small file's only chunk not JSON", RequestKind::upload_chunk, 4, 1, of_type(Fault::Type::not_json)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_afresh();
        std::map<std::string, std::string> contents;
        contents["big"] = add_file("big", 600000, T_MARCH_5);
        contents["small"] = add_file("small", 10, T_MARCH_5 + 1);
        const bool big_first = fs::directory_iterator(folder_)->path().filename() == "big";
        emulator_.clear_requests();
        emulator_.inject_fault(c.kind, big_first ? c.nth : c.nth_small_first, c.fault);
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 2, Skipped: 0)", "#198754"}));
        emulator_.clear_faults();
        expect_drive_holds_exactly(contents);
        EXPECT_EQ(emulator_.request_count(RequestKind::upload_create), 2u) << "a file sent twice";
        EXPECT_EQ(emulator_.request_count(RequestKind::upload_update), 0u);
        EXPECT_EQ(history().size(), 2u);
    }
}

// An answer that trickles in a byte at a time never stalls, yet never ends: it is cut at its
// time limit and tried again.
TEST_F(RunSyncTest, AnAnswerThatTricklesIsCutAtItsTimeLimitAndTriedAgain) {
    env_.http_options.answer_time_limit = std::chrono::milliseconds(800);
    env_.http_options.min_body_speed = 1u << 30;
    Fault trickle = of_type(Fault::Type::trickle);
    trickle.stall = std::chrono::milliseconds(200);
    for (const RequestKind kind : {RequestKind::files_list, RequestKind::upload_chunk}) {
        SCOPED_TRACE(to_string(kind));
        start_afresh();
        std::map<std::string, std::string> contents;
        // Two chunks: the last one's answer, the file's resource, is what trickles.
        contents["a"] = add_file("a", 300000, T_MARCH_5);
        emulator_.clear_requests();
        emulator_.inject_fault(kind, kind == RequestKind::files_list ? 1 : 2, trickle);
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
        expect_drive_holds_exactly(contents);
        EXPECT_EQ(emulator_.request_count(RequestKind::upload_create), 1u);
        // Cut, and asked again: the search as it was, the chunk's session where it stands.
        EXPECT_EQ(emulator_.request_count(kind == RequestKind::files_list ? RequestKind::files_list
                                                                          : RequestKind::upload_status),
                  kind == RequestKind::files_list ? 8u : 1u);  // 3 folders made (2 searches each), 1 file
    }
}

// A folder create that Drive commits after the client gave up on it leaves two folders of one
// name. Drive lists them in no promised order (here newest first); every run asks for the oldest,
// so each run, and each start of the program, goes on in the same tree.
TEST_F(RunSyncTest, TwoFoldersOfOneNameFromALateCommitAreOneTreeForEveryRun) {
    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv log_env("QV_NORVANE_LOG", log.string());
    emulator_.set_list_newest_first(true);
    emulator_.inject_fault(RequestKind::files_create, 2, of_type(Fault::Type::late_commit));  // the month
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 10, T_MARCH_5);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    std::size_t months = 0;
    for (const auto& it : emulator_.tree()) months += it.name == "March 2025";
    EXPECT_EQ(months, 2u) << "the late commit made its folder";
    EXPECT_NE(test::read_file(log).find("folders named \"March 2025\""), std::string::npos);

    // The program started again, and Drive lists them the other way now: the same month
    // folder all the same, so the same day folder.
    folders_.forget_all();
    emulator_.set_list_newest_first(false);
    contents["b"] = add_file("b", 10, T_MARCH_5 + 1);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)", "#198754"}));
    std::map<std::string, std::vector<std::string>> parents;
    for (const auto& it : emulator_.tree())
        if (contents.count(it.name)) parents[it.name] = it.parents;
    ASSERT_EQ(parents.size(), 2u);
    EXPECT_EQ(parents["a"], parents["b"]);
}

// Once a day (and at the first run after a start) the history is held against Drive's listing:
// a copy deleted for good, or trashed with its folder, is sent again, and the log says how many.
TEST_F(RunSyncTest, TheDailyCheckSendsAgainWhatDriveNoLongerHolds) {
    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv log_env("QV_NORVANE_LOG", log.string());
    DriveCheckSchedule schedule;
    env_.drive_check = &schedule;
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 10, T_MARCH_5);
    contents["b"] = add_file("b", 10, T_MARCH_5);
    contents["c"] = add_file("c", 10, T_MARCH_5 + DAY);
    ASSERT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)", "#198754"}));
    EXPECT_FALSE(schedule.last) << "nothing recorded yet, nothing to check";

    // Deleted for good from Drive's trash; a day folder trashed with its file.
    ASSERT_TRUE(emulator_.delete_item(live_file(emulator_, "a")->id));
    ASSERT_TRUE(emulator_.trash_item(live_file(emulator_, "c")->parents[0]));
    emulator_.clear_requests();
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 2, Skipped: 1)", "#198754"}));
    ASSERT_TRUE(schedule.last);
    EXPECT_NE(test::read_file(log).find("the check against Drive found 2 of 3 recorded files missing"),
              std::string::npos)
        << test::read_file(log);
    const auto listing = emulator_.requests(RequestKind::files_list).front();
    EXPECT_EQ(listing.params.find("pageSize")->second, "1000");
    for (const auto& [name, content] : contents) {
        const auto copy = live_file(emulator_, name);
        ASSERT_TRUE(copy) << name;
        EXPECT_EQ(emulator_.content_of(copy->id), content);
    }

    // Checked today already: the next run trusts the history.
    ASSERT_TRUE(emulator_.delete_item(live_file(emulator_, "b")->id));
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Up to date! (Skipped all 3 files)", "#198754"}));
    schedule.last = *schedule.last - DriveCheckSchedule::EVERY;  // a day later
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 2)", "#198754"}));
    EXPECT_TRUE(live_file(emulator_, "b"));
}

TEST_F(RunSyncTest, TheSignInServicesRetryAfterIsWaitedOut) {
    add_file("a", 10, T_MARCH_5);
    env_.jitter = [] { return 0.0; };  // a backoff of its own would not wait at all
    write_token(std::chrono::seconds(-60));
    Fault busy = Fault::answer(503);
    busy.retry_after = 4;
    emulator_.inject_fault(RequestKind::token, 1, busy);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    std::chrono::milliseconds waited{0};
    for (const auto w : sleeper_.waits()) waited += w;
    EXPECT_EQ(waited, std::chrono::milliseconds(4000));
    EXPECT_EQ(emulator_.request_count(RequestKind::token), 2u);
}

// Grants that no retry and no refresh will make work again end the run as a revoked one does:
// the sign-in is forgotten, so the panel offers Connect, and the log names the cause.
TEST_F(RunSyncTest, AGrantThatCanNeverWorkAgainIsForgottenWithItsCauseInTheLog) {
    add_file("a", 10, T_MARCH_5);
    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv log_env("QV_NORVANE_LOG", log.string());
    const struct {
        const char* what;
        RequestKind kind;
        Fault fault;
        bool expire_first;  // the refresh is what meets the fault
        const char* cause;
    } cases[] = {
        {"Drive scope withheld", RequestKind::files_list, Fault::answer(403, "insufficientPermissions"),
         false, "insufficientPermissions"},
        {"a 401 a refresh does not cure", RequestKind::files_list, Fault::answer(401).repeated(2), false,
         "401"},
        {"the client is gone", RequestKind::token, Fault::answer(401, "invalid_client"), true,
         "invalid_client"},
        {"a refresh it cannot make", RequestKind::token, Fault::answer(400, "invalid_request"), true,
         "invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        emulator_.clear_faults();
        emulator_.clear_requests();
        write_token(c.expire_first ? std::chrono::seconds(-60) : std::chrono::seconds(3600));
        emulator_.inject_fault(c.kind, 1, c.fault);
        EXPECT_EQ(run().posts.back(), (Post{0, "Authentication required...", "#dc3545"}));
        EXPECT_FALSE(fs::exists(store::TOKEN_FILE));
        const std::string text = test::read_file(log);
        EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        EXPECT_NE(text.find("; the sign-in was removed"), std::string::npos) << text;
        EXPECT_EQ(emulator_.request_count(RequestKind::files_list),
                  c.kind == RequestKind::files_list ? 1u + (c.fault.times > 1) : 0u);
    }
}

TEST_F(RunSyncTest, ALongWaitCountsDownAndTheUploadTextComesBack) {
    add_file("big", 600000, T_MARCH_5);
    Fault busy = Fault::answer(503);
    busy.retry_after = 4;
    emulator_.inject_fault(RequestKind::upload_chunk, 2, busy);
    RecordingReporter r = run();
    const std::string upload = "Uploading (05.03.2025) (1/1): big";
    std::vector<Post> around;
    for (const Post& p : r.posts)
        if (p.text.rfind("⚠️", 0) == 0 || p.text == upload) around.push_back(p);
    EXPECT_EQ(around, (std::vector<Post>{{43, upload, "#495057"},
                                         {43, "⚠️ Drive is not answering, retrying in 4s...", "#ffc107"},
                                         {43, "⚠️ Drive is not answering, retrying in 3s...", "#ffc107"},
                                         {43, "⚠️ Drive is not answering, retrying in 2s...", "#ffc107"},
                                         {43, "⚠️ Drive is not answering, retrying in 1s...", "#ffc107"},
                                         {43, upload, "#495057"},
                                         {43, upload, "#495057"},  // what the session confirmed
                                         {87, upload, "#495057"}}));
    EXPECT_EQ(r.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_status), 1u);
}

TEST_F(RunSyncTest, PauseIsSeenOnlyBeforeAChunk) {
    add_file("big", 600000, T_MARCH_5);
    paused_ = true;  // set while the folders are resolved: takes effect before the first send
    struct Seen {
        std::size_t sessions;
        std::size_t chunks;
    };
    std::vector<Seen> seen;
    sleeper_.on_sleep = [&] {
        seen.push_back({emulator_.request_count(RequestKind::upload_create),
                        emulator_.request_count(RequestKind::upload_chunk)});
        if (seen.size() == 2 || seen.size() == 3) paused_ = false;
    };
    RecordingReporter reporter;
    reporter.on_post = [&](const Post& p) {
        if (p.pct == 43) paused_ = true;  // Pause pressed while the first chunk was on its way
    };
    run_sync(env_, reporter);

    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].sessions, 0u);
    EXPECT_EQ(emulator_.request_count(RequestKind::files_create), 3u);  // root, month, date: not held up
    EXPECT_EQ(seen[1].sessions, 0u);
    EXPECT_EQ(seen[2].sessions, 1u);
    EXPECT_EQ(seen[2].chunks, 1u);
    for (auto w : sleeper_.waits()) EXPECT_EQ(w, std::chrono::milliseconds(500));
    EXPECT_EQ(reporter.posts.back().text, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)");
}

// The files of the run in the order it meets them.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
}

// Files in flight: the uploads overlap in Drive's view, each file goes once and is recorded
// once, a day folder that several files need at the same moment is made once, and the status
// line names the lowest file still under way, so its file numbers never go back.
TEST_F(RunSyncTest, FilesInFlightOverlapAndEachGoesOnceIntoFoldersMadeOnce) {
    ASSERT_EQ(env_.files_in_flight, FILES_IN_FLIGHT);
    emulator_.set_upload_latency(std::chrono::milliseconds(60));
    struct Local {
        std::string name;
        std::string content;
        double mtime;
    };
    std::vector<Local> files;
    for (int i = 0; i < 14; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Three days, each new to Drive; every third file a session of two chunks.
        const double mtime = (i % 3 == 0 ? T_MARCH_1 : i % 3 == 1 ? T_MARCH_5 : T_MARCH_5 + DAY) + i;
        files.push_back({name, add_file(name, i % 3 == 2 ? 300000 : 1000, mtime), mtime});
    }
    // The run's first file takes eight chunks, while the others come and go beside it.
    const std::string first_name = listing_order(folder_).at(0);
    for (Local& f : files)
        if (f.name == first_name) f.content = add_file(f.name, 2000000, f.mtime, 1);

    const RecordingReporter first = run();
    EXPECT_EQ(first.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 14, Skipped: 0)", "#198754"}));
    EXPECT_GT(emulator_.most_uploads_at_once(), 1u);
    EXPECT_LE(emulator_.most_uploads_at_once(), FILES_IN_FLIGHT);

    std::map<std::string, int> copies;
    for (const auto& item : emulator_.tree())
        if (item.mime_type != emu::FOLDER_MIME) ++copies[item.name];
    EXPECT_EQ(copies.size(), files.size());
    for (const Local& f : files) {
        EXPECT_EQ(copies[f.name], 1) << f.name;
        const std::optional<emu::DriveItem> item = live_file(emulator_, f.name);
        ASSERT_TRUE(item) << f.name;
        EXPECT_EQ(emulator_.content_of(item->id), f.content) << f.name;
        EXPECT_EQ(history().get(key(f.name)),
                  std::optional<double>(platform::modification_time(key(f.name))));
    }
    EXPECT_EQ(history().size(), files.size());
    // The root, the month and three days, each once.
    EXPECT_EQ(emulator_.request_count(RequestKind::files_create), 5u);
    std::set<std::pair<std::string, std::string>> folders;
    for (const auto& item : emulator_.tree()) {
        if (item.mime_type == emu::FOLDER_MIME) {
            EXPECT_TRUE(folders.emplace(item.parents.at(0), item.name).second) << item.name << " twice";
        }
    }

    std::size_t shown = 0;
    EXPECT_GE(first.progress_of("Uploading (", first_name).size(), 7u);
    for (const Post& p : first.posts) {
        const std::size_t open = p.text.find(") (");
        if (p.text.rfind("Uploading (", 0) != 0 || open == std::string::npos) continue;
        const std::size_t n = std::stoul(p.text.substr(open + 3));
        EXPECT_GE(n, shown) << p.text;
        shown = n;
        EXPECT_NE(p.text.find("/14): "), std::string::npos) << p.text;
    }

    emulator_.clear_requests();
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Up to date! (Skipped all 14 files)", "#198754"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_create), 0u);
}

// A rate-limit answer (a 429, a 403 userRateLimitExceeded) is tried again and halves the files in
// flight for the rest of the run: from 4 to 2, then to 1.
TEST_F(RunSyncTest, ARateLimitAnswerHalvesTheFilesInFlight) {
    const fs::path log = tmp_.path() / "support.log";
    test::ScopedEnv logging{store::DIAGNOSTIC_LOG_ENV, log.string()};
    emulator_.set_upload_latency(std::chrono::milliseconds(40));
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents[name] = add_file(name, 500, T_MARCH_5 + i);
    }
    emulator_.inject_fault(RequestKind::upload_create, 4, Fault::answer(429));
    emulator_.inject_fault(RequestKind::upload_create, 20, Fault::answer(403, "userRateLimitExceeded"));

    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 40, Skipped: 0)", "#198754"}));
    expect_drive_holds_exactly(contents);
    EXPECT_EQ(history().size(), contents.size());

    const std::vector<emu::LoggedRequest> creates = emulator_.requests(RequestKind::upload_create);
    ASSERT_EQ(creates.size(), 42u);
    ASSERT_EQ(creates[3].status, 429);
    ASSERT_EQ(creates[19].status, 403);
    std::string seen;  // for a failure's message
    for (const emu::LoggedRequest& r : creates) seen += std::to_string(r.uploads_at_once) + " ";
    SCOPED_TRACE("uploads at once: " + seen);
    const auto most_at_once = [&](std::size_t from, std::size_t to) {
        std::size_t most = 0;
        for (std::size_t i = from; i < to; ++i) most = std::max(most, creates[i].uploads_at_once);
        return most;
    };
    EXPECT_GT(most_at_once(0, 4), 2u);
    // The uploads under way when Drive answered, and those that began before its answer was
    // read, still finish: a few requests later no more are under way than the new number.
    EXPECT_LE(most_at_once(12, 20), 2u);
    EXPECT_EQ(most_at_once(28, creates.size()), 1u);
    const std::string logged = test::read_file(log);
    EXPECT_NE(logged.find("Drive asked for fewer requests: 2 files at a time for the rest of the run"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Drive asked for fewer requests: 1 file at a time for the rest of the run"),
              std::string::npos)
        << logged;
}

// Pause with several files in flight: every upload stops before its next chunk (the chunks
// already on their way are answered), nothing is sent while paused, and Resume finishes them all.
TEST_F(RunSyncTest, PauseStopsEveryFileInFlightAtItsNextChunk) {
    emulator_.set_upload_latency(std::chrono::milliseconds(30));
    std::map<std::string, std::string> contents;
    for (const char* name : {"a", "b", "c", "d"}) contents[name] = add_file(name, 600000, T_MARCH_5);
    sleeper_.real_wait = std::chrono::milliseconds(2);  // the pause polls give the others a turn
    sleeper_.limit = 5000;                              // a run held for good fails instead

    std::mutex mutex;
    std::set<std::thread::id> held;  // the threads waiting for Resume
    std::optional<std::size_t> sent_when_all_held;
    std::size_t sent_at_resume = 0;
    std::atomic<int> polls_after{0};
    sleeper_.on_sleep = [&] {
        std::lock_guard lock(mutex);
        if (!paused_) return;
        held.insert(std::this_thread::get_id());
        if (held.size() + emulator_.uploads_completed() < contents.size()) return;  // not all held yet
        const std::size_t sent = emulator_.request_count(RequestKind::upload_chunk) +
                                 emulator_.request_count(RequestKind::upload_create);
        if (!sent_when_all_held) sent_when_all_held = sent;
        if (++polls_after == 40) {
            sent_at_resume = sent;
            paused_ = false;
        }
    };
    RecordingReporter reporter;
    reporter.on_post = [&](const Post& p) {
        if (p.pct == 43 && polls_after == 0) paused_ = true;  // a first chunk confirmed
    };
    run_sync(env_, reporter);

    EXPECT_GE(held.size(), 2u) << "several files in flight waited";
    ASSERT_TRUE(sent_when_all_held);
    EXPECT_EQ(sent_at_resume, *sent_when_all_held) << "nothing was sent while paused";
    EXPECT_LT(*sent_when_all_held, 4u * 4u) << "the pause came before the last chunks";
    EXPECT_EQ(reporter.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 4, Skipped: 0)", "#198754"}));
    expect_drive_holds_exactly(contents);
}

// Linux lets a name be any bytes; the history file only holds text. Such a file must neither stop
// every run at itself nor leave the files after it without a backup.
TEST_F(RunSyncTest, NameThatIsNotUtf8IsBackedUpWithoutBlockingTheOthers) {
    // One file after the other: the status line shows the lowest file still under way, so with
    // several in flight the progress of the file with the byte shows only when the ones before
    // it have ended by then.
    env_.files_in_flight = 1;
    std::map<std::string, std::string> contents;  // Drive name -> content
    contents["first"] = add_file("first", 10, T_MARCH_5);
    contents["bad\\xFF.txt"] = add_file("bad\xff.txt", 300000, T_MARCH_5, 1);
    contents["bad\\xFE.txt"] = add_file("bad\xfe.txt", 20, T_MARCH_5, 2);  // stays apart from \xFF
    // A name that spells the escape itself stays apart from the name with the byte.
    contents["bad\\x5CxFF.txt"] = add_file("bad\\xFF.txt", 30, T_MARCH_5, 3);
    contents["last"] = add_file("last", 10, T_MARCH_5);

    RecordingReporter first = run();
    EXPECT_EQ(first.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 5, Skipped: 0)", "#198754"}));
    EXPECT_EQ(first.progress_of("Uploading (05.03.2025) (", "bad\xff.txt"), std::vector<int>{87});
    for (const auto& [name, content] : contents) {
        auto item = drive_file(name, "March 2025", "05.03.2025");
        ASSERT_TRUE(item) << name;
        EXPECT_EQ(emulator_.content_of(item->id), content) << name;
    }
    EXPECT_EQ(history().size(), 3u);
    EXPECT_TRUE(history().get(key("first")));
    EXPECT_TRUE(history().get(key("last")));
    EXPECT_TRUE(history().get(key("bad\\xFF.txt")));

    // Not recorded, so the next run sends them again, in place.
    RecordingReporter second = run();
    EXPECT_EQ(second.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 2, Skipped: 3)", "#198754"}));
    EXPECT_EQ(emulator_.requests(RequestKind::upload_update).size(), 2u);
    std::size_t files = 0;
    for (const auto& item : emulator_.tree()) files += item.mime_type != emu::FOLDER_MIME;
    EXPECT_EQ(files, contents.size());
}

// Drive forgets an upload session (it expired, or its upload server lost it): the file starts
// again on a new session from its first byte, in the same run, without any folder repair.
TEST_F(RunSyncTest, AnUploadSessionThatDriveLetGoStartsTheFileAgain) {
    struct Case {
        const char* label;
        bool update;
        RequestKind where;  // the request that meets the expiry
        int status;
    };
    for (const Case c : {Case{"new file, chunk 404", false, RequestKind::upload_chunk, 404},
                         Case{"new file, chunk 410", false, RequestKind::upload_chunk, 410},
                         Case{"update, chunk 404", true, RequestKind::upload_chunk, 404},
                         Case{"update, chunk 410", true, RequestKind::upload_chunk, 410},
                         Case{"new file, status query 404", false, RequestKind::upload_status, 404},
                         Case{"update, status query 410", true, RequestKind::upload_status, 410}}) {
        SCOPED_TRACE(c.label);
        start_afresh();
        std::map<std::string, std::string> contents;
        contents["a"] = add_file("a", 600000, T_MARCH_5);
        contents["b"] = add_file("b", 10, T_MARCH_5);
        if (c.update) {
            ASSERT_EQ(run().posts.back().color, "#198754");
            contents["a"] = add_file("a", 600000, T_MARCH_5 + 1, 1);
        }
        Fault expire = Fault::of(Fault::Type::expire_session);
        expire.status = c.status;
        if (c.where == RequestKind::upload_status) {
            // A chunk whose answer was lost: the session is asked where it stands, and is gone.
            emulator_.inject_fault(RequestKind::upload_chunk, 2, Fault::close());
            emulator_.inject_fault(RequestKind::upload_status, 1, expire);
        } else {
            emulator_.inject_fault(RequestKind::upload_chunk, 2, expire);
        }
        emulator_.clear_requests();
        const std::size_t sessions_before = emulator_.upload_sessions_started();
        EXPECT_EQ(run().posts.back(), (Post{100,
                                            c.update ? "✅ Sync Complete! (Uploaded: 1, Skipped: 1)"
                                                     : "✅ Sync Complete! (Uploaded: 2, Skipped: 0)",
                                            "#198754"}));
        expect_drive_holds_exactly(contents);
        // a's first session and the one it starts again on; b, of one chunk, has none.
        EXPECT_EQ(emulator_.upload_sessions_started() - sessions_before, 2u);
        // No folder repair: only the remembered root's check, when there is one.
        EXPECT_EQ(emulator_.request_count(RequestKind::files_get), c.update ? 1u : 0u);
        EXPECT_TRUE(history().get(key("a")));
    }
}

TEST_F(RunSyncTest, AnUploadThatDriveNeverConfirmsEndsTheRun) {
    add_file("a", 300000, T_MARCH_5);
    for (int nth = 1; nth <= 8; ++nth) {
        Fault f;
        f.type = Fault::Type::no_range_308;
        emulator_.inject_fault(RequestKind::upload_chunk, nth, f);
    }
    EXPECT_EQ(run().posts.back(), CHECK_CONNECTION);
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_chunk), 4u);
    EXPECT_EQ(history().size(), 0u);
}

TEST_F(RunSyncTest, WhatDriveStoresWrongIsSentAgainOnceThenLeftOutForTheNextRun) {
    const fs::path log = tmp_.path() / "diagnostic.log";
    test::ScopedEnv logging("QV_NORVANE_LOG", log.string());
    const Fault corrupt = of_type(Fault::Type::corrupt_byte);
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 600000, T_MARCH_5);
    emulator_.inject_fault(RequestKind::upload_chunk, 2, corrupt);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    EXPECT_TRUE(history().get(key("a")));
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_update), 1u) << "the bad copy's content replaced";
    expect_drive_holds_exactly(contents);

    // Wrong the second time too: not recorded, and counted as not verified (the file was read
    // well; it is Drive that keeps storing something else).
    contents["b"] = add_file("b", 300000, T_MARCH_5 + 1);
    emulator_.inject_fault(RequestKind::upload_chunk, 1, corrupt);
    emulator_.inject_fault(RequestKind::upload_chunk, 3, corrupt);
    EXPECT_EQ(run().posts.back(),
              (Post{100, "⚠️ Sync finished with errors! (Uploaded: 0, Skipped: 1, Not verified: 1)",
                    "#ffc107"}));
    EXPECT_FALSE(history().get(key("b")));
    const std::string logged = test::read_file(log);
    EXPECT_NE(logged.find("run failure: Drive's copy of \"" + key("b") +
                          "\" could not be verified, twice: Drive stored 300000 bytes with MD5 "),
              std::string::npos)
        << logged;

    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)", "#198754"}));
    expect_drive_holds_exactly(contents);
}

// An answer that names no md5Checksum or size is no wrong copy: the file is asked for them.
// And a file removed right after its upload counts once, as uploaded.
TEST_F(RunSyncTest, EachFileCountsOnceAndAnAnswerWithoutChecksumIsAskedAgain) {
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 10, T_MARCH_5);
    // Of one chunk, the file goes in one request: its create is the upload's end.
    emulator_.inject_fault(RequestKind::upload_create, 1, of_type(Fault::Type::no_checksum));
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::files_get), 1u);
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_update), 0u);
    expect_drive_holds_exactly(contents);

    // Removed while its last chunk is on its way: the open file still reads whole.
    const std::string big = add_file("big", 300000, T_MARCH_5 + 1);
    RecordingReporter reporter;
    reporter.on_post = [&](const Post& p) {
        if (p.text.find("big") != std::string::npos && p.pct > 0) fs::remove(folder_ / "big");
    };
    run_sync(env_, reporter);
    EXPECT_EQ(reporter.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)", "#198754"}));
    EXPECT_FALSE(history().get(key("big")));
    contents["big"] = big;
    expect_drive_holds_exactly(contents);
}

// A file changed while it was read may have reached Drive as a mix of old and new bytes: the copy
// this run made is deleted and the file goes once more at its new stamp; one that keeps changing
// waits for the next run, with no copy left behind. Never an error.
TEST_F(RunSyncTest, AFileThatChangesWhileItUploadsLeavesNoMixedCopy) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> change;
        int changes;  // during this many of the file's sends
        bool update;  // the run replaces an earlier copy of the day
    };
    const auto grows = [](const fs::path& p) {
        test::write_file(p, test::read_file(p) + "more");
        set_mtime(p, T_MARCH_5);
    };
    const auto touched = [](const fs::path& p) { set_mtime(p, T_MARCH_5 + 0.5); };
    const Case cases[] = {
        {"grows, its time kept", grows, 1, false},
        {"touched, its size kept", touched, 1, false},
        {"an update that grows", grows, 1, true},
        {"keeps changing", grows, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        start_afresh();
        const std::string first = add_file("a", 600000, T_MARCH_5 - 1);
        if (c.update) {
            ASSERT_EQ(run().posts.back().color, "#198754");
            add_file("a", 600000, T_MARCH_5 - 1, 1);
            set_mtime(folder_ / "a", T_MARCH_5 - 0.5);
        }
        emulator_.clear_requests();
        RecordingReporter reporter;
        int changes_left = c.changes;
        int last_pct = 0;
        reporter.on_post = [&](const Post& p) {
            // At the first progress of each send (a send starts again from a lower share).
            const bool under_way = p.pct > 0 && p.pct < 100;
            if (changes_left > 0 && under_way && (last_pct == 0 || p.pct < last_pct)) {
                c.change(folder_ / "a");
                --changes_left;
            }
            last_pct = under_way ? p.pct : 0;
        };
        run_sync(env_, reporter);
        EXPECT_EQ(changes_left, 0);
        const std::string now = test::read_file(folder_ / "a");
        if (c.changes == 1) {
            EXPECT_EQ(reporter.posts.back(),
                      (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
            EXPECT_EQ(history().get(key("a")), platform::modification_time(key("a")));
            expect_drive_holds_exactly({{"a", now}});
            EXPECT_EQ(emulator_.request_count(RequestKind::files_delete), c.update ? 0u : 1u);
        } else {
            EXPECT_EQ(reporter.posts.back(), (Post{100, "✅ Up to date! (Skipped all 1 files)", "#198754"}));
            EXPECT_FALSE(history().get(key("a")));
            expect_drive_holds_exactly({});
            // The next run, the file at rest, sends it.
            EXPECT_EQ(run().posts.back(),
                      (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
            expect_drive_holds_exactly({{"a", now}});
        }
    }
}

Fault drop_mid_body_fault() {
    Fault f = Fault::close();
    f.read_before_close = 100000;
    return f;
}

TEST_F(RunSyncTest, FilesThatCannotBeReadAreLeftOutAndTheRestGoesOn) {
    env_.files_in_flight = 1;  // each file's turn after the one before: the files change in between
    // Two chunks each, so every file posts progress while the run is on it.
    std::map<std::string, std::string> contents;
    for (const char* name : {"a", "b", "c", "d", "e"}) contents[name] = add_file(name, 300000, T_MARCH_5);
    const std::vector<std::string> order = listing_order(folder_);
    ASSERT_EQ(order.size(), 5u);
    const fs::path gone = folder_ / order[1];     // removed after the listing
    const fs::path fifo = folder_ / order[2];     // a FIFO put in its place: must not hang
    const fs::path shrinks = folder_ / order[3];  // cut short between its two chunks

    RecordingReporter reporter;
    reporter.on_post = [&](const Post& p) {
        if (p.text.find("(1/5): ") != std::string::npos && fs::exists(gone)) {
            fs::remove(gone);
            fs::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        if (p.text.find("(4/5): ") != std::string::npos) fs::resize_file(shrinks, 10);
    };
    run_sync(env_, reporter);
    EXPECT_EQ(
        reporter.posts.back(),
        (Post{100, "⚠️ Sync finished with errors! (Uploaded: 2, Skipped: 0, Unreadable: 3)", "#ffc107"}));
    // Only what reached Drive whole is recorded; the others are tried again by the next run.
    const store::SyncHistory after_first = history();
    EXPECT_EQ(after_first.size(), 2u);
    for (const std::size_t i : {0u, 4u}) {
        EXPECT_TRUE(after_first.get(key(order[i]))) << order[i];
        auto item = drive_file(order[i], "March 2025", "05.03.2025");
        ASSERT_TRUE(item);
        EXPECT_EQ(emulator_.content_of(item->id), contents[order[i]]);
    }
    EXPECT_EQ(emulator_.uploads_completed(), 2u);

    // Readable again: the next run sends exactly those three.
    fs::remove(fifo);
    contents[order[1]] = add_file(order[1], 20, T_MARCH_5 + 1);
    contents[order[2]] = add_file(order[2], 20, T_MARCH_5 + 2);
    contents[order[3]] = add_file(order[3], 300000, T_MARCH_5 + 3);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 2)", "#198754"}));
    expect_drive_holds_exactly(contents);
}

TEST_F(RunSyncTest, HistoryThatCannotBeSavedEndsTheRunWithThatCause) {
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 10, T_MARCH_5);
    contents["b"] = add_file("b", 10, T_MARCH_5, 1);
    // Folders, each with a file in it, where the history, its journal and its tree's id go.
    const std::vector<fs::path> blocked = {store::SYNC_HISTORY_FILE,
                                           store::HistoryJournal::journal_file_for(store::SYNC_HISTORY_FILE),
                                           store::BACKUP_ROOT_FILE};
    for (const fs::path& path : blocked) {
        fs::create_directory(path);
        test::write_file(path / "in the way", "");
    }
    RecordingReporter failed = run();
    EXPECT_EQ(failed.posts.back(), (Post{0, "Error: Cannot save backup history!", "#dc3545"}));
    // Not even the tree the history belongs to can be kept: nothing is sent.
    EXPECT_EQ(emulator_.uploads_completed(), 0u);

    // With a place for it again, the next run carries on; the first file is replaced in place.
    for (const fs::path& path : blocked) fs::remove_all(path);
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 2, Skipped: 0)", "#198754"}));
    EXPECT_EQ(history().size(), 2u);
    expect_drive_holds_exactly(contents);
}

// The history is the program's belief about one tree: another account's, or a root made again
// after the user threw the old one away, starts from nothing, and each file is sent again.
TEST_F(RunSyncTest, TheHistoryCountsOnlyForTheTreeItWasMadeAgainst) {
    struct Case {
        const char* label;
        bool other_account;  // else: the root trashed and the program started again
    };
    for (const Case c : {Case{"another account connected", true}, Case{"root trashed, restart", false}}) {
        SCOPED_TRACE(c.label);
        start_afresh();
        write_token();
        std::map<std::string, std::string> contents;
        for (const char* name : {"a", "b", "c"}) contents[name] = add_file(name, 10, T_MARCH_5);
        ASSERT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)", "#198754"}));

        if (c.other_account) {
            test::write_file(
                tmp_.path() / "token.json",
                emulator_.authorized_user_json(emulator_.issue_tokens_for_test("other@example.com")));
            folders_.forget_all();  // as Connect does
        } else {
            ASSERT_TRUE(emulator_.trash_item(emulator_.find("QV_Norvane_Backups")->id));
            folders_.forget_all();
        }
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)", "#198754"}));
        // Each file once in the tree the connected account sees.
        const std::string owner = c.other_account ? "other@example.com" : "user@example.com";
        for (const auto& [name, content] : contents) {
            int copies = 0;
            for (const auto& it : emulator_.tree()) {
                if (it.name != name || it.owner != owner) continue;
                const auto live = live_file(emulator_, name);
                copies += c.other_account || (live && live->id == it.id);
                EXPECT_EQ(emulator_.content_of(it.id), content);
            }
            EXPECT_EQ(copies, 1) << name;
        }
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Up to date! (Skipped all 3 files)", "#198754"}));
    }
}

TEST_F(RunSyncTest, ACopyStoredWrongWhileItsFolderWentToTheTrashIsMadeAgainOutsideIt) {
    add_file("first", 10, T_MARCH_5);
    ASSERT_EQ(run().posts.back().color, "#198754");
    const std::string date = drive_file("first", "March 2025", "05.03.2025")->parents[0];

    const std::string content = add_file("second", 300000, T_MARCH_5 + 1);
    emulator_.inject_fault(RequestKind::upload_chunk, 1, of_type(Fault::Type::corrupt_byte));
    RecordingReporter reporter;
    bool trashed = false;
    reporter.on_post = [&](const Post& p) {
        if (!trashed && p.pct > 0 && p.pct < 100 && p.text.find("second") != std::string::npos)
            trashed = emulator_.trash_item(date);
    };
    run_sync(env_, reporter);
    ASSERT_TRUE(trashed);
    EXPECT_EQ(reporter.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 1)", "#198754"}));
    const auto second = live_file(emulator_, "second");
    ASSERT_TRUE(second) << "the copy is outside the trash";
    EXPECT_TRUE(emulator_.content_of(second->id) == content);
    EXPECT_TRUE(history().get(key("second")));
}

TEST_F(RunSyncTest, CachedFoldersGoneOrTrashedInDriveAreResolvedAgain) {
    struct Case {
        const char* label;
        int level;  // 0 root, 1 month, 2 date folder of the first file
        bool trash;
    };
    for (const Case c :
         {Case{"root trashed", 0, true}, Case{"month trashed", 1, true}, Case{"date trashed", 2, true},
          Case{"root deleted", 0, false}, Case{"month deleted", 1, false}, Case{"date deleted", 2, false}}) {
        SCOPED_TRACE(c.label);
        start_afresh();

        add_file("first", 10, T_MARCH_5);
        ASSERT_EQ(run().posts.back().color, "#198754");
        const auto first = drive_file("first", "March 2025", "05.03.2025");
        ASSERT_TRUE(first);
        const std::string date = first->parents[0];
        const std::string month = emulator_.item(date)->parents[0];
        const std::string root = emulator_.item(month)->parents[0];
        const std::string target = c.level == 0 ? root : c.level == 1 ? month : date;
        ASSERT_TRUE(c.trash ? emulator_.trash_item(target) : emulator_.delete_item(target));

        // The same process, so the cache still names the old folders.
        // A root gone takes the first file's copy with it: that one is sent again too.
        const std::string content = add_file("second", 10, T_MARCH_5);
        EXPECT_EQ(run().posts.back(), (Post{100,
                                            c.level == 0 ? "✅ Sync Complete! (Uploaded: 2, Skipped: 0)"
                                                         : "✅ Sync Complete! (Uploaded: 1, Skipped: 1)",
                                            "#198754"}));
        const auto second = live_file(emulator_, "second");
        ASSERT_TRUE(second);
        EXPECT_EQ(emulator_.content_of(second->id), content);
        EXPECT_TRUE(history().get(key("second")));
        // Folders above the one that went are used again, not made twice.
        if (c.level > 0) {
            const std::string new_month = emulator_.item(second->parents[0])->parents[0];
            EXPECT_EQ(emulator_.item(new_month)->parents[0], root);
        }

        // And the run after it has nothing left to mend.
        emulator_.clear_requests();
        add_file("third", 10, T_MARCH_5);
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 2)", "#198754"}));
        EXPECT_EQ(emulator_.request_count(RequestKind::files_create), 0u);
        EXPECT_EQ(emulator_.request_count(RequestKind::files_get), 1u);  // is the root still there?
    }
}

// A run ended by SIGKILL at any moment: the stores it leaves always load, the history holds
// every file Drive confirmed except at most the one whose answer had just come, and the next
// run finishes with each file on Drive once.
TEST_F(RunSyncTest, AKilledRunLosesNoConfirmedUploadAndLeavesStoresThatLoad) {
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        // A few files of two chunks, so the store of unfinished uploads is written too.
        contents[name] = add_file(name, i % 50 == 7 ? 300000 : 100, T_MARCH_5 + i);
    }
    const fs::path sessions_file = tmp_.path() / "upload_sessions.json";
    auto names_on_drive = [&] {
        std::map<std::string, int> names;
        for (const auto& item : emulator_.tree())
            if (item.mime_type != emu::FOLDER_MIME) ++names[item.name];
        return names;
    };

    std::mt19937 random(23);
    for (int kill = 0; kill < 10; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::vector<std::string> args = {QV_RUN_ONCE, tmp_.path().string(), folder_text_, env_.api_root,
                                               "600"};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&quiet);
        // Any moment is a good one: what is checked holds at every point of a run.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);

        for (const fs::path& store : {fs::path(store::SYNC_HISTORY_FILE), sessions_file}) {
            if (!fs::exists(store)) continue;
            const auto parsed = store::parse_json_file(store.string());
            EXPECT_TRUE(parsed && parsed->is_object()) << store;
        }
        // Read as the next run will, from a copy, so that run still finds the journal.
        const fs::path copy = tmp_.path() / "copy";
        fs::remove_all(copy);
        fs::create_directory(copy);
        for (const char* f : {"sync_history.json", "sync_history.journal"})
            if (fs::exists(tmp_.path() / f)) fs::copy_file(tmp_.path() / f, copy / f);
        const store::SyncHistory recorded =
            store::HistoryJournal((copy / "sync_history.json").string()).load();

        const std::map<std::string, int> on_drive = names_on_drive();
        std::size_t confirmed_not_recorded = 0;
        for (const auto& [name, count] : on_drive) {
            EXPECT_EQ(count, 1) << name;
            const bool done = recorded.get(key(name)) == platform::modification_time(key(name));
            confirmed_not_recorded += !done;
        }
        EXPECT_LE(confirmed_not_recorded, FILES_IN_FLIGHT) << "only the uploads under way at the kill";
        for (const auto& [k, mtime] : recorded.entries())
            EXPECT_TRUE(on_drive.count(fs::path(k).filename().string())) << k;
    }

    // Whatever the kills left, the next run finishes the job.
    EXPECT_EQ(run().posts.back().color, "#198754");
    EXPECT_EQ(history().size(), contents.size());
    EXPECT_FALSE(fs::exists(tmp_.path() / "sync_history.journal"));
    expect_drive_holds_exactly(contents);
    EXPECT_EQ(store::UploadSessions::load(sessions_file.string()).size(), 0u);
}

TEST_F(RunSyncTest, AnInterruptedUploadResumesWhereDriveStopped) {
    // Five chunks; the connection drops in the fourth, with three confirmed.
    std::string content = add_file("big.bin", 1200000, T_MARCH_5);
    emulator_.inject_fault(RequestKind::upload_chunk, 4, drop_mid_body_fault().repeated(6));
    EXPECT_EQ(run().posts.back(), CHECK_CONNECTION);
    const fs::path store = tmp_.path() / "upload_sessions.json";
    ASSERT_TRUE(fs::exists(store));
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The next run asks the session, sends only the fourth and fifth chunks, and its first
    // progress post shows the file's real share.
    emulator_.clear_requests();
    RecordingReporter second = run();
    EXPECT_EQ(second.posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_create), 0u);
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_status), 1u);
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_chunk), 2u);
    EXPECT_EQ(second.progress_of("Uploading (05.03.2025) (1/1)", "big.bin"), std::vector<int>{87});
    auto item = drive_file("big.bin", "March 2025", "05.03.2025");
    ASSERT_TRUE(item);
    EXPECT_EQ(emulator_.content_of(item->id), content);
    // A finished upload leaves nothing behind, and no session address was ever shown.
    EXPECT_EQ(store::UploadSessions::load(store.string()).size(), 0u);
    for (const Post& p : second.posts) EXPECT_EQ(p.text.find("upload_id"), std::string::npos) << p.text;
}

TEST_F(RunSyncTest, AKeptSessionThatNoLongerFitsStartsAfresh) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& store)> between;
    };
    const Case cases[] = {
        {"file changed", [&](const fs::path&) { add_file("big.bin", 1200000, T_MARCH_5 + 60, 7); }},
        {"session older than six days",
         [&](const fs::path& store) {
             store::UploadSessions kept = store::UploadSessions::load(store.string());
             auto entry = kept.get(key("big.bin"));
             ASSERT_TRUE(entry);
             entry->created -= 7 * 86400;
             kept.put(key("big.bin"), *entry);
             kept.save(store.string());
         }},
        {"Drive forgot the session",
         [&](const fs::path&) { emulator_.inject_fault(RequestKind::upload_status, 1, Fault::answer(404)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        folders_.forget_all();
        for (const auto& it : emulator_.tree()) emulator_.delete_item(it.id);
        fs::remove(store::SYNC_HISTORY_FILE);
        const fs::path store = tmp_.path() / "upload_sessions.json";
        fs::remove(store);
        add_file("big.bin", 1200000, T_MARCH_5);
        emulator_.clear_faults();
        emulator_.inject_fault(RequestKind::upload_chunk, 4, drop_mid_body_fault().repeated(6));
        EXPECT_EQ(run().posts.back(), CHECK_CONNECTION);
        ASSERT_EQ(store::UploadSessions::load(store.string()).size(), 1u);

        c.between(store);
        const std::string content = test::read_file(folder_ / "big.bin");
        emulator_.clear_requests();
        EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
        EXPECT_EQ(emulator_.request_count(RequestKind::upload_create), 1u);
        EXPECT_EQ(emulator_.request_count(RequestKind::upload_chunk), 5u);
        expect_drive_holds_exactly({{"big.bin", content}});
    }
}

struct FaultCase {
    const char* label;
    RequestKind kind;
    int nth;
    Fault fault;
    Post end;  // of the run that meets the fault
    std::size_t token_refreshes;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.label;
}

const Post ALL_THREE{100, "✅ Sync Complete! (Uploaded: 3, Skipped: 0)", "#198754"};
const Post DRIVE_FULL{0, "Error: Google Drive is full!", "#dc3545"};

// Each case with the files one after the other, where the fault meets the request it is aimed
// at, and with the files in flight, where it meets whichever file's request comes nth.
class RunSyncFaultTest : public RunSyncTest,
                         public ::testing::WithParamInterface<std::tuple<FaultCase, std::size_t>> {};

// A fault that passes is ridden out in the same run; one that does not ends it, with the files
// that reached Drive whole recorded and the rest finished by the next run. Never a second copy.
TEST_P(RunSyncFaultTest, NothingIsLostOrMadeTwice) {
    const FaultCase& c = std::get<0>(GetParam());
    env_.files_in_flight = std::get<1>(GetParam());
    const bool aimed = env_.files_in_flight == 1;
    std::map<std::string, std::string> contents;
    contents["a"] = add_file("a", 600000, T_MARCH_5);
    contents["b"] = add_file("b", 300000, T_MARCH_5 + 1);
    contents["c"] = add_file("c", 10, T_MARCH_5 + 2);

    emulator_.inject_fault(c.kind, c.nth, c.fault);
    RecordingReporter first = run();
    // In flight, tries that one request would use up are spread over the files, each passing;
    // a failure no try mends ends the run whichever file meets it.
    const bool passing = c.end == ALL_THREE || c.end == CHECK_CONNECTION;
    if (aimed || !passing) {
        EXPECT_EQ(first.posts.back(), c.end);
    }
    if (aimed) {
        EXPECT_EQ(emulator_.request_count(RequestKind::token), c.token_refreshes);
    } else {
        EXPECT_LE(emulator_.request_count(RequestKind::token), c.token_refreshes) << "one refresh for all";
    }
    if (aimed && c.fault.times == 1 && c.end != ALL_THREE) {
        EXPECT_EQ(emulator_.request_count(c.kind), static_cast<std::size_t>(c.nth)) << "tried again";
    }

    // The history holds exactly the files that reached Drive whole.
    std::size_t recorded = 0;
    for (const auto& [name, content] : contents) {
        auto item = drive_file(name, "March 2025", "05.03.2025");
        const bool complete = item && emulator_.content_of(item->id) == content;
        EXPECT_EQ(history().get(key(name)).has_value(), complete) << name;
        recorded += complete;
    }
    EXPECT_EQ(recorded == contents.size(), first.posts.back() == ALL_THREE);
    for (const auto& item : emulator_.tree()) {
        std::size_t same = 0;
        for (const auto& other : emulator_.tree())
            same += other.name == item.name && other.parents == item.parents && !other.trashed;
        EXPECT_EQ(same, 1u) << item.name << " is in its folder twice";
    }

    emulator_.clear_faults();
    RecordingReporter second = run();
    EXPECT_EQ(second.posts.back().color, "#198754");
    expect_drive_holds_exactly(contents);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RunSyncFaultTest,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"dropped_mid_file", RequestKind::upload_chunk, 2, drop_mid_body_fault(), ALL_THREE, 0},
            FaultCase{"error_500_at_upload_start", RequestKind::upload_create, 2, Fault::answer(500),
                      ALL_THREE, 0},
            FaultCase{"error_503_at_folder_create", RequestKind::files_create, 2, Fault::answer(503),
                      ALL_THREE, 0},
            FaultCase{"dropped_folder_create", RequestKind::files_create, 3, Fault::close(), ALL_THREE, 0},
            FaultCase{"error_502_on_chunk", RequestKind::upload_chunk, 3, Fault::answer(502), ALL_THREE, 0},
            FaultCase{"three_429_on_chunk", RequestKind::upload_chunk, 1, Fault::answer(429).repeated(3),
                      ALL_THREE, 0},
            FaultCase{"rate_limit_at_search", RequestKind::files_list, 4, Fault::answer(403), ALL_THREE, 0},
            FaultCase{"rate_limit_exceeded_at_search", RequestKind::files_list, 4,
                      Fault::answer(403, "rateLimitExceeded"), ALL_THREE, 0},
            FaultCase{"no_range_308", RequestKind::upload_chunk, 2, of_type(Fault::Type::no_range_308),
                      ALL_THREE, 0},
            FaultCase{"stall", RequestKind::upload_chunk, 2, Fault::stall_for(std::chrono::seconds(20)),
                      ALL_THREE, 0},
            FaultCase{"token_expires_mid_file", RequestKind::upload_chunk, 2,
                      of_type(Fault::Type::expire_tokens), ALL_THREE, 1},
            FaultCase{"token_expires_at_search", RequestKind::files_list, 4,
                      of_type(Fault::Type::expire_tokens), ALL_THREE, 1},
            FaultCase{"error_503_every_try", RequestKind::upload_chunk, 2, Fault::answer(503).repeated(6),
                      CHECK_CONNECTION, 0},
            FaultCase{"drive_full_on_chunk", RequestKind::upload_chunk, 2,
                      Fault::answer(403, "storageQuotaExceeded"), DRIVE_FULL, 0},
            FaultCase{"drive_full_at_upload_start", RequestKind::upload_create, 1,
                      Fault::answer(403, "storageQuotaExceeded"), DRIVE_FULL, 0},
            // c, of one chunk, goes in one multipart create: the third upload_create.
            FaultCase{"dropped_small_file_create", RequestKind::upload_create, 3, Fault::close(), ALL_THREE,
                      0},
            FaultCase{"error_503_at_small_file_create", RequestKind::upload_create, 3, Fault::answer(503),
                      ALL_THREE, 0},
            FaultCase{"drive_full_at_small_file_create", RequestKind::upload_create, 3,
                      Fault::answer(403, "storageQuotaExceeded"), DRIVE_FULL, 0},
            FaultCase{"drive_full_at_folder_create", RequestKind::files_create, 1,
                      Fault::answer(403, "storageQuotaExceeded"), DRIVE_FULL, 0},
            FaultCase{"bad_request_is_not_retried", RequestKind::upload_chunk, 2, Fault::answer(400),
                      CHECK_CONNECTION, 0}),
        ::testing::Values(std::size_t{1}, FILES_IN_FLIGHT)),
    [](const ::testing::TestParamInfo<std::tuple<FaultCase, std::size_t>>& info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::to_string(std::get<1>(info.param)) +
               "_in_flight";
    });

// A full Drive met while a changed file replaces its copy of the day: said as such and not
// tried again; the copy and its record stay as they were, and a run with room sends the change.
TEST_F(RunSyncTest, AFullDriveWhileReplacingACopyKeepsTheCopyAndItsRecord) {
    const std::string name = "notes.txt";
    const std::string original = add_file(name, 300000, T_MARCH_5);
    run();
    const auto copy = drive_file(name, "March 2025", "05.03.2025");
    ASSERT_TRUE(copy);
    const std::optional<double> recorded = history().get(key(name));
    ASSERT_TRUE(recorded);

    const std::string edited = add_file(name, 300000, T_MARCH_5 + 3600, 1);
    emulator_.inject_fault(RequestKind::upload_update, 1, Fault::answer(403, "storageQuotaExceeded"));
    EXPECT_EQ(run().posts.back(), DRIVE_FULL);
    EXPECT_EQ(emulator_.request_count(RequestKind::upload_update), 1u) << "tried again";
    EXPECT_EQ(emulator_.content_of(copy->id), original);
    EXPECT_EQ(history().get(key(name)), recorded);

    emulator_.clear_faults();
    EXPECT_EQ(run().posts.back(), (Post{100, "✅ Sync Complete! (Uploaded: 1, Skipped: 0)", "#198754"}));
    EXPECT_EQ(emulator_.content_of(copy->id), edited);
}

}  // namespace
}  // namespace qv::backup
