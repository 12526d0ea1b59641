// The real qv-norvane program against the standalone Google emulator: no click at all, the
// scheduler's first start three seconds after launch does the work. Each start of the program
// is one run; the test watches the emulator and the history file, then ends the program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "e2e/e2e_harness.hpp"
#include "platform/platform.hpp"
#include "support/test_files.hpp"
#include "support/test_support.hpp"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;

// Central European time, spelled out so that no time-zone database is needed: 23:30 UTC on the
// last day of February is already March there.
constexpr const char* TZ_RULE = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::size_t MiB = 1024 * 1024;

struct LocalFile {
    std::string name;
    std::string json_name;  // the name as the history file writes it
    std::size_t size;
    std::int64_t sec;
    long nsec;
    std::string mtime_text;  // the modification time as the history file writes it
    std::string month;
    std::string date;
    std::string content = {};  // pattern bytes of `size` when left empty
};

class EndToEnd : public ::testing::Test {
protected:
    test::TempDir tmp;
    test::ScopedEnv tz{"TZ", TZ_RULE};
    fs::path appdata, home, folder, data_dir;
    std::unique_ptr<Emulator> emu;
    std::vector<LocalFile> files;
    int starts = 0;
    bool as_nobody = false;
    std::size_t files_in_flight = 1;  // of the program (its own number is 4)
    static constexpr const char* SETPRIV = "/usr/bin/setpriv";
    static constexpr uid_t NOBODY = 65534;

    void SetUp() override {
        tzset();
        appdata = tmp.path() / "appdata";
        home = tmp.path() / "home";
        folder = tmp.path() / "backup me";
        data_dir = appdata / "QV_Norvane";
        for (const auto& d : {data_dir, home / ".config", home / ".local/share", home / "run", folder})
            fs::create_directories(d);
        fs::permissions(home / "run", fs::perms::owner_all);
        fs::create_directories(tmp.path() / "emu");
        emu = std::make_unique<Emulator>(tmp.path() / "emu");
        emu->write_token_file(data_dir / "token.json");
        std::ofstream(data_dir / "qv_settings.json") << json{{"folder_path", folder.string()}}.dump();
    }

    void add(LocalFile f) {
        if (f.content.size() != f.size) f.content = test::content_for(f.name, f.size);
        write_with_mtime(folder / f.name, f.content, f.sec, f.nsec);
        for (auto& old : files)
            if (old.name == f.name) {
                old = f;
                return;
            }
        files.push_back(std::move(f));
    }

    // Runs the program as the unprivileged user "nobody" from now on, when the tests run as root
    // (root reads a file whatever its permissions say). False when that is not possible.
    bool run_as_nobody() {
        if (::geteuid() != 0) return true;  // already unprivileged: permissions hold as they are
        if (::access(SETPRIV, X_OK) != 0) return false;
        for (const fs::path& top : {tmp.path(), appdata, home, folder}) {
            if (::chown(top.c_str(), NOBODY, NOBODY) != 0) return false;
            if (top == tmp.path()) continue;
            for (const auto& e : fs::recursive_directory_iterator(top))
                if (::lchown(e.path().c_str(), NOBODY, NOBODY) != 0) return false;
        }
        as_nobody = true;
        return true;
    }

    std::unique_ptr<Child> start_program(const std::vector<std::string>& args = {}) {
        std::vector<std::string> env = program_environment(appdata, home);
        env.insert(env.end(), {
                                  std::string("TZ=") + TZ_RULE,
                                  "QV_NORVANE_DRIVE_API_ROOT=" + emu->base_url(),
                                  "QV_NORVANE_VERSION_CHECK_URL=" + emu->base_url() + "/updates/version.json",
                                  // A backoff of milliseconds, so a test waits no real seconds
                                  // but those a Retry-After asks for.
                                  "QV_NORVANE_BACKOFF_UNIT_MS=10",
                                  "QV_NORVANE_LOG=" + support_log().string(),
                                  // Most cases aim a fault at one file's nth request.
                                  "QV_NORVANE_FILES_IN_FLIGHT=" + std::to_string(files_in_flight),
                              });
        ++starts;
        const fs::path log = tmp.path() / ("program-" + std::to_string(starts) + ".log");
        if (as_nobody) {
            const std::string id = std::to_string(NOBODY);
            std::vector<std::string> all{"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                         QV_E2E_PROGRAM};
            all.insert(all.end(), args.begin(), args.end());
            return std::make_unique<Child>(SETPRIV, all, env, tmp.path(), log);
        }
        return std::make_unique<Child>(QV_E2E_PROGRAM, args, env, tmp.path(), log);
    }

    fs::path support_log() const { return tmp.path() / "support.log"; }
    std::string support_log_text() {
        std::error_code ec;
        return fs::exists(support_log(), ec) ? read_file(support_log()) : std::string();
    }
    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }

