// The OPC UA NodeSet2 XML format: the reader behind its row of the format table (modelformat.h),
// and loading NodeSet2 documents directly (one or more, loaded together).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sim/models/model.h"
#include "sim/models/modelformat.h"

namespace sim::plant {

// The format table's row. Any document that begins like XML is taken: the reader says what is
// wrong with one whose root is not <UANodeSet>.
bool RecognisesNodeSet(const std::string& name, std::string_view head, std::string& why);
// The header: <Models>, or for a file without one its namespace table (it provides the first URI
// and requires the models of the others).
bool ReadNodeSetHeader(const ModelSource& source, ModelHeader& header, std::string& error);
// How far a header is looked for: a file whose <Models> or <NamespaceUris> does not end within
// this many bytes, and which goes on beyond, is refused without being read further.
constexpr size_t kNodeSetHeaderBound = size_t{64} << 20;
// As ReadNodeSetHeader, with a bound of its own (tests).
bool ReadNodeSetHeaderWithin(const ModelSource& source, ModelHeader& header, std::string& error, size_t bound);
bool LoadNodeSetSources(const std::vector<ModelSource>& sources, Model& out, std::string& error);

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

// One document in memory, loaded as a model set of its own.
bool LoadNodeSetBuffer(std::string_view bytes, const std::string& name, Model& out, std::string& error);

}  // namespace sim::plant
