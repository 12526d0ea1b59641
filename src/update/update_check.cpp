#include "update/update_check.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "store/diagnostic_log.hpp"
#include "update/update_http.hpp"

namespace qv::update {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// sign? (digits ("." digits?)? | "." digits) (("e"|"E") sign? digits)?
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        return i > start;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const bool whole = digits();
    bool fraction = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (!whole && !fraction) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> read_version_number(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    if (!is_decimal_number(s)) return std::nullopt;
    // from_chars reads in the C locale whatever the process's locale, and takes no "+".
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<double> read_version_number(const nlohmann::ordered_json& value) {
    if (value.is_string()) return read_version_number(value.get<std::string>());
    if (value.is_number()) {
        const double d = value.get<double>();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

bool is_valid_utf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len = 0;
        unsigned cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += len;
    }
    return true;
}

std::optional<UpdateOffer> offer_from_manifest(const std::string& body, const std::string& app_version) {
    if (!is_valid_utf8(body)) return std::nullopt;
    const auto manifest = nlohmann::ordered_json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
    const auto v = manifest.find("version");
    if (v == manifest.end()) return std::nullopt;
    const auto theirs = read_version_number(*v);
    const auto ours = read_version_number(app_version);
    if (!theirs || !ours || !(*theirs > *ours)) return std::nullopt;

    UpdateOffer offer;
    offer.version = v->is_string() ? v->get<std::string>() : v->dump();
    if (const auto u = manifest.find("url"); u != manifest.end() && u->is_string())
        offer.url = u->get<std::string>();
    return offer;
}

std::optional<UpdateOffer> check_manifest(const UpdateConfig& config) {
    try {
        UpdateGetOptions options;
        options.connect_timeout = config.connect_timeout;
        options.stall_timeout = config.stall_timeout;
        const std::string body =
            update_get_body(config.version_check_url, options, config.max_manifest_bytes);
        return offer_from_manifest(body, config.app_version);
    } catch (const std::exception& e) {
        // Silent on screen; only the diagnostic log hears of it.
        log_diagnostic(LogKind::update_error, std::string("the update check failed: ") + e.what());
        return std::nullopt;
    } catch (...) {
        log_diagnostic(LogKind::update_error, "the update check failed");
        return std::nullopt;
    }
}

}  // namespace qv::update
