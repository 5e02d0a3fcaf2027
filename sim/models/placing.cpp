// The placing of OPC UA nodes into the plant model: hierarchical reference types, edges, the
// roots of the Objects and Types views and the breadth-first layout.
#include "sim/models/placing.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace sim::plant::opcua {

bool IsInstance(NodeClass c)
{
    return c == NodeClass::Object || c == NodeClass::Variable || c == NodeClass::Method || c == NodeClass::View;
}

namespace {

// The type trees after the instance view: each class of type with the core type whose direct
// subtypes are its roots, and the core folder whose other contents follow them (the data type
// dictionaries beside BaseDataType). The first is the object types' view, "Types".
struct TypeTree {
    NodeClass cls;
    uint32_t base;
    uint32_t folder;  // 0: none
    const char16_t* view;
};
constexpr TypeTree kTypeTrees[] = {
    {NodeClass::ObjectType, kBaseObjectType, 0, u"Types"},
    {NodeClass::VariableType, kBaseVariableType, kVariableTypesFolder, u"VariableTypes"},
    {NodeClass::DataType, kBaseDataType, kDataTypesFolder, u"DataTypes"},
    {NodeClass::ReferenceType, kReferences, kReferenceTypesFolder, u"ReferenceTypes"},
};
constexpr size_t kTypeTreeCount = sizeof kTypeTrees / sizeof kTypeTrees[0];

int TypeTreeOf(NodeClass cls)
{
    for (size_t t = 0; t < kTypeTreeCount; ++t) {
        if (kTypeTrees[t].cls == cls) return static_cast<int>(t);
    }
    return -1;
}

class Placer {
public:
    explicit Placer(const ParsedSet& parsed)
        : m_nodes(parsed.nodes), m_nodeOfKey(parsed.nodeOfKey), m_coreKey(parsed.coreKey)
    {
    }

    Placed Place(size_t base, std::u16string name)
    {
        Placed placed;
        std::vector<size_t> index;
        std::vector<std::vector<size_t>> roots;
        std::vector<size_t> fromRoot = ReachedFromRoot();
        {
            const Edges edges = CollectEdges(HierarchicalTypes(false));
            roots = Roots(edges);
            // Each View node's views: the names and texts are taken before the layout moves them.
            for (size_t i = 0; i < m_nodes.size(); ++i) {
                if (m_nodes[i].cls != NodeClass::View) continue;
                m_viewNodes.push_back({i, m_nodes[i].name, m_nodes[i].displayName});
                roots.push_back(edges.children[i]);
            }
            placed.nodes = Layout(roots, edges, base, index);
        }
        placed.parsed.resize(placed.nodes.size());
        for (size_t p = 0; p < index.size(); ++p) {
            if (index[p] != kAbsent) placed.parsed[index[p] - base] = p;
        }
        placed.hierarchy = MakeHierarchy(std::move(name), roots, index);
        placed.hierarchy.loaded.nodes = m_nodes.size();
        placed.hierarchy.loaded.leftOut = m_nodes.size() - placed.nodes.size();
        placed.hierarchy.loaded.fromRoot = fromRoot.size();
        for (size_t p : fromRoot) placed.hierarchy.loaded.fromRootPlaced += index[p] != kAbsent;
        return placed;
    }

private:
    struct Edges {
        std::vector<std::vector<size_t>> children;
        std::vector<size_t> presentParents, absentParents;
        std::vector<size_t> presentSupertypes, absentSupertypes;
        // Per type tree, the direct subtypes of its core type, and that type.
        std::array<std::vector<size_t>, kTypeTreeCount> baseSubtypes;
        std::array<size_t, kTypeTreeCount> base{};
    };
    struct ViewNode {
        size_t node;
        std::u16string name;
        Texts displayName;
    };
    size_t Find(KeyId key) const { return key == kNoKey ? kAbsent : m_nodeOfKey[key]; }
    size_t FindCore(uint32_t id) const { return Find(m_coreKey(id)); }
    std::vector<bool> HierarchicalTypes(bool all) const;
    std::vector<size_t> ReachedFromRoot() const;
    Edges CollectEdges(const std::vector<bool>& hierarchical) const;
    std::vector<std::vector<size_t>> Roots(const Edges& edges) const;
    std::vector<Node> Layout(const std::vector<std::vector<size_t>>& roots, const Edges& edges, size_t base,
                             std::vector<size_t>& index);
    Hierarchy MakeHierarchy(std::u16string name, const std::vector<std::vector<size_t>>& roots,
                            const std::vector<size_t>& index) const;

