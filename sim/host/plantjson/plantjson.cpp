#include "sim/host/plantjson/plantjson.h"

#include <cstdio>

#include "sim/common/utf.h"
#include "sim/host/kit/texts.h"

namespace host {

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
        hierarchies.push_back(
            PlantJson{{"name", hierarchy.name}, {"displayName", hierarchy.displayName}, {"views", views}});
    }
    return hierarchies;
}

PlantJson PlacementJson(const std::optional<sim::plant::Placement>& placement)
{
    PlantJson out = PlantJson::object();
    out["view"] = placement ? PlantJson(FormatRef(&placement->view)) : PlantJson(nullptr);
    PlantJson above = PlantJson::array();
    if (placement) {
        for (const KoRefBlock& ref : placement->above) above.push_back(FormatRef(&ref));
    }
    out["above"] = above;
    return out;
}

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
    out += '"';
    for (const char c : scratch) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void AppendRef(std::string& out, const KoRefBlock& ref)
{
    out += '"';
    out += FormatRef(&ref);
    out += '"';
}

}  // namespace

std::string SearchJsonText(const sim::plant::Model& model, std::string_view text, uint32_t lcid, size_t limit,
                           size_t maxBytes)
{
    // Each hit is written straight from what the search hands over, so the answer costs its own
    // bytes; the hit that would take it past maxBytes is left out, and "more" says so.
    std::string results = "[";
    std::string entry, scratch;
    bool more = false;
    const size_t total = sim::plant::SearchEach(model, text, lcid, limit, [&](const sim::plant::SearchHitView& hit) {
        entry.clear();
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
        entry += '}';
        if (results.size() > 1 && results.size() + entry.size() > maxBytes) {
            more = true;
            return false;
        }
        results += entry;
        return true;
    });
    results += more ? "],\"more\":true}" : "],\"more\":false}";
    results.insert(0, "{\"total\":" + std::to_string(total) + ",\"results\":");
    return results;
}

PlantJson NodeJson(const sim::plant::NodeDetails& d, const std::optional<sim::plant::Placement>& placement)
{
    PlantJson model = PlantJson::object();
    auto text = [&model](const char* key, const std::string& value) {
        if (!value.empty()) model[key] = value;
    };
    text("nodeId", d.nodeId);
    text("namespaceUri", d.namespaceUri);
    text("browseName", d.browseName);
    text("nodeClass", d.nodeClass);
    if (d.typeDefinition) {
        model["typeDefinition"] = FormatRef(&*d.typeDefinition);
        model["typeDefinitionText"] = d.typeDefinitionText;
    } else if (!d.typeDefinitionText.empty()) {
        model["typeDefinition"] = d.typeDefinitionText;
    }
    text("dataType", d.dataType);
    if (d.value) model["value"] = *d.value;
    text("description", d.description);
    PlantJson names = PlantJson::object();
    for (const auto& [lcid, name] : d.displayNames) names[std::to_string(lcid)] = name;
    model["displayNames"] = names;
    model["children"] = d.children;
    PlantJson references = PlantJson::array();
    for (const sim::plant::NodeReference& r : d.references) {
        references.push_back(PlantJson{{"forward", r.forward},
                                       {"type", r.type},
                                       {"target", r.target ? PlantJson(FormatRef(&*r.target)) : PlantJson(nullptr)},
                                       {"targetText", r.targetText}});
    }
    model["references"] = references;
    PlantJson body;
    body["record"] = nullptr;
    body["model"] = std::move(model);
    PlantJson place = PlacementJson(placement);
    body["view"] = std::move(place["view"]);
    body["above"] = std::move(place["above"]);
    return body;
}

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
