#include "update/update_download.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/atomic_file.hpp"
#include "store/diagnostic_log.hpp"
#include "theme/palette.hpp"
#include "theme/texts.hpp"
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
    DownloadSink(const std::string& target, UpdateReporter& reporter)
        : target_(target), reporter_(reporter) {}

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
        }
    }

    void data(std::string_view piece) {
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
    UpdateReporter& reporter_;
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

void download_update(const std::string& url, const std::string& target, UpdateReporter& reporter) {
    DownloadSink sink(target, reporter);
    // No time-out: a slow server only keeps this thread waiting; the window stays usable.
    update_get(
        url, UpdateGetOptions{}, [&](const UpdateResponseHead& head) { sink.begin(head); },
        [&](std::string_view piece) { sink.data(piece); });
    sink.finish();
}

void verify_download(const std::string& url, const std::string& target, const UpdateConfig& config) {
    std::string signature;
    bool ok = false;
    try {
        if (platform::update_needs_detached_signature()) {
            UpdateGetOptions options;
            options.connect_timeout = config.connect_timeout;
            options.stall_timeout = config.stall_timeout;
            signature = update_get_body(url + ".sig", options, config.max_signature_bytes);
        }
        ok = platform::verify_update(target, signature, config.public_key_pem);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        // Never left where anything could take it for a verified program.
        std::error_code ec;
        std::filesystem::remove(platform::os_path(target), ec);
        throw UpdateError("The downloaded file could not be verified as a genuine QV Norvane release.");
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

void run_update(const std::optional<std::string>& url, const UpdateConfig& config, const UpdatePaths& paths,
                UpdateReporter& reporter, Sleeper& sleeper) {
    reporter.update_ui(0, texts::DOWNLOADING_NEW_VERSION, palette::PRIMARY);
    try {
        if (!url || url->empty()) throw UpdateError("The update has no download address.");
        UpdatePaths where = paths;
        if (where.program_path.empty()) where.program_path = platform::executable_path();
        download_update(*url, where.download_file, reporter);
        verify_download(*url, where.download_file, config);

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
