// What the model knows of a node: its names, texts, path, and for a node of a NodeSet2 file what
// the file says of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kocore.h"
#include "sim/models/model.h"

namespace sim::plant {

// ---- What the model knows of a node ----

struct NodeReference {
    bool forward = true;
    std::string type;  // the reference type's BrowseName ("HasComponent"), or its NodeId when unnamed
    std::string typeId;  // the reference type's NodeId in the set's form, when it can be read
    std::string inverseName;  // for an inverse reference, its type's InverseName when it has one
    std::optional<KoRefBlock> target;  // when the target is a node of the model
    std::string targetText;  // the target's NodeId in the set's form (NodeIdText), or its path
    // What the target is, when it is a node of the model.
    std::string targetBrowseName;  // with the set's namespace index ("2:Pump")
    std::string targetDisplayName;
    std::string targetClass;  // "Object", ...
};
// A node the details name (type definition, data type): its NodeId and, when the model has it,
// what it is.
struct NodeLink {
    std::string nodeId;  // in the set's form; as written when it cannot be read
    std::optional<KoRefBlock> node;
    std::string browseName;
    std::string displayName;
    std::string nodeClass;
};
// A node's value decoded from its XML: scalars, arrays (ListOf...), LocalizedText, QualifiedName,
// NodeId and ExtensionObjects by the fields of their body.
struct NodeValue {
    std::string type;  // the element's name: "Double", "ListOfString", "ExtensionObject", ...
    std::string text;  // for people: "12.5", "[1, 2]", "Pump (en)", "2:Name", "EUInformation {...}"
    std::string json;  // the same as a JSON value
};
// An attribute of a node's class, as its element writes it or as it is when not written.
struct NodeAttribute {
    std::string name;  // "ValueRank", "AccessLevel", ...
    std::string value;  // as written ("-1", "3", "true"), or the default
    std::string meaning;  // what it says, where it takes saying: "Scalar", "CurrentRead, CurrentWrite"
    bool written = false;  // false: the class's default
};
struct NodeDetails {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> displayNames;  // every text, by LCID
    std::string displayName;  // for the LCID asked for
    std::string path;
    std::string displayPath;
    size_t children = 0;
    // A node from a NodeSet2 file; empty for the built-in plant and models built by code.
    std::string nodeId;  // in the set's form (NodeIdText): "ns=2;i=5", one node in the whole set
    std::string nodeIdInFile;  // as the file writes it, with the file's namespace index
    std::string namespaceUri;
    std::string browseName;  // with the set's namespace index ("2:Pump")
    std::string nodeClass;  // "Object", "Variable", ...
    std::optional<KoRefBlock> typeDefinition;
    std::string typeDefinitionText;  // its NodeId in the set's form
    std::optional<NodeLink> typeDefinitionNode;
    std::string dataType;  // as the file writes it (an alias or a NodeId)
    std::optional<NodeLink> dataTypeNode;
    std::optional<std::string> value;  // the value's XML as the file gives it
    std::optional<NodeValue> decodedValue;
    std::vector<NodeAttribute> attributes;  // those of its class, in a fixed order
    std::string description;
    std::vector<NodeReference> references;  // the file's, in its order; for a built-in node its
        // children (forward) and parents (inverse)
    // The other nodes whose own path is the same text (NodesWithPath): where this is not empty, the
    // path is ambiguous and only the id names the node.
    std::vector<KoRefBlock> samePath;
};
std::optional<NodeDetails> Describe(const Model& model, const KoRefBlock* node, uint32_t lcid);

// ---- NodeIds ----

// A loaded node's NodeId in the form that names one node in the whole set: "i=N" in the core's
// namespace, "ns=K;i=N" (and s=, g=, b=) with K the set's index of its namespace URI (the set's
// table: LoadedFiles::namespaces). Read from the node's file; empty for a node that was not
// loaded from a file that can still be read.
std::string NodeIdText(const Model& model, NodeIndex node);
// The nodes a NodeId names: "nsu=URI;i=N", "ns=K;i=N" with the set's index K, or "i=N" for the
// core's namespace (s=, g=, b= likewise; numbers without leading zeros, GUIDs in any case). A set
// of its own names at most one; several loaded sets may each have one.
std::vector<NodeIndex> NodesOfNodeId(const Model& model, std::string_view text);

}  // namespace sim::plant
