#include <windows.h>
// windows.h first: the other Windows headers build on its types.
#include <shlobj.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qv::platform {

namespace {

// GetEnvironmentVariableW answers 0 both for a missing variable and for an empty one; only the
// last error tells them apart.
std::optional<std::wstring> env_wide(const std::wstring& name) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        // A value that does not fit comes back as the size it needs, terminator included; it
        // may grow again before the next call, hence the loop.
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);
    }
}

}  // namespace

std::optional<std::string> get_env(const std::string& name) {
    auto value = env_wide(win::to_wide(name));
    if (!value) return std::nullopt;
    return win::to_utf8(*value);
}

std::string data_home() {
    if (auto appdata = env_wide(L"APPDATA"); appdata && !appdata->empty()) return win::to_utf8(*appdata);
    // A session without APPDATA (a service, a stripped environment) still has a roaming
    // profile folder, which is where APPDATA would have pointed.
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &known))) {
        std::wstring path(known);
        CoTaskMemFree(known);
        return win::to_utf8(path);
    }
    if (known) CoTaskMemFree(known);
    throw std::runtime_error("no APPDATA folder");
}

std::string user_config_dir() {
    // One folder for everything of ours on Windows: the configuration sits beside the data.
    std::string dir = data_home();
    if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
    return dir + "QV_Norvane";
}

std::string path_for_display(const std::string& path) {
    const auto appdata = get_env("APPDATA");
    if (!appdata || appdata->empty()) return path;
    std::string root = *appdata;
    while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    // Our paths are built from that very value, so its own spelling is the one to look for.
    if (path.compare(0, root.size(), root) != 0) return path;
    const std::string rest = path.substr(root.size());
    // C:\Users\Ann\AppData\Roaming2 is not below C:\Users\Ann\AppData\Roaming.
    if (!rest.empty() && rest.front() != '\\' && rest.front() != '/') return path;
    return "%APPDATA%" + rest;
}

std::string executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    // Long-path installs exceed MAX_PATH; the documented limit of a path is 32767 characters.
    while (buf.size() <= 65536) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw std::runtime_error(win::last_error_text("cannot find the program's path"));
        if (n < buf.size()) return win::to_utf8(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
    throw std::runtime_error("the program's path is too long");
}

void exit_now(int code) {
    // TerminateProcess skips the CRT's atexit handlers and the DLL detach notifications that
    // ExitProcess would run while other threads are still working.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    ExitProcess(static_cast<UINT>(code));
}

bool tls_roots_from_system_store() {
    // The static OpenSSL build has no CA bundle of its own; Google's certificates chain to the
    // roots in the user's certificate store, as in every browser on the machine.
    return true;
}

bool tls_library_config_allowed() {
    // An openssl.cnf can load libraries into the process; the program reads none.
    return false;
}

}  // namespace qv::platform
