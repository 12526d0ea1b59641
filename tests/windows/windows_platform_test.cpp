// The Windows side of the platform layer, run under Wine: the Run key, DPAPI, modification
// times, history keys, the environment and file replacement.
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "platform/windows/file_rights.hpp"
#include "platform/windows/single_instance.hpp"
#include "store/atomic_file.hpp"
#include "store/paths.hpp"
#include "store/settings_store.hpp"
#include "store/sync_history.hpp"
#include "support/test_support.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring wide(const std::string& utf8) {
    std::wstring out(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                                             static_cast<int>(utf8.size()), nullptr, 0)),
                     L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                        static_cast<int>(out.size()));
    return out;
}

// ---- log-on registration -----------------------------------------------------------------------

// HKEY_CURRENT_USER of this process is redirected to a fresh key of its own, so each test sees
// a registry of its own making and the prefix's real Run key is never touched.
class RunKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_name_ = L"Software\\QvNorvaneTests\\" + std::to_wstring(std::random_device{}());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, root_name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &root_, nullptr),
                  ERROR_SUCCESS);
        HKEY marker = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(root_, L"QvMarker", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &marker, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(marker);
        ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
        // Proof that the redirection holds: the marker is now at the top of HKEY_CURRENT_USER.
        HKEY probe = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"QvMarker", 0, KEY_READ, &probe), ERROR_SUCCESS);
        RegCloseKey(probe);
    }

    void TearDown() override {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (root_) {
            RegCloseKey(root_);
            RegDeleteTreeW(HKEY_CURRENT_USER, root_name_.c_str());
        }
    }

    static void create_run_key() {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static bool run_key_exists() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }

    // The value's type and text, or type REG_NONE when it is absent.
    static std::pair<DWORD, std::wstring> run_value() {
        DWORD type = REG_NONE;
        wchar_t buf[4096] = {};
        DWORD size = sizeof(buf) - sizeof(wchar_t);
        if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"QV_Norvane_Backup", RRF_RT_ANY | RRF_NOEXPAND, &type,
                         buf, &size) != ERROR_SUCCESS)
            return {REG_NONE, L""};
        return {type, std::wstring(buf)};
    }

    static void set_run_value(const std::wstring& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        RegSetValueExW(key, L"QV_Norvane_Backup", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    std::wstring root_name_;
    HKEY root_ = nullptr;
};

TEST_F(RunKeyTest, WritesTheQuotedProgramPathAsAString) {
    create_run_key();
    add_to_startup();
    const auto [type, text] = run_value();
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text, L"\"" + wide(executable_path()) + L"\"");
}

TEST_F(RunKeyTest, RewritesAValueTheUserChangedOrRemoved) {
    create_run_key();
    const std::wstring expected = L"\"" + wide(executable_path()) + L"\"";
    set_run_value(L"C:\\elsewhere\\other.exe");
    add_to_startup();
    EXPECT_EQ(run_value().second, expected);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegDeleteValueW(key, L"QV_Norvane_Backup");
    RegCloseKey(key);
    add_to_startup();
    EXPECT_EQ(run_value().second, expected);
}

TEST_F(RunKeyTest, AMissingKeyIsNeitherCreatedNorReported) {
    ASSERT_FALSE(run_key_exists());
    add_to_startup();  // noexcept: a throw would end the test program here
    EXPECT_FALSE(run_key_exists());
    HKEY parent = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft", 0, KEY_READ, &parent), ERROR_SUCCESS)
        << "nothing on the way to the key is created either";
}

// ---- user-bound data protection ----------------------------------------------------------------

