#include "update/release_statement.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "update/update_check.hpp"
#include "update/update_http.hpp"

namespace qv::update {

namespace {

constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
constexpr std::size_t SHA512_HEX_SIZE = 128;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The rest of `text` after `prefix` up to the next line feed, which is consumed with it.
std::optional<std::string> take_line(std::string_view& text, std::string_view prefix) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, end);
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(end + 1);
    return std::string(line.substr(prefix.size()));
}

bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_platform_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

std::optional<ReleaseStatement> form_error(std::string* error, std::string what) {
    if (error) *error = std::move(what);
    return std::nullopt;
}

}  // namespace

std::string release_statement_text(const ReleaseStatement& s) {
    return std::string(RELEASE_STATEMENT_FORM) + "\nprogram: " + s.program + "\nplatform: " + s.platform +
           "\nversion: " + s.version + "\nsha512: " + s.sha512_hex + "\n";
}

std::optional<ReleaseStatement> parse_release_statement(std::string_view text, std::string* error) {
    if (text.size() > MAX_RELEASE_STATEMENT_BYTES)
        return form_error(error,
                          "it is longer than " + std::to_string(MAX_RELEASE_STATEMENT_BYTES) + " bytes");
    const auto form = take_line(text, RELEASE_STATEMENT_FORM);
    if (!form || !form->empty())
        return form_error(error, std::string("its first line is not \"") + RELEASE_STATEMENT_FORM + "\"");
    ReleaseStatement out;
    const std::pair<const char*, std::string*> lines[] = {
        {"program: ", &out.program},
        {"platform: ", &out.platform},
        {"version: ", &out.version},
        {"sha512: ", &out.sha512_hex},
    };
    for (const auto& [prefix, value] : lines) {
        auto line = take_line(text, prefix);
        if (!line) return form_error(error, std::string("no line \"") + prefix + "...\" where one belongs");
        *value = std::move(*line);
    }
    if (!text.empty()) return form_error(error, "there is more after its last line");
    if (out.program.empty()) return form_error(error, "the program is empty");
    if (!is_platform_name(out.platform)) return form_error(error, "the platform is not a platform's name");
    if (out.version.find_first_not_of("0123456789.+-eE") != std::string::npos ||
        !read_version_number(out.version))
        return form_error(error, "the version is not a decimal number");
    if (out.sha512_hex.size() != SHA512_HEX_SIZE || !is_lower_hex(out.sha512_hex))
        return form_error(error, "the hash is not 128 lowercase hex digits");
    return out;
}

bool verify_ed25519(std::string_view message, std::string_view signature, const std::string& public_key_pem) {
    try {
        if (public_key_pem.empty() || signature.size() != ED25519_SIGNATURE_SIZE) return false;
        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
        if (!bio) return false;
        std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        // Only an Ed25519 key: any other type would let a weaker scheme stand in for it.
        if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;
        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx) return false;
        // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
    } catch (...) {
        return false;
    }
}

void check_release_statement(const std::string& statement_text, const std::string& signature,
                             const ReleaseExpectation& expected) {
    if (!verify_ed25519(statement_text, signature, expected.public_key_pem))
        throw UpdateError("The downloaded file could not be verified as a genuine QV Norvane release.");
    std::string form_problem;
    const auto statement = parse_release_statement(statement_text, &form_problem);
    if (!statement)
        throw UpdateError("The release statement is not in its fixed form: " + form_problem + ".");
    if (statement->program != RELEASE_PROGRAM_NAME)
        throw UpdateError("The release statement is not about QV Norvane.");
    if (statement->platform != expected.platform)
        throw UpdateError("The release is for " + statement->platform + ", not for this " +
                          expected.platform + " program.");
    const auto released = read_version_number(statement->version);
    const auto offered = read_version_number(expected.offered_version);
    const auto running = read_version_number(expected.app_version);
    if (!released || !offered || *released != *offered)
        throw UpdateError("The release is not the version the update offered.");
    if (!running || !(*released > *running))
        throw UpdateError("The release is not newer than the running version.");
    if (statement->sha512_hex != expected.downloaded_sha512_hex)
        throw UpdateError("The downloaded file is not the file the release statement names.");
}

}  // namespace qv::update
