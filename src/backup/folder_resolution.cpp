#include "backup/folder_resolution.hpp"

#include <vector>

namespace qv::backup {

FolderCache folder_cache;

std::string get_or_create_folder(DriveService& service, const std::string& folder_name,
                                 const std::optional<std::string>& parent_id) {
    FolderCacheKey key{parent_id, folder_name};
    if (auto it = folder_cache.find(key); it != folder_cache.end()) return it->second;

    std::vector<DriveFile> found =
        service.list_files(drive_folder_query(folder_name, parent_id), "files(id, name)");
    std::string id = found.empty() ? service.create_folder(folder_name, parent_id) : found.front().id;
    folder_cache.emplace(std::move(key), id);
    return id;
}

void forget_folder(const std::string& folder_id) {
    std::vector<std::string> doomed{folder_id};
    while (!doomed.empty()) {
        const std::string id = std::move(doomed.back());
        doomed.pop_back();
        for (auto it = folder_cache.begin(); it != folder_cache.end();) {
            if (it->second == id) {
                it = folder_cache.erase(it);
            } else if (it->first.first == id) {
                doomed.push_back(it->second);
                it = folder_cache.erase(it);
            } else {
                ++it;
            }
        }
    }
}

}  // namespace qv::backup
