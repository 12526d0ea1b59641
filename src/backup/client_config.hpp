#pragma once

// The OAuth client configuration delivered with the program ("credentials.json"), in Google's
// client-secrets format for an installed application.

#include <string>
#include <vector>

namespace qv::backup {

struct ClientConfig {
    std::string client_id;
    std::string client_secret;  // may be empty
    std::string auth_uri;
    std::string token_uri;
    std::vector<std::string> redirect_uris;
};

// Parses {"installed": {...}} (or {"web": {...}}). client_id, auth_uri and token_uri are
// required; both addresses must be https:// (http:// only to a loopback host).
// Throws OAuthError.
ClientConfig parse_client_config(const std::string& text);

// Reads and parses the file. Throws OAuthError, also when the file cannot be read.
ClientConfig load_client_config(const std::string& path);

}  // namespace qv::backup
