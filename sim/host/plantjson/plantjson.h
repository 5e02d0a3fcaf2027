// The plant's views and search answers as JSON, written once for the command line (--json views,
// --json search) and the explorer (/api/views, /api/search), so that both print the same.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "sim/plant/plant.h"

namespace host {

using PlantJson = nlohmann::ordered_json;

// [{"name", "displayName", "views": [{"name", "displayName", "id", "nodes"}]}]
PlantJson ViewsJson(const sim::plant::ViewList& list);
// {"view": ID or null, "above": [ID...]}, root first.
PlantJson PlacementJson(const std::optional<sim::plant::Placement>& placement);
// {"total": N, "results": [{"record": {six keys}, "view", "above", "displayPath"}]}
PlantJson SearchJson(const sim::plant::SearchResult& result);

}  // namespace host
