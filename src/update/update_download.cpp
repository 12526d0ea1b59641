#include "update/update_download.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/diagnostic_log.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"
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
        // The target is emptied as soon as an answer has come, so what an earlier attempt left
        // there is never mistaken for part of this one.
        out_.open(platform::os_path(target_), std::ios::binary | std::ios::trunc);
        if (!out_)
            throw UpdateError("The download could not be saved: " + std::string(std::strerror(errno)) + ".");
        opened_ = true;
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

    // The file's SHA-512, once finish() has passed.
    std::string sha512_hex() { return hash_.hex(); }

    void finish() {
        if (!opened_) throw UpdateError("The server sent no download.");
        if (total_) {
            if (!pending_.empty()) chunk(pending_);
            pending_.clear();
        }
        out_.close();
        if (!out_) throw UpdateError("The download could not be saved.");
        if (total_) {
            if (received_ != *total_) throw UpdateError("The download ended before it was complete.");
        } else {
            reporter_.update_ui(100, texts::DOWNLOAD_FINISHED, palette::PRIMARY);
        }
    }

private:
    UpdateError too_large() const {
        const std::string cap = max_bytes_ % (1024 * 1024) == 0 ? std::to_string(max_bytes_ / (1024 * 1024)) + " MiB"
                                                                 : std::to_string(max_bytes_) + " bytes";
        return UpdateError("The download is larger than " + cap + ", more than any release of QV Norvane.");
    }

    void write(std::string_view piece) {
        out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out_)
            throw UpdateError("The download could not be saved: " + std::string(std::strerror(errno)) + ".");
    }

    void chunk(std::string_view piece) {
        received_ += piece.size();
        write(piece);
        const int percent =
            static_cast<int>(static_cast<double>(received_) / static_cast<double>(*total_) * 100.0);
        reporter_.update_ui(percent, texts::downloading(percent), palette::PRIMARY);
    }

    std::string target_;
    std::uint64_t max_bytes_;
    UpdateReporter& reporter_;
    Sha512 hash_;
    std::uint64_t arrived_ = 0;
    std::ofstream out_;
    bool opened_ = false;
    std::optional<std::uint64_t> total_;
    std::uint64_t received_ = 0;
    std::string pending_;
};

// The failure path: the error box, the red status, then the button reset, in this order.
void fail_update(UpdateReporter& reporter, const std::string& description) {
    log_diagnostic(LogKind::update_error, description);
    reporter.update_error(std::string(texts::UPDATE_ERROR_PREFIX) + description);
    reporter.update_ui(0, texts::UPDATE_FAILED, palette::DANGER);
    reporter.reset_buttons_if_idle();
}

}  // namespace

std::string download_update(const std::string& url, const std::string& target, const UpdateConfig& config,
                            UpdateReporter& reporter) {
    try {
        DownloadSink sink(target, config.max_download_bytes, reporter);
        // No time-out: a slow server only keeps this thread waiting; the window stays usable.
        update_get(
            url, UpdateGetOptions{}, [&](const UpdateResponseHead& head) { sink.begin(head); },
            [&](std::string_view piece) { sink.data(piece); });
        sink.finish();
        return sink.sha512_hex();
    } catch (...) {
        // The sink has closed the file by now. What a failed download left is of no use: the
        // next attempt starts from nothing, and nothing partial lies in the data folder.
        std::error_code ec;
        std::filesystem::remove(platform::os_path(target), ec);
        throw;
    }
}

void verify_download(const std::string& url, const std::string& target, const std::string& offered_version,
                     const std::string& sha512_hex, const UpdateConfig& config) {
    std::string failure;
    try {
        UpdateGetOptions options;
        options.connect_timeout = config.connect_timeout;
        options.stall_timeout = config.stall_timeout;
        const std::string statement = update_get_body(url + ".release", options, MAX_RELEASE_STATEMENT_BYTES);
        const std::string signature = update_get_body(url + ".sig", options, config.max_signature_bytes);
        check_release_statement(statement, signature,
                                {config.public_key_pem, platform::release_platform(), offered_version,
                                 config.app_version, sha512_hex});
        // Where the system signs programs, the executable's own signature stays the check of
        // who made it; the statement adds which version it is.
        if constexpr (platform::CURRENT_OS == platform::Os::windows) {
            if (!platform::verify_update(target))
                failure = "The downloaded file could not be verified as a genuine QV Norvane release.";
        }
    } catch (const UpdateError& e) {
        failure = e.what();
    } catch (...) {
        failure = "The downloaded file could not be verified as a genuine QV Norvane release.";
    }
    if (!failure.empty()) {
        // Never left where anything could take it for a verified program.
        std::error_code ec;
        std::filesystem::remove(platform::os_path(target), ec);
        throw UpdateError(failure);
    }
}

std::string replacement_script_text(const UpdatePaths& paths) {
    if constexpr (platform::CURRENT_OS == platform::Os::windows) {
        return windows_updater_script(paths.program_path, paths.download_file, paths.data_dir,
                                      platform::encode_for_command_interpreter);
    } else {
        return posix_updater_script(paths.program_path, paths.download_file);
    }
}

void run_update(const std::optional<std::string>& url, const std::string& offered_version,
                const UpdateConfig& config, const UpdatePaths& paths, UpdateReporter& reporter, Sleeper& sleeper) {
    reporter.update_ui(0, texts::DOWNLOADING_NEW_VERSION, palette::PRIMARY);
    try {
        if (!url || url->empty()) throw UpdateError("The update has no download address.");
        UpdatePaths where = paths;
        if (where.program_path.empty()) where.program_path = platform::executable_path();
        const std::string sha512_hex = download_update(*url, where.download_file, config, reporter);
        verify_download(*url, where.download_file, offered_version, sha512_hex, config);

        reporter.update_ui(100, texts::INSTALLING, palette::WARNING);
        sleeper.sleep_for(std::chrono::seconds(2));
        write_file_atomic(where.script_file, replacement_script_text(where), 0600);
        if (config.start_script) {
            config.start_script(where.script_file);
        } else {
            platform::start_replacement_script(where.script_file);
        }
    } catch (const std::exception& e) {
        fail_update(reporter, e.what());
        return;
    } catch (...) {
        fail_update(reporter, texts::UPDATE_UNEXPECTED);
        return;
    }
    if (!config.exit_process) platform::exit_now(0);
    config.exit_process(0);
}

}  // namespace qv::update
