#pragma once

// The one rule for every address the program fetches from: https:// to any host, plain
// http:// only to this computer (the emulator, the local demo, the OAuth redirect's peers).
// Plain C++, so the Windows build shares it.

#include <string_view>

namespace qv::platform {

// True when `host`, as a URL parser hands it over (any letter case, an IPv6 address in
// brackets), names this computer: "localhost", an IPv4 address in 127.0.0.0/8 written as four
// decimal numbers without leading zeros (the form curl's URL parser turns every IPv4 spelling
// it reads as a number into), or the IPv6 loopback address in any of its spellings ("[::1]",
// "[0:0:0:0:0:0:0:1]"). Nothing else: no "localhost.example.com", no IPv4-mapped forms.
bool is_loopback_host(std::string_view host);

// True for the scheme "https" with any host that is not empty, and for "http" with a loopback
// host; letter case of the scheme does not matter. `scheme` and `host` are the parts a URL
// parser split off, so that the host tested is the host the connection goes to.
bool is_allowed_web_address(std::string_view scheme, std::string_view host);

}  // namespace qv::platform
