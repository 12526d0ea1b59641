#include "store/settings_store.hpp"
#include "store/sync_history.hpp"
#include "store/upload_sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/atomic_file.hpp"
#include "store/diagnostic_log.hpp"
#include "store/json_text.hpp"
#include "store/paths.hpp"
#include "support/scoped_program_path.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::test::read_file;
using qv::test::write_file;

// Every test gets a data folder of its own through APPDATA.
class StoresTest : public ::testing::Test {
protected:
    void SetUp() override { qv::store::settle_app_paths(); }

    qv::test::TempDir tmp;
    qv::test::ScopedEnv appdata{"APPDATA", tmp.str()};
};

TEST_F(StoresTest, DataFolderAndFilesLiveUnderAppdata) {
    const std::string dir = tmp.str() + "/QV_Norvane";
    EXPECT_EQ(qv::store::APP_DATA_DIR, dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(qv::store::SETTINGS_FILE, dir + "/qv_settings.json");
    EXPECT_EQ(qv::store::TOKEN_FILE, dir + "/token.json");
    EXPECT_EQ(qv::store::SYNC_HISTORY_FILE, dir + "/sync_history.json");
    EXPECT_EQ(qv::store::UPLOAD_SESSIONS_FILE, dir + "/upload_sessions.json");
    EXPECT_EQ(qv::store::BACKUP_ROOT_FILE, dir + "/backup_root.json");
    EXPECT_EQ(qv::store::UPDATE_DOWNLOAD_FILE, dir + "/QV_Norvane_Update.exe");
    EXPECT_EQ(qv::store::UPDATE_SCRIPT_FILE, dir + "/updater.sh");
    EXPECT_EQ(qv::store::PROGRAM_PATH, fs::read_symlink("/proc/self/exe").string());

    // Missing parents are created too; a folder that cannot be made does not stop start-up.
    qv::test::ScopedEnv deeper("APPDATA", tmp.str() + "/a/b/");
    EXPECT_EQ(qv::store::get_appdata_dir(), tmp.str() + "/a/b/QV_Norvane");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "a/b/QV_Norvane"));
    write_file(tmp.path() / "file", "x");
    qv::test::ScopedEnv below_file("APPDATA", tmp.str() + "/file");
    EXPECT_EQ(qv::store::get_appdata_dir(), tmp.str() + "/file/QV_Norvane");
}

// The data folder and the stores in it name what is backed up and every file in it: the user's
// alone, whatever the umask, and an earlier, open folder is closed at the next start.
TEST_F(StoresTest, DataFolderAndStoresAreTheUsersAlone) {
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const mode_t old_mask = ::umask(0);
    qv::test::ScopedEnv elsewhere{"APPDATA", tmp.str() + "/new"};
    qv::store::settle_app_paths();
    EXPECT_EQ(mode_of(qv::store::APP_DATA_DIR), 0700u);
    qv::store::save_settings("/home/me/private");
    qv::store::SyncHistory history;
    history.set("/home/me/private/tax.pdf", 1.5);
    qv::store::save_sync_history(history);
    EXPECT_EQ(mode_of(qv::store::SETTINGS_FILE), 0600u);
    EXPECT_EQ(mode_of(qv::store::SYNC_HISTORY_FILE), 0600u);

    fs::permissions(qv::store::APP_DATA_DIR, fs::perms(0755));
    qv::store::settle_app_paths();
    EXPECT_EQ(mode_of(qv::store::APP_DATA_DIR), 0700u);

    // A link the user put there on purpose is theirs to manage: neither it nor its target changes.
    const fs::path target = tmp.path() / "target";
    fs::create_directories(target);
    fs::permissions(target, fs::perms(0755));
    fs::create_directories(tmp.path() / "linked");
    fs::create_directory_symlink(target, tmp.path() / "linked" / "QV_Norvane");
    qv::test::ScopedEnv linked{"APPDATA", (tmp.path() / "linked").string()};
    qv::store::settle_app_paths();
    EXPECT_EQ(mode_of(target), 0755u);
    ::umask(old_mask);
}

