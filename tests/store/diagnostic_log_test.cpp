#include "store/diagnostic_log.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DiagnosticLog, AddressesLoseTheirSecretsAndLinesStayOne) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // An upload session's address: its id is in the query.
        {"no data moved for 60 s: "
         "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=ABC123",
         "no data moved for 60 s: https://www.googleapis.com/upload/drive/v3/files?..."},
        // A redirect that carries a code, and a fragment.
        {"too many redirects from http://127.0.0.1:4711/cb?code=4/0Secret&state=x then",
         "too many redirects from http://127.0.0.1:4711/cb?... then"},
        {"see https://example.com/a#frag.", "see https://example.com/a?..."},
        // User and password in the authority.
        {"proxy http://user:pa55@proxy.local:8080/ refused", "proxy http://proxy.local:8080/ refused"},
        {"\"https://host/x?y=1\" failed", "\"https://host/x?...\" failed"},
        // Nothing to cut.
        {"HTTP 503 backendError: Backend Error", "HTTP 503 backendError: Backend Error"},
        {"https://host", "https://host"},
        {"a :// b", "a :// b"},
        // Line breaks and tabs would split or garble a line.
        {"first\nsecond\r\tthird", "first second  third"},
    };
    for (const Case& c : cases) EXPECT_EQ(qv::store::redact_for_log(c.in), c.out) << c.in;
    EXPECT_EQ(qv::store::diagnostic_text(qv::store::LogKind::run_failure, "no connection to Google (boom)"),
              "run failure: no connection to Google (boom)");
    EXPECT_EQ(qv::store::diagnostic_text(qv::store::LogKind::update_error, "x"), "update error: x");
}

TEST(DiagnosticLog, WritesOnlyWhenAskedOneTimedLineEach) {
    qv::test::TempDir tmp;
    const std::filesystem::path log = tmp.path() / "support.log";
    {
        qv::test::ScopedEnv unset{qv::store::DIAGNOSTIC_LOG_ENV, ""};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "not written");
        EXPECT_FALSE(std::filesystem::exists(log));
    }
    qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
    qv::test::write_file(log, "an earlier line\n");  // appended to, never replaced
    qv::store::log_diagnostic(qv::store::LogKind::connection_error, "Could not open the browser.");

    // Threads logging at once each get a whole line.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                qv::store::log_diagnostic(qv::store::LogKind::update_error, "thread " + std::to_string(t));
        });
    for (auto& t : threads) t.join();

    const std::string text = qv::test::read_file(log);
    ASSERT_EQ(text.rfind("an earlier line\n", 0), 0u);
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (connection error: Could not open the browser\.|update error: thread [0-3])\n)");
    std::size_t lines = 0;
    for (std::size_t at = text.find('\n') + 1; at < text.size(); ++lines) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(at, end + 1 - at), line)) << text.substr(at, end - at);
        at = end + 1;
    }
    EXPECT_EQ(lines, 201u);

    // A log that cannot be written is skipped without a word.
    qv::test::ScopedEnv nowhere{qv::store::DIAGNOSTIC_LOG_ENV, (tmp.path() / "missing/folder/log").string()};
    qv::store::log_diagnostic(qv::store::LogKind::run_failure, "lost");
}

// A write that hangs (the log on a network share that went away) holds up its caller for a
// moment only, and the lines after it not at all: they are dropped while it hangs, and logging
// goes on once the write comes back.
struct HangingWrite {
    static inline std::mutex mutex;
    static inline std::condition_variable cv;
    static inline bool released = false;
    static inline std::vector<std::string> lines;

    static bool append(const std::string&, std::string_view line) {
        std::unique_lock lock(mutex);
        lines.emplace_back(line);
        cv.wait(lock, [] { return released; });
        return true;
    }
    static bool saw(const std::string& cause) {
        std::lock_guard lock(mutex);
        for (const std::string& line : lines)
            if (line.find(cause) != std::string::npos) return true;
        return false;
    }
};

TEST(DiagnosticLog, AHangingWriteHoldsUpNobody) {
    qv::test::TempDir tmp;
    qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, (tmp.path() / "share.log").string()};
    const qv::store::detail::LogAppend real = qv::store::detail::set_log_append(&HangingWrite::append);

    qv::store::log_diagnostic(qv::store::LogKind::run_failure, "the write that hangs");
    qv::store::log_diagnostic(qv::store::LogKind::run_failure, "while it hangs");
    // Here while the first write still hangs: neither call waited for it to come back.
    {
        std::lock_guard lock(HangingWrite::mutex);
        HangingWrite::released = true;
    }
    HangingWrite::cv.notify_all();
    // Once the hanging write is back, lines are written again. Until the log's thread has run
    // again, a line still finds the write hanging and is dropped, so the test tries until one
    // goes in (patiently: on a busy machine that thread may wait a while for its turn).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!HangingWrite::saw("after it came back") && std::chrono::steady_clock::now() < give_up) {
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "after it came back");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    qv::store::detail::set_log_append(real);

    std::lock_guard lock(HangingWrite::mutex);
    ASSERT_GE(HangingWrite::lines.size(), 2u);
    EXPECT_NE(HangingWrite::lines[0].find("run failure: the write that hangs\n"), std::string::npos);
    for (std::size_t i = 1; i < HangingWrite::lines.size(); ++i)  // never the line dropped
        EXPECT_NE(HangingWrite::lines[i].find("run failure: after it came back\n"), std::string::npos)
            << HangingWrite::lines[i];
}