TEST(Dpapi, SealsAndOpensAnyBytes) {
    const std::string token = std::string(R"({"token": "ya29.a0Af", "refresh_token": "1//0g", "n": "Zoë"})") +
                              std::string("\0\x01\xff", 3);
    const std::string sealed = protect_for_user(token);
    EXPECT_EQ(sealed.rfind("QVD1", 0), 0u);
    EXPECT_EQ(sealed.find("ya29"), std::string::npos) << "the token must not be readable in the file";
    EXPECT_EQ(unprotect_for_user(sealed), token);
    EXPECT_EQ(unprotect_for_user(protect_for_user("")), "");
}

TEST(Dpapi, PlainRecordOfAnEarlierVersionPassesThrough) {
    const std::string plain = R"({"token": "t", "refresh_token": "r"})";
    EXPECT_EQ(unprotect_for_user(plain), plain);
}

TEST(Dpapi, DamagedSealedDataIsRefused) {
    const std::string sealed = protect_for_user(R"({"token": "secret"})");
    ASSERT_GT(sealed.size(), 100u);
    // Every byte of the ciphertext and its MAC at the blob's end. (Wine, unlike Windows, leaves
    // some header fields out of the MAC, so those are not flipped here.)
    for (std::size_t i = sealed.size() - 64; i < sealed.size(); ++i) {
        std::string flipped = sealed;
        flipped[i] ^= 0x20;
        EXPECT_EQ(unprotect_for_user(flipped), std::nullopt) << "byte " << i;
    }
    for (const std::string& bad :
         {sealed.substr(0, sealed.size() - 1), std::string("QVD1"), std::string("QVD1not a blob at all")})
        EXPECT_EQ(unprotect_for_user(bad), std::nullopt) << bad.size() << " bytes";
}

// ---- modification times ----------------------------------------------------------------------

struct TickCase {
    std::uint64_t ticks;
    double seconds;      // the exact decimal value; the compiler rounds it to the nearest double
    bool naive_differs;  // converting the count to a double first gives another value
};

const TickCase TICK_CASES[] = {
    {116444736000000000ULL, 0.0, false},
    {116444736000000001ULL, 0.0000001, true},
    {116444736009999999ULL, 0.9999999, true},
    {116444735999999999ULL, -0.0000001, true},
    {0ULL, -11644473600.0, false},
    {133000000001234567ULL, 1655526400.1234567, true},
    {130000000000000007ULL, 1355526400.0000007, true},
    {133539789147668733ULL, 1709505314.7668733, true},
    {128454155439807795ULL, 1200941943.9807795, true},
    {134922054172509764ULL, 1847731817.2509764, true},
    {132223104000000001ULL, 1577836800.0000001, false},
};

TEST(FileTime, CountIsSplitExactlyBeforeBecomingADouble) {
    for (const auto& c : TICK_CASES) {
        EXPECT_EQ(filetime_to_unix_double(c.ticks), c.seconds) << c.ticks;
        const double naive = static_cast<double>(c.ticks) / 1e7 - 11644473600.0;
        EXPECT_EQ(naive != c.seconds, c.naive_differs) << c.ticks;
    }
}

TEST(FileTime, RealFileReportsTheTimeSetOnIt) {
    test::TempDir dir;
    // A name outside ASCII, so the path goes through the wide API intact.
    const std::string path = dir.str() + "\\r\xc3\xa9sum\xc3\xa9.txt";
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const auto& c : TICK_CASES) {
        if (c.ticks < 116444736000000000ULL) continue;  // Windows keeps no times before 1970 here
        FILETIME ft{static_cast<DWORD>(c.ticks & 0xffffffffu), static_cast<DWORD>(c.ticks >> 32)};
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
        FlushFileBuffers(h);
        EXPECT_EQ(modification_time(path), c.seconds) << c.ticks;
    }
    CloseHandle(h);
    EXPECT_THROW(modification_time(dir.str() + "\\missing.txt"), std::runtime_error);
}

// ---- history keys ------------------------------------------------------------------------------

