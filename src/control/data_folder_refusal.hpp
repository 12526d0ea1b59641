#pragma once

// The message that stops the program over a data folder it must not use.

#include <string>

namespace qv::control {

// Names the folder as the user reads its path, says what is wrong with it (`problem`, from
// store::check_data_folder) and what to do.
std::string data_folder_refusal(const std::string& folder, const std::string& problem);

}  // namespace qv::control