#ifndef _WIN32  // FIFOs, devices and modes are POSIX matters

// A FIFO, a symbolic link or a device at the log's path gets nothing and holds up nobody: a
// FIFO without a reader used to block the open, and with it every later line of every thread.
TEST(DiagnosticLog, OnlyARegularFileOfItsOwnNeverWaiting) {
    qv::test::TempDir tmp;
    const fs::path fifo = tmp.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        // With a reader at the other end the FIFO could be written to; it is still no file.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, fifo.string()};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "into a pipe");
        char byte;
        EXPECT_EQ(::read(reader, &byte, 1), 0) << "a line went into the FIFO";
        ::close(reader);
        // Without one, the call returns at once instead of waiting for a reader for ever.
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "nobody reads this");
    }

    const fs::path target = tmp.path() / "elsewhere.txt";
    qv::test::write_file(target, "someone else's\n");
    fs::create_symlink(target, tmp.path() / "link.log");
    {
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, (tmp.path() / "link.log").string()};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "through a link");
    }
    EXPECT_EQ(qv::test::read_file(target), "someone else's\n");

    for (const char* device : {"/dev/null", "/dev/zero"}) {
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, device};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure,
                                  "to a device");  // nothing to see, nothing to wait for
    }
}

// An existing log file is written only when it is the user's own and only they may write to
// it: one that others may write to (and so may have made for themselves to read), or that
// another account owns, gets nothing, and one line on stderr says why.
TEST(DiagnosticLog, AnExistingLogIsWrittenOnlyWhenItIsTheUsersOwnAndTheirsToWrite) {
    const struct {
        const char* label;
        mode_t mode;
        bool other_owner;
        bool written;
    } cases[] = {
        {"0600", 0600, false, true},
        {"0644 (others may read, as the user chose)", 0644, false, true},
        {"0620", 0620, false, false},
        {"0666", 0666, false, false},
        {"0600 of another account", 0600, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qv::test::TempDir tmp;
        const fs::path log = tmp.path() / "shared.log";
        qv::test::write_file(log, "");
        ASSERT_EQ(::chmod(log.c_str(), c.mode), 0);
        if (c.other_owner && ::chown(log.c_str(), 65534, 65534) != 0) {
            ASSERT_NE(::geteuid(), 0u);
            continue;  // only the superuser can give a file away
        }
        {
            qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
            qv::store::log_diagnostic(qv::store::LogKind::run_failure, "/home/someone/Private failed");
        }
        EXPECT_EQ(qv::test::read_file(log).empty(), !c.written);
    }
}

// The log tells which folder is backed up and what failed in it: for its owner's eyes only,
// whatever the umask.
TEST(DiagnosticLog, ANewLogIsTheOwnersAlone) {
    qv::test::TempDir tmp;
    const fs::path log = tmp.path() / "support.log";
    const mode_t old_mask = ::umask(0);
    {
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "private");
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(qv::test::read_file(log).find("run failure: private\n"), std::string::npos);
}

#else  // the same rules, told from the file's owner and access list

// This process's user, as a security descriptor string names it.
std::wstring user_sid_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    alignas(TOKEN_USER) BYTE buffer[256];
    DWORD size = 0;
    std::wstring text;
    LPWSTR sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// A file made with exactly the rights `sddl` names; false when the system refuses them.
bool make_with_rights(const fs::path& file, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

// The rule itself (owner and access list) is told case by case in the Windows platform tests;
// here a log of the user's own, made with only their rights, is written.
TEST(DiagnosticLog, AnExistingLogOfTheUsersOwnIsWritten) {
    const std::wstring me = user_sid_text();
    ASSERT_FALSE(me.empty());
    qv::test::TempDir tmp;
    const fs::path log = tmp.path() / "mine.log";
    ASSERT_TRUE(make_with_rights(log, L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FR;;;WD)"));
    {
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "C:\\Users\\someone\\Private failed");
    }
    EXPECT_NE(qv::test::read_file(log).find("Private failed"), std::string::npos);
}

// A new log takes no rights from its folder: it is the user's and the system's alone, so the
// next line finds it as it must be.
TEST(DiagnosticLog, ANewLogIsTheOwnersAlone) {
    qv::test::TempDir tmp;
    const fs::path log = tmp.path() / "support.log";
    {
        qv::test::ScopedEnv set{qv::store::DIAGNOSTIC_LOG_ENV, log.string()};
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "first");
        qv::store::log_diagnostic(qv::store::LogKind::run_failure, "second");
    }
    const std::string text = qv::test::read_file(log);
    EXPECT_NE(text.find("run failure: first"), std::string::npos);
    EXPECT_NE(text.find("run failure: second"), std::string::npos);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring path = log.wstring();
    ASSERT_EQ(GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::wstring rights = sddl;
    LocalFree(sddl);
    LocalFree(descriptor);
    EXPECT_EQ(rights.find(L";;;WD)"), std::wstring::npos) << "everyone has rights on it";
    EXPECT_EQ(rights.find(L";;;BU)"), std::wstring::npos) << "the machine's users have rights on it";
}

#endif

}  // namespace