// A data folder the program must not use stops it at start, with what is wrong with it; one of
// the user's own is used, and the stores an earlier version left readable
// by others are the user's alone from then on.
TEST_F(StoresTest, ADataFolderThatIsNotTheUsersOwnStopsTheStart) {
    const struct {
        const char* label;
        void (*make)(const fs::path& folder, const fs::path& elsewhere);
        const char* problem;  // none: the folder is used
    } cases[] = {
        {"a folder of the user's",
         [](const fs::path& folder, const fs::path&) { fs::create_directory(folder); }, nullptr},
        {"a link to a folder of the user's",
         [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, folder);
         },
         "is a symbolic link"},
        {"a file", [](const fs::path& folder, const fs::path&) { write_file(folder, ""); },
         "is not a folder"},
        {"a folder of another account",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder);
             if (::chown(folder.c_str(), 65534, 65534) != 0) fs::remove(folder);
         },
         "belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qv::test::TempDir home;
        const fs::path folder = home.path() / "QV_Norvane";
        fs::create_directory(home.path() / "elsewhere");
        c.make(folder, home.path() / "elsewhere");
        if (!fs::exists(fs::symlink_status(folder))) {
            ASSERT_NE(::geteuid(), 0u);
            continue;  // only the superuser can give a folder away
        }
        qv::test::ScopedEnv appdata_here{"APPDATA", home.str()};
        qv::store::settle_app_paths();
        const std::optional<std::string> problem = qv::store::check_data_folder();
        if (!c.problem) {
            EXPECT_EQ(problem, std::nullopt);
            continue;
        }
        EXPECT_EQ(problem, std::string(c.problem));
    }

    // Files of an earlier version, made before every store was the user's alone.
    qv::store::settle_app_paths();
    for (const std::string* file :
         {&qv::store::TOKEN_FILE, &qv::store::SETTINGS_FILE, &qv::store::SYNC_HISTORY_FILE}) {
        write_file(*file, "{}");
        fs::permissions(*file, fs::perms(0644));
    }
    const fs::path someone_elses = tmp.path() / "elsewhere.json";
    write_file(someone_elses, "{}");
    fs::permissions(someone_elses, fs::perms(0644));
    fs::create_symlink(someone_elses, qv::store::UPLOAD_SESSIONS_FILE);
    EXPECT_EQ(qv::store::check_data_folder(), std::nullopt);
    for (const std::string* file :
         {&qv::store::TOKEN_FILE, &qv::store::SETTINGS_FILE, &qv::store::SYNC_HISTORY_FILE})
        EXPECT_EQ(fs::status(*file).permissions(), fs::perms(0600)) << *file;
    EXPECT_EQ(fs::status(someone_elses).permissions(), fs::perms(0644));  // a link is not followed
}

TEST_F(StoresTest, SettingsRoundTripAndMissingFile) {
    EXPECT_EQ(qv::store::load_settings(), (nlohmann::ordered_json{{"folder_path", ""}}));
    EXPECT_FALSE(fs::exists(qv::store::SETTINGS_FILE));

    const std::string folder = "/home/ren\xc3\xa9/My \"Docs\"\\x";
    qv::store::save_settings(folder);
    EXPECT_EQ(read_file(qv::store::SETTINGS_FILE), R"({"folder_path": "/home/ren\u00e9/My \"Docs\"\\x"})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), folder);
}

