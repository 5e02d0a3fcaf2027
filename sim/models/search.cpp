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
#include "sim/models/describe.h"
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

namespace {

// The nodes that match, best first: at most `limit` of each order, in model order, and how many
// match in all. The orders are 2 * K for a match of kind K (0 the text, 1 begins with it, 2
// holds it) by the name or the display name asked for, 2 * K + 1 for one by a display name of
// another language only, and kPathOnly where only the path holds the text.
constexpr uint8_t kPathOnly = 6;
constexpr size_t kOrders = 7;
struct Ranked {
    size_t total = 0;
    std::array<std::vector<NodeIndex>, kOrders> byOrder;
};

// The order of a node's match (kNoMatch: none), from its fields in the index: field 0 its name,
// `asked` the display name for the LCID asked for (0: none).
uint8_t OrderOf(const SearchIndex& index, NodeIndex node, uint8_t asked, std::string_view text, bool& nameHolds)
{
    const char* at = index.folded.data() + index.start[node];
    const char* end = index.folded.data() + index.start[node + 1];
    uint8_t own = kNoMatch;
    uint8_t other = kNoMatch;
    nameHolds = false;
    for (size_t k = 0; at < end; ++k) {
        const size_t length = std::strlen(at);
        std::string_view field(at, length);
        if (length == 2 && at[0] == SearchIndex::kRepeat) field = index.Field(node, k);
        const uint8_t rank = FieldRank(field, text);
        if (k == 0) nameHolds = rank != kNoMatch;
        if (k == 0 || k == asked) {
            own = std::min(own, rank);
        } else {
            other = std::min(other, rank);
        }
        at += length + 1;
    }
    if (own != kNoMatch && own <= other) return static_cast<uint8_t>(2 * own);
    if (other != kNoMatch) return static_cast<uint8_t>(2 * other + 1);
    return kNoMatch;
}

uint8_t AskedField(const Model& model, const SearchIndex& index, const std::vector<uint8_t>& displayFields,
                   NodeIndex node, uint32_t lcid)
{
    return index.layoutOf[node] == SearchIndex::kOtherLayout ? OtherDisplayField(model.nodes[node], lcid)
                                                             : displayFields[index.layoutOf[node]];
}

Ranked Rank(const Model& model, const SearchIndex& index, std::string_view utf8Text, const std::string& text,
            uint32_t lcid, size_t limit)
{
    Ranked result;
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
        bool holds = false;
        rank[node] = OrderOf(index, node, AskedField(model, index, displayFields, node, lcid), text, holds);
        nameHolds[node] = holds;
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
        if (pathHolds[x] == 2 && rank[x] == kNoMatch) rank[x] = kPathOnly;
    }

    // Best first, and in model order within each order.
    for (NodeIndex x = 0; x < count; ++x) {
        if (rank[x] == kNoMatch) continue;
        ++result.total;
        if (result.byOrder[rank[x]].size() < limit) result.byOrder[rank[x]].push_back(x);
    }
    return result;
}

// Where a node is: the view of the top of its chain of places and the places above it, root
// first, written into `hit` (whose buffer of places the previous hit leaves behind).
void Place(const Model& model, const SearchIndex& index, NodeIndex node, SearchHitView& hit)
{
    hit.placed = false;
    hit.above.clear();
    NodeIndex top = node;
    for (NodeIndex at = index.ParentOf(model, node); at != kNoNode; at = index.ParentOf(model, at)) {
        if (hit.above.size() >= model.nodes.size()) return;  // a ring, which no view reaches
        hit.above.push_back(NodeRefBlock(at));
        top = at;
    }
    const auto view = index.rootView.find(top);
    if (view == index.rootView.end()) {
        hit.above.clear();
        return;
    }
    const auto [h, v] = index.views[view->second];
    hit.view = ViewRefBlock(h, v);
    hit.placed = true;
    std::reverse(hit.above.begin(), hit.above.end());
}

size_t Utf8Size(std::u16string_view text)
{
    size_t size = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            size += 1;
        } else if (c < 0x800) {
            size += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            size += 4;
            ++i;
        } else {
            size += 3;
        }
    }
    return size;
}

}  // namespace

