#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// ---- settings ----

// The settings object; {"folder_path": ""} when the file is absent, damaged or not an object.
nlohmann::ordered_json load_settings();
// Replaces the settings file with {"folder_path": path}. Failures throw.
void save_settings(const std::string& path);
// The "folder_path" member of a settings object, empty when missing or not a string.
std::string settings_folder_path(const nlohmann::ordered_json& settings);

// ---- sync history ----

// History key -> modification time, in the order keys entered the mapping. Overwriting keeps
// a key in its place. Lookups are O(1).
class SyncHistory {
public:
    std::optional<double> get(const std::string& key) const;
    void set(const std::string& key, double mtime);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, double>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

SyncHistory load_sync_history();  // SYNC_HISTORY_FILE
SyncHistory load_sync_history(const std::string& file);
void save_sync_history(const SyncHistory& history);  // SYNC_HISTORY_FILE; failures throw
void save_sync_history(const SyncHistory& history, const std::string& file);

}  // namespace qv
