/*
 * Turns plant-model results into the JSON that goes out, and turns a text that comes in back into
 * the node it names. Most of the builders fill a PlantJson tree from a result that was already
 * gathered; the text form of the search skips the tree and appends to a string while the search
 * runs. Ids are written through FormatRef, and a hit or a node carries its "view" and "above"
 * beside its own data. The functions keep no state between calls, so what they return depends on
 * the arguments and on the model passed in.
 */
#include "sim/host/plantjson/plantjson.h"

#include <string>
#include <vector>

#include "sim/common/jsontext.h"
#include "sim/common/utf.h"
#include "sim/host/kit/texts.h"

namespace host {

// The arrays are created explicitly, so an empty list gives [] and a hierarchy without views gives
// "views": [], where a default-constructed value would give null.
PlantJson ViewsJson(const sim::plant::ViewList& list)
{
    PlantJson hierarchies = PlantJson::array();
    for (const sim::plant::HierarchyInfo& hierarchy : list.hierarchies) {
        PlantJson views = PlantJson::array();
        for (const sim::plant::ViewInfo& view : hierarchy.views) {
            views.push_back(PlantJson{{"name", view.name},
                                      {"displayName", view.displayName},
                                      {"id", FormatRef(&view.ref)},
                                      {"nodes", view.nodes}});
        }
        hierarchies.push_back(PlantJson{{"name", hierarchy.name},
                                        {"displayName", hierarchy.displayName},
                                        {"views", views},
                                        {"namespaces", hierarchy.namespaces}});
    }
    return hierarchies;
}

// Both members are present in every case: without a placement "view" is null and "above" is [].
// Callers rely on this when they move the two out by key.
PlantJson PlacementJson(const std::optional<sim::plant::Placement>& placement)
{
    PlantJson out = PlantJson::object();
    // Both branches are wrapped in PlantJson because a conditional needs one common type, and a
    // bare nullptr would not become a JSON null beside a string.
    out["view"] = placement ? PlantJson(FormatRef(&placement->view)) : PlantJson(nullptr);
    PlantJson above = PlantJson::array();
    if (placement) {
        for (const KoRefBlock& ref : placement->above) above.push_back(FormatRef(&ref));
    }
    out["above"] = above;
    return out;
}

// Builds the same members for a hit as SearchJsonText writes by hand; a member changed in one has
// to be changed in the other for the two answers to keep one shape.
PlantJson SearchJson(const sim::plant::SearchResult& result)
{
    PlantJson results = PlantJson::array();
    for (const sim::plant::SearchHit& hit : result.hits) {
        PlantJson entry{{"record", PlantJson{{"name", hit.name},
                                             {"displayName", hit.displayName},
                                             {"id", FormatRef(&hit.ref)},
                                             {"path", hit.path},
                                             {"displayPath", hit.displayPath},
                                             {"hasChildren", true}}}};
        PlantJson placement = PlacementJson(hit.placement);
        entry["view"] = std::move(placement["view"]);
        entry["above"] = std::move(placement["above"]);
        entry["displayPath"] = hit.displayPath;
        entry["nodeId"] = hit.nodeId.empty() ? PlantJson(nullptr) : PlantJson(hit.nodeId);
        // An lcid of 0 stands for "no matched text to report" and gives null rather than an object
        // with an empty name.
        entry["matched"] = hit.matchedLcid == 0
                               ? PlantJson(nullptr)
                               : PlantJson{{"lcid", hit.matchedLcid}, {"displayName", hit.matchedText}};
        results.push_back(std::move(entry));
    }
    return PlantJson{{"total", result.total}, {"results", results}, {"more", result.more}};
}

namespace {

// A JSON string of UTF-16 text, escaped as the JSON library writes it (ensure_ascii off: UTF-8 as
// it is, the short escapes, \u00XX for other control bytes).
void AppendJsonString(std::string& out, std::u16string_view text, std::string& scratch)
{
    scratch.clear();
    sim::utf::AppendUtf8(scratch, text.data(), text.size());
    sim::json::AppendString(out, scratch);
}

// The id goes between the quotes unescaped, which holds only while FormatRef yields no quote,
// backslash or control character.
void AppendRef(std::string& out, const KoRefBlock& ref)
{
    out += '"';
    out += FormatRef(&ref);
    out += '"';
}

}  // namespace

std::string SearchJsonText(const sim::plant::Model& model, std::string_view text, uint32_t lcid, size_t limit,
                           size_t maxBytes, size_t skip)
{
    // Each hit is written straight from what the search hands over, so the answer costs its own
    // bytes; the hit that would take it past maxBytes is left out, and "more" says so.
    std::string results = "[";
    // Both buffers live outside the callback so that their storage can be reused from hit to hit.
    std::string entry, scratch;
    bool more = false;
    const size_t total =
        sim::plant::SearchEach(model, text, lcid, skip, limit, [&](const sim::plant::SearchHitView& hit) {
            entry.clear();
            // The opening bracket is one byte, so a size above 1 means a hit has already been
            // written. The comma belongs to the entry, so an entry that is dropped leaves no
            // trailing comma behind.
            entry += results.size() > 1 ? ",{\"record\":{\"name\":" : "{\"record\":{\"name\":";
            AppendJsonString(entry, hit.name, scratch);
            entry += ",\"displayName\":";
            AppendJsonString(entry, hit.displayName, scratch);
            entry += ",\"id\":";
            AppendRef(entry, hit.ref);
            entry += ",\"path\":";
            AppendJsonString(entry, hit.path, scratch);
            entry += ",\"displayPath\":";
            AppendJsonString(entry, hit.displayPath, scratch);
            entry += ",\"hasChildren\":true},\"view\":";
            if (hit.placed) {
                AppendRef(entry, hit.view);
            } else {
                entry += "null";
            }
            entry += ",\"above\":[";
            for (size_t i = 0; i < hit.above.size(); ++i) {
                if (i != 0) entry += ',';
                AppendRef(entry, hit.above[i]);
            }
            entry += "],\"displayPath\":";
            AppendJsonString(entry, hit.displayPath, scratch);
            entry += ",\"nodeId\":";
            if (hit.nodeId.empty()) {
                entry += "null";
            } else {
                // The NodeId is UTF-8 while the other texts are UTF-16; it is converted so that it
                // takes the same escaping path. The converted temporary lives until the call
                // returns.
                AppendJsonString(entry, sim::utf::FromUtf8(hit.nodeId), scratch);
            }
            entry += ",\"matched\":";
            if (hit.matchedLcid == 0) {
                entry += "null";
            } else {
                entry += "{\"lcid\":" + std::to_string(hit.matchedLcid) + ",\"displayName\":";
                AppendJsonString(entry, hit.matchedText, scratch);
                entry += '}';
            }
            entry += '}';
            // The first hit is kept whatever its size, so a small maxBytes still yields one
            // result. After that, with 900 bytes collected, an entry of 150 and a maxBytes of
            // 1000, the sum of 1050 drops the entry and sets "more".
            if (results.size() > 1 && results.size() + entry.size() > maxBytes) {
                more = true;
                return false;
            }
            results += entry;
            return true;
        });
    results += more ? "],\"more\":true}" : "],\"more\":false}";
    // The total is known only once the search has returned, so the head is put in front last.
    // Writing it earlier would also break the size tests in the callback, which count on results
    // starting as a lone bracket.
    results.insert(0, "{\"total\":" + std::to_string(total) + ",\"results\":");
    return results;
}

// Joins with exactly one added slash, or none if the hierarchy already ends in one: "A" and "V"
// give "A/V", "A/" and "V" give "A/V" too, and an empty hierarchy gives "V". The empty test must
// come first, since back() needs a character.
std::string ViewPathName(const std::string& hierarchy, const std::string& view)
{
    if (hierarchy.empty()) return view;
    return hierarchy.back() == '/' ? hierarchy + view : hierarchy + "/" + view;
}

// Tests the shape only: after leading blanks it accepts "ns=", "nsu=" or one of i, s, g, b
// followed by '='. So "i=5" passes, while "x=5" and "NS=1" do not, and what follows the '=' is not
// examined. The blanks are cut from the local view alone; the caller's text keeps them.
bool LooksLikeNodeId(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.substr(0, 3) == "ns=" || text.substr(0, 4) == "nsu=") return true;
    return text.size() >= 2 && text[1] == '=' && std::string_view("isgb").find(text[0]) != std::string_view::npos;
}

