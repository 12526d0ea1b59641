#pragma once

// The name of the one-copy pipe, for the tests that connect to it as a misbehaving copy would;
// and the check of a process's user that the pipe and the sign-in's listener share.

#include <string>

namespace qv::platform::win {

// The pipe of a data folder: its name is made from the folder's path, letter case aside, as the
// file system sees it.
std::wstring instance_pipe_name(const std::string& data_dir);

// Whether the process with this id runs as the user this process runs as; false when it
// cannot be opened.
bool process_runs_as_this_user(unsigned long process_id);

}  // namespace qv::platform::win