    std::deque<ParsedNode>& m_nodes;
    const std::vector<size_t>& m_nodeOfKey;
    const std::function<KeyId(uint32_t)>& m_coreKey;
    std::vector<ViewNode> m_viewNodes;
};

// Which reference types are hierarchical: HierarchicalReferences and every subtype of it that the
// loaded reference types declare, however deep, a model's own subtypes included. HasSubtype is
// left out unless `all` is given: the type trees follow it on their own terms (a type under its
// supertype of the same class). Organizes, HasProperty, HasComponent and the other core subtypes
// count even when the set does not load the core reference types, so that a model read without
// its core still hangs together.
std::vector<bool> Placer::HierarchicalTypes(bool all) const
{
    const KeyId hasSubtype = m_coreKey(kHasSubtype);
    std::unordered_map<KeyId, std::vector<KeyId>> subtypesOf;
    for (const ParsedNode& node : m_nodes) {
        if (node.cls != NodeClass::ReferenceType) continue;
        for (const ParsedRef& r : node.refs) {
            if (r.type != hasSubtype) continue;
            if (r.forward) {
                subtypesOf[node.key].push_back(r.target);
            } else {
                subtypesOf[r.target].push_back(node.key);
            }
        }
    }
    std::vector<bool> hierarchical(m_nodeOfKey.size(), false);
    std::vector<bool> excluded(m_nodeOfKey.size(), false);
    if (!all && hasSubtype != kNoKey) excluded[hasSubtype] = true;
    std::deque<KeyId> pending;
    for (uint32_t core : kCoreHierarchicalTypes) {
        if (KeyId id = m_coreKey(core); id != kNoKey) pending.push_back(id);
    }
    while (!pending.empty()) {
        const KeyId t = pending.front();
        pending.pop_front();
        if (hierarchical[t] || excluded[t]) continue;
        hierarchical[t] = true;
        if (auto it = subtypesOf.find(t); it != subtypesOf.end()) {
            pending.insert(pending.end(), it->second.begin(), it->second.end());
        }
    }
    return hierarchical;
}

// The nodes that hierarchical references of every kind lead to from the Root folder, forward,
// whichever end writes them: what the views together should reach. Empty without the Root folder.
std::vector<size_t> Placer::ReachedFromRoot() const
{
    const size_t root = FindCore(kRootFolder);
    if (root == kAbsent) return {};
    const std::vector<bool> hierarchical = HierarchicalTypes(true);
    const size_t n = m_nodes.size();
    // Inverse references written on the child: the parent's forward reference.
    std::vector<std::vector<size_t>> written(n);
    for (size_t self = 0; self < n; ++self) {
        for (const ParsedRef& r : m_nodes[self].refs) {
            if (r.forward || !hierarchical[r.type]) continue;
            if (const size_t parent = Find(r.target); parent != kAbsent) written[parent].push_back(self);
        }
    }
    std::vector<bool> seen(n, false);
    std::vector<size_t> reached{root};
    seen[root] = true;
    for (size_t next = 0; next < reached.size(); ++next) {
        const size_t at = reached[next];
        auto visit = [&](size_t child) {
            if (child != kAbsent && !seen[child]) {
                seen[child] = true;
                reached.push_back(child);
            }
        };
        for (const ParsedRef& r : m_nodes[at].refs) {
            if (r.forward && hierarchical[r.type]) visit(Find(r.target));
        }
        for (size_t child : written[at]) visit(child);
    }
    return reached;
}

// Edges, each once, in the order they are first written; children lists mix hierarchical
// children and (for object types) subtypes.
Placer::Edges Placer::CollectEdges(const std::vector<bool>& hierarchical) const
{
    const size_t n = m_nodes.size();
    const KeyId hasSubtype = m_coreKey(kHasSubtype);
    Edges edges;
    edges.children.resize(n);
    edges.presentParents.assign(n, 0);
    edges.absentParents.assign(n, 0);
    edges.presentSupertypes.assign(n, 0);
    edges.absentSupertypes.assign(n, 0);
    for (size_t t = 0; t < kTypeTreeCount; ++t) edges.base[t] = FindCore(kTypeTrees[t].base);
    std::unordered_set<uint64_t> seen;
    auto link = [&](size_t parent, size_t child) {
        if (seen.insert((static_cast<uint64_t>(parent) << 32) | child).second) edges.children[parent].push_back(child);
    };
    for (size_t self = 0; self < n; ++self) {
        for (const ParsedRef& r : m_nodes[self].refs) {
            const bool isHier = hierarchical[r.type];
            if (!isHier && r.type != hasSubtype) continue;
            const size_t other = Find(r.target);
            const size_t parent = r.forward ? self : other;
            const size_t child = r.forward ? other : self;
            if (child == kAbsent) continue;
            if (isHier) {
                ++(parent == kAbsent ? edges.absentParents : edges.presentParents)[child];
                if (parent != kAbsent) link(parent, child);
                continue;
            }
            const int tree = TypeTreeOf(m_nodes[child].cls);
            if (tree < 0) continue;
            if (parent == kAbsent) {
                ++edges.absentSupertypes[child];
                continue;
            }
            if (m_nodes[parent].cls != m_nodes[child].cls) continue;
            ++edges.presentSupertypes[child];
            auto& base = edges.baseSubtypes[tree];
            if (parent == edges.base[tree] && std::find(base.begin(), base.end(), child) == base.end()) {
                base.push_back(child);
            }
            link(parent, child);
        }
    }
    return edges;
}

// The roots of the instance view and of each type tree: instances under Objects or whose every
// hierarchical parent is in a model not loaded; types of a class under its core type or whose
// supertype is not loaded.
std::vector<std::vector<size_t>> Placer::Roots(const Edges& edges) const
{
    const size_t n = m_nodes.size();
    std::vector<std::vector<size_t>> roots(1 + kTypeTreeCount);
    auto addRoot = [](std::vector<size_t>& list, size_t node) {
        if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
    };
    if (size_t objects = FindCore(kObjectsFolder); objects != kAbsent) {
        for (size_t c : edges.children[objects]) addRoot(roots[0], c);
    }
    for (size_t i = 0; i < n; ++i) {
        if (IsInstance(m_nodes[i].cls) && edges.presentParents[i] == 0 && edges.absentParents[i] > 0) {
            addRoot(roots[0], i);
        }
    }
    for (size_t t = 0; t < kTypeTreeCount; ++t) {
        for (size_t c : edges.baseSubtypes[t]) addRoot(roots[1 + t], c);
        for (size_t i = 0; i < n; ++i) {
            if (m_nodes[i].cls == kTypeTrees[t].cls && i != edges.base[t] && edges.presentSupertypes[i] == 0 &&
                edges.absentSupertypes[i] > 0) {
                addRoot(roots[1 + t], i);
            }
        }
        if (kTypeTrees[t].folder == 0) continue;
        if (const size_t folder = FindCore(kTypeTrees[t].folder); folder != kAbsent) {
            for (size_t c : edges.children[folder]) {
                if (c != edges.base[t]) addRoot(roots[1 + t], c);
            }
        }
    }
    return roots;
}

// Breadth-first from the roots, views in order: a node gets its index and its path parent where
// it is first reached; nodes reached from neither view are left out of the model. The parsed
// names and texts move into the placed nodes.
std::vector<Node> Placer::Layout(const std::vector<std::vector<size_t>>& roots, const Edges& edges, size_t base,
                                 std::vector<size_t>& index)
{
    const size_t n = m_nodes.size();
    index.assign(n, kAbsent);
    std::vector<Node> placed;
    placed.reserve(n);  // at most every parsed node: no regrowing, no slack beyond the unplaced
    std::deque<size_t> queue;
    auto place = [&](size_t p, size_t parent) {
        index[p] = base + placed.size();
        Node& node = placed.emplace_back();
        node.name = std::move(m_nodes[p].name);
        node.displayName = std::move(m_nodes[p].displayName);
        node.pathParent = parent == kAbsent ? kNoNode : static_cast<NodeIndex>(index[parent]);
        node.nodeClass = static_cast<NodeKind>(static_cast<uint8_t>(m_nodes[p].cls) + 1);
        queue.push_back(p);
    };
    for (const auto& viewRoots : roots) {
        for (size_t r : viewRoots) {
            if (index[r] == kAbsent) place(r, kAbsent);
        }
        while (!queue.empty()) {
            size_t p = queue.front();
            queue.pop_front();
            for (size_t c : edges.children[p]) {
                if (index[c] == kAbsent) place(c, p);
            }
        }
    }
    for (size_t p = 0; p < n; ++p) {
        if (index[p] == kAbsent) continue;
        Node& node = placed[index[p] - base];
        node.children.reserve(edges.children[p].size());
        for (size_t c : edges.children[p]) node.children.push_back(static_cast<NodeIndex>(index[c]));
    }
    return placed;
}

// One hierarchy: the Objects view, the type trees from Types on, and a view for each View node.
Hierarchy Placer::MakeHierarchy(std::u16string name, const std::vector<std::vector<size_t>>& roots,
                                const std::vector<size_t>& index) const
{
    Hierarchy hierarchy;
    hierarchy.name = name;
    hierarchy.displayName.byLcid.emplace_back(kLcidInvariant, std::move(name));
    for (size_t v = 0; v < roots.size(); ++v) {
        View view;
        if (v == 0) {
            view.name = u"Objects";
        } else if (v <= kTypeTreeCount) {
            view.name = kTypeTrees[v - 1].view;
        } else {
            view.name = m_viewNodes[v - 1 - kTypeTreeCount].name;
            view.displayName = m_viewNodes[v - 1 - kTypeTreeCount].displayName;
        }
        if (view.displayName.byLcid.empty()) view.displayName.byLcid.emplace_back(kLcidInvariant, view.name);
        for (size_t r : roots[v]) view.roots.push_back(static_cast<NodeIndex>(index[r]));
        hierarchy.views.push_back(std::move(view));
    }
    return hierarchy;
}

}  // namespace

Placed PlaceNodes(const ParsedSet& parsed, size_t base, std::u16string name)
{
    return Placer(parsed).Place(base, std::move(name));
}

void AppendPlaced(Placed&& placed, Model& out)
{
    out.hierarchies.reserve(out.hierarchies.size() + 1);
    if (out.nodes.empty()) {
        out.nodes = std::move(placed.nodes);
    } else {
        out.nodes.reserve(out.nodes.size() + placed.nodes.size());
        std::move(placed.nodes.begin(), placed.nodes.end(), std::back_inserter(out.nodes));
    }
    out.hierarchies.push_back(std::move(placed.hierarchy));
}

}  // namespace sim::plant::opcua
