#pragma once

// The update download: fetch the new executable with visible progress, verify it, and hand
// over to the replacement script.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "update/update_config.hpp"

namespace qv::update {

// The size of one read of the download, and so the step of its progress.
inline constexpr std::size_t DOWNLOAD_CHUNK = 8192;

// What the update tells while it goes, without texts or colours: the window shows them
// (control/update_status).
struct UpdateEvent {
    enum class Kind {
        starting,     // the download is about to begin
        downloading,  // pct of a download whose size the server gave
        downloaded,   // a download of no given size arrived whole
        installing,   // verified: the hand-over comes next
        failed,       // with what went wrong, in words for the user (none: unexpectedly)
    };
    Kind kind = Kind::starting;
    int pct = 0;
    std::string description;  // failed; empty when the failure has no description of its own
    bool operator==(const UpdateEvent&) const = default;
};

// The application posts each report to the UI thread.
class UpdateReporter {
public:
    virtual ~UpdateReporter() = default;
    virtual void report(const UpdateEvent& event) = 0;
};

// A download as it arrived: the file, held open since its first byte, with the size and the
// SHA-512 (lowercase hex) of the bytes written into it.
struct Download {
    std::unique_ptr<platform::NewFile> file;
    std::uint64_t size = 0;
    std::string sha512_hex;
};

// Downloads `url` into a new file at `target` (platform::create_new_file: mode 0600, what lay
// there removed, a link never followed), posting the progress (steps with and without
// "Content-Length"), hashing the bytes as they arrive. Throws UpdateError, also for a download
// over config.max_download_bytes; a failed download's file is deleted.
Download download_update(const std::string& url, const std::string& target, const UpdateConfig& config,
                         UpdateReporter& reporter);

// The check of the downloaded file: the signed release statement fetched from url + ".release"
// and url + ".sig" (release_statement.hpp) must hold for `offered_version` and the download's
// hash; on Windows the executable's own signature must pass the platform's check as well, read
// through the open file. A file that fails is deleted, and UpdateError is thrown.
void verify_download(const std::string& url, const Download& download, const std::string& offered_version,
                     const UpdateConfig& config);

// The check right before the hand-over: `file` must still hold `size` bytes whose SHA-512 is
// `sha512_hex`, read again through its open handle, and its path must still lead to that very
// file, no link. Throws UpdateError naming what changed; `what` names the file ("The
// downloaded file").
void check_unchanged(const platform::NewFile& file, std::uint64_t size, const std::string& sha512_hex,
                     const std::string& what);

// Linux: installs the verified download itself. Its bytes, read through its open handle and
// hashed again on the way, are written into a new file beside the program (mode 0700), which is
// checked once more through its own handle and then renamed over the program in one step; the
// download is deleted. Throws UpdateError or std::runtime_error; the old program then stays.
void install_beside_program(const Download& download, const std::string& program_path);

// The replacement script's text for this platform, for the program at store::PROGRAM_PATH.
// Throws ScriptPathError for a path that the script cannot carry.
std::string replacement_script_text();

// The whole update of the version the manifest offered, each step reported: starting, the
// download, verification, installing, the 2-second pause, the download checked again
// (check_unchanged), the script written, on Linux the new version put in the program's place
// (install_beside_program), the script started, the process ended with code 0. Any failure is
// logged and reported as `failed` instead (which the window shows in its error box, with the
// buttons reset), and it returns. After success it returns only when a test's exit_process does.
// Where it goes (store/paths.hpp): the download and the script are the data folder's
// UPDATE_DOWNLOAD_FILE and UPDATE_SCRIPT_FILE, the program replaced the one at PROGRAM_PATH.
void run_update(const std::optional<std::string>& url, const std::string& offered_version,
                const UpdateConfig& config, UpdateReporter& reporter, platform::Sleeper& sleeper);

}  // namespace qv::update
