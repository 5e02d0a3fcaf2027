// Search over every node of a model, and the index it keeps of the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kocore.h"
#include "sim/models/model.h"
#include "sim/models/views.h"

namespace sim::plant {

// ---- Search ----

struct SearchHit {
    KoRefBlock ref{};
    std::string name;
    std::string displayName;
    std::string path;
    std::string displayPath;
    std::optional<Placement> placement;  // the node's view and the places above it; none when no
        // view reaches the node
    // 0 the name, display name or id is the text, 1 the name or display name begins with it,
    // 2 holds it, 3 only the path holds it (a node below a match).
    int rank = 0;
    // The node's NodeId in the set's form (NodeIdText); empty for a node not read from a file.
    std::string nodeId;
    // Where only a display name in another language than the one asked for matched: that
    // language's LCID and text. 0 and empty otherwise.
    uint32_t matchedLcid = 0;
    std::string matchedText;
};
struct SearchResult {
    size_t total = 0;  // every node that matches
    std::vector<SearchHit> hits;  // at most `limit`, best first
    bool more = false;  // the answer's size ended the hits before `limit` or `total` did
};
constexpr size_t kDefaultSearchLimit = 100;
// The most hits an answer may ask for, and the most bytes its hits' texts and REFs may take
// (SearchHitBytes): a hit deep in a chain of places carries every place above it, so the count
// alone does not bound an answer.
constexpr size_t kMaxSearchLimit = 10000;
constexpr size_t kMaxSearchBytes = size_t{8} << 20;
// Every node of the model (every view) whose name, display name in any language, path or id (the REF
// in the host's text form, whole, or for a loaded node its NodeId as a file writes it, whole:
// "ns=1;i=5", read with each file's namespace table) holds the text, compared after simple Unicode case folding
// ("ä" finds "Ä"; "ss" does not find "ß"). Best first: the name or display name is the text, then
// begins with it, then holds it, then only the path holds it; within each kind, a match by the
// name or the display name for `lcid` before one by a display name of another language only, then
// model order. An empty text (after trimming nothing) matches nothing.
// The hits end at `limit`, or before the hit that would take them past `maxBytes` (`more` says
// so); the first hit is always there.
SearchResult Search(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit = kDefaultSearchLimit,
                    size_t maxBytes = kMaxSearchBytes);

// One hit as SearchEach hands it over: the model's texts, and the paths and places written from
// the node's chain of parents into buffers that the next hit reuses. Valid during the call only.
struct SearchHitView {
    KoRefBlock ref{};
    int rank = 0;  // as SearchHit's
    std::u16string_view name;
    std::u16string_view displayName;  // for the LCID asked for
    std::u16string_view path;
    std::u16string_view displayPath;
    bool placed = false;  // a view reaches the node: `view` and `above` say where
    KoRefBlock view{};
    std::vector<KoRefBlock> above;  // root first
    std::string nodeId;  // as SearchHit's
    uint32_t matchedLcid = 0;  // as SearchHit's
    std::u16string_view matchedText;
};
// Search's hits one at a time, best first, at most `limit`, until `take` returns false; returns
// the total. Nothing of a hit outlives its call, so an answer written straight from the views
// costs what is written and no more.
size_t SearchEach(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit,
                  const std::function<bool(const SearchHitView&)>& take);
// The same from the hit after the first `skip` (which are not handed over): the next part of a
// longer answer, in the same order.
size_t SearchEach(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t skip, size_t limit,
                  const std::function<bool(const SearchHitView&)>& take);
// What a hit counts against a byte ceiling: the UTF-8 of its texts (the four, its NodeId and the
// text matched in another language) and the text forms of its REF, its view's and those of the
// places above it.
size_t SearchHitBytes(const SearchHitView& hit);

// Builds what Search, PlacesAbove and ListViews keep of a model (folded names in one block, the
// views' sizes), once; the platform does it for its model. A model without it (or changed since)
// gets a temporary one per call.
void IndexModel(Model& model);

}  // namespace sim::plant
