#pragma once

// The pages the browser is shown during the sign-in, in the program's words and colours.

#include <string>

#include "backup/oauth_flow.hpp"

namespace qv::control {

std::string sign_in_page(backup::SignInPage page, const std::string& detail);

}  // namespace qv::control
