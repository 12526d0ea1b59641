#include <string>

#include "platform/platform.hpp"

namespace qv::platform {

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string join_history_key(const std::string& folder, const std::string& name, Os os) {
    if (folder.empty()) return name;
    const char last = folder.back();
    if (os == Os::windows) {
        // "D:" alone stays drive-relative, as the Windows path rules join it.
        const bool drive_alone = folder.size() == 2 && is_ascii_letter(folder[0]) && folder[1] == ':';
        if (last == '/' || last == '\\' || drive_alone) return folder + name;
        return folder + '\\' + name;
    }
    if (last == '/') return folder + name;
    return folder + '/' + name;
}

}  // namespace qv::platform
