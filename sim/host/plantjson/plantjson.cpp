#include "sim/host/plantjson/plantjson.h"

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
    return PlantJson{{"total", result.total}, {"results", results}};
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
