// Loader of OPC UA NodeSet2 XML files into the plant model.
#include "sim/plant/nodeset.h"

namespace sim::plant {

bool LoadNodeSets(const std::vector<std::string>& files, Model& out, std::string& error) {
    error = "not implemented yet";
    return false;
}

}  // namespace sim::plant
