// The Windows side of a self-update, run under Wine: the trust check of a download, starting
// the replacement script, and the whole hand-over from an old program to a new one.
#include <windows.h>
// windows.h first: the other Windows headers build on its types.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

fs::path beside_this_program(const std::string& name) {
    return fs::path(executable_path()).parent_path() / name;
}

// Waits for another process to do something; bounded so a broken hand-over fails instead of
// hanging. Each check is cheap, so the wait ends as soon as the other side is done.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Sets environment variables of this process (and so of the programs it starts) for one test.
class ScopedWideEnv {
public:
    ScopedWideEnv(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (n > 0) {
            old_.resize(n);
            old_.resize(GetEnvironmentVariableW(name_.c_str(), old_.data(), n));
            had_ = true;
        }
        SetEnvironmentVariableW(name_.c_str(), value.c_str());
    }
    ~ScopedWideEnv() { SetEnvironmentVariableW(name_.c_str(), had_ ? old_.c_str() : nullptr); }
    ScopedWideEnv(const ScopedWideEnv&) = delete;
    ScopedWideEnv& operator=(const ScopedWideEnv&) = delete;

private:
    std::wstring name_;
    std::wstring old_;
    bool had_ = false;
};

// ---- trust check ------------------------------------------------------------------------------

TEST(VerifyUpdate, RefusesUnsignedMissingAndDamagedFiles) {
    test::TempDir dir;
    const fs::path unsigned_copy = dir.path() / "QV_Norvane_Update.exe";
    fs::copy_file(beside_this_program("qv_handover_new.exe"), unsigned_copy);
    const fs::path garbage = dir.path() / "garbage.exe";
    test::write_file(garbage, "MZ this is not a program");
    for (const fs::path& p : {unsigned_copy, garbage, dir.path() / "missing.exe"})
        EXPECT_FALSE(verify_update(p.string())) << p.string();
}

