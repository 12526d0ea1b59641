#pragma once

// The signed release statement: what a release's Ed25519 signature covers. Signing the file's
// bytes alone would let whoever answers the manifest offer an old, validly signed release with
// a known flaw as "newer"; the statement binds the file's hash to a program and a version, and
// the updater installs only what the manifest offers, newer than itself, with that very hash.
//
// The statement is four lines, each ended by a line feed, nothing else:
//
//   qv-norvane release statement 1
//   program: QV Norvane
//   version: 1.3
//   sha512: <the file's SHA-512 in 128 lowercase hex digits>
//
// It lives beside the download as <url>.release; <url>.sig is the raw 64-byte Ed25519
// signature of the statement's bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace qv::update {

inline constexpr const char* RELEASE_STATEMENT_FORM = "qv-norvane release statement 1";
inline constexpr const char* RELEASE_PROGRAM_NAME = "QV Norvane";
// A statement is about 200 bytes; the fetch of one stops well past that.
inline constexpr std::size_t MAX_RELEASE_STATEMENT_BYTES = 1024;

struct ReleaseStatement {
    std::string program;
    std::string version;     // a decimal number, as the manifest's "version" reads
    std::string sha512_hex;  // 128 lowercase hex digits
};

// The statement's exact text.
std::string release_statement_text(const ReleaseStatement& statement);

// Reads exactly that form (lines in that order, a version that reads as a decimal number, a
// lowercase hex hash of the right length); nothing for anything else.
std::optional<ReleaseStatement> parse_release_statement(std::string_view text);

// True when `signature` is an Ed25519 signature of `message` by the PEM public key; false on
// any doubt (no key, another key type, a signature of the wrong size). Never throws.
bool verify_ed25519(std::string_view message, std::string_view signature, const std::string& public_key_pem);

// SHA-512 of a stream of pieces, as the download arrives.
class Sha512 {
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;
    void add(std::string_view piece);
    // The digest in lowercase hex; the hasher is spent afterwards.
    std::string hex();

private:
    EVP_MD_CTX* ctx_;
};

// The update's rule: the statement is signed by the key, names this program, its version
// equals the manifest's `offered_version` and is greater than `app_version` (all as decimal
// numbers), and its hash is `downloaded_sha512_hex`. Throws UpdateError saying which failed.
void check_release_statement(const std::string& statement_text, const std::string& signature,
                             const std::string& public_key_pem, const std::string& offered_version,
                             const std::string& app_version, const std::string& downloaded_sha512_hex);

}  // namespace qv::update
