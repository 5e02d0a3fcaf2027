// Loading plant models from OPC UA NodeSet2 XML files (one or more, loaded together).
#pragma once

#include <string>
#include <vector>

#include "sim/plant/model.h"

namespace sim::plant {

// Loads `files` together as one model set and appends its hierarchy and nodes to `out`.
// On failure returns false, leaves `out` exactly as it was and sets `error` to
// "FILE:LINE: what is wrong" (LINE is 0 when the fault has no place in the file).
bool LoadNodeSets(const std::vector<std::string>& files, Model& out, std::string& error);

}  // namespace sim::plant
