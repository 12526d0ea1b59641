#include "platform/web_address.hpp"

#include <vector>

namespace qv::platform {

namespace {

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Four dot-separated decimal numbers of 1 to 3 digits, each up to 255, the first 127, none
// with a leading zero. "127.0.0.08" is not an address to curl or the C library (a leading
// zero means octal there, and 8 is no octal digit): they look it up as a host name, so it
// must not pass as this computer.
bool is_ipv4_loopback(std::string_view host) {
    int part_no = 0;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (!is_digit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (part_no == 0 && value != 127)) return false;
        ++part_no;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return part_no == 4;
}

// Reads colon-separated groups of 1 to 4 hex digits into `groups`; false on anything else.
bool read_groups(std::string_view text, std::vector<unsigned>& groups) {
    if (text.empty()) return true;
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view group = text.substr(0, colon);
        if (group.empty() || group.size() > 4) return false;
        unsigned value = 0;
        for (char c : group) {
            const int h = hex_value(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        groups.push_back(value);
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon + 1);
    }
}

// "[...]" holding 0:0:0:0:0:0:0:1, written out or with one "::" standing for zero groups.
bool is_ipv6_loopback(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    std::vector<unsigned> head;
    std::vector<unsigned> tail;
    const std::size_t gap = inner.find("::");
    if (gap == std::string_view::npos) {
        if (!read_groups(inner, head) || head.size() != 8) return false;
    } else {
        if (inner.find("::", gap + 1) != std::string_view::npos) return false;
        if (!read_groups(inner.substr(0, gap), head) || !read_groups(inner.substr(gap + 2), tail))
            return false;
        if (head.size() + tail.size() > 7) return false;
        head.resize(8 - tail.size(), 0u);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    for (std::size_t i = 0; i < 7; ++i)
        if (head[i] != 0) return false;
    return head[7] == 1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    return iequals(host, "localhost") || is_ipv4_loopback(host) || is_ipv6_loopback(host);
}

bool is_allowed_web_address(std::string_view scheme, std::string_view host) {
    if (host.empty()) return false;
    if (iequals(scheme, "https")) return true;
    return iequals(scheme, "http") && is_loopback_host(host);
}

}  // namespace qv::platform
