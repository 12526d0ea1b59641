// One running copy per data folder: LockFileEx on a file in the folder, and a named pipe, open
// to this user alone, on which a later copy asks this one to show its window.

#include <windows.h>
// windows.h first: the other Windows headers build on its types.
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qv::platform {

namespace {

constexpr const wchar_t* LOCK_FILE_NAME = L"\\.qv_norvane.lock";
constexpr const char SHOW_REQUEST[] = "show\n";
constexpr const char SHOWN_ANSWER[] = "shown\n";
constexpr const char STOP_REQUEST[] = "stop\n";

// The pipe of a data folder: its name is made from the folder's path, letter case aside, as
// the file system sees it.
std::wstring pipe_name_for(const std::wstring& data_dir) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: a name, not a secret
    for (wchar_t c : data_dir) {
        if (c == L'/') c = L'\\';
        hash = (hash ^ static_cast<std::uint64_t>(std::towlower(c))) * 1099511628211ull;
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"\\\\.\\pipe\\QV_Norvane-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// A security descriptor that grants this user, and nobody else, everything.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buffer(size, '\0');
        wchar_t* sid_text = nullptr;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid_text)) {
            const std::wstring sddl = std::wstring(L"D:P(A;;GA;;;") + sid_text + L")";
            LocalFree(sid_text);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                 nullptr);
        }
        CloseHandle(token);
    }
    ~OwnerOnly() {
        if (descriptor_) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    PSECURITY_DESCRIPTOR get() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Reads a short line from a pipe handle opened for overlapped use, within `wait_ms`.
std::string read_line(HANDLE pipe, DWORD wait_ms) {
    std::string line;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return line;
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (line.size() < 16 && (line.empty() || line.back() != '\n')) {
        char buffer[16];
        OVERLAPPED at{};
        at.hEvent = event;
        ResetEvent(event);
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, &at)) {
            if (GetLastError() != ERROR_IO_PENDING) break;
            const ULONGLONG now = GetTickCount64();
            const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
            if (WaitForSingleObject(event, left) != WAIT_OBJECT_0) {
                CancelIo(pipe);
                GetOverlappedResult(pipe, &at, &got, TRUE);
                break;
            }
            if (!GetOverlappedResult(pipe, &at, &got, FALSE)) break;
        }
        if (got == 0) break;
        line.append(buffer, got);
    }
    CloseHandle(event);
    return line;
}

bool write_text(HANDLE pipe, const char* text, bool overlapped) {
    const DWORD size = static_cast<DWORD>(std::strlen(text));
    DWORD written = 0;
    if (!overlapped) return WriteFile(pipe, text, size, &written, nullptr) && written == size;
    OVERLAPPED at{};
    at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!at.hEvent) return false;
    BOOL ok = WriteFile(pipe, text, size, &written, &at);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(pipe, &at, &written, TRUE);
    CloseHandle(at.hEvent);
    return ok && written == size;
}

class WindowsInstanceClaim final : public InstanceClaim {
public:
    WindowsInstanceClaim(HANDLE lock, HANDLE pipe, std::wstring pipe_name)
        : lock_(lock), pipe_(pipe), pipe_name_(std::move(pipe_name)) {}

    ~WindowsInstanceClaim() override {
        stopping_ = true;
        if (server_.joinable()) {
            // Wakes ConnectNamedPipe with a connection of our own.
            HANDLE self = CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (self != INVALID_HANDLE_VALUE) {
                write_text(self, STOP_REQUEST, false);
                CloseHandle(self);
            }
            server_.join();
        }
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        CloseHandle(lock_);  // and with it the lock
    }
    WindowsInstanceClaim(const WindowsInstanceClaim&) = delete;
    WindowsInstanceClaim& operator=(const WindowsInstanceClaim&) = delete;

    void serve(std::function<void()> show) override {
        if (pipe_ == INVALID_HANDLE_VALUE || server_.joinable()) return;
        server_ = std::thread([this, show = std::move(show)] {
            while (!stopping_) {
                const bool connected =
                    ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
                if (!connected) {
                    if (stopping_) return;
                    DisconnectNamedPipe(pipe_);
                    Sleep(100);
                    continue;
                }
                if (!stopping_ && read_line_blocking() == SHOW_REQUEST) {
                    try {
                        show();
                        write_text(pipe_, SHOWN_ANSWER, false);
                        FlushFileBuffers(pipe_);
                    } catch (...) {
                    }
                }
                DisconnectNamedPipe(pipe_);
            }
        });
    }

private:
    // The server's end is a plain blocking handle; a client that connects and says nothing is
    // one of our own copies gone wrong, and it is cut off when it ends.
    std::string read_line_blocking() {
        std::string line;
        while (line.size() < 16 && (line.empty() || line.back() != '\n')) {
            char c = 0;
            DWORD got = 0;
            if (!ReadFile(pipe_, &c, 1, &got, nullptr) || got == 0) break;
            line += c;
        }
        return line;
    }

    HANDLE lock_;
    HANDLE pipe_;
    std::wstring pipe_name_;
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace

std::unique_ptr<InstanceClaim> claim_data_folder(const std::string& data_dir) {
    const std::wstring folder = win::to_wide(data_dir);
    const std::wstring lock_path = folder + LOCK_FILE_NAME;
    // Not inheritable (no security attributes), so a program we start does not keep the lock.
    HANDLE lock = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (lock == INVALID_HANDLE_VALUE)
        throw std::runtime_error(win::last_error_text(("cannot open the lock file in " + data_dir).c_str()));
    OVERLAPPED whole{};
    if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(lock);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return nullptr;
        SetLastError(error);
        throw std::runtime_error(win::last_error_text(("cannot lock the lock file in " + data_dir).c_str()));
    }

    const std::wstring pipe_name = pipe_name_for(folder);
    OwnerOnly owner_only;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, owner_only.get(), FALSE};
    // The first instance of the name, or none: a pipe of that name made by someone else first
    // is not ours to serve. Without a pipe the lock still keeps a second copy out.
    HANDLE pipe =
        owner_only.get()
            ? CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                               1, 64, 64, 0, &attributes)
            : INVALID_HANDLE_VALUE;
    return std::make_unique<WindowsInstanceClaim>(lock, pipe, pipe_name);
}

bool ask_running_copy_to_show(const std::string& data_dir, int wait_ms) noexcept {
    try {
        const std::wstring pipe_name = pipe_name_for(win::to_wide(data_dir));
        HANDLE pipe = INVALID_HANDLE_VALUE;
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
        for (;;) {
            pipe = CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
            if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline || !WaitNamedPipeW(pipe_name.c_str(), static_cast<DWORD>(deadline - now)))
                break;
        }
        if (pipe == INVALID_HANDLE_VALUE) return false;
        // We were started by the user and may hand the foreground to the copy that is to show.
        ULONG server = 0;
        if (GetNamedPipeServerProcessId(pipe, &server)) AllowSetForegroundWindow(server);
        bool shown = false;
        if (write_text(pipe, SHOW_REQUEST, true)) {
            const ULONGLONG now = GetTickCount64();
            shown = read_line(pipe, now >= deadline ? 0 : static_cast<DWORD>(deadline - now)) == SHOWN_ANSWER;
        }
        CloseHandle(pipe);
        return shown;
    } catch (...) {
        return false;
    }
}

}  // namespace qv::platform
