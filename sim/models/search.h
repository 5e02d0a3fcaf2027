// Search over every node of a model, and the index it keeps of the model.
#pragma once

#include <cstddef>
#include <cstdint>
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
};
struct SearchResult {
    size_t total = 0;  // every node that matches
    std::vector<SearchHit> hits;  // at most `limit`, best first
};
constexpr size_t kDefaultSearchLimit = 100;
// Every node of the model (every view) whose name, display name for `lcid`, path or id (the REF
// in the host's text form, whole, or for a loaded node its NodeId as a file writes it, whole:
// "ns=1;i=5", read with each file's namespace table) holds the text, compared after simple Unicode case folding
// ("ä" finds "Ä"; "ss" does not find "ß"). Best first: the name or display name is the text, then
// begins with it, then holds it, then only the path holds it; within each, in model order. An
// empty text (after trimming nothing) matches nothing.
SearchResult Search(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit = kDefaultSearchLimit);

// Builds what Search, PlacesAbove and ListViews keep of a model (folded names in one block, the
// views' sizes), once; the platform does it for its model. A model without it (or changed since)
// gets a temporary one per call.
void IndexModel(Model& model);

}  // namespace sim::plant
