#pragma once

// What an update check and an update download are configured with: the build's values, the
// run-time override of the manifest's address, and the seams tests replace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv::update {

// The running version, as the manifest's "version" is compared with it.
extern const char* const APP_VERSION;

// Whether this build replaces itself (the CMake option QV_SELF_UPDATE). The Debian package is
// built without: the package manager updates a program it installed, and the program could not
// write over /usr/bin anyway.
extern const bool SELF_UPDATE;

// The Ed25519 public key (PEM) that release downloads must be signed with; empty when the build
// has none. Defined by the one-file key library the program is linked with (release_key.cpp).
extern const char* const RELEASE_PUBLIC_KEY;

// The environment variable that replaces the build's manifest address at run time.
inline constexpr const char* VERSION_CHECK_URL_ENV = "QV_NORVANE_VERSION_CHECK_URL";

struct UpdateConfig {
    std::string app_version;
    std::string version_check_url;
    // Ed25519 public key in PEM; empty means no download can pass verification.
    std::string public_key_pem;

    std::chrono::milliseconds connect_timeout{5000};
    // The longest wait for the next byte of the manifest.
    std::chrono::milliseconds stall_timeout{5000};
    std::size_t max_manifest_bytes = 64 * 1024;
    std::size_t max_signature_bytes = 4 * 1024;
    // A download larger than this is no release of ours and takes the failure path, whether its
    // "Content-Length" says so up front or the bytes run past it.
    std::uint64_t max_download_bytes = 512ull * 1024 * 1024;

    // Whether updates are offered at all; SELF_UPDATE in the build's configuration.
    bool self_update = true;
    // Whether this user could install an update over the running program: the platform's
    // can_replace_program on the program's own path when empty.
    std::function<bool()> program_replaceable;

    // The hand-over: start the replacement script, then end this process (the platform's when
    // empty). Tests replace them so that the test process survives a successful update.
    std::function<void(const std::string& script_path)> start_script;
    std::function<void(int code)> exit_process;
};

// The build's configuration: APP_VERSION, the cache variables QV_VERSION_CHECK_URL (unless
// QV_NORVANE_VERSION_CHECK_URL is set and not empty) and RELEASE_PUBLIC_KEY, the 5-second
// time-outs and the platform's hand-over. The program makes it once, at start, and hands it to
// whatever checks or downloads; a test makes its own.
UpdateConfig build_update_config();

}  // namespace qv::update
