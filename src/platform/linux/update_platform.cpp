// The self-update's platform side on Linux: there is no system code-signing, so a download
// is trusted only with a detached Ed25519 signature by the key the build was configured with.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace qv::platform {

namespace {

constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool update_needs_detached_signature() {
    return true;
}

bool verify_update(const std::string& downloaded_path, const std::string& detached_signature,
                   const std::string& public_key_pem) {
    try {
        if (public_key_pem.empty() || detached_signature.size() != ED25519_SIGNATURE_SIZE) return false;

        std::unique_ptr<BIO, BioFree> bio(
            BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
        if (!bio) return false;
        std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        // Only an Ed25519 key: any other type would let a weaker scheme stand in for it.
        if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return false;

        std::ifstream in(os_path(downloaded_path), std::ios::binary);
        if (!in) return false;
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return false;

        std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
        if (!ctx) return false;
        // Ed25519 hashes internally: no digest is named, and the message goes in one piece.
        if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
        return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(detached_signature.data()),
                                detached_signature.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    } catch (...) {
        return false;
    }
}

void start_replacement_script(const std::string& script_path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        throw std::runtime_error("cannot prepare the update script");
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw std::runtime_error("cannot prepare the update script");
    }
    // A session of its own, so the script outlives us; nothing of ours open in it but
    // /dev/null, so the new program inherits no socket or file of the old one.
    int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    for (int fd = 0; rc == 0 && fd < 3; ++fd)
        rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    if (rc == 0) {
        std::string shell = "/bin/sh";
        std::string script = script_path;
        char* argv[] = {shell.data(), script.data(), nullptr};
        rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start the update script: ") + std::strerror(rc));
}

}  // namespace qv::platform