size_t SearchEach(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit,
                  const std::function<bool(const SearchHitView&)>& take)
{
    return SearchEach(model, utf8Text, lcid, 0, limit, take);
}

size_t SearchEach(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t skip, size_t limit,
                  const std::function<bool(const SearchHitView&)>& take)
{
    const std::string text = FoldUtf8(utf8Text);
    if (text.empty() || model.nodes.empty()) return 0;
    const std::shared_ptr<const SearchIndex> held = IndexOf(model);
    const SearchIndex& index = *held;
    const size_t wanted = skip > SIZE_MAX - limit ? SIZE_MAX : skip + limit;
    const Ranked ranked = Rank(model, index, utf8Text, text, lcid, wanted);
    const std::vector<uint8_t> displayFields = DisplayFields(index, lcid);
    // Each hit is read from the model into the same buffers: its texts are the model's own, its
    // paths and places are written from its chain of parents, and nothing is kept once it is taken.
    SearchHitView hit;
    std::u16string pathBuffer, displayPathBuffer;
    size_t seen = 0;
    for (size_t order = 0; order < ranked.byOrder.size(); ++order) {
        for (NodeIndex x : ranked.byOrder[order]) {
            if (seen++ < skip) continue;
            if (seen > wanted) return ranked.total;
            const Node& n = model.nodes[x];
            hit.ref = NodeRefBlock(x);
            hit.rank = order == kPathOnly ? 3 : static_cast<int>(order / 2);
            hit.name = n.name;
            hit.displayName = n.displayName.Resolve(lcid);
            hit.path = PathInto(model, x, pathBuffer);
            hit.displayPath = DisplayPathInto(model, x, lcid, displayPathBuffer);
            Place(model, index, x, hit);
            hit.nodeId = NodeIdText(model, x);
            // Found by a display name of another language only: the first of those that matches as well.
            hit.matchedLcid = 0;
            hit.matchedText = {};
            if (order != kPathOnly && order % 2 == 1) {
                const uint8_t asked = AskedField(model, index, displayFields, x, lcid);
                for (size_t k = 1; k <= n.displayName.byLcid.size(); ++k) {
                    if (k != asked && FieldRank(index.Field(x, k), text) == order / 2) {
                        hit.matchedLcid = n.displayName.byLcid[k - 1].first;
                        hit.matchedText = n.displayName.byLcid[k - 1].second;
                        break;
                    }
                }
            }
            if (!take(hit)) return ranked.total;
        }
    }
    return ranked.total;
}

size_t SearchHitBytes(const SearchHitView& hit)
{
    // A REF's text form: each field in hexadecimal, without leading zeros, and five dots.
    auto refSize = [](const KoRefBlock& ref) {
        size_t size = 5;
        for (uint32_t field : ref.m_fields) {
            do {
                ++size;
                field >>= 4;
            } while (field != 0);
        }
        return size;
    };
    size_t size = Utf8Size(hit.name) + Utf8Size(hit.displayName) + Utf8Size(hit.path) + Utf8Size(hit.displayPath) +
                  Utf8Size(hit.matchedText) + hit.nodeId.size() + refSize(hit.ref) + refSize(hit.view);
    for (const KoRefBlock& place : hit.above) size += refSize(place);
    return size;
}

SearchResult Search(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit, size_t maxBytes)
{
    SearchResult result;
    size_t bytes = 0;
    result.total = SearchEach(model, utf8Text, lcid, limit, [&](const SearchHitView& view) {
        bytes += SearchHitBytes(view);
        if (bytes > maxBytes && !result.hits.empty()) {
            result.more = true;
            return false;
        }
        SearchHit hit;
        hit.ref = view.ref;
        hit.name = sim::utf::ToUtf8(view.name);
        hit.displayName = sim::utf::ToUtf8(view.displayName);
        hit.path = sim::utf::ToUtf8(view.path);
        hit.displayPath = sim::utf::ToUtf8(view.displayPath);
        if (view.placed) hit.placement = Placement{view.view, view.above};
        hit.rank = view.rank;
        hit.nodeId = view.nodeId;
        hit.matchedLcid = view.matchedLcid;
        hit.matchedText = sim::utf::ToUtf8(view.matchedText);
        result.hits.push_back(std::move(hit));
        return true;
    });
    return result;
}

}  // namespace sim::plant
