// The explorer's answers that the model alone makes (about, views, locate), and the JSON answers
// every route shares: an error, and a body as it is.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/host/explorer/serve.h"
#include "sim/host/http/engine.h"
#include "sim/plant/plant.h"

namespace host::explorer {

using Json = nlohmann::ordered_json;

// An error answer, with the add-on's result code when there is one.
http::Reply ErrorReply(int status, std::string_view message, std::optional<int32_t> code = std::nullopt);
http::Reply JsonReply(const Json& body);
std::string IdText(const KoRefBlock& ref);

// What /api/about says that does not change while the server runs: the model, the add-on's path
// and the model's languages.
Json AboutJson(const ServeOptions& options, const sim::plant::Model& model);
http::Reply ViewsReply(const sim::plant::Model& model, uint32_t lcid);
// The node an id or a path names, with its view and the places above it.
http::Reply LocateReply(const sim::plant::Model& model, std::string_view query);

}  // namespace host::explorer
