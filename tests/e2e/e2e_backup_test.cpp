// The real qv-norvane program against the standalone Google emulator: no click at all, the
// scheduler's first start three seconds after launch does the work. Each start of the program
// is one run; the test watches the emulator and the history file, then ends the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <set>

#include "e2e/e2e_harness.hpp"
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
        if (f.content.size() != f.size) f.content = pattern_bytes(f.name, f.size);
        write_with_mtime(folder / f.name, f.content, f.sec, f.nsec);
        for (auto& old : files)
            if (old.name == f.name) {
                old = f;
                return;
            }
        files.push_back(std::move(f));
    }

    std::unique_ptr<Child> start_program() {
        std::vector<std::string> env = program_environment(appdata, home);
        env.insert(env.end(), {
                                  std::string("TZ=") + TZ_RULE,
                                  "QV_NORVANE_DRIVE_API_ROOT=" + emu->base_url(),
                                  "QV_NORVANE_VERSION_CHECK_URL=" + emu->base_url() + "/updates/version.json",
                              });
        ++starts;
        return std::make_unique<Child>(QV_E2E_PROGRAM, std::vector<std::string>{}, env, tmp.path(),
                                       tmp.path() / ("program-" + std::to_string(starts) + ".log"));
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
        const json t = emu->tree();
        std::map<std::string, json> by_id;
        for (const auto& it : t.at("items")) by_id[it.at("id")] = it;
        auto parent_of = [&](const json& it) -> const json* {
            if (it.at("parents").empty()) return nullptr;
            auto p = by_id.find(it.at("parents")[0]);
            return p == by_id.end() ? nullptr : &p->second;
        };
        std::set<std::string> folders;
        std::vector<std::string> out;
        for (const auto& it : t.at("items")) {
            if (it.at("trashed").get<bool>()) continue;
            const bool is_folder = it.at("mimeType") == "application/vnd.google-apps.folder";
            const std::string parent = it.at("parents").empty() ? "" : it.at("parents")[0].get<std::string>();
            if (is_folder) {
                EXPECT_TRUE(folders.insert(parent + "/" + it.at("name").get<std::string>()).second)
                    << "folder made twice: " << it.at("name");
                continue;
            }
            const json* date = parent_of(it);
            const json* month = date ? parent_of(*date) : nullptr;
            const json* root = month ? parent_of(*month) : nullptr;
            EXPECT_TRUE(root && root->at("name") == "QV_Norvane_Backups") << it.at("name");
            if (!root) continue;
            out.push_back(month->at("name").get<std::string>() + "/" + date->at("name").get<std::string>() +
                          "/" + it.at("name").get<std::string>() + " " +
                          std::to_string(it.at("size").get<std::uint64_t>()) + " " +
                          it.at("sha256").get<std::string>());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string drive_entry(const LocalFile& f) {
        return f.month + "/" + f.date + "/" + f.name + " " + std::to_string(f.content.size()) + " " +
               sha256_hex(f.content);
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

    // Second start: nothing changed, so nothing but the root folder's lookup reaches Drive.
    log = one_run([&] { return !of_kind(emu->requests(), "files_list").empty(); });
    EXPECT_EQ(history_text(), history1);
    EXPECT_EQ(of_kind(log, "files_list").size(), 1u);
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

TEST_F(EndToEnd, FaultsLoseNothingAndTheNextRunFinishesTheRest) {
    for (int i = 0; i < 6; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        add({name, name, 600000, 1740787200 + i, 0, std::to_string(1740787200 + i) + ".0", "March 2025",
             "01.03.2025"});
    }
    const auto order = in_listing_order();
    ASSERT_EQ(order.size(), 6u);
    auto first = [&](std::size_t n) { return std::vector<std::string>(order.begin(), order.begin() + n); };

    // Each file is three chunks. The connection drops in the middle of the second file's
    // second chunk: the first file is recorded, the second is not.
    emu->fault(
        {{"kind", "upload_chunk"}, {"nth", 5}, {"type", "close_connection"}, {"read_before_close", 100000}});
    EXPECT_TRUE(logged(fault_run(), "upload_chunk", 0));
    EXPECT_EQ(history_text(), expected_history(first(1)));
    EXPECT_EQ(drive_files(), expected_drive(first(1)));

    // The next run redoes the second file and meets a 500 when the third one's upload starts.
    emu->fault({{"kind", "upload_create"}, {"nth", 2}, {"type", "status"}, {"status", 500}});
    EXPECT_TRUE(logged(fault_run(), "upload_create", 500));
    EXPECT_EQ(history_text(), expected_history(first(2)));
    EXPECT_EQ(drive_files(), expected_drive(first(2)));

    // A request that hangs and then loses its connection, on the fourth file's first chunk.
    emu->fault({{"kind", "upload_chunk"},
                {"nth", 4},
                {"type", "stall"},
                {"stall_ms", 1500},
                {"drop_after_stall", true}});
    EXPECT_TRUE(logged(fault_run(), "upload_chunk", 0));
    EXPECT_EQ(history_text(), expected_history(first(3)));
    EXPECT_EQ(drive_files(), expected_drive(first(3)));

    // A 308 without Range, and an access token that expires mid-run: both are survived, and
    // this run finishes every remaining file.
    emu->fault({{"kind", "upload_chunk"}, {"nth", 2}, {"type", "no_range_308"}});
    emu->fault({{"kind", "upload_chunk"}, {"nth", 6}, {"type", "expire_tokens"}});
    const std::string all = expected_history(order);
    json log = one_run([&] { return history_text() == all; });
    EXPECT_EQ(history_text(), all);
    EXPECT_EQ(drive_files(), expected_drive(order));
    // The chunk that met the 308 without Range was sent again from the start of the file.
    int restarts = 0;
    for (const auto& r : of_kind(log, "upload_chunk"))
        restarts += r.at("contentRange") == "bytes 0-262143/600000";
    EXPECT_EQ(restarts, 4);  // three files, one of them twice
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

}  // namespace
}  // namespace qv::e2e
