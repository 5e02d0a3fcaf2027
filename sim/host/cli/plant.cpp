// views, search and node: what the plant knows, from the platform (node also asks the add-on).
#include "sim/host/cli/commands.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "sim/host/kit/output.h"
#include "sim/host/kit/recordjson.h"
#include "sim/host/plantjson/plantjson.h"

namespace host::commands {

// ---- the plant's views, search and node details ----

using Json = nlohmann::ordered_json;

// Shared by views, search and node, so their JSON has one layout. The ordered type keeps keys in
// the order they were inserted.
void PrintJson(const Json& json)
{
    // The replace handler matters: by default dump throws on text that is not valid UTF-8, and
    // here a bad byte comes out as U+FFFD instead, so one odd name in a model does not cost the
    // whole answer.
    Stdout() << json.dump(host::kRecordsJsonIndent, ' ', false, Json::error_handler_t::replace) << '\n';
}

// Works from the model alone, without calling the add-on. JSON and text are both made from the
// same list.
int RunViews(const CommonOptions& options, const CommandArguments&)
{
    return host::RunWithModel(options, [&](const sim::plant::Model& model) {
        const sim::plant::ViewList list = sim::plant::ListViews(model, static_cast<uint32_t>(options.lcid));
        if (options.json) {
            PrintJson(host::ViewsJson(list));
            // The cast makes the lambda's returns agree on int, since a lambda with a deduced
            // return type cannot mix int with another type.
            return int(host::kExitOk);
        }
        using host::cli::TextEscaped;
        Stdout() << "VIEW\tID\tNAME\tDISPLAY NAME\tNODES\n";
        for (size_t h = 0; h < list.hierarchies.size(); ++h) {
            const sim::plant::HierarchyInfo& hierarchy = list.hierarchies[h];
            for (size_t v = 0; v < hierarchy.views.size(); ++v) {
                const sim::plant::ViewInfo& view = hierarchy.views[v];
                // Both numbers count from 1, and together they are the H.V that FindViewRef
                // accepts for --view: the second view of the first hierarchy prints as 1.2.
                Stdout() << std::to_string(h + 1) << '.' << std::to_string(v + 1) << '\t' << RefText(view.ref) << '\t'
                         << TextEscaped(host::ViewPathName(hierarchy.name, view.name)) << '\t'
                         << TextEscaped(host::ViewPathName(hierarchy.displayName, view.displayName)) << '\t'
                         << std::to_string(view.nodes) << '\n';
            }
        }
        // This closing line goes to standard output after the rows and holds no tabs, so whatever
        // splits the table into columns must expect it.
        Stdout() << std::to_string(list.nodes) << " nodes in the model, " << std::to_string(list.unreached)
                 << " that no view reaches\n";
        return int(host::kExitOk);
    });
}

int RunSearch(const CommonOptions& options, const CommandArguments& arguments)
{
    // at() throws on an empty list, so the text must be there before this runs.
    const std::string& text = arguments.words.at(0);
    return host::RunWithModel(options, [&](const sim::plant::Model& model) {
        const sim::plant::SearchResult found =
            sim::plant::Search(model, text, static_cast<uint32_t>(options.lcid), arguments.limit);
        if (options.json) {
            PrintJson(host::SearchJson(found));
            return int(host::kExitOk);
        }
        using host::cli::TextEscaped;
        Stdout() << "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH\n";
        for (const sim::plant::SearchHit& hit : found.hits) {
            Stdout() << RefText(hit.ref) << '\t' << TextEscaped(hit.name) << '\t' << TextEscaped(hit.displayName)
                     << '\t' << TextEscaped(hit.path) << '\t' << TextEscaped(hit.displayPath) << '\n';
        }
        // These notices go to standard error, which leaves only the table on standard output.
        // Finding nothing is no failure: the header is printed and the status is still kExitOk.
        // With --json none of them is written.
        if (found.total == 0) {
            // The search text is the user's own, so it is escaped before it is echoed.
            host::Say(std::cerr, "no node matches '" + host::cli::MessageEscaped(text) + "'");
        } else if (found.more) {
            // Tested before the count below, because an answer cut by size also holds fewer hits
            // than the total, and the --limit hint would then mislead. The shift by 20 turns bytes
            // into whole MiB: 4194304 gives 4.
            host::Say(std::cerr, std::to_string(found.hits.size()) + " of " + std::to_string(found.total) +
                                     " matches shown, best first: the answer reached its size limit of " +
                                     std::to_string(sim::plant::kMaxSearchBytes >> 20) +
                                     " MiB (a longer text finds fewer)");
        } else if (found.hits.size() < found.total) {
            // With a limit of 50 and 120 matches this says "50 of 120 matches shown".
            host::Say(std::cerr, std::to_string(found.hits.size()) + " of " + std::to_string(found.total) +
                                     " matches shown, best first (--limit N shows more)");
        }
        return int(host::kExitOk);
    });
}

void PrintField(const std::string& name, const std::string& value)
{
    // An empty value prints no line at all, which lets PrintDetails pass optional fields without
    // testing them first.
    if (value.empty()) return;
    std::string line = "  " + name;
    // Values line up at 18 characters, with at least two spaces after the name: "  path" is padded
    // from 6 to 18, while a name of 20 characters makes 22 and is padded to 24.
    line.resize(std::max<size_t>(line.size() + 2, 18), ' ');
    Stdout() << line << host::cli::TextEscaped(value) << '\n';
}

// parent is read only when there is a record, so a caller without one may pass a block it never
// filled.
void PrintDetails(const std::optional<Record>& record, const KoRefBlock* parent, const sim::plant::NodeDetails& d,
                  const std::optional<sim::plant::Placement>& placement)
{
    if (record) {
        Stdout() << "The add-on's record (method 2 of " << RefText(*parent) << "):\n";
        PrintField("name", host::Utf8(record->name));
        PrintField("displayName", host::Utf8(record->displayName));
        PrintField("id", IdColumn(*record));
        PrintField("path", host::Utf8(record->path));
        PrintField("displayPath", host::Utf8(record->displayPath));
        PrintField("hasChildren", record->hasChildren ? "true" : "false");
    } else {
        Stdout() << "The add-on's record: none (no view reaches the node, so no read of method 2 lists it)\n";
    }
    Stdout() << "What the platform's model knows:\n";
    PrintField("name", d.name);
    PrintField("displayName", d.displayName);
    std::string names;
    // Builds one line from all languages, such as "1033 Pump, 1031 Pumpe".
    for (const auto& [lcid, text] : d.displayNames)
        names += (names.empty() ? "" : ", ") + std::to_string(lcid) + " " + text;
    PrintField("displayNames", names);
    PrintField("path", d.path);
    PrintField("displayPath", d.displayPath);
    PrintField("children", std::to_string(d.children));
    if (!d.samePath.empty()) {
        std::string others;
        for (const KoRefBlock& other : d.samePath) others += (others.empty() ? "" : ", ") + RefText(other);
        // samePath holds the other nodes only, hence the one added: two others make "the path
        // names 3 nodes".
        PrintField("pathAmbiguous",
                   "the path names " + std::to_string(d.samePath.size() + 1) + " nodes; also " + others);
    }
    PrintField("nodeId", d.nodeId);
    if (d.nodeIdInFile != d.nodeId) PrintField("nodeIdInFile", d.nodeIdInFile);
    PrintField("namespaceUri", d.namespaceUri);
    PrintField("browseName", d.browseName);
    PrintField("nodeClass", d.nodeClass);
    // A node named by another: its BrowseName and class, its NodeId and id where the model has it.
    auto link = [](const sim::plant::NodeLink& l) {
        std::string out = l.browseName.empty() ? l.nodeId : l.browseName + "  " + l.nodeId;
        if (!l.nodeClass.empty()) out += "  " + l.nodeClass;
        if (l.node) out += "  (" + RefText(*l.node) + ")";
        return out;
    };
    if (d.typeDefinitionNode) {
        PrintField("typeDefinition", link(*d.typeDefinitionNode));
    } else {
        PrintField("typeDefinition",
                   d.typeDefinitionText + (d.typeDefinition ? "  (" + RefText(*d.typeDefinition) + ")" : ""));
    }
    if (d.dataTypeNode) {
        PrintField("dataType", link(*d.dataTypeNode));
    } else {
        PrintField("dataType", d.dataType);
    }
    // The decoded form wins over the raw one. With neither, no value line appears.
    if (d.decodedValue) {
        PrintField("value",
                   d.decodedValue->text + (d.decodedValue->type.empty() ? "" : "  (" + d.decodedValue->type + ")"));
    } else if (d.value) {
        PrintField("value", *d.value);
    }
    for (const sim::plant::NodeAttribute& a : d.attributes) {
        // A dash stands in for an empty value, as PrintField would otherwise drop a written
        // attribute that has no meaning text. An unwritten 1 with the meaning Read prints as "1
        // Read  (default)".
        PrintField(a.name, (a.value.empty() ? std::string("-") : a.value) +
                               (a.meaning.empty() ? "" : "  " + a.meaning) + (a.written ? "" : "  (default)"));
    }
    PrintField("description", d.description);
    if (!d.references.empty()) Stdout() << "  references\n";
    for (const sim::plant::NodeReference& r : d.references) {
        // A reference followed backwards reads by its inverse name with the type behind it, as in
        // "<- ComponentOf (HasComponent)". Without an inverse name the type stands alone and only
        // the arrow tells the direction.
        const std::string type = !r.forward && !r.inverseName.empty() ? r.inverseName + " (" + r.type + ")" : r.type;
        std::string target = r.targetText;
        if (!r.targetBrowseName.empty()) target = r.targetBrowseName + "  " + target;
        if (!r.targetClass.empty()) target += "  " + r.targetClass;
        Stdout() << "    " << (r.forward ? "-> " : "<- ") << host::cli::TextEscaped(type) << "  "
                 << host::cli::TextEscaped(target) << (r.target ? "  (" + RefText(*r.target) + ")" : "") << '\n';
    }
    if (placement) {
        Stdout() << "In view " << RefText(placement->view);
        // Nothing above means the node is a root of the view, so only the view is named.
        if (!placement->above.empty()) {
            Stdout() << " below";
            for (const KoRefBlock& ref : placement->above) Stdout() << ' ' << RefText(ref);
        }
        Stdout() << '\n';
    }
}

int RunNode(const CommonOptions& options, const CommandArguments& arguments)
{
    const std::string& text = arguments.words.at(0);
    return host::RunWithAddon(options, [&](Session& session) {
        const sim::plant::Model& model = session.platform().model();
        // An id as the host prints it, a NodeId in the set's forms, or a path.
        std::string error;
        const std::optional<KoRefBlock> named = host::NodeOfText(model, text, true, error);
        // Text can parse as a well-formed id and still name no node of this model, so the node is
        // looked up as well. The two cases differ in message but share the exit status.
        if (!named || !sim::plant::FindNode(model, &*named)) {
            return host::Fail(named ? "the platform does not know the id " + text : host::cli::MessageEscaped(error),
                              host::kExitUnknownId);
        }
        const KoRefBlock ref = *named;
        // The add-on's record of the node is the one its parent's read of method 2 lists.
        const std::optional<sim::plant::Placement> placement = sim::plant::PlacesAbove(model, &ref);
        std::optional<Record> record;
        KoRefBlock parent{};
        if (placement) {
            // A root is listed by a read on the view itself, any deeper node by a read on the last
            // entry of above, its direct parent: above holding A then B gives B.
            parent = placement->above.empty() ? placement->view : placement->above.back();
            Answer children = session.Children(&parent);
            // Nothing has been printed yet, so a failed read leaves no half-written answer.
            if (children.exit != host::kExitOk) return FailAnswer(children);
            for (Record& r : children.records) {
                // Ids are compared in their printed form. The loop runs to the end, so if an id
                // were listed twice the last record would be kept.
                if (r.id && r.idText == RefText(ref)) record = std::move(r);
            }
        }
        const std::optional<sim::plant::NodeDetails> details =
            sim::plant::Describe(model, &ref, static_cast<uint32_t>(options.lcid));
        if (!details) return host::Fail("the platform does not know the id " + RefText(ref), host::kExitUnknownId);
        if (options.json) {
            Json out = host::NodeJson(*details, placement);
            // The key is left out, not set to null, when there is no record.
            if (record) out["record"] = host::NodeRecordJson(*record);
            PrintJson(out);
        } else {
            PrintDetails(record, &parent, *details, placement);
        }
        return int(host::kExitOk);
    });
}

}  // namespace host::commands
