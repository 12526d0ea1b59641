#pragma once

// The one way a path text of this program (always UTF-8) becomes a path the OS opens, and back.
//
// A std::filesystem::path, a file stream or fopen given a plain std::string reads its bytes in
// the Windows ANSI code page, so "Café é.txt" names another file or none at all. A path built
// from char8_t text is converted to UTF-16 on Windows and kept byte for byte on Linux. Every
// file-system call outside the Windows platform code (which calls the W functions itself) takes
// its path through os_path(), and every name read back from the OS comes through utf8_text().

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::platform {

inline std::filesystem::path os_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace qv::platform
