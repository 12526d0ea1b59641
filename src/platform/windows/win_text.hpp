#pragma once

// UTF-8 <-> UTF-16 at the edge of the Windows API. Everything above the platform layer speaks
// UTF-8; every W function below it speaks UTF-16.

#include <string>

namespace qv::platform::win {

// Throws std::runtime_error on text that is not valid UTF-8, so a damaged path never reaches
// the file system as something else.
std::wstring to_wide(const std::string& utf8);

// Unpaired surrogates (which Windows allows in names) become U+FFFD.
std::string to_utf8(const std::wstring& wide);

// The message of the last Windows error, for exceptions.
std::string last_error_text(const char* what);

}  // namespace qv::platform::win
