#pragma once

// How a backup run that failed ends, by what it failed with.

#include <exception>
#include <stdexcept>

#include "backup/run_event.hpp"

namespace qv::backup {

// The history file could not be written (a full disk, a read-only data folder): the run ends
// with that cause rather than blaming the network.
class HistoryNotSaved : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

RunEnd run_end_of(const std::exception& e);

// The words a line of the diagnostic log names an end by. What the status line shows for it is
// the window's to say.
const char* run_end_log_words(RunEnd end);

}  // namespace qv::backup
