#include "store/history_journal.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/os_path.hpp"
#include "store/atomic_file.hpp"
#include "store/json_text.hpp"

namespace qv {

namespace {

// The journal holds the same paths as the history: owner-only, like the token file.
constexpr unsigned JOURNAL_MODE = 0600;

std::string journal_line(const std::string& key, double mtime) {
    return "[" + to_stored_string(key) + ", " + format_stored_double(mtime) + "]\n";
}

// Applies one complete line; anything but ["<key>", <finite number>] is not ours and is skipped.
void apply_line(std::string_view line, SyncHistory& history) {
    if (line.empty() || line.front() != '[' || line.back() != ']') return;
    const std::optional<nlohmann::ordered_json> parsed = parse_json_text(std::string(line));
    if (!parsed || !parsed->is_array() || parsed->size() != 2) return;
    const auto& key = (*parsed)[0];
    const auto& value = (*parsed)[1];
    if (!key.is_string() || !value.is_number()) return;
    const double mtime = value.get<double>();
    if (std::isfinite(mtime)) history.set(key.get<std::string>(), mtime);
}

std::uint64_t size_of(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(platform::os_path(file), ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

HistoryJournal::HistoryJournal(std::string history_file, SteadyNow now)
    : history_file_(std::move(history_file)),
      journal_file_(journal_file_for(history_file_)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

HistoryJournal::~HistoryJournal() {
    try {
        flush_to_disk();
    } catch (const std::exception&) {
        // Already in the system's hands; only a power cut now could take it.
    }
}

std::string HistoryJournal::journal_file_for(const std::string& history_file) {
    constexpr std::string_view JSON = ".json";
    const std::string_view name(history_file);
    if (name.size() > JSON.size() && name.substr(name.size() - JSON.size()) == JSON)
        return history_file.substr(0, history_file.size() - JSON.size()) + ".journal";
    return history_file + ".journal";
}

SyncHistory HistoryJournal::load() {
    SyncHistory history = load_sync_history(history_file_);
    history_bytes_ = size_of(history_file_);
    const std::optional<std::string> text = read_whole_file(journal_file_);
    if (!text) return history;

    std::size_t begin = 0;
    for (std::size_t end; (end = text->find('\n', begin)) != std::string::npos; begin = end + 1)
        apply_line(std::string_view(*text).substr(begin, end - begin), history);
    // What follows the last line break is a line the crash cut short.
    torn_tail_ = begin < text->size();
    pending_ = true;
    try {
        fold(history);
    } catch (const std::exception&) {
        // The journal stays as it is; the next fold takes it in.
    }
    return history;
}

void HistoryJournal::record(SyncHistory& history, const std::string& key, double mtime) {
    history.set(key, mtime);
    std::string line = journal_line(key, mtime);
    if (!journal_) journal_ = platform::open_for_append(journal_file_, JOURNAL_MODE);
    // A record must begin a line of its own, even after one cut short.
    if (torn_tail_) line.insert(0, "\n");
    journal_->append(line);
    torn_tail_ = false;
    pending_ = true;
    unsynced_ = true;
    if (journal_->size() >= std::max(min_fold_bytes, history_bytes_)) {
        try {
            fold(history);
            return;
        } catch (const std::exception&) {
            // The journal goes on; fold() flushed it.
        }
    }
    sync_if_due();
}

void HistoryJournal::sync_if_due() {
    if (unsynced_ && now_() - last_sync_ >= SYNC_INTERVAL) flush_to_disk();
}

void HistoryJournal::flush_to_disk() {
    if (!unsynced_ || !journal_) return;
    journal_->sync();
    unsynced_ = false;
    last_sync_ = now_();
}

void HistoryJournal::fold(const SyncHistory& history) {
    try {
        save_sync_history(history, history_file_);
    } catch (const std::exception&) {
        try {
            flush_to_disk();
        } catch (const std::exception&) {
        }
        throw;
    }
    history_bytes_ = history.stored_text().size();
    // The history file holds every record now; were the removal lost, the journal would only
    // set the same times again.
    journal_.reset();
    platform::remove_file(journal_file_);
    pending_ = false;
    unsynced_ = false;
    torn_tail_ = false;
    if (after_fold) after_fold();
}

}  // namespace qv
