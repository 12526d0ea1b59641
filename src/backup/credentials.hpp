#pragma once

// The credential record of a connected account and how a run obtains usable credentials.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace qv::backup {

// The one scope the program asks for: Drive's per-file scope, which reaches only what this
// program created (or the user opened with it).
inline const std::vector<std::string> SCOPES{"https://www.googleapis.com/auth/drive.file"};

// Where a refresh goes when a record names no token endpoint of its own.
inline constexpr const char* GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
inline constexpr const char* GOOGLE_REVOKE_URI = "https://oauth2.googleapis.com/revoke";

// A token counts as expired this long before its expiry, so that a run does not start with a
// token about to die (Google's own clients keep a margin of the same size).
inline constexpr std::chrono::seconds EXPIRY_MARGIN{225};

// The token file is a few hundred bytes; anything beyond this is not a record of ours and is
// refused before it is parsed.
inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 64 * 1024;

// The expiry given to a token whose real expiry cannot be represented as a time (a date past
// 2262 or before 1678, a lifetime of centuries): long past, so the token counts as expired and
// a run refreshes it rather than trusting it for ever.
inline constexpr std::chrono::system_clock::time_point UNREPRESENTABLE_EXPIRY{};

// The expiry of a token granted at `issued_at` for `lifetime` (a negative one counts as none
// left); UNREPRESENTABLE_EXPIRY when the sum lies beyond the clock's range.
std::chrono::system_clock::time_point expiry_after(std::chrono::system_clock::time_point issued_at,
                                                   std::chrono::seconds lifetime);

// The Google account a grant belongs to, as Drive's about.get names it.
struct AccountIdentity {
    std::string display_name;
    std::string email;
    std::string permission_id;  // Drive's fixed id of the account: what tells two accounts apart
    bool operator==(const AccountIdentity&) const = default;
};

// Google's authorized-user record: what the connection writes to the token file and what a
// run reads back. `account` is kept beside Google's members as "account", so the window can
// name the account without asking Drive.
struct Credentials {
    std::string token;  // access token; empty when the record has none
    std::optional<std::string> refresh_token;
    std::string token_uri;
    std::string client_id;
    std::string client_secret;
    std::vector<std::string> scopes;
    std::optional<std::chrono::system_clock::time_point> expiry;
    std::optional<AccountIdentity> account;

    // An access token that is not (nearly) expired.
    bool valid(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    // Has an expiry that has (nearly) passed.
    bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

enum class CredentialsStatus {
    usable,      // `credentials` holds a valid access token
    none,        // no token file, or a record that is neither valid nor refreshable
    unreadable,  // the token file exists but holds no readable record
    locked,      // the token file holds a sealed record that the keyring cannot open now
};

struct RunCredentials {
    CredentialsStatus status = CredentialsStatus::none;
    Credentials credentials;
};

// The record as Google's client library writes it: token, refresh_token, token_uri, client_id,
// client_secret, scopes (a list) and expiry ("2026-12-20T21:00:00.123456Z", fraction only when
// there is one). refresh_token and expiry are left out when the record has none.
std::string credentials_to_json(const Credentials& credentials);

// Reads such a record; also one without a fraction of a second in its expiry, with "scopes" as
// one space-separated string, or with the token null. Nothing when the text is not a record.
std::optional<Credentials> credentials_from_json(const std::string& text);

// Writes the record to the token file, sealed for the current user where the platform can,
// owner-only from its first byte and replaced atomically. True when it was sealed; false when
// nothing could seal it (no keyring answered) and the file holds the plain record, guarded by
// its owner-only mode alone. Throws std::runtime_error.
bool save_credentials(const std::string& token_file, const Credentials& credentials);
// The same, saying how the sealing ended; `waiting` as platform::protect_for_user takes it.
platform::SealOutcome save_credentials(const std::string& token_file, const Credentials& credentials,
                                       const std::function<void()>& waiting);

// A token file holding a plain record (written while no keyring answered, or by an earlier
// version) is sealed in place once the platform can seal it. True when it did; false when the
// file is missing, already sealed, not a record, or still cannot be sealed. Never throws.
bool seal_plain_token_file(const std::string& token_file) noexcept;

// Whether the token file holds a plain, unsealed record. Reads the file alone: asks no keyring,
// so it is cheap enough for the UI thread.
bool token_file_is_plain(const std::string& token_file);

// ISO 8601 UTC with "Z" and microseconds when there are any; and back (nothing when malformed,
// UNREPRESENTABLE_EXPIRY for a well-formed date outside the clock's range).
std::string format_expiry(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_expiry(const std::string& text);

// Forgets the connection: the token file goes. False when it is still there.
bool remove_credentials(const std::string& token_file);

// The record in the token file, unsealed; nothing when there is none or it cannot be read or
// opened. May ask the keyring: not for the UI thread.
std::optional<Credentials> read_credentials(const std::string& token_file);

// The account connected last, kept beside the grant and left in place by a disconnection, so a
// later connection can tell that it landed on another account. Written owner-only; reads give
// nothing for a missing or unreadable file. save_ throws std::runtime_error.
std::optional<AccountIdentity> load_last_account(const std::string& file);
void save_last_account(const std::string& file, const AccountIdentity& account);

// Puts `account` into the record in the token file when the file still holds the grant with
// this refresh token and names another account (or none); sealed as save_credentials seals.
// Never throws.
void note_account_in_token_file(const std::string& token_file, const std::optional<std::string>& refresh_token,
                                const AccountIdentity& account) noexcept;

// Google's revocation address for a record: beside its token endpoint ("/token" becomes
// "/revoke"), Google's own when the record names none.
std::string revoke_uri_for(const Credentials& credentials);

// Withdraws the grant at Google (its refresh token, else its access token), within a few
// seconds. False when it could not be done; the grant may then still be valid there.
bool revoke_grant(const Credentials& credentials) noexcept;

class RetryLoop;

// The first step of every run: read the token file, refresh an expired access token (the
// refreshed record is not written back). A refresh that fails throws its OAuthError; with
// `retry`, one that failed for a passing reason is tried again first.
RunCredentials credentials_for_run(const std::string& token_file, RetryLoop* retry = nullptr);

// Refreshes the access token at the record's token_uri. Throws OAuthError on any failure (the
// record is then unchanged): its cause tells a revoked grant (invalid_grant) from a token
// endpoint that could not be reached. Used by credentials_for_run and by the Drive client on a
// 401; neither ever puts a token into a message.
void refresh_credentials(Credentials& credentials);

}  // namespace qv::backup
