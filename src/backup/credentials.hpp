#pragma once

// The credential record of a connected account and how a run obtains usable credentials.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv::backup {

// Google's authorized-user record: what the connection writes to the token file and what a
// run reads back.
struct Credentials {
    std::string token;                          // access token; empty when the record has none
    std::optional<std::string> refresh_token;
    std::string token_uri;
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;
    std::optional<std::chrono::system_clock::time_point> expiry;

    // An access token that is not (nearly) expired.
    bool valid(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // Has an expiry that has (nearly) passed.
    bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

enum class CredentialsStatus {
    usable,       // `credentials` holds a valid access token
    none,         // no token file, or a record that is neither valid nor refreshable
    unreadable,   // the token file exists but holds no readable record
    refresh_failed,
};

struct RunCredentials {
    CredentialsStatus status = CredentialsStatus::none;
    Credentials credentials;
};

// The first step of every run: read the token file, refresh an expired access token (the
// refreshed record is not written back).
RunCredentials credentials_for_run(const std::string& token_file);

// Refreshes the access token at the record's token_uri. Returns false on any failure (the
// record is then unchanged). Used by credentials_for_run and by the Drive client on a 401.
bool refresh_credentials(Credentials& credentials);

}  // namespace qv::backup
