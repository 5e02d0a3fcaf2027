// The plant's views, search and node answers as JSON, written once for the command line (--json
// views, --json search, --json node) and the explorer (/api/views, /api/search, /api/node), so
// that both print the same.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "sim/host/kit/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

using PlantJson = nlohmann::ordered_json;

// [{"name", "displayName", "views": [{"name", "displayName", "id", "nodes"}]}]
PlantJson ViewsJson(const sim::plant::ViewList& list);
// {"view": ID or null, "above": [ID...]}, root first.
PlantJson PlacementJson(const std::optional<sim::plant::Placement>& placement);
// {"total": N, "results": [{"record": {six keys}, "view", "above", "displayPath"}]}
PlantJson SearchJson(const sim::plant::SearchResult& result);

// A node's details: {"record": null, "model": {...}, "view": ID or null, "above": [ID...]}. The
// model holds what the plant knows ("nodeId", "namespaceUri", "browseName", "nodeClass",
// "typeDefinition" (an id, or the text when no node of the model is the type),
// "typeDefinitionText", "dataType", "value", "description" when it has them, then "displayNames",
// "children" and "references"). The record is the caller's to fill in with NodeRecordJson, once
// the add-on's read of the node's parent has listed it.
PlantJson NodeJson(const sim::plant::NodeDetails& details, const std::optional<sim::plant::Placement>& placement);
// The add-on's record in its own key order: name, displayName, id (null without one), path,
// displayPath, hasChildren.
PlantJson NodeRecordJson(const Record& record);

}  // namespace host
