#include <windows.h>

#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qv::platform {

std::optional<std::string> encode_for_command_interpreter(const std::string& text) {
    if (text.empty()) return std::string();
    std::wstring wide;
    try {
        wide = win::to_wide(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const UINT code_page = GetOEMCP();
    // With the system-wide UTF-8 setting the console reads UTF-8, which holds every character;
    // WideCharToMultiByte would also refuse the flags below for it.
    if (code_page == CP_UTF8) return text;

    const int wide_size = static_cast<int>(wide.size());
    // Without WC_NO_BEST_FIT_CHARS "é" could come out as "e" on a code page without it, and the
    // script would delete and start another file than the one meant.
    BOOL used_default = FALSE;
    const int n = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, nullptr, 0,
                                      nullptr, &used_default);
    if (n <= 0 || used_default) return std::nullopt;
    std::string bytes(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, bytes.data(), n, nullptr,
                            &used_default) != n ||
        used_default)
        return std::nullopt;

    // The interpreter decodes the bytes back: only a text that comes back as it went is exact
    // (a code page can map a character to a byte that reads as another one).
    const int back_size = MultiByteToWideChar(code_page, 0, bytes.data(), n, nullptr, 0);
    if (back_size != wide_size) return std::nullopt;
    std::wstring back(static_cast<size_t>(back_size), L'\0');
    if (MultiByteToWideChar(code_page, 0, bytes.data(), n, back.data(), back_size) != back_size ||
        back != wide)
        return std::nullopt;
    return bytes;
}

}  // namespace qv::platform
