#pragma once

// Google's OAuth token endpoint: the code exchange of a connection and the refresh of a run.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::backup {

// A failed step of the connection or of a refresh. Its text is fit for the status line: it
// describes the failure and never carries a token, a code, a verifier or a secret.
class OAuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the token endpoint grants.
struct TokenGrant {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::chrono::seconds> expires_in;
};

// POSTs the form to `token_uri` (https://, or http:// to a loopback host) and reads the grant.
// Throws OAuthError: Google's "error" (and "error_description") when it sent them, a plain
// description otherwise.
TokenGrant request_token(const std::string& token_uri,
                         const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace qv::backup