// Tries the forms in a fixed order: id, NodeId, then path if paths is set. The first form that
// fits decides, so a well-formed id the model lacks is an error and is not retried as a path.
// error is written whenever nothing is returned and left alone on success. malformed may be null;
// it becomes true only when the text fits neither id form and no path resolves it.
std::optional<KoRefBlock> NodeOfText(const sim::plant::Model& model, std::string_view text, bool paths,
                                     std::string& error, bool* malformed)
{
    if (malformed) *malformed = false;
    sim::Ref parsed;
    std::string refError;
    if (ParseRef(text, parsed, refError)) {
        // The id of a view is accepted as well as that of a node. The block is copied into the
        // result, so it does not depend on parsed.
        if (sim::plant::FindNode(model, parsed.get()) || sim::plant::FindView(model, parsed.get()))
            return *parsed.get();
        error = "the platform does not know the id " + std::string(text);
        return std::nullopt;
    }
    if (LooksLikeNodeId(text)) {
        const std::vector<sim::plant::NodeIndex> nodes = sim::plant::NodesOfNodeId(model, text);
        // One NodeId can occur in several model sets. Only a single match is returned; with two,
        // the error says so and asks for the id instead of picking one.
        if (nodes.size() == 1) return sim::plant::NodeRefBlock(nodes.front());
        error = nodes.empty() ? "no node of the model has the NodeId " + std::string(text)
                              : "the NodeId " + std::string(text) + " names a node in each of " +
                                    std::to_string(nodes.size()) + " model sets; name it by its id";
        return std::nullopt;
    }
    if (paths) {
        if (const std::optional<KoRefBlock> named = sim::plant::ResolvePath(model, text)) return named;
        error = "no node has the path '" + std::string(text) +
                "' (nor is it an id: six '.'-separated hexadecimal fields, or a NodeId such as ns=1;i=5)";
    } else {
        error = refError + " (or a NodeId such as ns=1;i=5)";
    }
    if (malformed) *malformed = true;
    return std::nullopt;
}

