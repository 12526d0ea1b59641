// The OAuth client file (credentials.json) in Google's client-secrets format.
#include <cstdint>
#include <exception>
#include <string>

#include "backup/client_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)qv::backup::parse_client_config(text);
    } catch (const std::exception&) {
        // A refused file is a result, not a fault.
    }
    return 0;
}
