// What the host shows of a model's views: their sizes (ListViews), where a node sits in its view
// (PlacesAbove) and the node a path names (ResolvePath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kocore.h"
#include "sim/models/model.h"

namespace sim::plant {

// ---- Views ----

struct ViewInfo {
    std::string name;  // UTF-8, as every text below
    std::string displayName;  // in the LCID asked for (Texts::Resolve)
    KoRefBlock ref{};  // its text form is the host's (KoSimRefToText)
    size_t nodes = 0;  // the distinct nodes the view reaches from its roots, the roots included
};
struct HierarchyInfo {
    std::string name;
    std::string displayName;
    std::vector<ViewInfo> views;
    Hierarchy::Loaded loaded;  // for a hierarchy loaded from files (model.h)
    // For a hierarchy loaded from files, its set's namespace table (0 the core's): what the set's
    // NodeIds ("ns=K;...") are read with.
    std::vector<std::string> namespaces;
};
struct ViewList {
    std::vector<HierarchyInfo> hierarchies;
    size_t nodes = 0;  // the model's nodes
    // The nodes that no view reaches: those of the model, and those of the loaded files that were
    // left out of it for that reason.
    size_t unreached = 0;
};
ViewList ListViews(const Model& model, uint32_t lcid);

// ---- Where a node is ----

// A node's place in its view: the view where the node's path begins, and the nodes above it from
// that view's root down to its parent (empty for a root). The chain is the one the node's path
// names (the first place where the node is met walking the views in order).
struct Placement {
    KoRefBlock view{};
    std::vector<KoRefBlock> above;
};
// Nothing for a REF that names no node, and for a node that no view reaches.
std::optional<Placement> PlacesAbove(const Model& model, const KoRefBlock* node);
// The node that a path names ("RiversideWaterWorks/Storage/T301": names from a view's root down,
// "\/" for a '/' inside a name, "\\" for a '\'), trying the views in order and, where several
// siblings share a name, every one of them: the first node whose own path (PathOf) is the text,
// else the first node found in view order.
std::optional<KoRefBlock> ResolvePath(const Model& model, std::string_view utf8Path);
// Every node whose own path is the text, in view order: more than one where a parent has two
// children of one name, and then the path alone does not say which is meant.
std::vector<NodeIndex> NodesWithPath(const Model& model, std::string_view utf8Path);

}  // namespace sim::plant
