// The explorer's answers that the model alone makes, and the JSON answers every route shares.
#include "sim/host/explorer/about.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "sim/host/kit/hostcall.h"
#include "sim/host/kit/texts.h"
#include "sim/host/plantjson/plantjson.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"

namespace host::explorer {

namespace {

// The file's full path with every link resolved, as the page shows where a model came from; the
// path as given when it cannot be resolved.
std::string CanonicalOr(const std::string& path)
{
    std::error_code error;
    // The overload with an error_code reports a missing file through it, where the other overload
    // would throw.
    std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

std::string LanguageNameOf(uint32_t lcid)
{
    const std::string_view name = sim::plant::LanguageOf(lcid);
    // A language without a known name is still labelled, for example "LCID 1031".
    return name.empty() ? "LCID " + std::to_string(lcid) : std::string(name);
}

}  // namespace

http::Reply ErrorReply(int status, std::string_view message, std::optional<int32_t> code)
{
    http::Reply reply;
    reply.status = status;
    Json body;
    body["status"] = status;
    body["error"] = http::ReasonOf(status);
    body["message"] = message;
    // Both code fields are left out, not set to null, when the caller passes no result code.
    if (code) {
        body["code"] = CodeHex(*code);
        body["codeName"] = CodeName(*code);
    }
    // Compact output, with invalid UTF-8 replaced. By default dump throws on such bytes, and the
    // message can carry text taken from the request.
    reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return reply;
}

http::Reply JsonReply(const Json& body)
{
    // The status is not set here, so the reply goes out with the one a new Reply has.
    http::Reply reply;
    reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return reply;
}

std::string IdText(const KoRefBlock& ref) { return KoSimRefToText(&ref); }

Json AboutJson(const ServeOptions& options, const sim::plant::Model& model)
{
    Json about;
    // A model without hierarchies gives an empty name; the key is present either way.
    const sim::plant::Hierarchy* first = model.hierarchies.empty() ? nullptr : &model.hierarchies[0];
    about["hierarchy"] = first ? Utf8(first->name) : std::string();
    Json files = Json::array();
    for (const std::string& f : options.modelFiles) {
        files.push_back(CanonicalOr(f));
    }
    about["model"] = options.modelFiles.empty() ? "built-in plant" : "model files";
    about["files"] = files;
    about["nodes"] = model.nodes.size();
    about["namespaces"] = NamespacesJson(model);
    Json models = Json::array();
    for (const sim::plant::ModelChoice& c : model.chosen) {
        models.push_back(Json{{"uri", c.uri},
                              {"file", c.file},
                              {"version", c.version},
                              {"publicationDate", c.publicationDate},
                              {"why", c.why}});
    }
    about["models"] = std::move(models);
    // The whole view listing is built just to read its unreached part.
    about["unreached"] = sim::plant::ListViews(model, static_cast<uint32_t>(options.lcid)).unreached;
    about["addon"] = CanonicalOr(options.addonPath);
    // The set drops repeats and sorts: nodes with texts in 1033 and 1031 and others in 1033 alone
    // give 1031, 1033. Only display names are counted.
    std::set<uint32_t> lcids;
    for (const sim::plant::Node& node : model.nodes) {
        for (const auto& text : node.displayName.byLcid) lcids.insert(text.first);
    }
    Json languages = Json::array();
    for (uint32_t lcid : lcids) languages.push_back(Json{{"lcid", lcid}, {"name", LanguageNameOf(lcid)}});
    about["languages"] = languages;
    about["lcid"] = options.lcid;
    about["lcidName"] = LanguageNameOf(static_cast<uint32_t>(options.lcid));
    return about;
}

http::Reply ViewsReply(const sim::plant::Model& model, uint32_t lcid)
{
    return JsonReply(ViewsJson(sim::plant::ListViews(model, lcid)));
}

// Turns a path or an id into a node, then reports where the views place it. A path wins when both
// are given. A request that names neither, or an id that does not parse as a ref, gets 400; a node
// that cannot be found or placed gets 404.
http::Reply LocateReply(const sim::plant::Model& model, std::string_view query)
{
    std::optional<KoRefBlock> node;
    if (auto path = http::QueryValue(query, "path")) {
        node = sim::plant::ResolvePath(model, *path);
        if (!node) return ErrorReply(404, "no node of the model has the path '" + *path + "'");
    } else if (auto id = http::QueryValue(query, "id")) {
        sim::Ref ref;
        std::string error;
        // An id comes in two notations. Text that looks like a node id is resolved against the
        // model in one step; the rest is parsed as a ref and must then be looked up, because a
        // well-formed id may name no node.
        if (LooksLikeNodeId(*id)) {
            node = NodeOfText(model, *id, false, error);
            if (!node) return ErrorReply(404, error);
        } else {
            if (!ParseRef(*id, ref, error)) return ErrorReply(400, error);
            if (!sim::plant::FindNode(model, ref.get()))
                return ErrorReply(404, "the platform does not know the id " + *id);
            // The block is copied out because ref goes out of scope at the end of this branch,
            // while the node is used below.
            node = *ref.get();
        }
    } else {
        return ErrorReply(400, "the request names no path or id: /api/locate?path=PATH or ?id=ID");
    }
    // The node is set by now, as each branch that failed to find one has returned. It can exist in
    // the model and still have no placement.
    const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, &*node);
    if (!placement) return ErrorReply(404, "no view reaches the node " + IdText(*node));
    Json out = PlacementJson(placement);
    // Added in its text form for path requests too, so the caller learns the id that belongs to
    // the path.
    out["id"] = IdText(*node);
    return JsonReply(out);
}

}  // namespace host::explorer
