#include "store/atomic_file.hpp"

#include <fstream>
#include <iterator>

#include "platform/platform.hpp"
#include "store/paths.hpp"

namespace qv {

void write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
    platform::replace_file(path, data, mode);
}

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(to_fs_path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace qv