    std::string history_text() {
        std::error_code ec;
        if (!fs::exists(data_dir / "sync_history.json", ec)) return "";
        return read_file(data_dir / "sync_history.json");
    }

    // The history file as it must read with `done` recorded, in upload order.
    std::string expected_history(const std::vector<std::string>& done) {
        std::string out = "{";
        for (const auto& name : done) {
            const auto f = std::find_if(files.begin(), files.end(), [&](auto& x) { return x.name == name; });
            if (out.size() > 1) out += ", ";
            out += "\"" + folder.string() + "/" + f->json_name + "\": " + f->mtime_text;
        }
        return out + "}";
    }

    // One start of the program: waits for `finished` (bounded), then for the emulator to go
    // quiet, then ends the program. The request log of that run.
    json one_run(const std::function<bool()>& finished, std::chrono::milliseconds quiet = 1200ms) {
        emu->clear_requests();
        auto program = start_program();
        const bool done = wait_for([&] { return finished() || !program->running(); }, 60s);
        json log = wait_quiet(*emu, quiet);
        EXPECT_TRUE(program->running()) << "the program ended by itself; see program-" << starts << ".log";
        program->stop();
        EXPECT_TRUE(done) << "the run did not finish in time";
        return log;
    }

    // A run that a fault ends early: it has begun uploading, and then nothing more comes for
    // longer than any pause within a run.
    json fault_run() {
        return one_run([&] { return !of_kind(emu->requests(), "upload_chunk").empty(); }, 2500ms);
    }

    static bool logged(const json& log, const std::string& kind, int status) {
        for (const auto& r : log)
            if (r.at("kind") == kind && r.at("status") == status) return true;
        return false;
    }

    // Every file in Drive as "Month/Date/name size sha256", sorted; folders must be unique.
    std::vector<std::string> drive_files() {
        const DriveListing listing = drive_listing(emu->tree());
        for (const auto& name : listing.misplaced) ADD_FAILURE() << "not in the backup tree: " << name;
        for (const auto& name : listing.folders_made_twice) ADD_FAILURE() << "folder made twice: " << name;
        return listing.files;
    }

    static std::string drive_entry(const LocalFile& f) {
        return e2e::drive_entry(f.month, f.date, f.name, f.content);
    }

    std::vector<std::string> expected_drive(const std::vector<std::string>& done,
                                            std::vector<std::string> extra = {}) {
        for (const auto& name : done)
            for (const auto& f : files)
                if (f.name == name) extra.push_back(drive_entry(f));
        std::sort(extra.begin(), extra.end());
        return extra;
    }

    // The files, in the order the run meets them.
    std::vector<std::string> in_listing_order() {
        std::vector<std::string> out;
        for (const auto& n : listing_order(folder))
            if (fs::is_regular_file(folder / n)) out.push_back(n);
        return out;
    }
};

