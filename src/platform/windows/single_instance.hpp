#pragma once

// The name of the one-copy pipe, for the tests that connect to it as a misbehaving copy would.

#include <string>

namespace qv::platform::win {

// The pipe of a data folder: its name is made from the folder's path, letter case aside, as the
// file system sees it.
std::wstring instance_pipe_name(const std::string& data_dir);

}  // namespace qv::platform::win
