// The release statement fetched beside a download, and its check.
#include <cstdint>
#include <string>

#include "update/release_statement.hpp"
#include "update/update_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto statement = qv::update::parse_release_statement(text, &error)) {
        // What reads back must write back to the same text.
        if (qv::update::release_statement_text(*statement) != text) __builtin_trap();
    } else if (error.empty()) {
        __builtin_trap();  // every refusal says why
    }
    try {
        qv::update::check_release_statement(text, text.substr(0, 64),
                                            {"", "linux-x86_64", "1.3", "1.2", std::string(128, 'a')});
    } catch (const qv::update::UpdateError&) {
    }
    return 0;
}
