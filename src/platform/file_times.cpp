#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace qv::platform {

namespace {

// The double nearest to units / 10^scale_digits. The exact decimal text is built first and
// parsed once, so the result is rounded a single time; adding a separately rounded fraction
// to the whole seconds would round twice and miss the nearest double for some times.
// from_chars, unlike strtod, ignores the locale's decimal mark (Qt sets the user's locale).
double nearest_double(__int128 units, int scale_digits) {
    const bool negative = units < 0;
    unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-(units + 1)) + 1 : static_cast<unsigned __int128>(units);
    unsigned __int128 scale = 1;
    for (int i = 0; i < scale_digits; ++i) scale *= 10;
    const unsigned __int128 whole = magnitude / scale;
    unsigned __int128 fraction = magnitude % scale;

    // Both parts fit in 64 bits for every value a file system can report through our callers.
    std::string text = negative ? "-" : "";
    text += std::to_string(static_cast<std::uint64_t>(whole));
    text += '.';
    std::string digits(static_cast<std::size_t>(scale_digits), '0');
    for (int i = scale_digits - 1; i >= 0; --i) {
        digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + static_cast<int>(fraction % 10));
        fraction /= 10;
    }
    text += digits;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("time out of range: " + text);
    return value;
}

// 100-ns ticks from 1601-01-01 to 1970-01-01 UTC.
constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

}  // namespace

double unix_time_to_double(std::int64_t sec, std::int64_t nsec) {
    return nearest_double(static_cast<__int128>(sec) * 1000000000 + nsec, 9);
}

double filetime_to_unix_double(std::uint64_t ticks_since_1601) {
    return nearest_double(static_cast<__int128>(ticks_since_1601) - FILETIME_UNIX_EPOCH, 7);
}

}  // namespace qv::platform
