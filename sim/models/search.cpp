// Search over every node of the model: case folding, the index of folded names and the ranking.
#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>

#include "sim/common/simobject.h"
#include "sim/common/utf.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/refs.h"
#include "sim/models/search.h"
#include "sim/models/search_index.h"
#include "sim/models/views.h"

namespace sim::plant {

namespace {

struct FoldPair {
    uint32_t from;
    uint32_t to;
};
constexpr FoldPair kFolds[] = {
#include "sim/models/casefold_table.inc"
};

}  // namespace

char32_t FoldCodePoint(char32_t c)
{
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), static_cast<uint32_t>(c),
                                     [](const FoldPair& pair, uint32_t cp) { return pair.from < cp; });
    return it != std::end(kFolds) && it->from == c ? static_cast<char32_t>(it->to) : c;
}

void AppendFolded(std::string& out, std::u16string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            // A zero unit would end the field early; names never hold one, but keep the block sound.
            // Neither a zero (it ends a field) nor the index's mark of a repeated text may be in it.
            out += cp == 0 || cp == static_cast<char32_t>(SearchIndex::kRepeat)
                       ? ' '
                       : static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        sim::utf::AppendUtf8(out, FoldCodePoint(cp));
    }
}

std::string FoldUtf8(std::string_view text)
{
    std::string out;
    AppendFolded(out, sim::utf::FromUtf8(text));
    return out;
}

std::string_view SearchIndex::Field(NodeIndex node, size_t field) const
{
    const char* begin = folded.data() + start[node];
    const char* end = folded.data() + start[node + 1];
    const char* at = begin;
    for (size_t k = 0; at < end; ++k) {
        const size_t length = std::strlen(at);
        if (k == field) {
            // A text stored once stands for a later field equal to it: kRepeat and its field.
            if (length == 2 && at[0] == kRepeat && at[1] >= '0' && static_cast<size_t>(at[1] - '0') < field) {
                return Field(node, static_cast<size_t>(at[1] - '0'));
            }
            return std::string_view(at, length);
        }
        at += length + 1;
    }
    return {};
}

std::shared_ptr<const SearchIndex> BuildIndex(const Model& model)
{
    auto index = std::make_shared<SearchIndex>();
    const size_t count = model.nodes.size();
    index->nodeCount = count;

    // Folded names, the display texts after them.
    index->start.reserve(count + 1);
    std::string field;
    std::vector<uint32_t> layout;
    std::map<std::vector<uint32_t>, uint8_t> layouts;
    index->layoutOf.reserve(count);
    for (const Node& node : model.nodes) {
        index->start.push_back(static_cast<uint32_t>(index->folded.size()));
        const size_t nameAt = index->folded.size();
        AppendFolded(index->folded, node.name);
        index->folded += '\0';
        for (const auto& entry : node.displayName.byLcid) {
            field.clear();
            AppendFolded(field, entry.second);
            // Stored once: a text equal to an earlier field of the node is a mark and its field.
            int repeated = -1;
            int k = 0;
            for (size_t at = nameAt; at < index->folded.size() && k < 32; ++k) {
                const size_t length = std::strlen(index->folded.data() + at);
                if (field.size() == length && index->folded.compare(at, length, field) == 0) {
                    repeated = k;
                    break;
                }
                at += length + 1;
            }
            if (repeated >= 0 && !field.empty()) {
                index->folded += SearchIndex::kRepeat;
                index->folded += static_cast<char>('0' + repeated);  // never a zero, which ends the field
            } else {
                index->folded += field;
            }
            index->folded += '\0';
        }
        // The node's layout of display texts: which LCIDs, in which order.
        layout.clear();
        for (const auto& entry : node.displayName.byLcid) layout.push_back(entry.first);
        auto known = layouts.find(layout);
        if (known == layouts.end() && index->layouts.size() < SearchIndex::kOtherLayout) {
            known = layouts.emplace(layout, static_cast<uint8_t>(index->layouts.size())).first;
            index->layouts.push_back(layout);
        }
        index->layoutOf.push_back(known == layouts.end() ? SearchIndex::kOtherLayout : known->second);
    }
    index->start.push_back(static_cast<uint32_t>(index->folded.size()));
    index->folded.shrink_to_fit();

    // The views in flat order, the first view of each root, and the views' sizes.
    for (uint32_t h = 0; h < model.hierarchies.size(); ++h) {
        for (uint32_t v = 0; v < model.hierarchies[h].views.size(); ++v) {
            const uint32_t ordinal = static_cast<uint32_t>(index->views.size());
            index->views.emplace_back(h, v);
            for (NodeIndex root : model.hierarchies[h].views[v].roots) index->rootView.emplace(root, ordinal);
        }
    }
    index->viewCount = index->views.size();

    // Whole stored paths (FillPaths) mean no path parents: the place parents are found the way
    // FillPaths walks, depth first through the views in order, each node where it is first met.
    bool pathParents = false;
    for (const Node& node : model.nodes) {
        if (node.pathParent != kNoNode) {
            pathParents = true;
            break;
        }
    }
    if (!pathParents && count > 0) {
        index->parents.assign(count, kNoNode);
        std::vector<bool> done(count, false);
        std::vector<std::pair<NodeIndex, NodeIndex>> stack;  // node, the parent that pushed it
        for (const Hierarchy& hierarchy : model.hierarchies) {
            for (const View& view : hierarchy.views) {
                for (NodeIndex root : view.roots) {
                    stack.emplace_back(root, kNoNode);
                    while (!stack.empty()) {
                        const auto [at, parent] = stack.back();
                        stack.pop_back();
                        if (at >= count || done[at]) continue;
                        done[at] = true;
                        index->parents[at] = parent;
                        const std::vector<NodeIndex>& children = model.nodes[at].children;
                        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, at);
                    }
                }
            }
        }
    }

    // Each view's reach: a stamp per node says which view's walk has counted it.
    std::vector<uint32_t> stamp(count, 0);
    std::vector<bool> reached(count, false);
    std::vector<NodeIndex> queue;
    for (uint32_t ordinal = 0; ordinal < index->views.size(); ++ordinal) {
        const auto [h, v] = index->views[ordinal];
        size_t nodes = 0;
        queue.clear();
        for (NodeIndex root : model.hierarchies[h].views[v].roots) {
            if (root < count && stamp[root] != ordinal + 1) {
                stamp[root] = ordinal + 1;
                queue.push_back(root);
            }
        }
        for (size_t next = 0; next < queue.size(); ++next) {
            const NodeIndex at = queue[next];
            ++nodes;
            reached[at] = true;
            for (NodeIndex child : model.nodes[at].children) {
                if (child < count && stamp[child] != ordinal + 1) {
                    stamp[child] = ordinal + 1;
                    queue.push_back(child);
                }
            }
        }
        index->viewNodes.push_back(nodes);
    }
    index->unreached = static_cast<size_t>(std::count(reached.begin(), reached.end(), false));
    return index;
}

