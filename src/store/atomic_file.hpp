#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv {

// Replaces the file at `path` with `data` atomically: the text is written beside it, flushed
// to disk and renamed over it, so a crash leaves the old file or the new one, never half of
// one. `mode` (POSIX permission bits) applies from the file's first byte; on Windows it is
// ignored. Every file the program keeps is the user's own business, so by default only they
// may read it. Throws std::runtime_error on failure (the old file is then untouched).
void write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0600);

// The whole content of a file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// The same for a file of at most `max_bytes`; nothing for a larger one, which is never read
// further than one byte past the limit.
std::optional<std::string> read_file_up_to(const std::string& path, std::size_t max_bytes);

}  // namespace qv
