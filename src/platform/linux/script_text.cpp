#include <algorithm>

#include "platform/platform.hpp"

namespace qv::platform {

std::optional<std::string> encode_for_command_interpreter(const std::string& text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return std::nullopt;
    return text;
}

}  // namespace qv::platform
