#pragma once

// Keeps a test away from the real session's keyring. Under with_keyring.sh (QV_TEST_KEYRING=1)
// the private Secret Service it started is used; otherwise no bus can be found, so the token
// file's text stays plain.

#include <cstdlib>
#include <memory>
#include <string>

#include "support/test_support.hpp"

namespace qv::test {

inline bool under_test_keyring() {
    const char* v = std::getenv("QV_TEST_KEYRING");
    return v && std::string(v) == "1";
}

class KeyringScope {
public:
    KeyringScope() {
        if (!under_test_keyring()) {
            no_bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "");
            no_runtime_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_.str());
        }
    }

private:
    TempDir runtime_;
    std::unique_ptr<ScopedEnv> no_bus_, no_runtime_;
};

}  // namespace qv::test