TEST_F(StoresTest, OtherSettingsMembersAreIgnoredAndDroppedOnSave) {
    write_file(qv::store::SETTINGS_FILE, R"({"theme": "dark", "folder_path": "/data", "n": [1, 2]})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "/data");
    qv::store::save_settings("/other");
    EXPECT_EQ(read_file(qv::store::SETTINGS_FILE), R"({"folder_path": "/other"})");

    write_file(qv::store::SETTINGS_FILE, R"({"theme": "dark"})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
    write_file(qv::store::SETTINGS_FILE, R"({"folder_path": 7})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
}

// Contents that no reader may take for a store.
std::vector<std::string> damaged_contents() {
    return {
        "",
        "{\"folder_path\": \"/data\", \"a\": 1.5",  // cut short
        "{\"folder_path\": \"/da",
        "[\"/data\"]",
        "\"/data\"",
        "42",
        "null",
        "{\"folder_path\": \"/d\xff\xfe\", \"k\": 1.0}",                  // invalid UTF-8
        std::string("{\"folder_path\": \"/data\", \"k\": 1.0}\0\0", 36),  // NUL bytes after it
        std::string("\0\0\0\0", 4),
        "{\"folder_path\": \"/data\"} {}",
    };
}

// Only the top-level "folder_path" counts (the last one when it repeats), among however many
// other members; a file past the size limit is damaged.
TEST_F(StoresTest, SettingsReadOnlyTheFolderAmongManyMembers) {
    std::string many = "{";
    for (int i = 0; i < 40000; ++i) many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    write_file(qv::store::SETTINGS_FILE, many + R"("folder_path": "/data"})");
    EXPECT_EQ(qv::store::load_settings(), (nlohmann::ordered_json{{"folder_path", "/data"}}));

    write_file(qv::store::SETTINGS_FILE,
               R"({"folder_path": "/a", "x": {"folder_path": "/b"}, "folder_path": "/c"})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "/c");
    write_file(qv::store::SETTINGS_FILE, R"({"folder_path": "/a", "folder_path": [1]})");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");

    write_file(qv::store::SETTINGS_FILE, R"({"folder_path": "/data", "pad": ")" +
                                             std::string(qv::store::MAX_SETTINGS_FILE_BYTES, 'p') + "\"}");
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
}

TEST_F(StoresTest, DamagedSettingsFallBackToDefault) {
    for (const auto& content : damaged_contents()) {
        write_file(qv::store::SETTINGS_FILE, content);
        EXPECT_EQ(qv::store::load_settings(), (nlohmann::ordered_json{{"folder_path", ""}})) << content;
    }
    fs::remove(qv::store::SETTINGS_FILE);
    fs::create_directory(qv::store::SETTINGS_FILE);
    EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
}

TEST_F(StoresTest, DamagedHistoryReadsAsEmpty) {
    for (const auto& content : damaged_contents()) {
        write_file(qv::store::SYNC_HISTORY_FILE, content);
        EXPECT_TRUE(qv::store::load_sync_history().empty()) << content;
    }
}

TEST_F(StoresTest, LargeGarbageFilesFallBack) {
    const std::size_t size = 50u << 20;
    std::string random_bytes(size, '\0');
    std::mt19937 random(7);
    for (auto& c : random_bytes) c = static_cast<char>(random());
    random_bytes[0] = '{';  // past the first byte, at least
    const std::string contents[] = {random_bytes, std::string(size, '['),
                                    "{\"k\": \"" + std::string(size, 'a')};
    for (const auto& content : contents) {
        write_file(qv::store::SETTINGS_FILE, content);
        write_file(qv::store::SYNC_HISTORY_FILE, content);
        EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
        EXPECT_TRUE(qv::store::load_sync_history().empty());
    }
    // Long keys are not damage.
    qv::store::SyncHistory history;
    history.set("/" + std::string(300000, 'k'), 1.0);
    qv::store::save_sync_history(history);
    EXPECT_EQ(qv::store::load_sync_history().entries(), history.entries());
}

TEST_F(StoresTest, HistoryKeepsOrderAsReadThenAsAdded) {
    write_file(
        qv::store::SYNC_HISTORY_FILE,
        R"({"/d/b.txt": 1, "/d/a.txt": 2.5, "/x\\c.txt": 1700000000.123456, "/d/dup": 1.0, "/d/dup": 4.0})");
    qv::store::SyncHistory history = qv::store::load_sync_history();
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history.get("/d/b.txt"), 1.0);
    EXPECT_EQ(history.get("/x\\c.txt"), 1700000000.123456);
    EXPECT_EQ(history.get("/d/dup"), 4.0);  // the later duplicate wins, in the first one's place
    EXPECT_EQ(history.get("/D/b.txt"), std::nullopt);

    history.set("/d/new", 1e-05);
    history.set("/d/a.txt", 3.0);  // overwritten in place
    history.set("/d/\xf0\x9f\x98\x80", 1e16);
    qv::store::save_sync_history(history);
    EXPECT_EQ(read_file(qv::store::SYNC_HISTORY_FILE),
              R"({"/d/b.txt": 1.0, "/d/a.txt": 3.0, "/x\\c.txt": 1700000000.123456, "/d/dup": 4.0, )"
              R"("/d/new": 1e-05, "/d/\ud83d\ude00": 1e+16})");

    const qv::store::SyncHistory back = qv::store::load_sync_history();
    EXPECT_EQ(back.entries(), history.entries());
}

TEST_F(StoresTest, HistoryKeepsMembersThatAreNotNumbersInPlace) {
    write_file(qv::store::SYNC_HISTORY_FILE,
               R"({"a": "1.0", "b": 2.0, "c": null, "d": [1, [], {"x": "\u00e9"}], "e": {"f": 3.5, "g": {}},)"
               R"( "h": true, "a": "again", "i": 4})");
    qv::store::SyncHistory history = qv::store::load_sync_history();
    ASSERT_EQ(history.size(), 7u);
    // Never equal to a time...
    for (const char* key : {"a", "c", "d", "e", "h"}) EXPECT_EQ(history.get(key), std::nullopt) << key;
    EXPECT_EQ(history.get("b"), 2.0);
    EXPECT_EQ(history.get("i"), 4.0);

    // ...but written back as read, in place, before and after a number replaces one of them.
    history.set("new", 5.0);
    qv::store::save_sync_history(history);
    const std::string kept =
        R"({"a": "again", "b": 2.0, "c": null, "d": [1, [], {"x": "\u00e9"}], "e": {"f": 3.5, "g": {}}, )"
        R"("h": true, "i": 4.0, "new": 5.0})";
    EXPECT_EQ(read_file(qv::store::SYNC_HISTORY_FILE), kept);
    qv::store::SyncHistory back = qv::store::load_sync_history();
    qv::store::save_sync_history(back);
    EXPECT_EQ(read_file(qv::store::SYNC_HISTORY_FILE), kept);

    back.set("c", 6.0);
    qv::store::save_sync_history(back);
    EXPECT_EQ(
        read_file(qv::store::SYNC_HISTORY_FILE),
        R"({"a": "again", "b": 2.0, "c": 6.0, "d": [1, [], {"x": "\u00e9"}], "e": {"f": 3.5, "g": {}}, )"
        R"("h": true, "i": 4.0, "new": 5.0})");
    EXPECT_EQ(qv::store::load_sync_history().get("c"), 6.0);
}

TEST_F(StoresTest, MissingHistoryIsEmptyAndFirstSaveCreatesIt) {
    EXPECT_TRUE(qv::store::load_sync_history().empty());
    qv::store::SyncHistory history;
    history.set("/d/a", 5.0);
    qv::store::save_sync_history(history);
    EXPECT_EQ(read_file(qv::store::SYNC_HISTORY_FILE), R"({"/d/a": 5.0})");
    EXPECT_THROW(qv::store::save_sync_history(history, tmp.str() + "/missing/h.json"), std::runtime_error);
}

// The text is kept between saves and patched; it must always read as if written afresh.
TEST_F(StoresTest, HistoryTextStaysExactAcrossUpdatesBetweenSaves) {
    write_file(qv::store::SYNC_HISTORY_FILE, R"({"/d/0": 1.0, "/d/1": 1700000000.123456, "/d/2": 2.5})");
    qv::store::SyncHistory history = qv::store::load_sync_history();
    auto afresh = [&history] {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [key, mtime] : history.entries()) j[key] = mtime;
        return qv::store::to_stored_text(j);
    };
    // Numbers of different lengths, so every patch moves the members after it.
    const double times[] = {1.0, 1700000000.123456, 1e-05, 5e-324, 123.5, 1e+16, 1760001234.5};
    std::mt19937 random(11);
    for (int step = 0; step < 3000; ++step) {
        const std::string key = "/d/" + std::to_string(random() % 40) + (random() % 2 ? "\u00e9" : "");
        history.set(key, times[random() % std::size(times)]);
        if (random() % 4 == 0) {
            ASSERT_EQ(history.stored_text(), afresh()) << "after step " << step;
        }
    }
    qv::store::save_sync_history(history);
    EXPECT_EQ(read_file(qv::store::SYNC_HISTORY_FILE), afresh());

    // A time with no text form fails the save, and the history recovers once it has one again.
    const std::string middle = history.entries()[history.size() / 2].first;
    history.set(middle, std::nan(""));
    EXPECT_THROW(history.stored_text(), std::invalid_argument);
    EXPECT_THROW(qv::store::save_sync_history(history), std::invalid_argument);
    history.set(middle, 42.0);
    EXPECT_EQ(history.stored_text(), afresh());
    EXPECT_EQ(qv::store::SyncHistory().stored_text(), "{}");
}

TEST(ResourcePath, BesideTheProgramThenTheInstalledShareFolderNeverTheWorkingFolder) {
    // An installed tree: <prefix>/bin/qv-norvane and <prefix>/share/qv-norvane/.
    qv::test::TempDir prefix;
    const fs::path bin = prefix.path() / "bin";
    const fs::path share = prefix.path() / "share" / "qv-norvane";
    fs::create_directories(bin);
    fs::create_directories(share);
    const std::string exe = (bin / "qv-norvane").string();
    qv::test::TempDir cwd;
    qv::test::ScopedCwd in_cwd(cwd.path());
    for (const char* name : {"logo.png", "credentials.json"}) write_file(cwd.path() / name, "planted");

    // Found nowhere of ours: the path beside the program, which does not exist.
    EXPECT_EQ(qv::store::resource_path_for(exe, "logo.png"), bin.string() + "/logo.png");
    write_file(share / "logo.png", "png");
    EXPECT_EQ(qv::store::resource_path_for(exe, "logo.png"), share.string() + "/logo.png");
    EXPECT_EQ(qv::store::resource_path_for(exe, "credentials.json"), bin.string() + "/credentials.json");
    write_file(bin / "logo.png", "png");  // a copy beside the program wins
    EXPECT_EQ(qv::store::resource_path_for(exe, "logo.png"), bin.string() + "/logo.png");
    // No path of our own: no resource at all.
    EXPECT_EQ(qv::store::resource_path_for("", "logo.png"), "");

    // The settled program's lookup, afresh at every call: the running executable's, and never
    // the working folder's.
    const fs::path own_exe = fs::read_symlink("/proc/self/exe");
    const std::string name = "qv_probe_" + std::to_string(getpid()) + ".png";
    write_file(cwd.path() / name, "planted");
    {
        qv::test::ScopedProgramPath own(own_exe);
        EXPECT_EQ(qv::store::resource_path(name), own_exe.parent_path().string() + "/" + name);
    }
    {
        qv::test::ScopedProgramPath installed(exe);
        EXPECT_EQ(qv::store::resource_path("logo.png"), bin.string() + "/logo.png");
    }
    // Before the program's path is settled, nothing is found at all.
    qv::test::ScopedProgramPath unsettled("");
    EXPECT_EQ(qv::store::resource_path("logo.png"), "");
}

// A resource another user may change is not the program's: beside the program or in the
// installed share folder, a file in a folder others can write to, or a file they can write, is
// left out (with a log line), and the installed copy stands in for one left out beside it.
TEST(ResourcePath, AFileOrFolderOthersMayChangeIsNotUsed) {
    const struct {
        const char* label;
        mode_t folder_mode;
        mode_t file_mode;
        bool other_owner;  // of the folder
        bool used;
    } cases[] = {
        {"0755 folder, 0644 file", 0755, 0644, false, true},
        {"0700 folder, 0600 file", 0700, 0600, false, true},
        {"a folder anyone may write to", 0777, 0644, false, false},
        {"a folder the group may write to", 0775, 0644, false, false},
        {"a file anyone may write to", 0755, 0666, false, false},
        {"a folder of another user", 0755, 0644, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qv::test::TempDir prefix;
        const fs::path bin = prefix.path() / "bin";
        const fs::path share = prefix.path() / "share" / "qv-norvane";
        fs::create_directories(bin);
        fs::create_directories(share);
        const std::string exe = (bin / "qv-norvane").string();
        write_file(bin / "credentials.json", "planted?");
        ::chmod((bin / "credentials.json").c_str(), c.file_mode);
        ::chmod(bin.c_str(), c.folder_mode);
        if (c.other_owner && ::chown(bin.c_str(), 65534, 65534) != 0) {
            ASSERT_NE(::geteuid(), 0u);
            continue;  // only the superuser can give a folder away
        }
        const fs::path log = prefix.path() / "support.log";
        {
            qv::test::ScopedEnv logging{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
            EXPECT_EQ(qv::store::resource_path_for(exe, "credentials.json"),
                      c.used ? (bin / "credentials.json").string() : "");
        }
        EXPECT_EQ(
            fs::exists(log) && read_file(log).find("credentials.json is not used: ") != std::string::npos,
            !c.used);
        // The installed copy, where no other user may change it, takes the place of one left out.
        write_file(share / "credentials.json", "{}");
        EXPECT_EQ(qv::store::resource_path_for(exe, "credentials.json"),
                  (c.used ? bin : share).string() + "/credentials.json");
        ::chmod(share.c_str(), 0777);
        EXPECT_EQ(qv::store::resource_path_for(exe, "credentials.json"),
                  c.used ? (bin / "credentials.json").string() : "");
        ::chmod(bin.c_str(), 0755);
    }
}

}  // namespace

TEST_F(StoresTest, UnfinishedUploadsRoundTripOwnerOnlyAndDamageReadsAsNone) {
    const std::string file = (fs::path(qv::store::APP_DATA_DIR) / "upload_sessions.json").string();
    qv::store::UploadSessions sessions;
    const qv::store::UploadSessionEntry a{1200000,          1741131000.25,        false,
                                          "date-folder-id", "https://x/upload/a", 1700000000};
    const qv::store::UploadSessionEntry b{5, 2.5, true, "file-id", "https://x/upload/b", 1700000001};
    sessions.put("/d/a.bin", a);
    sessions.put("/d/b.bin", b);
    sessions.save(file);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    qv::store::UploadSessions back = qv::store::UploadSessions::load(file);
    EXPECT_EQ(back.get("/d/a.bin"), a);
    EXPECT_EQ(back.get("/d/b.bin"), b);
    EXPECT_TRUE(back.remove("/d/a.bin"));
    EXPECT_FALSE(back.remove("/d/a.bin"));

    for (const char* damaged : {"", "{\"/d/a.bin\": ", "[1, 2]", "{\"/d/a.bin\": {\"size\": 5}}"}) {
        write_file(file, damaged);
        EXPECT_EQ(qv::store::UploadSessions::load(file).size(), 0u) << damaged;
    }
    // A start time that no 64-bit count of seconds holds is no session of ours (converting it
    // would be undefined); the other entries still count.
    for (const char* created : {"1e300", "-1e300", "9.3e18", "-9.3e18"}) {
        write_file(
            file, std::string(R"({"/d/a.bin": {"size": 5, "mtime": 2.5, "kind": "create", "target": "t", )") +
                      R"("session": "https://x/upload/a", "created": )" + created + R"(}, "/d/b.bin": )" +
                      R"({"size": 5, "mtime": 2.5, "kind": "update", "target": "file-id", )" +
                      R"("session": "https://x/upload/b", "created": 1700000001}})");
        const qv::store::UploadSessions loaded = qv::store::UploadSessions::load(file);
        EXPECT_EQ(loaded.keys(), std::vector<std::string>{"/d/b.bin"}) << created;
        EXPECT_EQ(loaded.get("/d/b.bin"), b) << created;
    }
}

// What may sit in a store's place that no store of ours is: each is read as a missing store at
// once, never waited on and never read without end, and the next save puts a file in its place.
TEST_F(StoresTest, AStoreThatIsNotARegularFileIsReadAsMissingWithoutWaiting) {
    const struct {
        const char* label;
        void (*make)(const std::string& path);
    } kinds[] = {
        {"a FIFO with no writer",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.label);
        for (const std::string& file :
             {qv::store::SETTINGS_FILE, qv::store::SYNC_HISTORY_FILE, qv::store::UPLOAD_SESSIONS_FILE}) {
            fs::remove_all(file);
            kind.make(file);
        }
        EXPECT_EQ(qv::store::settings_folder_path(qv::store::load_settings()), "");
        EXPECT_TRUE(qv::store::load_sync_history().empty());
        EXPECT_EQ(qv::store::UploadSessions::load(qv::store::UPLOAD_SESSIONS_FILE).size(), 0u);
        EXPECT_EQ(qv::store::read_file_up_to(qv::store::SYNC_HISTORY_FILE, 1u << 20), std::nullopt);
        for (const std::string& file :
             {qv::store::SETTINGS_FILE, qv::store::SYNC_HISTORY_FILE, qv::store::UPLOAD_SESSIONS_FILE})
            fs::remove_all(file);
    }
}

// A write killed between creating its temporary and renaming it leaves the temporary for good;
// the next start removes those, and nothing else.
TEST(LeftoverTemporaries, OnlyTheAtomicWritesTemporariesAreRemoved) {
    qv::test::TempDir dir;
    const struct {
        const char* name;
        bool removed;
    } files[] = {
        {".sync_history.json.4242.0.0123456789abcdef.tmp", true},
        {".token.json.17.305.fedcba9876543210.tmp", true},
        {".upload_sessions.json.1.2.00000000000000ff.tmp", true},
        {"sync_history.json", false},
        {"token.json", false},
        {".sync_history.json.4242.0.0123456789abcde.tmp", false},   // 15 hex digits
        {".sync_history.json.4242.0.0123456789ABCDEF.tmp", false},  // not our lowercase
        {".sync_history.json.x.0.0123456789abcdef.tmp", false},
        {"..4242.0.0123456789abcdef.tmp", false},  // no file name at all
        {"notes.tmp", false},
    };
    for (const auto& f : files) write_file(dir.path() / f.name, "x");
    fs::create_directory(dir.path() / ".folder.1.2.0123456789abcdef.tmp");
    qv::store::remove_leftover_temporaries(dir.str());
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), !f.removed) << f.name;
    EXPECT_TRUE(fs::is_directory(dir.path() / ".folder.1.2.0123456789abcdef.tmp"));
    qv::store::remove_leftover_temporaries((dir.path() / "missing").string());  // never throws
}

TEST_F(StoresTest, ManyUnfinishedUploadsLoadAndAnOversizedStoreReadsAsNone) {
    const std::string file = (fs::path(qv::store::APP_DATA_DIR) / "upload_sessions.json").string();
    qv::store::UploadSessions sessions;
    for (int i = 0; i < 20000; ++i)
        sessions.put("/d/" + std::to_string(i),
                     {1u << 20, 1.5, false, "folder", "https://x/upload/" + std::to_string(i), 1700000000});
    sessions.save(file);
    const qv::store::UploadSessions back = qv::store::UploadSessions::load(file);
    EXPECT_EQ(back.size(), 20000u);
    EXPECT_EQ(back.get("/d/19999")->session, "https://x/upload/19999");

    // A key given twice keeps its last entry.
    write_file(
        file,
        R"({"/d/a": {"size": 1, "mtime": 1.0, "kind": "create", "target": "t", "session": "s1", "created": 1}, )"
        R"("/d/a": {"size": 1, "mtime": 1.0, "kind": "create", "target": "t", "session": "s2", "created": 1}})");
    EXPECT_EQ(qv::store::UploadSessions::load(file).get("/d/a")->session, "s2");

    std::string oversized = "{\"/d/a\": \"";
    oversized += std::string(qv::store::MAX_UPLOAD_SESSIONS_FILE_BYTES, 'x') + "\"}";
    write_file(file, oversized);
    EXPECT_EQ(qv::store::UploadSessions::load(file).size(), 0u);
    write_file(file, "{\"/d/a\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(qv::store::UploadSessions::load(file).size(), 0u);
}