TEST(HistoryKey, WindowsSeparatorRule) {
    struct Case {
        const char* folder;
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {"C:/Data", "a.txt", "C:/Data\\a.txt"},
        {"C:\\Data", "a.txt", "C:\\Data\\a.txt"},
        {"D:", "a.txt", "D:a.txt"},
        {"C:\\", "a.txt", "C:\\a.txt"},
        {"C:/", "a.txt", "C:/a.txt"},
        {"", "a.txt", "a.txt"},
        {"c:/data/", "A.TXT", "c:/data/A.TXT"},
        {"\\\\srv\\share", "a.txt", "\\\\srv\\share\\a.txt"},
        {"DD:", "a.txt", "DD:\\a.txt"},
        {"1:", "a.txt", "1:\\a.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_history_key(c.folder, c.name), c.key) << c.folder;
}

// ---- environment and process ----------------------------------------------------------------

class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        DWORD n = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
        had_appdata_ = n > 0;
        if (had_appdata_) {
            saved_.resize(n);
            saved_.resize(GetEnvironmentVariableW(L"APPDATA", saved_.data(), n));
        }
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"APPDATA", had_appdata_ ? saved_.c_str() : nullptr);
        SetEnvironmentVariableW(L"QV_TEST_EMPTY", nullptr);
    }
    bool had_appdata_ = false;
    std::wstring saved_;
};

