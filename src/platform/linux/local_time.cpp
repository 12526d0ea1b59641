#include <ctime>

#include "platform/platform.hpp"

namespace qv::platform {

void reload_time_zone() {
    tzset();
}

std::optional<std::tm> local_time(std::time_t t) {
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::nullopt;
    return local;
}

}  // namespace qv::platform
