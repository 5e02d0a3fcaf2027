// Texts by language, path filling and the index check of the plant model.
#include "sim/models/model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim::plant {

const std::u16string* Texts::Find(uint32_t lcid) const
{
    for (const auto& [id, text] : byLcid) {
        if (id == lcid) return &text;
    }
    return nullptr;
}

const std::u16string* Texts::FindSameLanguage(uint32_t lcid) const
{
    // An LCID's low ten bits are its language: 3079 (German, Austria) and 1031 (German, Germany)
    // share 7, 2057 (English, United Kingdom) and 1033 share 9.
    const uint32_t language = lcid & 0x3FF;
    for (const auto& [id, text] : byLcid) {
        if (id != kLcidInvariant && (id & 0x3FF) == language) return &text;
    }
    return nullptr;
}

const std::u16string& Texts::Resolve(uint32_t lcid) const
{
    static const std::u16string kEmpty;
    if (const std::u16string* text = Find(lcid)) return *text;
    if (const std::u16string* text = FindSameLanguage(lcid)) return *text;
    if (const std::u16string* text = Find(kLcidInvariant)) return *text;
    if (!byLcid.empty()) return byLcid.front().second;
    return kEmpty;
}

const char* NodeClassName(NodeKind cls)
{
    switch (cls) {
        case NodeKind::Object:
            return "Object";
        case NodeKind::Variable:
            return "Variable";
        case NodeKind::Method:
            return "Method";
        case NodeKind::View:
            return "View";
        case NodeKind::ObjectType:
            return "ObjectType";
        case NodeKind::VariableType:
            return "VariableType";
        case NodeKind::DataType:
            return "DataType";
        case NodeKind::ReferenceType:
            return "ReferenceType";
        case NodeKind::None:
            break;
    }
    return "";
}

uint64_t KeyHash(std::string_view globalKey)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (char c : globalKey) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

void Texts::Set(uint32_t lcid, std::u16string text)
{
    for (auto& [id, existing] : byLcid) {
        if (id == lcid) {
            existing = std::move(text);
            return;
        }
    }
    byLcid.emplace_back(lcid, std::move(text));
}

namespace {

std::u16string Escaped(const std::u16string& name)
{
    std::u16string out;
    out.reserve(name.size());
    for (char16_t c : name) {
        if (c == kPathSeparator || c == kPathEscape) out.push_back(kPathEscape);
        out.push_back(c);
    }
    return out;
}

std::u16string Joined(const std::u16string& prefix, const std::u16string& name)
{
    if (prefix.empty()) return Escaped(name);
    return prefix + kPathSeparator + Escaped(name);
}

// Every LCID that any node of the model has a display text for: display paths are made for each,
// so that a node whose own texts lack a language still gets a whole path in it (by fallback).
std::vector<uint32_t> AllLcids(const Model& model)
{
    std::vector<uint32_t> lcids;
    auto note = [&](uint32_t lcid) {
        for (uint32_t known : lcids) {
            if (known == lcid) return;
        }
        lcids.push_back(lcid);
    };
    for (const Node& node : model.nodes) {
        for (const auto& entry : node.displayName.byLcid) note(entry.first);
    }
    return lcids;
}

struct PathFiller {
    Model& model;
    std::vector<uint32_t> lcids;
    std::vector<bool> done;

    void Visit(NodeIndex index, const std::u16string& path, const Texts& displayPath)
    {
        if (index >= model.nodes.size() || done[index]) return;
        done[index] = true;
        Node& node = model.nodes[index];
        node.path = Joined(path, node.name);
        node.displayPath = {};
        for (uint32_t lcid : lcids) {
            const std::u16string* parent = displayPath.Find(lcid);
            node.displayPath.Set(lcid, Joined(parent ? *parent : std::u16string(), node.displayName.Resolve(lcid)));
        }
        // Copies: the children's visits may not touch this node again, but the vector of nodes
        // is not resized either; copying keeps the walk obviously safe.
        const std::u16string myPath = node.path;
        const Texts myDisplayPath = node.displayPath;
        const std::vector<NodeIndex> children = node.children;
        for (NodeIndex child : children) Visit(child, myPath, myDisplayPath);
    }
};

}  // namespace