TEST_F(EndToEnd, FirstBackupThenNothingThenUpdateInPlaceAndNewDay) {
    add({"it's one.txt", "it's one.txt", 1, 1740781800, 500000000, "1740781800.5", "February 2025",
         "28.02.2025"});
    add({"back\\slash.dat", "back\\\\slash.dat", 262144, 1740785400, 250000000, "1740785400.25", "March 2025",
         "01.03.2025"});
    add({"say \"hi\".bin", "say \\\"hi\\\".bin", 262145, 1740785400, 125000000, "1740785400.125",
         "March 2025", "01.03.2025"});
    add({"Grüße café.txt", "Gr\\u00fc\\u00dfe caf\\u00e9.txt", 600000, 1740787200, 0, "1740787200.0",
         "March 2025", "01.03.2025"});
    add({"party 🎉.bin", "party \\ud83c\\udf89.bin", 0, 1740781800, 750000000, "1740781800.75",
         "February 2025", "28.02.2025"});
    add({"big.bin", "big.bin", 3 * MiB + 5, 1741000000, 500000000, "1741000000.5", "March 2025",
         "03.03.2025"});
    // Only the files directly in the folder count.
    fs::create_directories(folder / "sub");
    write_with_mtime(folder / "sub" / "inner.txt", "inner", 1740781800, 0);

    const auto order = in_listing_order();
    ASSERT_EQ(order.size(), 6u);
    const std::string history1 = expected_history(order);

    // First start: everything goes up, into the local day's folders.
    json log = one_run([&] { return history_text() == history1; });
    EXPECT_EQ(history_text(), history1);
    EXPECT_EQ(drive_files(), expected_drive(order));
    EXPECT_EQ(of_kind(log, "upload_create").size(), 6u);
    EXPECT_EQ(of_kind(log, "upload_update").size(), 0u);
    // Root, two months, three days: each folder made once.
    EXPECT_EQ(of_kind(log, "files_create").size(), 6u);

    // Second start: nothing changed, so nothing but the root folder's lookup and, as at every
    // start, the check of the tree against Drive (one page) reach Drive.
    log = one_run([&] { return of_kind(emu->requests(), "files_list").size() >= 2; });
    EXPECT_EQ(history_text(), history1);
    EXPECT_EQ(of_kind(log, "files_list").size(), 2u);
    for (const char* kind :
         {"files_create", "upload_create", "upload_update", "upload_chunk", "upload_status"})
        EXPECT_TRUE(of_kind(log, kind).empty()) << kind;

    // Third start: one file edited the same day is replaced in place; one whose time moved to
    // another day goes to that day as a new file, and its earlier copy stays.
    const json before = emu->tree();
    std::string quote_id;
    for (const auto& it : before.at("items"))
        if (it.at("name") == "it's one.txt") quote_id = it.at("id").get<std::string>();
    ASSERT_FALSE(quote_id.empty());
    const LocalFile old_umlaut = files[3];
    add({"it's one.txt", "it's one.txt", 5, 1740782000, 500000000, "1740782000.5", "February 2025",
         "28.02.2025", "hello"});
    add({"Grüße café.txt", "Gr\\u00fc\\u00dfe caf\\u00e9.txt", 600000, 1741100000, 500000000, "1741100000.5",
         "March 2025", "04.03.2025", old_umlaut.content});
    const std::string history3 = expected_history(order);
    ASSERT_NE(history3, history1);

    log = one_run([&] { return history_text() == history3; });
    EXPECT_EQ(history_text(), history3);
    EXPECT_EQ(drive_files(), expected_drive(order, {drive_entry(old_umlaut)}));
    EXPECT_EQ(of_kind(log, "upload_update").size(), 1u);
    EXPECT_EQ(of_kind(log, "upload_create").size(), 1u);
    EXPECT_EQ(of_kind(log, "files_create").size(), 1u);  // the new day's folder only
    bool found = false;
    const json after = emu->tree();
    for (const auto& it : after.at("items"))
        if (it.at("id").get<std::string>() == quote_id) {
            found = true;
            EXPECT_EQ(it.at("contentVersions"), 2);
            EXPECT_EQ(it.at("sha256"), sha256_hex("hello"));
        }
    EXPECT_TRUE(found);
}