// The probe's verdict on a file: true when the running program (the probe) would install it.
bool probe_accepts(const fs::path& probe, const fs::path& file) {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring command_line = L"\"" + probe.wstring() + L"\" \"" + file.wstring() + L"\"";
    if (!CreateProcessW(probe.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << probe.string() << " (error " << GetLastError() << ")";
        return false;
    }
    CloseHandle(pi.hThread);
    DWORD code = 99;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_LE(code, 1u) << probe.string();
    return code == 0;
}

TEST(VerifyUpdate, AcceptsOnlyTheRunningProgramsOwnSigner) {
#ifndef QV_HAVE_SIGNED_FIXTURES
    GTEST_SKIP() << "built without openssl and osslsigncode";
#else
    test::TempDir dir;
    // Flipped inside the signed program's code: the signature no longer covers the bytes.
    std::string damaged = test::read_file(beside_this_program("payload_signed_a.exe"));
    damaged[damaged.size() / 3] ^= 0x55;
    test::write_file(dir.path() / "damaged_signed_a.exe", damaged);

    struct Case {
        const char* probe;
        fs::path download;
        bool accepted;
    };
    const Case cases[] = {
        {"probe_signed_a.exe", beside_this_program("payload_signed_a.exe"), true},
        {"probe_signed_a.exe", beside_this_program("payload_signed_b.exe"), false},
        {"probe_signed_a.exe", beside_this_program("qv_handover_new.exe"), false},
        {"probe_signed_a.exe", dir.path() / "damaged_signed_a.exe", false},
        // An unsigned program accepts nothing, however well signed the download is.
        {"qv_verify_probe.exe", beside_this_program("payload_signed_a.exe"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_accepts(beside_this_program(c.probe), c.download), c.accepted)
            << c.probe << " checking " << c.download.filename().string();
#endif
}

// ---- starting the script ------------------------------------------------------------------------

// A process handle that closes itself.
class ProcessHandle {
public:
    explicit ProcessHandle(HANDLE h) : h_(h) {}
    ~ProcessHandle() {
        if (h_) CloseHandle(h_);
    }
    ProcessHandle(ProcessHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ProcessHandle& operator=(ProcessHandle&&) = delete;
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// The running processes of that executable name whose parent is `parent`, to be waited for.
std::vector<ProcessHandle> children_named(DWORD parent, const std::wstring& exe_name) {
    std::vector<ProcessHandle> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != parent || _wcsicmp(entry.szExeFile, exe_name.c_str()) != 0) continue;
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) out.emplace_back(process);
    }
    CloseHandle(snapshot);
    return out;
}

// Whether every process of that executable name that this program started has ended within the
// limit.
bool child_processes_end(const std::wstring& exe_name, DWORD limit_ms) {
    const ULONGLONG until = GetTickCount64() + limit_ms;
    bool all_ended = true;
    for (const ProcessHandle& process : children_named(GetCurrentProcessId(), exe_name)) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < until ? static_cast<DWORD>(until - now) : 0;
        all_ended = WaitForSingleObject(process.get(), left) == WAIT_OBJECT_0 && all_ended;
    }
    return all_ended;
}

TEST(ReplacementScript, StartsThroughCmdWithoutWaiting) {
    test::TempDir dir;
    // Spaces and an ampersand in the path: the quoting of cmd /c must keep it one path.
    const fs::path folder = dir.path() / "a b & c";
    fs::create_directories(folder);
    const fs::path go = folder / "go.txt";
    const fs::path marker = folder / "ran.txt";
    // The script waits for a file that the test creates only after the start has returned; a
    // start that waited for the script would never return. It waits in short sleeps, bounded in
    // time, so a script left behind by a failed test ends by itself soon and costs no CPU
    // meanwhile (cmd counting in a loop is slow under Wine and slower on a busy machine).
    ScopedWideEnv divisor_env(L"QV_TEST_TIMEOUT_DIVISOR", L"10");
    test::write_file(folder / "updater.bat",
                     "@echo off\r\n"
                     "set /a tries=0\r\n"
                     ":wait\r\n"
                     "if exist \"" +
                         go.string() +
                         "\" goto go\r\n"
                         "set /a tries+=1\r\n"
                         "if %tries% gtr 300 exit /b 1\r\n"
                         "\"" +
                         beside_this_program("timeout.exe").string() +
                         "\" /t 1 /nobreak > NUL\r\n"
                         "goto wait\r\n"
                         ":go\r\n"
                         "echo ran> \"" +
                         marker.string() + "\"\r\n");
    start_replacement_script((folder / "updater.bat").string());
    EXPECT_FALSE(fs::exists(marker));
    test::write_file(go, "go");
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
    // Once the script has ended nothing holds its folder, and the folder goes with the test's.
    EXPECT_TRUE(child_processes_end(L"cmd.exe", 30000)) << "the script's interpreter must end by itself";
}

// ---- the script's code page ----------------------------------------------------------------------

// The OEM code page of this Wine prefix follows the Unix locale it starts in (437 under C or
// en_US). The expectations are the code pages' own tables.
struct OemCase {
    const char* text;
    std::optional<std::string> in_437_and_850;
    std::optional<std::string> in_866;
};
const OemCase OEM_CASES[] = {
    {"C:\\a b\\100%%.exe", "C:\\a b\\100%%.exe", "C:\\a b\\100%%.exe"},
    {"Caf\xc3\xa9", "Caf\x82", std::nullopt},                   // e acute
    {"Gro\xc3\x9f", "Gro\xe1", std::nullopt},                   // sharp s
    {"\xd0\x96", std::nullopt, "\x86"},                         // Cyrillic Zhe
    {"\xc4\x81", std::nullopt, std::nullopt},                   // a macron: best fit would give "a"
    {"\xe2\x80\x9cq\xe2\x80\x9d", std::nullopt, std::nullopt},  // curly quotes: best fit would give '"'
    {"\xc3", std::nullopt, std::nullopt},                       // not UTF-8
};

TEST(CommandInterpreterText, ExactlyTheCharactersOfTheOemCodePage) {
    const UINT oem = GetOEMCP();
    std::cout << "OEM code page of this prefix: " << oem << "\n";
    if (oem != 437 && oem != 850 && oem != 866) GTEST_SKIP() << "no table for OEM code page " << oem;
    for (const auto& c : OEM_CASES)
        EXPECT_EQ(encode_for_command_interpreter(c.text), oem == 866 ? c.in_866 : c.in_437_and_850) << c.text;
    EXPECT_EQ(encode_for_command_interpreter(""), "");
}

// ---- the whole hand-over ------------------------------------------------------------------------

std::string utf8(const fs::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// The lines of a log, each as it was written.
std::vector<std::string> lines_of(const fs::path& log) {
    std::vector<std::string> lines;
    const std::string text = test::read_file(log);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// An "old" program in `program_dir` whose data folder lies in `appdata` writes the script and
// ends (with `outlasts`, only once the script has begun that many of its waits); the script
// puts the "new" program in its place and starts it, once.
void hand_over(const fs::path& root, const fs::path& program_dir, const fs::path& appdata, int outlasts = 0) {
    const fs::path data_dir = appdata / "QV_Norvane";
    const fs::path tools = root / "tools";
    for (const auto& d : {program_dir, data_dir, tools}) fs::create_directories(d);

    const fs::path program = program_dir / "QV_Norvane.exe";
    fs::copy_file(beside_this_program("qv_handover_old.exe"), program);
    fs::copy_file(beside_this_program("qv_handover_new.exe"), data_dir / "QV_Norvane_Update.exe");
    const std::string new_bytes = test::read_file(beside_this_program("qv_handover_new.exe"));
    // Wine's cmd has no `timeout`; this test alone finds a stand-in first on its PATH. The script
    // itself stays as the program writes it.
    fs::copy_file(beside_this_program("timeout.exe"), tools / "timeout.exe");
    const fs::path timeout_log = root / "timeout.log";

    std::wstring path_value(32767, L'\0');
    path_value.resize(GetEnvironmentVariableW(L"PATH", path_value.data(), 32767));
    ScopedWideEnv path_env(L"PATH", tools.wstring() + L";" + path_value);
    ScopedWideEnv appdata_env(L"APPDATA", appdata.wstring());
    ScopedWideEnv divisor_env(L"QV_TEST_TIMEOUT_DIVISOR", L"10");
    ScopedWideEnv log_env(L"QV_TEST_TIMEOUT_LOG", timeout_log.wstring());
    const fs::path marker = data_dir / "new_version_started.txt";
    ScopedWideEnv marker_env(L"QV_E2E_MARKER", marker.wstring());
    const fs::path old_starts = root / "old-starts.log";
    ScopedWideEnv starts_env(L"QV_TEST_OLD_STARTS", old_starts.wstring());
    ScopedWideEnv outlasts_env(L"QV_TEST_OLD_OUTLASTS", std::to_wstring(outlasts));

    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    const BOOL started_old = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr,
                                            FALSE, 0, nullptr, root.wstring().c_str(), &si, &pi);
    const DWORD start_error = GetLastError();
    ASSERT_TRUE(started_old) << "cannot start " << utf8(program) << " (error " << start_error << ")";
    CloseHandle(pi.hThread);
    // Held until the end, so that no other process can take the old program's id while the
    // script's interpreter is still known by it as its parent.
    const ProcessHandle old_program(pi.hProcess);
    ASSERT_EQ(WaitForSingleObject(old_program.get(), 30000), WAIT_OBJECT_0);
    DWORD exit_code = 99;
    GetExitCodeProcess(old_program.get(), &exit_code);
    EXPECT_EQ(exit_code, 0u) << "the old program ends with 0 once the script runs";
    // Everything this hand-over starts must have ended before the test's folder goes: the
    // script's interpreter runs in the data folder, the new program from the program folder.
    std::vector<ProcessHandle> started_here = children_named(pi.dwProcessId, L"cmd.exe");

    std::string started;
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        if (!fs::exists(marker, ec)) return false;
        started = test::read_file(marker);
        return !started.empty() && started.back() == '\n';
    })) << "the new program never started";
    EXPECT_EQ(started.rfind("started as " + utf8(program) + " with 0 arguments, pid ", 0), 0u)
        << "the new program runs from the old one's place: " << started;
    const DWORD new_pid =
        static_cast<DWORD>(std::strtoul(started.substr(started.rfind(' ') + 1).c_str(), nullptr, 10));
    if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, new_pid)) started_here.emplace_back(process);
    EXPECT_TRUE(eventually([&] { return !fs::exists(data_dir / "updater.bat"); }))
        << "the script deletes itself";
    for (const ProcessHandle& process : started_here)
        EXPECT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0)
            << "a process of the hand-over stays";

    EXPECT_EQ(test::read_file(program), new_bytes);
    EXPECT_FALSE(fs::exists(data_dir / "QV_Norvane_Update.exe"));
    EXPECT_FALSE(fs::exists(data_dir / "QV_Norvane.exe")) << "the download was left in the data folder";
    EXPECT_EQ(test::read_file(old_starts), "old\n") << "the old program was started again";
    // Each wait of the script asks for 2 seconds that a key cannot cut short.
    const std::vector<std::string> waits = lines_of(timeout_log);
    EXPECT_GE(waits.size(), static_cast<std::size_t>(std::max(outlasts, 1)));
    for (const std::string& wait : waits) EXPECT_EQ(wait, "/t 2 /nobreak");
}

