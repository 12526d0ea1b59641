#include "update/update_download.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/diagnostic_log.hpp"
#include "store/paths.hpp"
#include "update/release_statement.hpp"
#include "update/scripts/replacement_scripts.hpp"
#include "update/update_http.hpp"

namespace qv::update {

namespace {

// "Content-Length" as a whole number: digits only, nothing else.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

class DownloadSink {
public:
    DownloadSink(const std::string& target, std::uint64_t max_bytes, UpdateReporter& reporter)
        : target_(target), max_bytes_(max_bytes), reporter_(reporter) {}

    void begin(const UpdateResponseHead& head) {
        // The file is made anew as soon as an answer has come: what an earlier attempt left
        // there is removed, never mistaken for part of this one, and a link planted at the name
        // is taken away rather than written through.
        try {
            file_ = platform::create_new_file(target_, 0600);
        } catch (const std::runtime_error& e) {
            throw UpdateError("The download could not be saved: " + std::string(e.what()) + ".");
        }
        if (head.content_length) {
            total_ = whole_number(*head.content_length);
            if (!total_) throw UpdateError("The server sent an invalid download size.");
            if (*total_ > max_bytes_) throw too_large();
        }
    }

    void data(std::string_view piece) {
        arrived_ += piece.size();
        if (arrived_ > max_bytes_) throw too_large();
        hash_.add(piece);
        if (!total_) {
            write(piece);
            return;
        }
        // Progress moves by whole reads of DOWNLOAD_CHUNK bytes, whatever sizes the network
        // hands over.
        pending_.append(piece);
        std::size_t off = 0;
        while (pending_.size() - off >= DOWNLOAD_CHUNK) {
            chunk(std::string_view(pending_).substr(off, DOWNLOAD_CHUNK));
            off += DOWNLOAD_CHUNK;
        }
        pending_.erase(0, off);
    }

    // The file, its size and SHA-512, once finish() has passed.
    Download take() { return Download{std::move(file_), arrived_, hash_.hex()}; }

    // The file made so far, if any, for the clean-up of a failed download.
    platform::NewFile* file() const { return file_.get(); }

    void finish() {
        if (!file_) throw UpdateError("The server sent no download.");
        if (total_) {
            if (!pending_.empty()) chunk(pending_);
            pending_.clear();
        }
        if (total_) {
            if (received_ != *total_) throw UpdateError("The download ended before it was complete.");
        } else {
            reporter_.report({UpdateEvent::Kind::downloaded, 100, {}});
        }
    }

private:
    UpdateError too_large() const {
        const std::string cap = max_bytes_ % (1024 * 1024) == 0
                                    ? std::to_string(max_bytes_ / (1024 * 1024)) + " MiB"
                                    : std::to_string(max_bytes_) + " bytes";
        return UpdateError("The download is larger than " + cap + ", more than any release of QV Norvane.");
    }

    void write(std::string_view piece) {
        try {
            file_->write(piece);
        } catch (const std::runtime_error& e) {
            throw UpdateError("The download could not be saved: " + std::string(e.what()) + ".");
        }
    }

    void chunk(std::string_view piece) {
        received_ += piece.size();
        write(piece);
        const int percent =
            static_cast<int>(static_cast<double>(received_) / static_cast<double>(*total_) * 100.0);
        reporter_.report({UpdateEvent::Kind::downloading, percent, {}});
    }

