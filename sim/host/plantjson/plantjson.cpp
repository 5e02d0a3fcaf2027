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

}  // namespace host
