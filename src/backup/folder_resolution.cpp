#include "backup/folder_resolution.hpp"

namespace qv::backup {

FolderCache folder_cache;

std::string get_or_create_folder(DriveService& service, const std::string& folder_name,
                                 const std::optional<std::string>& parent_id) {
    FolderCacheKey key{parent_id, folder_name};
    if (auto it = folder_cache.find(key); it != folder_cache.end()) return it->second;

    std::string q = "name = " + drive_query_literal(folder_name) +
                    " and mimeType = " + drive_query_literal(DRIVE_FOLDER_MIME) + " and trashed = false";
    if (parent_id) q += " and " + drive_query_literal(*parent_id) + " in parents";

    std::vector<DriveFile> found = service.list_files(q, "files(id, name)");
    std::string id = found.empty() ? service.create_folder(folder_name, parent_id) : found.front().id;
    folder_cache.emplace(std::move(key), id);
    return id;
}

}  // namespace qv::backup
