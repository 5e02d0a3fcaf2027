// The user's places: where a program keeps what it can fetch or build again (the cache) and what
// the user set (the configuration), each the folder shared by every program of the user; a
// program keeps its own below it.
#pragma once

#include <string>

namespace sim::sys {

// $XDG_CACHE_HOME, else $HOME/.cache (Windows: %LOCALAPPDATA%); empty when neither is set (a
// variable set to nothing counts as not set).
std::string CacheFolder();
// $XDG_CONFIG_HOME, else $HOME/.config (Windows: %APPDATA%); empty when neither is set.
std::string ConfigFolder();
// The file of the running program; empty when the system does not say.
std::string ProgramFile();

}  // namespace sim::sys