TEST_F(EnvironmentTest, NonAsciiAppdataIsReadAsUtf16AndKeptAsUtf8) {
    test::TempDir dir;
    // "Zoë" and "日本" in a folder name: outside every ANSI code page at once.
    const std::string folder = dir.str() + "\\Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac";
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", wide(folder).c_str()));
    EXPECT_EQ(get_env("APPDATA"), folder);
    EXPECT_EQ(data_home(), folder);

    // The store's data folder is created under it, with the name intact on disk.
    store::settle_app_paths();
    EXPECT_EQ(store::APP_DATA_DIR, folder + "\\QV_Norvane");
    const DWORD attributes = GetFileAttributesW(wide(store::APP_DATA_DIR).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(EnvironmentTest, MissingEmptyAndLongValues) {
    EXPECT_EQ(get_env("QV_TEST_SURELY_NOT_SET"), std::nullopt);
    SetEnvironmentVariableW(L"QV_TEST_EMPTY", L"");
    EXPECT_EQ(get_env("QV_TEST_EMPTY"), "");
    const std::string long_value(3000, 'x');
    SetEnvironmentVariableW(L"APPDATA", wide(long_value).c_str());
    EXPECT_EQ(get_env("APPDATA"), long_value);

    // Without APPDATA the roaming profile folder still gives a data home.
    SetEnvironmentVariableW(L"APPDATA", nullptr);
    EXPECT_FALSE(data_home().empty());
}

TEST_F(EnvironmentTest, UserConfigFolderIsTheDataFolderShownAsAppdata) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\Users\\Ann\\AppData\\Roaming"));
    EXPECT_EQ(user_config_dir(), "C:\\Users\\Ann\\AppData\\Roaming\\QV_Norvane");
    EXPECT_EQ(path_for_display(user_config_dir()), "%APPDATA%\\QV_Norvane");
    EXPECT_EQ(path_for_display("C:\\Users\\Ann\\AppData\\Roaming2\\x"),
              "C:\\Users\\Ann\\AppData\\Roaming2\\x");
    EXPECT_EQ(path_for_display("D:\\Programs\\QV"), "D:\\Programs\\QV");
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", L"C:\\Roaming\\"));
    EXPECT_EQ(user_config_dir(), "C:\\Roaming\\QV_Norvane");
    EXPECT_EQ(path_for_display(user_config_dir()), "%APPDATA%\\QV_Norvane");
}

TEST(CanReplaceProgram, AFolderWeMayWriteToAndNoOther) {
    test::TempDir dir;
    const std::string folder = utf8_text(dir.path());
    EXPECT_TRUE(can_replace_program(folder + "\\qv-norvane.exe"));
    EXPECT_TRUE(can_replace_program(folder + "/qv-norvane.exe"));
    EXPECT_FALSE(can_replace_program(folder + "\\missing\\qv-norvane.exe"));
    EXPECT_FALSE(can_replace_program("qv-norvane.exe"));
    // The probe leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Process, ExecutablePathNamesThisProgram) {
    const std::string path = executable_path();
    EXPECT_TRUE(path.ends_with("\\windows_platform_test.exe")) << path;
    EXPECT_NE(GetFileAttributesW(wide(path).c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- paths outside ASCII -------------------------------------------------------------------------

// The names of a folder as Windows itself lists them, in UTF-16.
std::vector<std::wstring> names_on_disk(const std::string& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(wide(folder + "\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(h, &data));
    FindClose(h);
    std::sort(names.begin(), names.end());
    return names;
}

// Names that no ANSI code page holds all of, with a blank, an apostrophe and a character beyond
// the Basic Multilingual Plane (a surrogate pair in UTF-16).
const std::vector<std::string> TRICKY_NAMES = {
    "Caf\xc3\xa9 \xc3\xa9.txt",                 // Café é.txt
    "Daniel's notes.txt",                       //
    "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac.txt",  // Zoë 日本.txt
    "smile \xf0\x9f\x98\x80.txt",               // smile 😀.txt
};

TEST(Utf8Paths, EveryFileHelperReachesTheFileByItsUtf16Name) {
    test::TempDir dir;
    const std::string folder = dir.str() +
                               "\\Donn\xc3\xa9"
                               "es \xe6\x97\xa5";
    ASSERT_TRUE(fs::create_directory(os_path(folder)));

    std::vector<std::wstring> expected;
    for (const std::string& name : TRICKY_NAMES) {
        const std::string path = folder + "\\" + name;
        store::write_file_atomic(path, "bytes of " + name);
        EXPECT_EQ(store::read_whole_file(path), "bytes of " + name) << name;
        std::ifstream in(os_path(path), std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        EXPECT_GT(modification_time(path), 1.0e9) << name;
        expected.push_back(wide(name));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_on_disk(folder), expected);

    // Listing gives the names back as the same UTF-8 text.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(os_path(folder)))
        listed.push_back(utf8_text(entry.path().filename()));
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> sorted_names = TRICKY_NAMES;
    std::sort(sorted_names.begin(), sorted_names.end());
    EXPECT_EQ(listed, sorted_names);

    // What the helpers avoid: a narrow path is read in the ANSI code page and misses the file.
    EXPECT_FALSE(std::ifstream(folder + "\\" + TRICKY_NAMES[0]).good());
}

TEST_F(EnvironmentTest, StoresAndTokenFileLiveUnderANonAsciiDataFolder) {
    test::TempDir dir;
    const std::string appdata = dir.str() + "\\Caf\xc3\xa9 O'Brien \xe6\x97\xa5";
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", wide(appdata).c_str()));
    store::settle_app_paths();

    const std::string chosen =
        "C:/Users/Zo\xc3\xab/Donn\xc3\xa9"
        "es";
    store::save_settings(chosen);
    EXPECT_EQ(store::settings_folder_path(store::load_settings()), chosen);

    store::SyncHistory history;
    history.set(join_history_key(chosen, TRICKY_NAMES[0]), 1700000000.5);
    store::save_sync_history(history);
    EXPECT_EQ(store::load_sync_history().get(chosen + "\\" + TRICKY_NAMES[0]), 1700000000.5);

    EXPECT_FALSE(store::token_file_exists());
    store::write_file_atomic(store::TOKEN_FILE, protect_for_user("{\"token\": \"t\"}"));
    EXPECT_TRUE(store::token_file_exists());
    EXPECT_EQ(unprotect_for_user(*store::read_whole_file(store::TOKEN_FILE)), "{\"token\": \"t\"}");

    EXPECT_EQ(names_on_disk(store::APP_DATA_DIR),
              (std::vector<std::wstring>{L"qv_settings.json", L"sync_history.json", L"token.json"}));
}

// ---- whole-file replacement ----------------------------------------------------------------------

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    const std::string path = dir.str() + "\\sync_history.json";
    test::write_file(path, "old content that is longer than the new one");
    store::write_file_atomic(path, "{\"a\": 1.0}");
    EXPECT_EQ(test::read_file(path), "{\"a\": 1.0}");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    EXPECT_THROW(store::write_file_atomic(dir.str() + "\\no such folder\\x.json", "x"), std::runtime_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- reading a file to upload ---------------------------------------------------------------------

TEST(OpenForReading, ReadsSharedFilesAndRefusesHeldOnesAndNonFiles) {
    test::TempDir dir;
    const std::string path = dir.str() + "\\resume.txt";
    test::write_file(path, "0123456789");
    // Open for writing elsewhere, with sharing: still read.
    HANDLE writer = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    auto reader = open_file_for_reading(path);
    EXPECT_EQ(reader->size(), 10u);
    char buf[4] = {};
    reader->read_exactly(6, buf, 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_THROW(reader->read_exactly(8, buf, 4), UnreadableFile);
    reader.reset();
    CloseHandle(writer);

    // Held without sharing, like a mail archive: refused at once.
    HANDLE holder =
        CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_THROW(open_file_for_reading(path), UnreadableFile);
    CloseHandle(holder);

    EXPECT_THROW(open_file_for_reading(dir.str()), UnreadableFile);
    EXPECT_THROW(open_file_for_reading(dir.str() + "\\missing"), UnreadableFile);
    EXPECT_THROW(modification_time(dir.str() + "\\missing"), UnreadableFile);
}

// ---- one running copy per data folder ---------------------------------------------------------------

TEST(DataFolderClaim, OneHolderAtATimeAndItsWindowCanBeAskedFor) {
    test::TempDir dir;
    const std::string data = dir.str() + "\\Data folder";
    fs::create_directories(fs::path(wide(data)));
    auto first = claim_data_folder(data);
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_data_folder(data));

    std::atomic<int> shown{0};
    std::atomic<int> quits{0};
    first->serve([&] { ++shown; }, [&] { ++quits; });
    EXPECT_TRUE(ask_running_copy_to_show(data));
    EXPECT_TRUE(ask_running_copy_to_show(data));  // served again after the first answer
    EXPECT_EQ(shown.load(), 2);
    EXPECT_FALSE(ask_running_copy_to_show(dir.str(), 200)) << "another folder has no copy running";

    // A copy that connects and says nothing holds the serving one up for a second at most.
    // (The pipe is busy until the server has let go of the last copy it answered.)
    const std::wstring pipe = win::instance_pipe_name(data);
    HANDLE silent = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 10 && silent == INVALID_HANDLE_VALUE; ++i) {
        WaitNamedPipeW(pipe.c_str(), 1000);
        silent = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    }
    ASSERT_NE(silent, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ask_running_copy_to_show(data, 10000)) << "served after the silent copy was cut off";
    CloseHandle(silent);
    EXPECT_EQ(shown.load(), 3);
    EXPECT_EQ(quits.load(), 0);

    first.reset();
    EXPECT_FALSE(ask_running_copy_to_show(data, 200));
    EXPECT_TRUE(claim_data_folder(data)) << "the lock ends with its holder";
}

TEST(DataFolderClaim, ALaterCopyAsksTheRunningOneToQuitAndWaitsForItsEnd) {
    test::TempDir dir;
    const std::string data = dir.str() + "\\Data folder";
    fs::create_directories(fs::path(wide(data)));
    EXPECT_EQ(ask_running_copy_to_quit(data, 200), QuitOutcome::none_running);

    // A copy that holds the folder but serves nothing cannot be asked: it is still running.
    {
        auto deaf = claim_data_folder(data);
        ASSERT_TRUE(deaf);
        EXPECT_EQ(ask_running_copy_to_quit(data, 200), QuitOutcome::still_running);
    }

    const fs::path holder = fs::path(executable_path()).parent_path() / "qv_claim_holder.exe";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring command_line = L"\"" + holder.wstring() + L"\" \"" + wide(data) + L"\"";
    const BOOL started = CreateProcessW(holder.wstring().c_str(), command_line.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &si, &pi);
    const DWORD start_error = GetLastError();
    ASSERT_TRUE(started) << "cannot start " << holder.string() << " (error " << start_error << ")";
    CloseHandle(pi.hThread);
    // Ready once it answers; bounded, so a holder that never serves fails the test.
    bool serving = false;
    for (int i = 0; i < 300 && !serving; ++i) {
        serving = ask_running_copy_to_show(data, 100);
        if (!serving) Sleep(50);
    }
    EXPECT_TRUE(serving);
    EXPECT_EQ(ask_running_copy_to_quit(data, 30000), QuitOutcome::ended);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0) << "ended means its process is gone";
    DWORD code = 99;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(ask_running_copy_to_quit(data, 200), QuitOutcome::none_running);
}

}  // namespace
}  // namespace qv::platform

namespace {

// A security descriptor from its text form, freed with the test.
struct Descriptor {
    PSECURITY_DESCRIPTOR sd = nullptr;
    explicit Descriptor(const std::wstring& text) {
        ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd, nullptr);
    }
    ~Descriptor() { LocalFree(sd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// An existing log is written only when its owner is the user (or the system or the
// administrators) and nobody else may change it; Wine gives a file no owner or access list but
// what its Unix mode says, so the rule is told here from descriptors of every kind.
TEST(LogFileRights, TheUsersOwnAndNobodyElsesToChange) {
    // The user of these cases is a fixed account, so that the table does not depend on who runs it.
    const std::wstring me = L"S-1-5-21-1-2-3-1001";
    PSID user = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(me.c_str(), &user));
    const struct {
        const char* label;
        std::wstring descriptor;
        const char* refusal;  // nullptr: written
    } cases[] = {
        {"the user's alone", L"O:" + me + L"D:P(A;;FA;;;" + me + L")", nullptr},
        {"everyone may read it, as the user chose", L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FR;;;WD)",
         nullptr},
        {"the system and the administrators may change it",
         L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)(A;;FA;;;BA)", nullptr},
        {"owned by the administrators", L"O:BAD:P(A;;FA;;;" + me + L")", nullptr},
        {"a right for what is made inside later only",
         L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;OICIIO;FA;;;WD)", nullptr},
        {"everyone may change it", L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FA;;;WD)",
         "others may write to it (make it writable by its owner alone)"},
        {"the machine's users may append to it", L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;0x120116;;;BU)",
         "others may write to it (make it writable by its owner alone)"},
        {"another account may change its rights",
         L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;WD;;;S-1-5-21-1-2-3-1002)",
         "others may write to it (make it writable by its owner alone)"},
        {"another account's", L"O:S-1-5-21-1-2-3-1002D:P(A;;FA;;;" + me + L")", "it belongs to another user"},
        {"the anonymous account's", L"O:AND:P(A;;FA;;;" + me + L")", "it belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Descriptor d(c.descriptor);
        ASSERT_NE(d.sd, nullptr);
        PSID owner = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorOwner(d.sd, &owner, &defaulted));
        ASSERT_TRUE(GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted));
        const char* refusal = qv::platform::win::log_file_refusal(owner, present ? dacl : nullptr, user);
        EXPECT_STREQ(refusal, c.refusal);
    }
    // No access list at all lets everyone do everything.
    EXPECT_STREQ(qv::platform::win::log_file_refusal(user, nullptr, user),
                 "others may write to it (make it writable by its owner alone)");
    LocalFree(user);
}

}  // namespace
