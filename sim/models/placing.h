// The placing of OPC UA nodes into the plant model: which references make a hierarchy, the roots
// of the views, and the breadth-first layout that gives each node its index and its path parent.
// The readers of the OPC UA formats hand their nodes over in the form declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/models/model.h"

namespace sim::plant::opcua {

// Well-known core nodes: namespace 0, numeric ids.
constexpr uint32_t kBaseDataType = 24;
constexpr uint32_t kReferences = 31;
constexpr uint32_t kHierarchicalReferences = 33;
constexpr uint32_t kOrganizes = 35;
constexpr uint32_t kHasSubtype = 45;
constexpr uint32_t kHasProperty = 46;
constexpr uint32_t kHasComponent = 47;
constexpr uint32_t kBaseObjectType = 58;
// HierarchicalReferences and its core subtypes (HasChild, Organizes, HasEventSource, Aggregates,
// HasSubtype, HasProperty, HasComponent, HasNotifier, HasOrderedComponent): the start of the walk
// down the loaded subtypes, known by number for a set that does not load the core's types.
constexpr uint32_t kCoreHierarchicalTypes[] = {33, 34, 35, 36, 44, 45, 46, 47, 48, 49};
constexpr uint32_t kBaseVariableType = 62;
constexpr uint32_t kRootFolder = 84;
constexpr uint32_t kVariableTypesFolder = 89;
constexpr uint32_t kDataTypesFolder = 90;
constexpr uint32_t kReferenceTypesFolder = 91;
constexpr uint32_t kObjectsFolder = 85;

constexpr size_t kAbsent = SIZE_MAX;

// In the order of NodeKind (model.h), one below it.
enum class NodeClass : uint8_t { Object, Variable, Method, View, ObjectType, VariableType, DataType, ReferenceType };

bool IsInstance(NodeClass c);

// Every NodeId a model set names, interned by its reader: nodes and references hold its number.
using KeyId = uint32_t;
constexpr KeyId kNoKey = UINT32_MAX;

struct ParsedRef {
    KeyId type;
    KeyId target;
    bool forward;
};

struct ParsedNode {
    KeyId key;
    NodeClass cls;
    std::u16string name;
    Texts displayName;
    uint32_t file;  // where it is defined, for the reader's messages
    uint32_t line;
    uint64_t offset = 0;  // of its element in the file, for reading it again
    std::vector<ParsedRef> refs;
};

// A model set as its reader leaves it, before anything is placed.
struct ParsedSet {
    // In the order read. A deque: growing it never holds the old and the new array at once,
    // which for a large model would be the peak of the load. The placing moves each placed
    // node's name and texts out.
    std::deque<ParsedNode>& nodes;
    const std::vector<size_t>& nodeOfKey;  // by KeyId: the index in `nodes`, or kAbsent
    std::function<KeyId(uint32_t)> coreKey;  // the KeyId of the core node i=N, kNoKey when no file names it
};

// What a model set adds to the model: its nodes, numbered from the `base` given to PlaceNodes,
// and its hierarchy.
struct Placed {
    std::vector<Node> nodes;
    Hierarchy hierarchy;
    std::vector<size_t> parsed;  // per placed node, its index in the parsed nodes
};

// One hierarchy named `name`: the Objects view (the instances), the type trees (Types for the
// object types, then VariableTypes, DataTypes and ReferenceTypes, each followed by what else its
// core folder organizes), and a view for each View node
// of the files, whose roots are what the View node organizes. Nodes that no view reaches are
// left out; the hierarchy's `loaded` counts say how many, and how many of the nodes that
// hierarchical references of every kind reach from the Root folder the views reach.
Placed PlaceNodes(const ParsedSet& parsed, size_t base, std::u16string name);

// Appends what was placed to `out`; throws nothing (room is reserved before anything moves) but
// what the reservation throws, and then `out` is as it was.
void AppendPlaced(Placed&& placed, Model& out);

}  // namespace sim::plant::opcua
