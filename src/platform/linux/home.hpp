#pragma once

#include <string>

// Helpers shared by the Linux implementations; not part of the platform interface.
namespace qv::platform::linux_ {

// $HOME, or the account database's home folder when HOME is unset. Throws when neither is known.
std::string home_dir();

// An XDG base folder: the variable's value when it is set and absolute, otherwise the home
// folder joined with the default (".config", ".local/share").
std::string xdg_base_dir(const char* variable, const char* default_below_home);

}  // namespace qv::platform::linux_
