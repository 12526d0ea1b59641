#pragma once

// The version check: read the manifest, compare its version with ours as decimal numbers.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "update/update_config.hpp"

namespace qv::update {

// A text whose whole content, blanks around it aside, is one decimal number ("1.2", " 2 ",
// "-0.5", "1e1"), read as the nearest double independently of the locale. Nothing for "",
// "1.2.1", "1.3-beta", hexadecimal, "inf", "nan" or a number too large for a double.
std::optional<double> read_version_number(const std::string& text);

// A manifest "version": such a string, or a finite JSON number.
std::optional<double> read_version_number(const nlohmann::ordered_json& value);

struct UpdateOffer {
    std::string version;             // as it came: a string unchanged, a number in decimal form
    std::optional<std::string> url;  // nothing when the manifest has no string "url"
};

// The offer a manifest body makes to a program of `app_version`: nothing unless the body is
// UTF-8 JSON with no NUL byte, holding an object whose "version" is a number strictly greater
// than ours.
std::optional<UpdateOffer> offer_from_manifest(const std::string& body, const std::string& app_version);

// Fetches the manifest and evaluates it. Every failure (network, time-out, status, size,
// encoding, content) gives nothing, without a word.
std::optional<UpdateOffer> check_manifest(const UpdateConfig& config);

// The check as the program makes it at start: nothing, and no request either, when the build
// does not update itself or when this user could not install an update (a program folder that
// is not theirs: the same update would be offered at every start and fail every time);
// otherwise check_manifest.
std::optional<UpdateOffer> check_for_update(const UpdateConfig& config);

}  // namespace qv::update