namespace {

// One piece of a path being made: a name to escape, or a stored path that starts it.
struct PathPiece {
    const std::u16string* text;
    bool stored;
};

// Of the four units in `w`, those equal to the unit repeated in every lane of `lanes`: the high
// bit of each such lane set, every other bit clear (exact, no carry between lanes).
constexpr uint64_t LanesEqual(uint64_t w, uint64_t lanes) noexcept
{
    constexpr uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFull;
    const uint64_t x = w ^ lanes;
    return ~(((x & kLow15) + kLow15) | x) & ~kLow15;
}

constexpr uint64_t kSeparators = 0x0001000100010001ull * kPathSeparator;
constexpr uint64_t kEscapes = 0x0001000100010001ull * kPathEscape;

// Whether any of the units `p[0..4)` needs an escape before it.
inline bool AnyToEscape(const char16_t* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (LanesEqual(w, kSeparators) | LanesEqual(w, kEscapes)) != 0;
}

inline bool NeedsEscape(char16_t c) noexcept { return c == kPathSeparator || c == kPathEscape; }

// Writes `name` escaped so that it ends at `end`, which has room for twice its units before it;
// returns where it starts. Names are read four units at a time from their end, as most hold
// neither a separator nor an escape.
char16_t* WriteEscapedBefore(const std::u16string& name, char16_t* end) noexcept
{
    const char16_t* first = name.data();
    const char16_t* p = first + name.size();
    for (; p - first >= 4; p -= 4) {
        if (!AnyToEscape(p - 4)) {
            end -= 4;
            std::memcpy(end, p - 4, 4 * sizeof(char16_t));
            continue;
        }
        for (int i = 1; i <= 4; ++i) {
            *--end = p[-i];
            if (NeedsEscape(p[-i])) *--end = kPathEscape;
        }
    }
    while (p != first) {
        --p;
        *--end = *p;
        if (NeedsEscape(*p)) *--end = kPathEscape;
    }
    return end;
}

// Makes a path in one walk and one write: the pieces from `node` up to the first node with a
// stored path (or a root), then each written escaped from the end of `buffer`, sized for the
// worst case, back to the start. The pieces' vector is kept per thread: a path is asked for for
// every node of every read, and is then made without allocating anything.
template <typename Stored, typename Name>
std::u16string_view MakePath(const Model& model, NodeIndex node, std::u16string& buffer, Stored stored, Name name)
{
    thread_local std::vector<PathPiece> pieces;
    pieces.clear();
    size_t room = 0;
    for (NodeIndex at = node; at != kNoNode && pieces.size() <= model.nodes.size();) {
        const Node& n = model.nodes[at];
        if (const std::u16string* path = stored(n)) {
            pieces.push_back({path, true});
            room += path->size() + 1;
            break;
        }
        const std::u16string& text = name(n);
        pieces.push_back({&text, false});
        room += 2 * text.size() + 1;
        at = n.pathParent;
    }
    if (buffer.size() < room) buffer.resize(room);
    char16_t* const end = buffer.data() + room;
    char16_t* at = end;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const PathPiece& piece = pieces[i];
        if (i != 0) *--at = kPathSeparator;
        if (piece.stored) {
            at -= piece.text->size();
            std::copy(piece.text->begin(), piece.text->end(), at);
        } else {
            at = WriteEscapedBefore(*piece.text, at);
        }
    }
    return {at, static_cast<size_t>(end - at)};
}

}  // namespace

std::u16string_view PathInto(const Model& model, NodeIndex node, std::u16string& buffer)
{
    const Node& self = model.nodes[node];
    if (!self.path.empty()) return self.path;
    return MakePath(
        model, node, buffer, [](const Node& n) { return n.path.empty() ? nullptr : &n.path; },
        [](const Node& n) -> const std::u16string& { return n.name; });
}

std::u16string_view DisplayPathInto(const Model& model, NodeIndex node, uint32_t lcid, std::u16string& buffer)
{
    const Node& self = model.nodes[node];
    if (!self.displayPath.byLcid.empty()) return self.displayPath.Resolve(lcid);
    return MakePath(
        model, node, buffer,
        [lcid](const Node& n) { return n.displayPath.byLcid.empty() ? nullptr : &n.displayPath.Resolve(lcid); },
        [lcid](const Node& n) -> const std::u16string& { return n.displayName.Resolve(lcid); });
}

std::u16string PathOf(const Model& model, NodeIndex node)
{
    std::u16string buffer;
    return std::u16string(PathInto(model, node, buffer));
}

std::u16string DisplayPathOf(const Model& model, NodeIndex node, uint32_t lcid)
{
    std::u16string buffer;
    return std::u16string(DisplayPathInto(model, node, lcid, buffer));
}

void FillPaths(Model& model)
{
    PathFiller filler{model, AllLcids(model), std::vector<bool>(model.nodes.size(), false)};
    for (const Hierarchy& hierarchy : model.hierarchies) {
        for (const View& view : hierarchy.views) {
            for (NodeIndex root : view.roots) filler.Visit(root, {}, {});
        }
    }
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
        if (!filler.done[i]) filler.Visit(i, {}, {});
    }
}

std::string CheckModel(const Model& model)
{
    const size_t count = model.nodes.size();
    for (size_t h = 0; h < model.hierarchies.size(); ++h) {
        const Hierarchy& hierarchy = model.hierarchies[h];
        for (size_t v = 0; v < hierarchy.views.size(); ++v) {
            for (NodeIndex root : hierarchy.views[v].roots) {
                if (root >= count) {
                    return "view " + std::to_string(v) + " of hierarchy " + std::to_string(h) + " names node " +
                           std::to_string(root) + " of " + std::to_string(count);
                }
            }
        }
    }
    for (size_t i = 0; i < count; ++i) {
        for (NodeIndex child : model.nodes[i].children) {
            if (child >= count) {
                return "node " + std::to_string(i) + " names child " + std::to_string(child) + " of " +
                       std::to_string(count);
            }
        }
        const NodeIndex parent = model.nodes[i].pathParent;
        if (parent != kNoNode && parent >= count) {
            return "node " + std::to_string(i) + " names path parent " + std::to_string(parent) + " of " +
                   std::to_string(count);
        }
    }
    // Path parents end at a root: 0 not yet seen, 1 on the chain being walked, 2 known to end.
    std::vector<uint8_t> state(count, 0);
    std::vector<NodeIndex> chain;
    for (size_t i = 0; i < count; ++i) {
        chain.clear();
        NodeIndex at = static_cast<NodeIndex>(i);
        while (at != kNoNode && state[at] == 0) {
            state[at] = 1;
            chain.push_back(at);
            at = model.nodes[at].pathParent;
        }
        if (at != kNoNode && state[at] == 1)
            return "the path parents of node " + std::to_string(at) + " come back to it";
        for (NodeIndex n : chain) state[n] = 2;
    }
    return {};
}

}  // namespace sim::plant
