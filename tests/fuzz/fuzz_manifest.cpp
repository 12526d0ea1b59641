// The update manifest as it comes from the server, and the version numbers in it.
#include <cstdint>
#include <string>

#include "update/update_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)qv::update::offer_from_manifest(text, "1.2");
    (void)qv::update::read_version_number(text);
    return 0;
}