    std::string target_;
    std::uint64_t max_bytes_;
    UpdateReporter& reporter_;
    Sha512 hash_;
    std::uint64_t arrived_ = 0;
    std::unique_ptr<platform::NewFile> file_;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    std::string pending_;
};

// An empty description is a failure the update cannot name.
void fail_update(UpdateReporter& reporter, const std::string& description) {
    store::log_diagnostic(store::LogKind::update_error,
                          description.empty() ? std::string("the update failed unexpectedly") : description);
    reporter.report({UpdateEvent::Kind::failed, 0, description});
}

}  // namespace

Download download_update(const std::string& url, const std::string& target, const UpdateConfig& config,
                         UpdateReporter& reporter) {
    DownloadSink sink(target, config.max_download_bytes, reporter);
    try {
        // No time-out: a slow server only keeps this thread waiting; the window stays usable.
        update_get(
            url, UpdateGetOptions{}, [&](const UpdateResponseHead& head) { sink.begin(head); },
            [&](std::string_view piece) { sink.data(piece); });
        sink.finish();
        return sink.take();
    } catch (...) {
        // What a failed download left is of no use: the next attempt starts from nothing, and
        // nothing partial lies in the data folder.
        if (platform::NewFile* file = sink.file()) file->remove();
        throw;
    }
}

void verify_download(const std::string& url, const Download& download, const std::string& offered_version,
                     const UpdateConfig& config) {
    std::string failure;
    try {
        UpdateGetOptions options;
        options.connect_timeout = config.connect_timeout;
        options.stall_timeout = config.stall_timeout;
        const std::string statement = update_get_body(url + ".release", options, MAX_RELEASE_STATEMENT_BYTES);
        const std::string signature = update_get_body(url + ".sig", options, config.max_signature_bytes);
        check_release_statement(statement, signature,
                                {config.public_key_pem, platform::release_platform(), offered_version,
                                 config.app_version, download.sha512_hex});
        // Where the system signs programs, the executable's own signature stays the check of
        // who made it; the statement adds which version it is.
        if constexpr (platform::CURRENT_OS == platform::Os::windows) {
            if (!platform::verify_update(*download.file))
                failure = "The downloaded file could not be verified as a genuine QV Norvane release.";
        }
    } catch (const UpdateError& e) {
        failure = e.what();
    } catch (...) {
        failure = "The downloaded file could not be verified as a genuine QV Norvane release.";
    }
    if (!failure.empty()) {
        // Never left where anything could take it for a verified program.
        download.file->remove();
        throw UpdateError(failure);
    }
}

namespace {

// The bytes of `from`, read through its handle a piece at a time, each piece passed to `use`
// after it has been added to the returned hash. Throws UpdateError when they cannot be read.
template <typename Use>
std::string hash_through(const platform::NewFile& from, std::uint64_t size, const std::string& what,
                         Use use) {
    constexpr std::size_t PIECE = 1 << 20;
    std::string buffer(PIECE, '\0');
    Sha512 hash;
    for (std::uint64_t at = 0; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - at));
        try {
            from.read_exactly(at, buffer.data(), n);
        } catch (const std::runtime_error& e) {
            throw UpdateError(what + " could not be read again: " + e.what() + ".");
        }
        const std::string_view piece(buffer.data(), n);
        hash.add(piece);
        use(piece);
        at += n;
    }
    return hash.hex();
}

UpdateError changed(const std::string& what) {
    return UpdateError(what + " changed after it was verified, so it was not installed.");
}

void check_size(const platform::NewFile& file, std::uint64_t size, const std::string& what) {
    std::uint64_t now = 0;
    try {
        now = file.size();
    } catch (const std::runtime_error& e) {
        throw UpdateError(what + " could not be read again: " + e.what() + ".");
    }
    if (now != size) throw changed(what);
}

void check_in_place(const platform::NewFile& file, const std::string& what) {
    if (!file.is_at_its_path())
        throw UpdateError(what + " was replaced or linked after it was verified, so it was not installed.");
}

}  // namespace

void check_unchanged(const platform::NewFile& file, std::uint64_t size, const std::string& sha512_hex,
                     const std::string& what) {
    check_size(file, size, what);
    if (hash_through(file, size, what, [](std::string_view) {}) != sha512_hex) throw changed(what);
    // Last, so that nothing is read after the name has been seen to lead to the file.
    check_in_place(file, what);
}