TEST(HandOver, OldProgramIsReplacedByTheNewOneWhichStarts) {
    test::TempDir dir;
    hand_over(dir.path(), dir.path() / "Program Files" / "QV Norvane", dir.path() / "App Data");
}

// An old program that takes longer than the script's first wait to end: its file cannot go yet,
// so the script waits again rather than start the old version a second time.
TEST(HandOver, AnOldProgramSlowToEndIsReplacedOnceItHasEnded) {
    test::TempDir dir;
    hand_over(dir.path(), dir.path() / "Program Files" / "QV Norvane", dir.path() / "App Data", 3);
}

// cmd expands %OS% wherever it reads a line, and !a! too where delayed expansion is on (a
// registry setting): the script, its folder and the paths in it must reach the interpreter as
// they are. With a variable "a" the expansion of !a! would change the path, not just drop it.
TEST(HandOver, FoldersWithTheInterpretersVariableSigns) {
    test::TempDir dir;
    ScopedWideEnv a_env(L"a", L"expanded");
    hand_over(dir.path(), dir.path() / "Program Files" / "QV %OS% !a!", dir.path() / "App %OS% !a! Data");
}

// The script holds these paths in the OEM code page; read in any other, the script would delete
// and start files that do not exist.
TEST(HandOver, FoldersWithLettersOfTheOemCodePage) {
    const fs::path program_dir = fs::path(u8"Caf\u00e9") / u8"QV Norvane";
    const fs::path appdata = fs::path(u8"Donn\u00e9es Stra\u00dfe");
    if (!encode_for_command_interpreter(utf8(program_dir)) || !encode_for_command_interpreter(utf8(appdata)))
        GTEST_SKIP() << "OEM code page " << GetOEMCP() << " has no e acute or sharp s";
    test::TempDir dir;
    hand_over(dir.path(), dir.path() / program_dir, dir.path() / appdata);
}

}  // namespace
}  // namespace qv::platform
