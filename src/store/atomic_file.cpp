#include "store/atomic_file.hpp"

#include <fstream>

#include "platform/os_path.hpp"
#include "platform/platform.hpp"
#include "store/paths.hpp"

namespace qv {

void write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
    platform::replace_file(path, data, mode);
}

std::optional<std::string> read_whole_file(const std::string& path) {
    return read_file_up_to(path, std::string().max_size());
}

std::optional<std::string> read_file_up_to(const std::string& path, std::size_t max_bytes) {
    std::ifstream in(platform::os_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    // istream::read turns a failing read (a folder, an I/O error) into badbit; reading through
    // the stream buffer directly would throw instead.
    std::string data;
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        data.append(block, static_cast<std::size_t>(in.gcount()));
        if (data.size() > max_bytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace qv
