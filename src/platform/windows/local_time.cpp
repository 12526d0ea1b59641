#include <ctime>

#include "platform/platform.hpp"

namespace qv::platform {

void reload_time_zone() {
    _tzset();
}

std::optional<std::tm> local_time(std::time_t t) {
    // The C runtime's thread-safe form; it answers an error number instead of a pointer.
    std::tm local{};
    if (localtime_s(&local, &t) != 0) return std::nullopt;
    return local;
}

}  // namespace qv::platform