PlantJson NamespacesJson(const sim::plant::Model& model)
{
    PlantJson sets = PlantJson::array();
    for (const auto& set : model.loaded) sets.push_back(set->namespaces);
    return sets;
}

namespace {

// With a browseName of "Speed" and a nodeId of "ns=1;i=5", "text" is "Speed  ns=1;i=5"; without a
// browseName it is the nodeId alone. "id" is null when the link has no node in the model.
PlantJson LinkJson(const sim::plant::NodeLink& link)
{
    // "text" for people: the BrowseName and the NodeId.
    return PlantJson{{"nodeId", link.nodeId},
                     {"id", link.node ? PlantJson(FormatRef(&*link.node)) : PlantJson(nullptr)},
                     {"text", link.browseName.empty() ? link.nodeId : link.browseName + "  " + link.nodeId},
                     {"browseName", link.browseName},
                     {"displayName", link.displayName},
                     {"nodeClass", link.nodeClass}};
}

}  // namespace

PlantJson NodeJson(const sim::plant::NodeDetails& d, const std::optional<sim::plant::Placement>& placement)
{
    PlantJson model = PlantJson::object();
    // Leaves the key out for an empty string, so a reader must treat a missing key as "nothing
    // known". It writes to model by reference and must not be called once model has been moved
    // into body.
    auto text = [&model](const char* key, const std::string& value) {
        if (!value.empty()) model[key] = value;
    };
    text("nodeId", d.nodeId);
    text("namespaceUri", d.namespaceUri);
    text("browseName", d.browseName);
    text("nodeClass", d.nodeClass);
    // "typeDefinition" holds an id when the type is resolved and plain text otherwise;
    // "typeDefinitionText" is present only beside an id, which lets a reader tell the two apart.
    if (d.typeDefinition) {
        model["typeDefinition"] = FormatRef(&*d.typeDefinition);
        model["typeDefinitionText"] = d.typeDefinitionText;
    } else if (!d.typeDefinitionText.empty()) {
        model["typeDefinition"] = d.typeDefinitionText;
    }
    if (d.typeDefinitionNode) model["typeDefinitionNode"] = LinkJson(*d.typeDefinitionNode);
    text("dataType", d.dataType);
    if (d.dataTypeNode) model["dataTypeNode"] = LinkJson(*d.dataTypeNode);
    if (d.value) model["value"] = *d.value;
    if (d.decodedValue) {
        // The decoder writes JSON of its own; what does not parse is kept as its text.
        PlantJson value = PlantJson::parse(d.decodedValue->json, nullptr, false);
        if (value.is_discarded()) value = d.decodedValue->text;
        model["decodedValue"] =
            PlantJson{{"type", d.decodedValue->type}, {"text", d.decodedValue->text}, {"value", std::move(value)}};
    }
    if (!d.attributes.empty()) {
        PlantJson attributes = PlantJson::object();
        for (const sim::plant::NodeAttribute& a : d.attributes) {
            attributes[a.name] = PlantJson{{"value", a.value}, {"meaning", a.meaning}, {"written", a.written}};
        }
        model["attributes"] = std::move(attributes);
    }
    text("description", d.description);
    text("nodeIdInFile", d.nodeIdInFile);
    PlantJson names = PlantJson::object();
    // JSON keys are strings, so the language number is written in decimal: 1033 becomes "1033".
    for (const auto& [lcid, name] : d.displayNames) names[std::to_string(lcid)] = name;
    model["displayNames"] = names;
    model["children"] = d.children;
    PlantJson references = PlantJson::array();
    for (const sim::plant::NodeReference& r : d.references) {
        references.push_back(PlantJson{{"forward", r.forward},
                                       {"type", r.type},
                                       {"typeId", r.typeId},
                                       {"inverseName", r.inverseName},
                                       {"target", r.target ? PlantJson(FormatRef(&*r.target)) : PlantJson(nullptr)},
                                       {"targetText", r.targetText},
                                       {"targetBrowseName", r.targetBrowseName},
                                       {"targetDisplayName", r.targetDisplayName},
                                       {"targetClass", r.targetClass}});
    }
    model["references"] = references;
    PlantJson same = PlantJson::array();
    for (const KoRefBlock& other : d.samePath) same.push_back(FormatRef(&other));
    model["pathAmbiguous"] = !d.samePath.empty();
    model["samePath"] = std::move(same);
    // Starts as null and becomes an object with the first key assigned.
    PlantJson body;
    body["record"] = nullptr;
    body["model"] = std::move(model);
    PlantJson place = PlacementJson(placement);
    body["view"] = std::move(place["view"]);
    body["above"] = std::move(place["above"]);
    return body;
}

// Gives the same six members as the "record" of a search hit, but with hasChildren taken from the
// record. r.id only decides whether there is an id; the text written is the stored idText.
PlantJson NodeRecordJson(const Record& r)
{
    return PlantJson{{"name", Utf8(r.name)},
                     {"displayName", Utf8(r.displayName)},
                     {"id", r.id ? PlantJson(r.idText) : PlantJson(nullptr)},
                     {"path", Utf8(r.path)},
                     {"displayPath", Utf8(r.displayPath)},
                     {"hasChildren", r.hasChildren}};
}

}  // namespace host
