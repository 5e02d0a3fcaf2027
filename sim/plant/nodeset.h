// Loading plant models from OPC UA NodeSet2 XML files (one or more, loaded together).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/plant/model.h"

namespace sim::plant {

// Loads `files` together as one model set and appends its hierarchy and nodes to `out`.
// On failure returns false, leaves `out` exactly as it was and sets `error` to
// "FILE:LINE: what is wrong" (LINE is 0 when the fault has no place in the file).
bool LoadNodeSets(const std::vector<std::string>& files, Model& out, std::string& error);

// One NodeSet2 document already in memory: its bytes, and the name its errors are given in
// place of a file name. The bytes need no terminating NUL and are only read during the load.
struct NodeSetBuffer {
    std::string name;
    std::string_view bytes;
};

// As LoadNodeSets, from documents in memory; errors read "NAME:LINE: what is wrong".
bool LoadNodeSetBuffers(const std::vector<NodeSetBuffer>& buffers, Model& out, std::string& error);

// Reads a NodeSet2 file into `bytes`: whole, or when `until` is not empty only until that text has
// been read (or the file ends). A file that is plainly not XML is refused after its first bytes,
// before more of it is read: after a UTF-8 byte order mark and white space, XML begins with '<'.
// False with `error` as "FILE:LINE: what is wrong" (LINE 0 when the file cannot be read).
bool ReadNodeSetFile(const std::string& path, std::string& bytes, std::string& error, std::string_view until = {});

// One document in memory, loaded as a model set of its own.
bool LoadNodeSetBuffer(std::string_view bytes, const std::string& name, Model& out, std::string& error);

}  // namespace sim::plant
