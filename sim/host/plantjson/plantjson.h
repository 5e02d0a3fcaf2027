// The plant's views, search and node answers as JSON, written once for the command line (--json
// views, --json search, --json node) and the explorer (/api/views, /api/search, /api/node), so
// that both print the same; and the one reading of a node's id, NodeId or path that both take.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/host/kit/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

using PlantJson = nlohmann::ordered_json;

// [{"name", "displayName", "views": [{"name", "displayName", "id", "nodes"}], "namespaces": [URI...]}],
// the namespaces the set's table (empty for a model built by code)
PlantJson ViewsJson(const sim::plant::ViewList& list);
// {"view": ID or null, "above": [ID...]}, root first.
PlantJson PlacementJson(const std::optional<sim::plant::Placement>& placement);
// {"total": N, "results": [{"record": {six keys}, "view", "above", "displayPath", "nodeId",
// "matched"}], "more": B}: "more" when the answer's size ended the results before the limit or
// the total did. "nodeId" in the set's form (null for a node not read from a file); "matched"
// null, or {"lcid", "displayName"} where only a display name of another language matched.
PlantJson SearchJson(const sim::plant::SearchResult& result);
// The same answer's text as the server sends it (no spaces), written straight from each hit's
// chain of parents, and ended before the hit that would take it past maxBytes; from the hit after
// the first `skip`, so that the next part of a longer answer can be asked for.
std::string SearchJsonText(const sim::plant::Model& model, std::string_view text, uint32_t lcid, size_t limit,
                           size_t maxBytes = sim::plant::kMaxSearchBytes, size_t skip = 0);

// The node (or view) a text names wherever the host takes an id: its id as the host prints it, a
// NodeId in the set's forms ("ns=2;i=5" with the set's index, "nsu=URI;i=5", "i=2253", and
// "ns=0;i=2253"), or with `paths` a path. Nothing, with `error`, when it names none, or a NodeId
// several loaded sets have. `malformed` says the text is neither an id nor a NodeId (nor a path).
std::optional<KoRefBlock> NodeOfText(const sim::plant::Model& model, std::string_view text, bool paths,
                                     std::string& error, bool* malformed = nullptr);
// A view's name after its hierarchy's, with one '/' between them however the hierarchy's name ends
// (a model URI often ends with one).
std::string ViewPathName(const std::string& hierarchy, const std::string& view);
// Whether a text is written as a NodeId ("i=", "s=", "g=", "b=", "ns=", "nsu=").
bool LooksLikeNodeId(std::string_view text);

// The namespace table of each model set, in the order loaded: [[URI, ...], ...], index 0 the core's.
PlantJson NamespacesJson(const sim::plant::Model& model);

// A node's details: {"record": null, "model": {...}, "view": ID or null, "above": [ID...]}. The
// model holds what the plant knows ("nodeId", "namespaceUri", "browseName", "nodeClass",
// "typeDefinition" (an id, or the text when no node of the model is the type),
// "typeDefinitionText", "typeDefinitionNode" and "dataTypeNode" ({"nodeId", "id", "browseName",
// "displayName", "nodeClass"}), "dataType", "value" (the XML), "decodedValue" ({"type", "text",
// "value"}), "attributes" ({NAME: {"value", "meaning", "written"}}), "description" when it has them,
// "nodeIdInFile", then "displayNames", "children", "references" (each {"forward", "type", "typeId",
// "inverseName", "target", "targetText", "targetBrowseName", "targetDisplayName", "targetClass"})
// and "samePath" with "pathAmbiguous"). The record is the caller's to fill in with NodeRecordJson, once
// the add-on's read of the node's parent has listed it.
PlantJson NodeJson(const sim::plant::NodeDetails& details, const std::optional<sim::plant::Placement>& placement);
// The add-on's record in its own key order: name, displayName, id (null without one), path,
// displayPath, hasChildren.
PlantJson NodeRecordJson(const Record& record);

}  // namespace host
