// Texts by language, path filling and the index check of the plant model.
#include "sim/plant/model.h"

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
    size_t length;  // once escaped (a stored path is taken as it is)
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

// The units of `p[0..4)` that need an escape before them, as LanesEqual gives them.
inline uint64_t ToEscape(const char16_t* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return LanesEqual(w, kSeparators) | LanesEqual(w, kEscapes);
}

inline bool NeedsEscape(char16_t c) noexcept { return c == kPathSeparator || c == kPathEscape; }

// Names are read four units at a time: a path is asked for several times per node of a read.
size_t EscapedLength(const std::u16string& name) noexcept
{
    const char16_t* p = name.data();
    const char16_t* end = p + name.size();
    size_t length = name.size();
    // Each lane's bit moved to its bottom, then the four summed into the top lane.
    for (; end - p >= 4; p += 4) length += static_cast<size_t>(((ToEscape(p) >> 15) * 0x0001000100010001ull) >> 48);
    for (; p != end; ++p) length += NeedsEscape(*p);
    return length;
}

// Writes `name` escaped at `out`, which has room for EscapedLength(name) units; returns the end.
char16_t* WriteEscaped(const std::u16string& name, size_t escapedLength, char16_t* out) noexcept
{
    const char16_t* p = name.data();
    const char16_t* end = p + name.size();
    if (escapedLength == name.size()) return std::copy(p, end, out);
    for (; end - p >= 4; p += 4) {
        if (ToEscape(p) == 0) {
            out = std::copy(p, p + 4, out);
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            if (NeedsEscape(p[i])) *out++ = kPathEscape;
            *out++ = p[i];
        }
    }
    for (; p != end; ++p) {
        if (NeedsEscape(*p)) *out++ = kPathEscape;
        *out++ = *p;
    }
    return out;
}

// Makes a path in two passes: the pieces from `node` up to the first node with a stored path (or
// a root) with their lengths, then the path written once into `out` at its size. The pieces'
// buffer is kept per thread: a path is asked for several times per node of every read, and the
// walk up to the root is then made without allocating anything.
template <typename Stored, typename Name>
void MakePath(const Model& model, NodeIndex node, std::u16string& out, Stored stored, Name name)
{
    thread_local std::vector<PathPiece> pieces;
    pieces.clear();
    size_t total = 0;
    for (NodeIndex at = node; at != kNoNode && pieces.size() <= model.nodes.size();) {
        const Node& n = model.nodes[at];
        if (const std::u16string* path = stored(n)) {
            pieces.push_back({path, path->size(), true});
            total += path->size();
            break;
        }
        const std::u16string& text = name(n);
        const size_t length = EscapedLength(text);
        pieces.push_back({&text, length, false});
        total += length;
        at = n.pathParent;
    }
    if (!pieces.empty()) total += pieces.size() - 1;  // the separators
    out.resize(total);
    char16_t* at = out.data();
    for (size_t i = pieces.size(); i-- > 0;) {
        const PathPiece& piece = pieces[i];
        if (i + 1 != pieces.size()) *at++ = kPathSeparator;
        if (piece.stored) {
            at = std::copy(piece.text->begin(), piece.text->end(), at);
        } else {
            at = WriteEscaped(*piece.text, piece.length, at);
        }
    }
}

}  // namespace

void PathInto(const Model& model, NodeIndex node, std::u16string& out)
{
    const Node& self = model.nodes[node];
    if (!self.path.empty()) {
        out.assign(self.path);
        return;
    }
    MakePath(
        model, node, out, [](const Node& n) { return n.path.empty() ? nullptr : &n.path; },
        [](const Node& n) -> const std::u16string& { return n.name; });
}

void DisplayPathInto(const Model& model, NodeIndex node, uint32_t lcid, std::u16string& out)
{
    const Node& self = model.nodes[node];
    if (!self.displayPath.byLcid.empty()) {
        out.assign(self.displayPath.Resolve(lcid));
        return;
    }
    MakePath(
        model, node, out,
        [lcid](const Node& n) { return n.displayPath.byLcid.empty() ? nullptr : &n.displayPath.Resolve(lcid); },
        [lcid](const Node& n) -> const std::u16string& { return n.displayName.Resolve(lcid); });
}

std::u16string PathOf(const Model& model, NodeIndex node)
{
    std::u16string path;
    PathInto(model, node, path);
    return path;
}

std::u16string DisplayPathOf(const Model& model, NodeIndex node, uint32_t lcid)
{
    std::u16string path;
    DisplayPathInto(model, node, lcid, path);
    return path;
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
