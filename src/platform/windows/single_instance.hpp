#pragma once

// The name of the one-copy pipe, for the tests that connect to it as a misbehaving copy would;
// and the user of a process, which the pipe, the sign-in's listener and the rights check of
// the files beside the program share.

#include <string>

namespace qv::platform::win {

// The pipe of a data folder: its name is made from the folder's path, letter case aside, as the
// file system sees it.
std::wstring instance_pipe_name(const std::string& data_dir);

// The TOKEN_USER of the process `process` runs as, or an empty buffer when it cannot be read.
std::string token_user(void* process);

// Whether the process with this id runs as the user this process runs as; false when it
// cannot be opened.
bool process_runs_as_this_user(unsigned long process_id);

}  // namespace qv::platform::win