void install_beside_program(const Download& download, const std::string& program_path) {
    const std::string downloaded = "The downloaded file";
    check_size(*download.file, download.size, downloaded);
    std::unique_ptr<platform::NewFile> staged;
    try {
        staged = platform::create_new_file(program_path + ".update-tmp", 0755);
    } catch (const std::runtime_error& e) {
        throw UpdateError("The new version could not be put beside the program: " + std::string(e.what()) +
                          ".");
    }
    try {
        // The copy is made from the verified file's own handle and hashed on the way, so what
        // is written beside the program is what was verified, byte for byte.
        const std::string copied =
            hash_through(*download.file, download.size, downloaded, [&](std::string_view piece) {
                try {
                    staged->write(piece);
                } catch (const std::runtime_error& e) {
                    throw UpdateError("The new version could not be put beside the program: " +
                                      std::string(e.what()) + ".");
                }
            });
        if (copied != download.sha512_hex) throw changed(downloaded);
        check_in_place(*download.file, downloaded);
        try {
            staged->sync();
        } catch (const std::runtime_error& e) {
            throw UpdateError(
                "The new version could not be put beside the program: " + std::string(e.what()) + ".");
        }
        // The copy is checked like the download, through its own handle, and only then renamed
        // over the program: between that check and the rename nothing waits.
        check_unchanged(*staged, download.size, download.sha512_hex, "The new version beside the program");
        try {
            staged->move_to(program_path);
        } catch (const std::runtime_error& e) {
            throw UpdateError(
                "The new version could not be put in the program's place: " + std::string(e.what()) + ".");
        }
    } catch (...) {
        staged->remove();
        throw;
    }
    download.file->remove();
}

std::string replacement_script_text() {
    if constexpr (platform::CURRENT_OS == platform::Os::windows) {
        return windows_updater_script(store::PROGRAM_PATH, store::UPDATE_DOWNLOAD_FILE, store::APP_DATA_DIR,
                                      platform::encode_for_command_interpreter);
    } else {
        return posix_updater_script(store::PROGRAM_PATH);
    }
}

void run_update(const std::optional<std::string>& url, const std::string& offered_version,
                const UpdateConfig& config, UpdateReporter& reporter, platform::Sleeper& sleeper) {
    reporter.report({UpdateEvent::Kind::starting, 0, {}});
    // Held open until the process ends: on Windows no one else can write, rename or delete the
    // download meanwhile, and the replacement script takes it over once the process is gone.
    Download download;
    try {
        if (!url || url->empty()) throw UpdateError("The update has no download address.");
        download = download_update(*url, store::UPDATE_DOWNLOAD_FILE, config, reporter);
        verify_download(*url, download, offered_version, config);

        reporter.report({UpdateEvent::Kind::installing, 100, {}});
        sleeper.sleep_for(std::chrono::seconds(2));
        // What is installed is the file verified: read again through the handle kept since its
        // first byte, right before the hand-over. On Windows the script swaps it in once this
        // process has ended; on Linux the copy beside the program reads it again on its way and
        // is renamed into place here, so the script only starts the new version.
        if constexpr (platform::CURRENT_OS == platform::Os::windows) {
            try {
                check_unchanged(*download.file, download.size, download.sha512_hex, "The downloaded file");
            } catch (...) {
                download.file->remove();
                throw;
            }
            store::write_file_atomic(store::UPDATE_SCRIPT_FILE, replacement_script_text(), 0600);
        } else {
            store::write_file_atomic(store::UPDATE_SCRIPT_FILE, replacement_script_text(), 0600);
            try {
                install_beside_program(download, store::PROGRAM_PATH);
            } catch (...) {
                std::error_code ec;
                std::filesystem::remove(platform::os_path(store::UPDATE_SCRIPT_FILE), ec);
                download.file->remove();
                throw;
            }
        }
        try {
            if (config.start_script) {
                config.start_script(store::UPDATE_SCRIPT_FILE);
            } else {
                platform::start_replacement_script(store::UPDATE_SCRIPT_FILE);
            }
        } catch (const std::exception& e) {
            if constexpr (platform::CURRENT_OS == platform::Os::windows) throw;
            // The new version is in place already; only its start is missing.
            throw UpdateError("The new version is installed but could not be started (" +
                              std::string(e.what()) + "). Start QV Norvane again.");
        }
    } catch (const std::exception& e) {
        fail_update(reporter, e.what());
        return;
    } catch (...) {
        fail_update(reporter, {});
        return;
    }
    if (!config.exit_process) platform::exit_now(0);
    config.exit_process(0);
}

}  // namespace qv::update