std::shared_ptr<const SearchIndex> IndexOf(const Model& model)
{
    size_t views = 0;
    for (const Hierarchy& hierarchy : model.hierarchies) views += hierarchy.views.size();
    if (model.index && model.index->nodeCount == model.nodes.size() && model.index->viewCount == views) {
        return model.index;
    }
    return BuildIndex(model);
}

void IndexModel(Model& model)
{
    model.index.reset();
    model.index = BuildIndex(model);
}

namespace {

constexpr uint8_t kNoMatch = 0xFF;

// Per layout of display texts, the field of the display name for `lcid`, or 0 (none): the text
// that Texts::Resolve picks from texts of those LCIDs in that order.
std::vector<uint8_t> DisplayFields(const SearchIndex& index, uint32_t lcid)
{
    std::vector<uint8_t> fields;
    fields.reserve(index.layouts.size());
    for (const std::vector<uint32_t>& layout : index.layouts) {
        Texts texts;
        for (uint32_t id : layout) texts.byLcid.emplace_back(id, std::u16string());
        const std::u16string& text = texts.Resolve(lcid);
        uint8_t field = 0;
        for (size_t k = 0; k < texts.byLcid.size(); ++k) {
            if (&texts.byLcid[k].second == &text) field = static_cast<uint8_t>(k + 1);
        }
        fields.push_back(field);
    }
    return fields;
}

// The same for a node whose layout is not among the index's.
uint8_t OtherDisplayField(const Node& node, uint32_t lcid)
{
    const std::u16string& text = node.displayName.Resolve(lcid);
    for (size_t k = 0; k < node.displayName.byLcid.size() && k < 255; ++k) {
        if (&node.displayName.byLcid[k].second == &text) return static_cast<uint8_t>(k + 1);
    }
    return 0;
}

// How well one field matches: 0 it is the text, 1 begins with it, 2 holds it.
uint8_t FieldRank(std::string_view field, std::string_view text)
{
    if (field == text) return 0;
    if (field.substr(0, text.size()) == text) return 1;
    if (field.find(text) != std::string_view::npos) return 2;
    return kNoMatch;
}

bool EndsWith(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

SearchResult Search(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit)
{
    SearchResult result;
    const std::string text = FoldUtf8(utf8Text);
    if (text.empty() || model.nodes.empty()) return result;
    const std::shared_ptr<const SearchIndex> held = IndexOf(model);
    const SearchIndex& index = *held;
    const size_t count = model.nodes.size();

    const std::vector<uint8_t> displayFields = DisplayFields(index, lcid);
    std::vector<uint8_t> rank(count, kNoMatch);
    // Whether the node's own name holds the text: its path then holds it too, and its places below.
    std::vector<uint8_t> nameHolds(count, 0);

    // Every occurrence in the block of folded texts, taken node by node.
    const char* base = index.folded.data();
    const size_t size = index.folded.size();
    size_t position = 0;
    NodeIndex node = 0;
    while (position < size) {
        const size_t at = std::string_view(base, size).find(text, position);
        if (at == std::string_view::npos) break;
        while (index.start[node + 1] <= at) ++node;
        const std::string_view name = index.Field(node, 0);
        uint8_t best = FieldRank(name, text);
        nameHolds[node] = best != kNoMatch;
        const uint8_t display = index.layoutOf[node] == SearchIndex::kOtherLayout
                                    ? OtherDisplayField(model.nodes[node], lcid)
                                    : displayFields[index.layoutOf[node]];
        if (display != 0) best = std::min(best, FieldRank(index.Field(node, display), text));
        rank[node] = best;
        position = index.start[node + 1];
    }

    // The id as the host prints it, whole, or a loaded node's NodeId, whole.
    {
        sim::Ref ref;
        if (KoSimRefFromText(std::string(utf8Text), ref.put())) {
            if (const std::optional<NodeIndex> named = FindNode(model, ref.get())) rank[*named] = 0;
        }
        // A loaded node's NodeId, as a file writes it.
        for (NodeIndex named : NodesOfNodeId(model, utf8Text)) rank[named] = 0;
    }

    // Paths: a node's path holds the text when the text ends in one of the places of its chain.
    // Split at '/', the text must end at place x: x's name begins with the last part, the places
    // above x are the middle parts, and the place above those ends with the first part.
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
        const size_t slash = text.find('/', from);
        parts.push_back(
            std::string_view(text).substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    std::vector<uint8_t> ends;
    if (parts.size() == 1) {
        ends = std::move(nameHolds);
    } else {
        ends.assign(count, 0);
        for (NodeIndex x = 0; x < count; ++x) {
            if (index.Field(x, 0).substr(0, parts.back().size()) != parts.back()) continue;
            NodeIndex at = x;
            bool ok = true;
            for (size_t j = parts.size() - 1; j-- > 0 && ok;) {
                at = index.ParentOf(model, at);
                if (at == kNoNode) {
                    ok = false;
                } else if (j > 0) {
                    ok = index.Field(at, 0) == parts[j];
                } else {
                    ok = EndsWith(index.Field(at, 0), parts[0]);
                }
            }
            ends[x] = ok;
        }
    }
    // The places whose chain runs through a place where the text ends: 0 not known yet, 1 no,
    // 2 yes. With few such places, walked down from each of them (a chain of places is a tree, so
    // each node is taken once); with many, each other node walks up until it meets a known one.
    // Either way the nodes touched are few where the answer is plain.
    std::vector<uint8_t> pathHolds(count, 0);
    const size_t endCount = static_cast<size_t>(std::count(ends.begin(), ends.end(), uint8_t{1}));
    if (endCount * 2 <= count) {
        std::vector<NodeIndex> stack;
        for (NodeIndex x = 0; x < count; ++x) {
            if (!ends[x] || pathHolds[x] == 2) continue;
            pathHolds[x] = 2;
            stack.push_back(x);
            while (!stack.empty()) {
                const NodeIndex at = stack.back();
                stack.pop_back();
                for (NodeIndex child : model.nodes[at].children) {
                    if (child < count && pathHolds[child] != 2 && index.ParentOf(model, child) == at) {
                        pathHolds[child] = 2;
                        stack.push_back(child);
                    }
                }
            }
        }
    } else {
        std::vector<NodeIndex> chain;
        for (NodeIndex x = 0; x < count; ++x) {
            if (pathHolds[x] != 0) continue;
            chain.clear();
            uint8_t state = 1;
            for (NodeIndex at = x; at != kNoNode && chain.size() <= count; at = index.ParentOf(model, at)) {
                if (pathHolds[at] != 0) {
                    state = pathHolds[at];
                    break;
                }
                if (ends[at]) {
                    pathHolds[at] = 2;
                    state = 2;
                    break;
                }
                chain.push_back(at);
            }
            for (NodeIndex n : chain) pathHolds[n] = state;
        }
    }
    for (NodeIndex x = 0; x < count; ++x) {
        if (pathHolds[x] == 2 && rank[x] == kNoMatch) rank[x] = 3;
    }

    // Best first, and in model order within each rank.
    std::array<std::vector<NodeIndex>, 4> byRank;
    for (NodeIndex x = 0; x < count; ++x) {
        if (rank[x] == kNoMatch) continue;
        ++result.total;
        if (byRank[rank[x]].size() < limit) byRank[rank[x]].push_back(x);
    }
    for (size_t r = 0; r < byRank.size(); ++r) {
        for (NodeIndex x : byRank[r]) {
            if (result.hits.size() >= limit) break;
            SearchHit hit;
            hit.ref = NodeRefBlock(x);
            const Node& n = model.nodes[x];
            hit.name = sim::utf::ToUtf8(n.name);
            hit.displayName = sim::utf::ToUtf8(n.displayName.Resolve(lcid));
            hit.path = sim::utf::ToUtf8(PathOf(model, x));
            hit.displayPath = sim::utf::ToUtf8(DisplayPathOf(model, x, lcid));
            hit.placement = PlacesAbove(model, &hit.ref);
            hit.rank = static_cast<int>(r);
            result.hits.push_back(std::move(hit));
        }
    }
    return result;
}

}  // namespace sim::plant
