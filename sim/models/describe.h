// What the model knows of a node: its names, texts, path, and for a node of a NodeSet2 file what
// the file says of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/kocore.h"
#include "sim/models/model.h"

namespace sim::plant {

// ---- What the model knows of a node ----

struct NodeReference {
    bool forward = true;
    std::string type;  // the reference type's name ("HasComponent"), or its NodeId when unnamed
    std::optional<KoRefBlock> target;  // when the target is a node of the model
    std::string targetText;  // the target's NodeId as the file writes it, or its path
};
struct NodeDetails {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> displayNames;  // every text, by LCID
    std::string displayName;  // for the LCID asked for
    std::string path;
    std::string displayPath;
    size_t children = 0;
    // A node from a NodeSet2 file; empty for the built-in plant and models built by code.
    std::string nodeId;  // as the file writes it, with the file's namespace index ("ns=1;i=5")
    std::string namespaceUri;
    std::string browseName;  // with its namespace index ("1:Pump")
    std::string nodeClass;  // "Object", "Variable", ...
    std::optional<KoRefBlock> typeDefinition;
    std::string typeDefinitionText;
    std::string dataType;
    std::optional<std::string> value;  // the value's XML as the file gives it
    std::string description;
    std::vector<NodeReference> references;  // the file's, in its order; for a built-in node its
        // children (forward) and parents (inverse)
};
std::optional<NodeDetails> Describe(const Model& model, const KoRefBlock* node, uint32_t lcid);

}  // namespace sim::plant
