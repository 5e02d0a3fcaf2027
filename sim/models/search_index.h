// What the platform keeps of a model to search it and to place its nodes in their views, and the
// simple case folding that search compares by. Internal to the models.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/models/model.h"

namespace sim::plant {

// The simple case folding of one code point (itself when it has none).
char32_t FoldCodePoint(char32_t c);
// The folded UTF-8 of a text: UTF-16 in, or UTF-8 in (invalid bytes become U+FFFD).
void AppendFolded(std::string& out, std::u16string_view text);
std::string FoldUtf8(std::string_view text);

struct SearchIndex {
    // What the index was built from: a model whose counts differ has changed since.
    size_t nodeCount = 0;
    size_t viewCount = 0;

    // Per node, its folded name, then its folded display texts in the order of its Texts, each
    // ended by a zero byte: node i's fields are folded[start[i], start[i + 1]). A display text
    // that folds to an earlier field of the node is stored as kRepeat and '0' plus that field's number.
    static constexpr char kRepeat = '\x01';
    std::string folded;
    std::vector<uint32_t> start;
    // The LCIDs of each node's display texts, in their order: the layouts the model has, and each
    // node's (kOtherLayout: not among them, looked up in the node itself).
    static constexpr uint8_t kOtherLayout = 255;
    std::vector<std::vector<uint32_t>> layouts;
    std::vector<uint8_t> layoutOf;

    // The parent of each node's place (kNoNode for a root or a node no view reaches), when the
    // model stores whole paths (FillPaths) instead of path parents; empty when the model's
    // pathParent is the place parent.
    std::vector<NodeIndex> parents;
    // The first view (flat, counted over all hierarchies) that each root is a root of.
    std::unordered_map<NodeIndex, uint32_t> rootView;
    std::vector<std::pair<uint32_t, uint32_t>> views;  // flat ordinal -> hierarchy, view
    std::vector<size_t> viewNodes;  // per flat ordinal, the distinct nodes the view reaches
    size_t unreached = 0;

    NodeIndex ParentOf(const Model& model, NodeIndex node) const
    {
        return parents.empty() ? model.nodes[node].pathParent : parents[node];
    }
    std::string_view Field(NodeIndex node, size_t field) const;
};

// The loaded nodes a NodeId names, in the set's forms ("nsu=URI;i=N", "ns=K;i=N" with the set's
// index, "i=N" for the core's namespace); declared with the node details too.
std::vector<NodeIndex> NodesOfNodeId(const Model& model, std::string_view text);

std::shared_ptr<const SearchIndex> BuildIndex(const Model& model);
// The model's own index when it is current, or one built for this call.
std::shared_ptr<const SearchIndex> IndexOf(const Model& model);

}  // namespace sim::plant