// What the real Drive does now and then, all in one run: each is ridden out, and the run backs
// up the whole folder, every byte, nothing twice.
TEST_F(EndToEnd, PassingFaultsAreRiddenOutInTheSameRun) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = "doc" + std::to_string(10 + i) + ".bin";
        add({name, name, i % 2 == 0 ? 1024 : MiB, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0",
             "March 2025", "01.03.2025"});
    }
    const auto order = in_listing_order();
    ASSERT_EQ(order.size(), 20u);

    emu->fault({{"kind", "upload_chunk"}, {"nth", 3}, {"type", "status"}, {"status", 503}});
    emu->fault({{"kind", "files_list"}, {"nth", 5}, {"type", "status"}, {"status", 503}});
    emu->fault({{"kind", "upload_create"}, {"nth", 6}, {"type", "status"}, {"status", 503}});
    emu->fault({{"kind", "files_create"}, {"nth", 2}, {"type", "status"}, {"status", 500}});
    emu->fault({{"kind", "upload_chunk"},
                {"nth", 12},
                {"type", "status"},
                {"status", 429},
                {"times", 3},
                {"retry_after", 1}});
    // The small files go in one request each; the ten of 1 MiB in two chunks each (256 KiB and
    // the rest), the tries above included 24 chunk requests, so these two fall on later chunks.
    emu->fault(
        {{"kind", "upload_chunk"}, {"nth", 18}, {"type", "close_connection"}, {"read_before_close", 100000}});
    emu->fault({{"kind", "upload_chunk"},
                {"nth", 22},
                {"type", "status"},
                {"status", 403},
                {"reason", "userRateLimitExceeded"}});

    const std::string all = expected_history(order);
    const json log = one_run([&] { return history_text() == all; });
    EXPECT_EQ(history_text(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
    EXPECT_TRUE(logged(log, "upload_chunk", 503));
    EXPECT_TRUE(logged(log, "files_list", 503));
    EXPECT_TRUE(logged(log, "upload_create", 503));
    EXPECT_TRUE(logged(log, "files_create", 500));
    EXPECT_TRUE(logged(log, "upload_chunk", 0));
    EXPECT_TRUE(logged(log, "upload_chunk", 403));
    std::size_t busy = 0;
    for (const auto& r : of_kind(log, "upload_chunk")) busy += r.at("status") == 429;
    EXPECT_EQ(busy, 3u);
    // Root, month, day: each made once, the one whose create failed included.
    EXPECT_EQ(of_kind(log, "files_create").size(), 4u);
    // Every failed chunk asked its session where it stood, and went on from there.
    EXPECT_EQ(of_kind(log, "upload_status").size(), 6u);
    const std::string support = support_log_text();
    EXPECT_EQ(occurrences(support, " retry: "), 9u) << support;
    EXPECT_EQ(occurrences(support, " run failure: "), 0u) << support;
}

// A fault that lasts through every try ends the run; what reached Drive whole is recorded, and
// the next run resumes the interrupted upload from the byte Drive confirmed.
TEST_F(EndToEnd, AFaultThatLastsEndsTheRunAndTheNextRunFinishesTheRest) {
    for (int i = 0; i < 6; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        add({name, name, 600000, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0", "March 2025",
             "01.03.2025"});
    }
    const auto order = in_listing_order();
    ASSERT_EQ(order.size(), 6u);
    auto first = [&](std::size_t n) { return std::vector<std::string>(order.begin(), order.begin() + n); };

    // Each file is two chunks: the first 256 KiB, then the rest in one that has grown to carry
    // it. The connection drops in the middle of the second file's second chunk, every time: the
    // first file is recorded, the second is not.
    emu->fault({{"kind", "upload_chunk"},
                {"nth", 4},
                {"type", "close_connection"},
                {"read_before_close", 100000},
                {"times", 6}});
    EXPECT_TRUE(
        logged(one_run([&] { return support_log_text().find(" run failure: ") != std::string::npos; }),
               "upload_chunk", 0));
    EXPECT_EQ(history_text(), expected_history(first(1)));
    EXPECT_EQ(drive_files(), expected_drive(first(1)));
    EXPECT_NE(support_log_text().find(" run failure: no connection to Google ("), std::string::npos);
    EXPECT_EQ(occurrences(support_log_text(), " retry: "), 5u);

    // The next run carries the second file's session on (no new session for it), and a 308
    // without Range and an access token that expires mid-run are survived: this run finishes
    // every remaining file.
    emu->fault({{"kind", "upload_chunk"}, {"nth", 4}, {"type", "no_range_308"}});
    emu->fault({{"kind", "upload_chunk"}, {"nth", 8}, {"type", "expire_tokens"}});
    const std::string all = expected_history(order);
    json log = one_run([&] { return history_text() == all; });
    EXPECT_EQ(history_text(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
    std::size_t created = 0;
    for (const auto& r : of_kind(log, "upload_create")) created += r.at("status") == 200;
    EXPECT_EQ(created, 4u) << "no new session for the second file";
    EXPECT_EQ(of_kind(log, "upload_status").front().at("contentRange"), "bytes */600000");
    // The expired token was answered with 401 at the next authorised request, which was
    // repeated once after a refresh.
    std::size_t at_401 = log.size();
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].at("status") == 401) {
            at_401 = i;
            break;
        }
    ASSERT_LT(at_401 + 2, log.size()) << log.dump();
    EXPECT_EQ(log[at_401 + 1].at("kind"), "token");
    EXPECT_EQ(log[at_401 + 2].at("kind"), log[at_401].at("kind"));
    EXPECT_EQ(log[at_401 + 2].at("status"), 200);

    // And afterwards there is nothing left to do.
    log = one_run([&] { return !of_kind(emu->requests(), "files_list").empty(); });
    EXPECT_EQ(history_text(), all);
    EXPECT_TRUE(of_kind(log, "upload_create").empty());
    EXPECT_TRUE(of_kind(log, "upload_chunk").empty());
}

TEST_F(EndToEnd, WhatDriveStoresIsCheckedAndAFileBusyWhileItUploadsIsSentAgainWhole) {
    // A clean backup: the final answer of its upload names Drive's checksum and size.
    add({"clean.bin", "clean.bin", 300000, 1740787200, 0, "1740787200.0", "March 2025", "01.03.2025"});
    std::string history = expected_history({"clean.bin"});
    json log = one_run([&] { return history_text() == history; });
    EXPECT_EQ(history_text(), history);
    const auto creates = of_kind(log, "upload_create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_NE(creates[0].at("query").get<std::string>().find("fields=id,trashed,md5Checksum,size"),
              std::string::npos)
        << creates[0].dump();

    // Drive stores a corrupted byte of the second chunk: caught, sent again over the bad copy in
    // the same run, and then recorded.
    add({"corrupt.bin", "corrupt.bin", 600000, 1740787201, 0, "1740787201.0", "March 2025", "01.03.2025"});
    emu->fault({{"kind", "upload_chunk"}, {"nth", 2}, {"type", "corrupt_byte"}});
    history = expected_history({"clean.bin", "corrupt.bin"});
    log = one_run([&] { return history_text() == history; });
    EXPECT_EQ(history_text(), history);
    EXPECT_EQ(of_kind(log, "upload_create").size(), 1u);
    EXPECT_EQ(of_kind(log, "upload_update").size(), 1u) << "sent once more, in place";
    EXPECT_EQ(of_kind(log, "upload_chunk").size(), 4u) << "256 KiB and the rest, twice";
    EXPECT_EQ(drive_files(), expected_drive({"clean.bin", "corrupt.bin"}));

    // A file appended to while its first chunk is on the way: the copy made of it is deleted,
    // and it goes once more, whole, in the same run; one copy of it in Drive, of the new bytes.
    add({"busy.bin", "busy.bin", 600000, 1740787202, 0, "1740787202.0", "March 2025", "01.03.2025"});
    const LocalFile before = files.back();
    emu->fault({{"kind", "upload_chunk"}, {"nth", 1}, {"type", "stall"}, {"stall_ms", 1500}});
    bool appended = false;
    log = one_run([&] {
        const json seen = emu->requests();
        if (!appended && !of_kind(seen, "upload_chunk").empty()) {
            LocalFile grown = before;
            grown.content += "appended";
            grown.size = grown.content.size();
            grown.sec += 60;
            grown.mtime_text = std::to_string(grown.sec) + ".0";
            add(grown);
            appended = true;
        }
        return appended && history_text() == expected_history({"clean.bin", "corrupt.bin", "busy.bin"});
    });
    ASSERT_TRUE(appended);
    EXPECT_EQ(history_text(), expected_history({"clean.bin", "corrupt.bin", "busy.bin"}));
    EXPECT_EQ(drive_files(), expected_drive({"clean.bin", "corrupt.bin", "busy.bin"}));
    EXPECT_EQ(of_kind(log, "files_delete").size(), 1u) << "the mixed copy";
    EXPECT_EQ(of_kind(log, "upload_create").size(), 2u);
}

// The passing failures a strict Drive stand-in found ending runs, all in one run of the real
// program: a search's 200 cut short, a folder create answered with a page that is no JSON, a
// 408 and a session Drive lets go mid-upload (410). The run ends with every file in Drive once
// and recorded.
// With the program's own number of files in flight, which file meets which fault is left to chance.
TEST_F(EndToEnd, PassingFailuresOfEveryKindEndInACompleteBackup) {
    files_in_flight = 4;
    add({"big.bin", "big.bin", 600000, 1740787200, 0, "1740787200.0", "March 2025", "01.03.2025"});
    add({"small.txt", "small.txt", 100, 1740787201, 0, "1740787201.0", "March 2025", "01.03.2025"});
    const auto order = in_listing_order();
    emu->fault({{"kind", "files_list"}, {"nth", 1}, {"type", "cut_body"}});
    emu->fault({{"kind", "files_create"}, {"nth", 2}, {"type", "not_json"}});
    emu->fault({{"kind", "files_list"}, {"nth", 4}, {"type", "status"}, {"status", 408}});
    emu->fault({{"kind", "upload_chunk"}, {"nth", 2}, {"type", "expire_session"}, {"status", 410}});
    const json all = json::parse(expected_history(order));
    const auto history = [&] { return json::parse(history_text(), nullptr, false); };  // in any order
    const json log = one_run([&] { return history() == all; });
    EXPECT_TRUE(logged(log, "files_list", 408));
    EXPECT_TRUE(logged(log, "upload_chunk", 410));
    EXPECT_EQ(history(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
    EXPECT_EQ(of_kind(log, "upload_update").size(), 0u) << "no file sent twice";
    EXPECT_EQ(support_log_text().find("run failure"), std::string::npos) << support_log_text();
}

// Another Google account connected: the history was made for the other account's tree, so every
// file goes again, into the tree the connected account sees, each once.
TEST_F(EndToEnd, AnotherAccountConnectedGetsEveryFileAgain) {
    for (int i = 0; i < 3; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        add({name, name, 1000, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0", "March 2025",
             "01.03.2025"});
    }
    const auto order = in_listing_order();
    const std::string all = expected_history(order);
    one_run([&] { return history_text() == all; });
    ASSERT_EQ(history_text(), all);

    emu->set_consent_account("second@example.com");
    emu->write_token_file(data_dir / "token.json");
    const json log = one_run([&] { return of_kind(emu->requests(), "upload_create").size() >= 3; });
    EXPECT_EQ(of_kind(log, "upload_create").size(), 3u);
    EXPECT_EQ(history_text(), all);
    EXPECT_NE(support_log_text().find("the history was made for another Drive backup folder"),
              std::string::npos);
    // Each account's tree holds every file once.
    for (const char* owner : {"user@example.com", "second@example.com"}) {
        json tree = emu->tree();
        json mine = json::array();
        for (const auto& it : tree.at("items"))
            if (it.at("owner") == owner) mine.push_back(it);
        tree["items"] = mine;
        const DriveListing listing = drive_listing(tree);
        EXPECT_TRUE(listing.folders_made_twice.empty()) << owner;
        EXPECT_EQ(listing.files, expected_drive(order)) << owner;
    }
}

// What no retry can mend is said at once: a full Drive, a sign-in Google no longer accepts, and
// a sign-in service out of reach, which is a connection problem and keeps the sign-in.
TEST_F(EndToEnd, AFullDriveAndAGoneSignInAreSaidPlainly) {
    add({"a.bin", "a.bin", 600000, 1740787200, 0, "1740787200.0", "March 2025", "01.03.2025"});
    const fs::path token = data_dir / "token.json";
    auto failed_run = [&] {
        fs::remove(support_log());
        one_run([&] { return support_log_text().find(" run failure: ") != std::string::npos; });
        return support_log_text();
    };

    emu->fault({{"kind", "upload_chunk"},
                {"nth", 2},
                {"type", "status"},
                {"status", 403},
                {"reason", "storageQuotaExceeded"}});
    std::string support = failed_run();
    EXPECT_NE(support.find(" run failure: Google Drive is full (HTTP 403: The user's Drive storage "
                           "quota has been exceeded. (storageQuotaExceeded))"),
              std::string::npos)
        << support;
    EXPECT_EQ(occurrences(support, " retry: "), 0u);
    EXPECT_EQ(of_kind(emu->requests(), "upload_chunk").size(), 2u);
    EXPECT_EQ(history_text(), "");

    // An expired access token whose refresh meets a token endpoint that nobody answers.
    json record = json::parse(read_file(token));
    const json good = record;
    record["expiry"] = "2020-01-01T00:00:00Z";
    record["token_uri"] = "http://127.0.0.1:1/token";
    std::ofstream(token) << record.dump();
    support = failed_run();
    EXPECT_NE(support.find(" run failure: no connection to Google (Could not reach the sign-in service"),
              std::string::npos)
        << support;
    EXPECT_EQ(occurrences(support, " retry: "), 5u);
    EXPECT_TRUE(fs::exists(token));

    // The refresh refused with invalid_grant: the sign-in is removed, as Disconnect does.
    record["token_uri"] = good.at("token_uri");
    std::ofstream(token) << record.dump();
    emu->fault(
        {{"kind", "token"}, {"nth", 1}, {"type", "status"}, {"status", 400}, {"reason", "invalid_grant"}});
    support = failed_run();
    EXPECT_NE(
        support.find(" run failure: the sign-in is gone (Google no longer accepts this sign-in "
                     "(invalid_grant: Bad Request); connect the account again.; the sign-in was removed)"),
        std::string::npos)
        << support;
    EXPECT_FALSE(fs::exists(token));
    for (const char* secret : {"token", "refresh_token", "client_secret"})
        EXPECT_EQ(support.find(good.at(secret).get<std::string>()), std::string::npos) << secret;
}

TEST_F(EndToEnd, FilesThatCannotBeReadAreLeftOutAndTheNextRunTakesThem) {
    if (!run_as_nobody()) GTEST_SKIP() << "needs setpriv to run the program unprivileged";
    for (int i = 0; i < 5; ++i) {
        const std::string name = "doc" + std::to_string(i) + ".bin";
        add({name, name, 300000, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0", "March 2025",
             "01.03.2025"});
    }
    // A FIFO in the folder from the start is not a file to back up at all.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);
    const auto order = in_listing_order();
    ASSERT_EQ(order.size(), 5u);
    fs::permissions(folder / order[1], fs::perms::none);  // no permission to read

    // While the first file's first chunk is on its way, the third file is removed and the
    // fourth replaced by a FIFO: neither may stop the run, nor hold it.
    emu->fault({{"kind", "upload_chunk"}, {"nth", 1}, {"type", "stall"}, {"stall_ms", 1500}});
    const std::vector<std::string> readable = {order[0], order[4]};
    const std::string partial = expected_history(readable);
    bool sabotaged = false;
    one_run([&] {
        if (!sabotaged && !of_kind(emu->requests(), "upload_chunk").empty()) {
            fs::remove(folder / order[2]);
            fs::remove(folder / order[3]);
            EXPECT_EQ(::mkfifo((folder / order[3]).c_str(), 0644), 0);
            sabotaged = true;
        }
        return history_text() == partial;
    });
    ASSERT_TRUE(sabotaged);
    EXPECT_EQ(history_text(), partial);
    EXPECT_EQ(drive_files(), expected_drive(readable));

    // Readable again: the next start sends those three and nothing twice.
    fs::permissions(folder / order[1],
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::remove(folder / order[3]);
    for (std::size_t i : {2u, 3u}) {
        LocalFile f = *std::find_if(files.begin(), files.end(), [&](auto& x) { return x.name == order[i]; });
        add(f);
        if (as_nobody) {
            ASSERT_EQ(::chown((folder / f.name).c_str(), NOBODY, NOBODY), 0);
        }
    }
    const std::string all = expected_history({order[0], order[4], order[1], order[2], order[3]});
    one_run([&] { return history_text() == all; });
    EXPECT_EQ(history_text(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
}

// The data folder on a file system of its own that is full: the history cannot be written.
class FullDataFolder : public EndToEnd {
protected:
    void TearDown() override {
        if (mounted) ::umount2(appdata.c_str(), MNT_DETACH);
    }
    bool mount_small_tmpfs() {
        fs::remove_all(appdata);
        fs::create_directories(appdata);
        if (::mount("tmpfs", appdata.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0) return false;
        mounted = true;
        fs::create_directories(data_dir);
        emu->write_token_file(data_dir / "token.json");
        std::ofstream(data_dir / "qv_settings.json") << json{{"folder_path", folder.string()}}.dump();
        // Fill what is left, so the first byte of the history finds no room.
        std::ofstream filler(data_dir / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
        return true;
    }
    bool mounted = false;
};

TEST_F(FullDataFolder, TheRunStopsWithoutLosingAnythingAndTheNextOneCarriesOn) {
    if (!mount_small_tmpfs()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    add({"first.bin", "first.bin", 300000, 1740787200, 0, "1740787200.0", "March 2025", "01.03.2025"});
    add({"second.bin", "second.bin", 10, 1740787201, 0, "1740787201.0", "March 2025", "01.03.2025"});
    const auto order = in_listing_order();

    // Not even the tree the history belongs to can be kept: the run ends before any upload.
    json log = one_run([&] { return !of_kind(emu->requests(), "files_create").empty(); }, 2500ms);
    EXPECT_EQ(history_text(), "");
    EXPECT_EQ(drive_files(), expected_drive({}));
    EXPECT_EQ(of_kind(log, "upload_create").size(), 0u);

    // With room again, the next start sends both.
    fs::remove(data_dir / "filler");
    const std::string all = expected_history(order);
    log = one_run([&] { return history_text() == all; });
    EXPECT_EQ(history_text(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
    EXPECT_EQ(of_kind(log, "upload_create").size(), 2u);
}

TEST_F(EndToEnd, ASecondCopyOnTheSameDataFolderShowsTheFirstAndEnds) {
    for (int i = 0; i < 8; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        add({name, name, 1000, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0", "March 2025",
             "01.03.2025"});
    }
    const auto order = in_listing_order();
    const std::string all = expected_history(order);

    // Started together, as the log-on start and a start by hand would be.
    emu->clear_requests();
    auto a = start_program();
    auto b = start_program();
    ASSERT_TRUE(wait_for([&] { return !a->running() || !b->running(); }, 20s)) << "both copies kept running";
    Child& second = a->running() ? *b : *a;
    Child& first = a->running() ? *a : *b;
    EXPECT_EQ(second.exit_code(), std::optional<int>(0));
    ASSERT_TRUE(wait_for([&] { return history_text() == all; }, 60s));
    wait_quiet(*emu);
    EXPECT_EQ(drive_files(), expected_drive(order));  // one set, no name twice in a day folder
    EXPECT_EQ(of_kind(emu->requests(), "upload_create").size(), order.size());

    // A later start asks the first copy to show its window and ends before it touches anything:
    // no settings read back, no log-on entry written, no update check, no Drive call.
    const fs::path autostart = home / ".config" / "autostart";
    fs::remove_all(autostart);
    emu->clear_requests();
    auto third = start_program();
    ASSERT_TRUE(wait_for([&] { return !third->running(); }, 10s));
    EXPECT_EQ(third->exit_code(), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_TRUE(emu->requests().empty());
    EXPECT_TRUE(first.running());
    // The first copy answers that its window was brought forward.
    EXPECT_TRUE(platform::ask_running_copy_to_show(data_dir.string()));

    // The installer's questions, which start no window: a copy runs; asked to quit, it ends.
    const auto answer = [&](const char* option) {
        auto asking = start_program({option});
        wait_for([&] { return !asking->running(); }, 30s);
        return asking->exit_code();
    };
    EXPECT_EQ(answer("--is-running"), std::optional<int>(1));
    EXPECT_EQ(answer("--quit-running"), std::optional<int>(1));
    EXPECT_TRUE(wait_for([&] { return !first.running(); }, 5s));
    EXPECT_EQ(first.exit_code(), std::optional<int>(0));
    EXPECT_EQ(answer("--is-running"), std::optional<int>(0));
    EXPECT_EQ(answer("--quit-running"), std::optional<int>(0));
}

// The installer's checks hold the folder's lock for their moment and answer nobody. A start in
// that moment finds the folder held, asks, hears nothing, and takes the folder once the check
// is over, instead of ending as if a copy ran.
TEST_F(EndToEnd, AStartDuringTheInstallersCheckRunsOnceTheCheckIsOver) {
    add({"a.txt", "a.txt", 1000, 1740787200, 0, "1740787200.0", "March 2025", "01.03.2025"});
    const std::string all = expected_history(in_listing_order());
    fs::create_directories(data_dir);
    const fs::path socket_path = data_dir / ".qv_norvane.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());

    // The check, as the test plays it: the lock taken, the socket there, nothing answered.
    const int lock = ::open((data_dir / ".qv_norvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    auto program = start_program();
    pollfd asked{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 20000), 1) << "the start never asked the folder's holder";
    ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));  // no answer
    // Over: the check ends and lets go of the folder.
    ::close(listener);
    ::unlink(socket_path.c_str());
    ::close(lock);

    EXPECT_TRUE(wait_for([&] { return history_text() == all || !program->running(); }, 60s));
    EXPECT_TRUE(program->running()) << "the start ended as if another copy ran";
    EXPECT_EQ(history_text(), all);
}

}  // namespace
}  // namespace qv::e2e
