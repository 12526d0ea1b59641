#pragma once

// A refused OAuth client configuration in the window's words.

#include <string>
#include <vector>

#include "backup/client_config.hpp"

namespace qv::control {

// The refusal at several lengths, longest first, each a complete message that says what to do,
// so that the status line can show the fullest one it has room for (after the connection error's
// prefix).
std::vector<std::string> client_config_refusal(const backup::ClientConfigError& error);

}  // namespace qv::control
