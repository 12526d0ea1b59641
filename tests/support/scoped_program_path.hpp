#pragma once

// The program's path (store::PROGRAM_PATH) pointed at `executable_path` for the helper's
// lifetime, so that resources are looked up, and an update replaces the program, as for a
// program there; afterwards back at the path it named before. A test executable's own folder
// holds no resources. The one way a test sets that path.

#include <filesystem>
#include <string>

#include "platform/os_path.hpp"
#include "store/paths.hpp"

namespace qv::test {

class ScopedProgramPath {
public:
    explicit ScopedProgramPath(const std::filesystem::path& executable_path) : before_(store::PROGRAM_PATH) {
        store::settle_program_path_at(platform::utf8_text(executable_path));
    }
    ~ScopedProgramPath() { store::settle_program_path_at(before_); }
    ScopedProgramPath(const ScopedProgramPath&) = delete;
    ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;

private:
    std::string before_;
};

}  // namespace qv::test
