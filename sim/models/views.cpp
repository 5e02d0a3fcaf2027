// The views' sizes, where a node sits in its view, and paths to nodes.
#include <algorithm>
#include <unordered_set>

#include "sim/common/utf.h"
#include "sim/models/refs.h"
#include "sim/models/search_index.h"
#include "sim/models/views.h"

namespace sim::plant {

ViewList ListViews(const Model& model, uint32_t lcid)
{
    const std::shared_ptr<const SearchIndex> index = IndexOf(model);
    ViewList list;
    list.nodes = model.nodes.size();
    list.unreached = index->unreached;
    size_t ordinal = 0;
    for (size_t h = 0; h < model.hierarchies.size(); ++h) {
        const Hierarchy& hierarchy = model.hierarchies[h];
        HierarchyInfo info;
        info.name = sim::utf::ToUtf8(hierarchy.name);
        info.displayName = sim::utf::ToUtf8(hierarchy.displayName.Resolve(lcid));
        info.loaded = hierarchy.loaded;
        // Each loaded set added one hierarchy, after those of the model built by code.
        const size_t firstLoaded = model.hierarchies.size() - std::min(model.hierarchies.size(), model.loaded.size());
        if (h >= firstLoaded) info.namespaces = model.loaded[h - firstLoaded]->namespaces;
        list.unreached += hierarchy.loaded.leftOut;
        for (size_t v = 0; v < hierarchy.views.size(); ++v, ++ordinal) {
            ViewInfo view;
            view.name = sim::utf::ToUtf8(hierarchy.views[v].name);
            view.displayName = sim::utf::ToUtf8(hierarchy.views[v].displayName.Resolve(lcid));
            view.ref = ViewRefBlock(h, v);
            view.nodes = index->viewNodes[ordinal];
            info.views.push_back(std::move(view));
        }
        list.hierarchies.push_back(std::move(info));
    }
    return list;
}

namespace {

std::optional<Placement> PlaceOf(const Model& model, const SearchIndex& index, NodeIndex node)
{
    std::vector<NodeIndex> chain;
    NodeIndex top = node;
    for (NodeIndex at = index.ParentOf(model, node); at != kNoNode; at = index.ParentOf(model, at)) {
        if (chain.size() >= model.nodes.size()) return std::nullopt;
        chain.push_back(at);
        top = at;
    }
    const auto view = index.rootView.find(top);
    if (view == index.rootView.end()) return std::nullopt;
    Placement placement;
    const auto [h, v] = index.views[view->second];
    placement.view = ViewRefBlock(h, v);
    placement.above.reserve(chain.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) placement.above.push_back(NodeRefBlock(*it));
    return placement;
}

// The parts of a path, split at each '/' that no '\' escapes, with the escapes taken out.
std::vector<std::u16string> PathParts(std::u16string_view path)
{
    std::vector<std::u16string> parts(1);
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == kPathEscape && i + 1 < path.size()) {
            parts.back() += path[++i];
        } else if (path[i] == kPathSeparator) {
            parts.emplace_back();
        } else {
            parts.back() += path[i];
        }
    }
    return parts;
}

}  // namespace

std::optional<Placement> PlacesAbove(const Model& model, const KoRefBlock* node)
{
    const std::optional<NodeIndex> index = FindNode(model, node);
    if (!index) return std::nullopt;
    return PlaceOf(model, *IndexOf(model), *index);
}

namespace {

// Every node that the parts of a path name, walking each view from its roots down through every
// child of each name: in view order, each node once.
std::vector<NodeIndex> NodesNamedBy(const Model& model, const std::vector<std::u16string>& parts)
{
    const size_t count = model.nodes.size();
    std::vector<NodeIndex> found;
    std::unordered_set<NodeIndex> foundSet;
    std::vector<NodeIndex> level;
    std::vector<NodeIndex> next;
    std::unordered_set<NodeIndex> seen;
    for (const Hierarchy& hierarchy : model.hierarchies) {
        for (const View& view : hierarchy.views) {
            level.clear();
            seen.clear();
            for (NodeIndex root : view.roots) {
                if (root < count && model.nodes[root].name == parts[0] && seen.insert(root).second)
                    level.push_back(root);
            }
            for (size_t p = 1; p < parts.size() && !level.empty(); ++p) {
                next.clear();
                seen.clear();
                for (NodeIndex at : level) {
                    for (NodeIndex child : model.nodes[at].children) {
                        if (child < count && model.nodes[child].name == parts[p] && seen.insert(child).second) {
                            next.push_back(child);
                        }
                    }
                }
                level.swap(next);
            }
            for (NodeIndex n : level) {
                if (foundSet.insert(n).second) found.push_back(n);
            }
        }
    }
    return found;
}

bool OwnPathIs(const Model& model, NodeIndex node, const std::vector<std::u16string>& parts, std::u16string& buffer)
{
    return PathParts(PathInto(model, node, buffer)) == parts;
}

}  // namespace

std::vector<NodeIndex> NodesWithPath(const Model& model, std::string_view utf8Path)
{
    std::vector<NodeIndex> exact;
    if (utf8Path.empty()) return exact;
    const std::vector<std::u16string> parts = PathParts(sim::utf::FromUtf8(utf8Path));
    std::u16string buffer;
    for (NodeIndex n : NodesNamedBy(model, parts)) {
        if (OwnPathIs(model, n, parts, buffer)) exact.push_back(n);
    }
    return exact;
}

std::optional<KoRefBlock> ResolvePath(const Model& model, std::string_view utf8Path)
{
    if (utf8Path.empty()) return std::nullopt;
    const std::vector<std::u16string> parts = PathParts(sim::utf::FromUtf8(utf8Path));
    const std::vector<NodeIndex> named = NodesNamedBy(model, parts);
    if (named.empty()) return std::nullopt;
    // A path leads back to the node whose own path it is, wherever the walk meets it; only a text
    // that is no node's own path takes the first node it names.
    std::u16string buffer;
    for (NodeIndex n : named) {
        if (OwnPathIs(model, n, parts, buffer)) return NodeRefBlock(n);
    }
    return NodeRefBlock(named.front());
}

}  // namespace sim::plant
