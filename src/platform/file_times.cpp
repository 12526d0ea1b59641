#include <charconv>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace qv::platform {

namespace {

// The double nearest to whole + fraction / 10^digits, where 0 <= fraction < 10^digits.
// The exact decimal text is built first and parsed once, so the result is rounded a single
// time; adding a separately rounded fraction to the whole seconds would round twice and miss
// the nearest double for some times. from_chars, unlike strtod, ignores the locale's decimal
// mark (Qt sets the user's locale). Plain 64-bit arithmetic keeps this portable to every
// compiler we build with.
double nearest_double(std::int64_t whole, std::int64_t fraction, int digits) {
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (whole >= 0) {
        magnitude = static_cast<std::uint64_t>(whole);
    } else {
        // whole + fraction/scale is negative: write it as -(|whole| - fraction/scale).
        negative = true;
        magnitude = static_cast<std::uint64_t>(-(whole + 1)) + 1;
        if (fraction > 0) {
            magnitude -= 1;
            fraction = scale - fraction;
        }
    }
    // One formatted write into a fixed buffer: integers are written the same in every locale.
    // (The same text put together from std::strings trips false -Werror=restrict and
    // stringop-overflow warnings in GCC 12 when the sanitizers are on.)
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%s%llu.%0*lld", negative ? "-" : "",
                      static_cast<unsigned long long>(magnitude), digits, static_cast<long long>(fraction));
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text)
        throw std::runtime_error("time out of range");
    const char* const out = text + length;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text, out, value);
    if (ec != std::errc() || end != out)
        throw std::runtime_error("time out of range: " + std::string(text, static_cast<std::size_t>(length)));
    return value;
}

// Whole seconds from 1601-01-01 to 1970-01-01 UTC.
constexpr std::int64_t SECONDS_1601_TO_1970 = 11644473600LL;

}  // namespace

double unix_time_to_double(std::int64_t sec, std::int64_t nsec) {
    // Normalise so the fraction lies in [0, 1e9), whatever sign the parts came with.
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    }
    return nearest_double(sec, nsec, 9);
}

double filetime_to_unix_double(std::uint64_t ticks_since_1601) {
    // Split the 100-ns count exactly before anything becomes a double.
    const auto whole = static_cast<std::int64_t>(ticks_since_1601 / 10000000ULL) - SECONDS_1601_TO_1970;
    const auto fraction = static_cast<std::int64_t>(ticks_since_1601 % 10000000ULL);
    return nearest_double(whole, fraction, 7);
}

}  // namespace qv::platform
