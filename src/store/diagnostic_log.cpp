#include "store/diagnostic_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/platform.hpp"

namespace qv {

namespace {

const char* kind_text(LogKind kind) {
    switch (kind) {
        case LogKind::run_failure:
            return "run failure";
        case LogKind::connection_error:
            return "connection error";
        case LogKind::update_error:
            return "update error";
        case LogKind::program_error:
            return "program error";
        case LogKind::retry:
            return "retry";
        case LogKind::connection_warning:
            return "connection warning";
    }
    return "error";
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

// Where a web address that starts at `from` ends: at a blank, a quote or an angle bracket.
std::size_t address_end(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size()) {
        const char c = text[end];
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' ||
            c == 0x7f)
            break;
        ++end;
    }
    return end;
}

// scheme://authority/path with the user part of the authority, the query and the fragment gone.
std::string redact_address(std::string_view address) {
    const std::size_t scheme_end = address.find("://");
    const std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = address.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = address.size();
    std::string_view authority = address.substr(authority_start, authority_end - authority_start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);

    std::string out(address.substr(0, authority_start));
    out += authority;
    const std::size_t cut = address.find_first_of("?#", authority_end);
    out +=
        address.substr(authority_end, (cut == std::string_view::npos ? address.size() : cut) - authority_end);
    if (cut != std::string_view::npos) out += "?...";
    return out;
}

std::string utc_now_text() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

std::string redact_for_log(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t mark = text.find("://", i);
        if (mark == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        std::size_t start = mark;
        while (start > i && is_scheme_char(text[start - 1])) --start;
        const std::size_t end = address_end(text, mark);
        out += text.substr(i, start - i);
        if (start == mark) {
            out += text.substr(mark, end - mark);  // "://" with no scheme: not an address
        } else {
            out += redact_address(text.substr(start, end - start));
        }
        i = end;
    }
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
    }
    return out;
}

std::string diagnostic_text(LogKind kind, std::string_view cause) {
    return std::string(kind_text(kind)) + ": " + redact_for_log(cause);
}

void log_diagnostic(LogKind kind, std::string_view cause) noexcept {
    try {
        const std::optional<std::string> path = platform::get_env(DIAGNOSTIC_LOG_ENV);
        if (!path || path->empty()) return;
        const std::string line = utc_now_text() + " " + diagnostic_text(kind, cause) + "\n";
        // One appending write per line, so lines of threads logging at once stay whole
        // without a lock that a stuck write would hold against every other thread; a line
        // that cannot go in at once is lost rather than holding up a run or the window.
        platform::append_to_log_file(*path, line);
    } catch (...) {
    }
}

}  // namespace qv
