// The plant model that the simulated platform serves: hierarchies, each with views, each view a
// forest of nodes. Nodes live in one table and are referred to by index, so that a node may be
// listed under several parents and looked up by its id from any view.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::plant {

constexpr uint32_t kLcidInvariant = 127;
constexpr uint32_t kLcidEnglish = 1033;
constexpr uint32_t kLcidGerman = 1031;

using NodeIndex = uint32_t;

// Texts by LCID. A request for an LCID that is not listed falls back to the invariant text (127);
// without one, to the first text listed; without any, to an empty text.
struct Texts {
    std::vector<std::pair<uint32_t, std::u16string>> byLcid;

    const std::u16string* Find(uint32_t lcid) const;
    const std::u16string& Resolve(uint32_t lcid) const;
    void Set(uint32_t lcid, std::u16string text);
};

struct Node {
    std::u16string name;
    Texts displayName;
    std::u16string path;      // chain of names from the view's root, escaped where a name holds the separator
    Texts displayPath;        // the same chain of display names, per LCID
    std::vector<NodeIndex> children;
};

struct View {
    std::u16string name;
    Texts displayName;
    std::vector<NodeIndex> roots;
};

struct Hierarchy {
    std::u16string name;
    Texts displayName;
    std::vector<View> views;
};

struct Model {
    std::vector<Node> nodes;
    std::vector<Hierarchy> hierarchies;
};

}  // namespace sim::plant
