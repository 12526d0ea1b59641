#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qv::platform {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"QV_Norvane_Backup";

class KeyGuard {
public:
    explicit KeyGuard(HKEY key) : key_(key) {}
    ~KeyGuard() { RegCloseKey(key_); }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;

private:
    HKEY key_;
};

}  // namespace

void add_to_startup() noexcept {
    try {
        // Quoted, so that a program under "C:\Program Files\..." starts as one path at log-on.
        const std::wstring data = L"\"" + win::to_wide(executable_path()) + L"\"";
        HKEY key = nullptr;
        // An existing key only: a user or policy that removed it has a reason.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
        KeyGuard guard(key);
        RegSetValueExW(key, RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } catch (...) {
        // Log-on registration is a convenience; start-up goes on without it.
    }
}

}  // namespace qv::platform
