// How far the views reach, measured against a reading of the XML of its own: every node that
// HierarchicalReferences or any subtype of it (the model's own subtypes included, as the loaded
// ReferenceTypes declare them) leads to forward from the Root folder must sit in some view, but
// for the folders and base types that the views themselves stand for.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sim/models/modelformat.h"
#include "sim/models/modelpath.h"
#include "sim/plant/plant.h"
#include "tests/common/scratch_folder.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

namespace {

using sim::plant::Model;

// ---- The oracle: the XML read with nothing of the loader ----

std::string Trimmed(const char* text)
{
    // A text of nothing but white space comes out empty: the first search finds no character, so
    // the erase takes everything, and the second search gives npos, whose + 1 wraps to 0. That
    // makes the last erase start at 0 of an empty string, which is allowed.
    std::string s = text;
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
}

// The class is the element's name without its leading "UA", so UAObjectType is kept as
// "ObjectType" and UAView as "View". FromRoot and IsFrame compare against this shortened form.
struct OracleNode {
    std::string cls;  // "Object", "Variable", ...
    std::string browseName;
    // Type and target are already in the global form that keys the node map, so they can be looked
    // up without the file's own namespace table or aliases. The target need not be among the nodes
    // read.
    struct Ref {
        std::string type, target;
        bool forward;
    };
    std::vector<Ref> refs;
};

// Every node of the files, by a NodeId that names it in the whole set: "URI|K=ID".
struct Oracle {
    // The map is ordered, so the nodes are walked in the same order on each run, and with them the
    // choice of the parent that FromRoot notes for a node.
    std::map<std::string, OracleNode> nodes;
    std::string error;

    // Brings a NodeId as one file writes it to a form that compares equal across files. With
    // urn:subtypes as the file's first Uri, "ns=1;i=11" becomes "urn:subtypes|i=11", while "i=84"
    // has no namespace part and gets the core URI. The table must hold at least the core entry,
    // since uris[0] is read in every case.
    static std::string Global(const std::string& written, const std::vector<std::string>& uris,
                              const std::map<std::string, std::string>& aliases)
    {
        std::string id = written;
        // Aliases are resolved first, because the text behind an alias is itself a NodeId that may
        // still carry a namespace index.
        if (auto it = aliases.find(id); it != aliases.end()) id = it->second;
        std::string uri = uris[0];
        if (id.rfind("ns=", 0) == 0) {
            const size_t semi = id.find(';');
            const size_t ns = std::stoul(id.substr(3, semi - 3));
            // An index beyond the file's table becomes a made-up URI such as "?7". The id then
            // still has a distinct key, instead of reading past the end of the table or passing
            // for a core node.
            uri = ns < uris.size() ? uris[ns] : "?" + std::to_string(ns);
            id = id.substr(semi + 1);
        } else if (id.rfind("nsu=", 0) == 0) {
            const size_t semi = id.find(';');
            uri = id.substr(4, semi - 4);
            id = id.substr(semi + 1);
        }
        // Numeric ids go through a number and back, so that leading zeros make no second key:
        // "i=0085" and "i=85" both end as "i=85".
        if (id.rfind("i=", 0) == 0) id = "i=" + std::to_string(std::stoull(id.substr(2)));
        // The hexadecimal digits of a GUID may be written in either case, so they are lowered.
        // String ids are left alone, since case tells them apart.
        if (id.rfind("g=", 0) == 0)
            std::transform(id.begin(), id.end(), id.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return uri + "|" + id;
    }

    // Adds one file to what earlier calls have read. The namespace table and the aliases are
    // local, because an index or an alias has meaning only within its own file. If the file can't
    // be loaded, the nodes gathered so far stay as they are and the error names the file.
    bool Read(const std::string& file)
    {
        pugi::xml_document doc;
        if (!doc.load_file(file.c_str())) {
            error = file + ": not read";
            return false;
        }
        const pugi::xml_node root = doc.child("UANodeSet");
        // Index 0 is the core namespace, which a file doesn't list itself; its own Uri entries
        // follow from 1. Without this first entry every "ns=" index would be off by one.
        std::vector<std::string> uris{"http://opcfoundation.org/UA/"};
        for (pugi::xml_node uri : root.child("NamespaceUris").children("Uri"))
            uris.push_back(Trimmed(uri.child_value()));
        // Filled before any node element is looked at, since the reference types and targets below
        // may be written as aliases.
        std::map<std::string, std::string> aliases;
        for (pugi::xml_node alias : root.child("Aliases").children("Alias"))
            aliases[alias.attribute("Alias").value()] = Trimmed(alias.child_value());
        for (pugi::xml_node el : root.children()) {
            const std::string name = el.name();
            // Node elements are told by their "UA" prefix, so NamespaceUris, Aliases and the like
            // are passed over.
            if (name.rfind("UA", 0) != 0 || name == "UANodeSet") continue;
            // A node that occurs in two files gets one entry: the references of both add up, while
            // class and browse name are those of the element read last.
            OracleNode& node = nodes[Global(el.attribute("NodeId").value(), uris, aliases)];
            node.cls = name.substr(2);
            node.browseName = el.attribute("BrowseName").value();
            for (pugi::xml_node ref : el.child("References").children("Reference")) {
                // An absent IsForward reads as an empty string and counts as forward, which is the
                // schema's default. Both XML spellings of false, the word and the digit 0, turn
                // the reference round.
                const std::string forward = ref.attribute("IsForward").value();
                node.refs.push_back({Global(Trimmed(ref.attribute("ReferenceType").value()), uris, aliases),
                                     Global(Trimmed(ref.child_value()), uris, aliases),
                                     !(forward == "false" || forward == "0")});
            }
        }
        return true;
    }

    // What HierarchicalReferences and its subtypes reach forward from the Root folder, whichever
    // end writes a reference; with each node the one it was first reached from.
    std::map<std::string, std::string> FromRoot() const
    {
        // The numbers appended to this prefix are core ids: 33 is HierarchicalReferences, 45 is
        // HasSubtype and 84 is the Root folder.
        const std::string core = "http://opcfoundation.org/UA/|i=";
        // Maps a supertype to its direct subtypes. Only ReferenceType nodes are asked, as
        // HasSubtype links object, variable and data types in the same way and those have no part
        // in this tree.
        std::unordered_map<std::string, std::vector<std::string>> subtypes;
        for (const auto& [id, node] : nodes) {
            if (node.cls != "ReferenceType") continue;
            for (const auto& r : node.refs) {
                if (r.type != core + "45") continue;
                // Either end may declare the link. A forward reference is written by the
                // supertype, an inverse one by the subtype, and both are stored from supertype to
                // subtype.
                if (r.forward)
                    subtypes[id].push_back(r.target);
                else
                    subtypes[r.target].push_back(id);
            }
        }
        std::unordered_set<std::string> hierarchical;
        std::deque<std::string> pending{core + "33"};
        while (!pending.empty()) {
            const std::string t = pending.front();
            pending.pop_front();
            // A type that is already in the set isn't expanded again. This keeps the walk finite
            // if the types form a loop, and cheap if both ends declare the same link. For
            // kOwnSubtypes it goes from 33 to 34, 35 and 36, then on to 44, 45 and 16362, and so
            // down to the model's own types 1, 2 and 3. Type 4 is never met.
            if (!hierarchical.insert(t).second) continue;
            for (const std::string& s : subtypes[t]) pending.push_back(s);
        }
        std::unordered_map<std::string, std::vector<std::string>> children;
        for (const auto& [id, node] : nodes) {
            for (const auto& r : node.refs) {
                // References to nodes that no file declares are dropped, so that each id in the
                // result is also a key of the node map. Measure relies on this when it looks ids
                // up with at().
                if (!hierarchical.count(r.type) || !nodes.count(r.target)) continue;
                if (r.forward)
                    children[id].push_back(r.target);
                else
                    children[r.target].push_back(id);
            }
        }
        std::map<std::string, std::string> reached;
        const std::string root = core + "84";
        // Without a Root folder the result is empty, and a caller that checks only for missed
        // nodes would pass. The package test therefore also checks that the count is above zero.
        if (!nodes.count(root)) return reached;
        reached[root] = "";
        std::deque<std::string> queue{root};
        while (!queue.empty()) {
            const std::string at = queue.front();
            queue.pop_front();
            for (const std::string& c : children[at]) {
                // The first parent to reach a node wins, and later ones neither replace it nor
                // queue the node again. As the queue is first in, first out, the parent noted lies
                // on a shortest path from Root.
                if (reached.emplace(c, at).second) queue.push_back(c);
            }
        }
        return reached;
    }
};

// The hash the loader keeps for a node's NodeId, from the oracle's "URI|K=ID" and the set's table.
std::optional<uint64_t> LoaderHash(const std::string& global, const sim::plant::LoadedFiles& set)
{
    // The first bar is the separator that Global puts in, so a bar within a string id further on
    // stays part of the id.
    const size_t bar = global.find('|');
    const std::string uri = global.substr(0, bar);
    // The index comes from the loaded set's table, not from the file's, as the two may number the
    // same URI differently. If the set has urn:subtypes at 1, then "urn:subtypes|i=11" is hashed
    // as "1;i=11".
    for (size_t i = 0; i < set.namespaces.size(); ++i) {
        if (set.namespaces[i] == uri) return sim::plant::KeyHash(std::to_string(i) + ";" + global.substr(bar + 1));
    }
    // A namespace that the set doesn't know has no hash; Measure then treats the node as one that
    // no view holds.
    return std::nullopt;
}

// The core nodes that the views stand for: the folders above and between them (Root, Objects,
// Types, Views, the folders of each class of type, EventTypes and InterfaceTypes), the base types
// whose subtypes are the type trees' roots. A view's name stands for its View node likewise.
bool IsFrame(const std::string& global, const OracleNode& node)
{
    // Ids are compared as text, which works because Global has brought numeric ids to one
    // spelling. An entry added here excuses that node from being reached in every set measured.
    static const std::set<std::string> kFrames = {"84", "85",   "86",    "87", "88", "89", "90",
                                                  "91", "3048", "17708", "58", "62", "24", "31"};
    const std::string core = "http://opcfoundation.org/UA/|i=";
    if (node.cls == "View") return true;
    // The prefix ends in "i=", so a model's own node with the number 85 isn't taken for the
    // Objects folder.
    return global.rfind(core, 0) == 0 && kFrames.count(global.substr(core.size())) > 0;
}

// Each node reached from Root is counted in exactly one way, so fromRoot equals reached plus
// frames plus the number missed.
struct Reach {
    size_t fromRoot = 0, reached = 0;
    std::vector<std::string> missed;  // not frames: "NodeId (BrowseName, Class) below PARENT"
    size_t frames = 0;
};

// Sets the oracle's list of nodes against the keys of the loaded model. The files must be those
// the model was loaded from, the required ones included; otherwise the two sides would speak of
// different sets.
Reach Measure(const std::vector<std::string>& files, const Model& model)
{
    Oracle oracle;
    for (const std::string& file : files) {
        // A file that can't be read fails the test, but the rest are still measured, so one run
        // shows as much as possible.
        if (!oracle.Read(file)) ADD_FAILURE() << oracle.error;
    }
    std::unordered_set<uint64_t> placed;
    for (const auto& set : model.loaded) placed.insert(set->key.begin(), set->key.end());
    Reach reach;
    for (const auto& [id, parent] : oracle.FromRoot()) {
        ++reach.fromRoot;
        // The last loaded entry supplies the namespace table, so the model must have at least one
        // entry in its loaded list.
        const std::optional<uint64_t> hash = LoaderHash(id, *model.loaded.back());
        // Placement is tested before IsFrame, so a folder or base type that some view does hold
        // counts as reached and not as a frame.
        if (hash && placed.count(*hash)) {
            ++reach.reached;
            continue;
        }
        const OracleNode& node = oracle.nodes.at(id);
        if (IsFrame(id, node)) {
            ++reach.frames;
            continue;
        }
        reach.missed.push_back(id + " (" + node.browseName + ", " + node.cls + ") below " + parent);
    }
    return reach;
}

// The model is loaded first, then the same list is resolved once more to learn which files it
// stands for, as the oracle has to read the required files too. Failures are added and reported by
// the return value, because the fatal ASSERT macros can't be used in a function that returns one.
bool LoadSet(const std::vector<std::string>& given, Model& model, std::vector<std::string>& files)
{
    sim::plant::ModelSet set;
    for (const std::string& file : given) set.sources.push_back(sim::plant::ModelSource::File(file));
    std::vector<std::string> warnings;
    std::string error;
    if (!sim::plant::LoadModels(set, model, warnings, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    sim::plant::ResolvedModels resolved;
    if (!sim::plant::ResolveModels(given, sim::plant::ModelFolders({}, given), resolved, error)) {
        ADD_FAILURE() << error;
        return false;
    }
    files = resolved.files;
    return true;
}

// A file without a header names no core among what it requires: its set is measured with the core.
std::vector<std::string> WithCore(const std::vector<std::string>& given)
{
    sim::plant::ResolvedModels resolved;
    std::string error;
    // If the list can't be resolved it is handed back unchanged, and LoadSet, which resolves the
    // same list, reports the failure.
    if (!sim::plant::ResolveModels(given, sim::plant::ModelFolders({}, given), resolved, error)) return given;
    for (const std::string& file : resolved.files) {
        sim::plant::ModelHeader header;
        // Where the core is already among the resolved files the list stays as it is, so that the
        // core isn't given twice. A file whose header can't be read simply doesn't count as the
        // core.
        if (sim::plant::ReadModelHeader(file, header, error) && header.uri == "http://opcfoundation.org/UA/")
            return given;
    }
    std::vector<std::string> with{nodeset_test::PathOf(nodeset_test::kCore)};
    with.insert(with.end(), given.begin(), given.end());
    return with;
}

void Report(const std::string& what, const Reach& reach)
{
    std::printf("%s: views reach %zu of %zu (%zu frames the views stand for, %zu missed)\n", what.c_str(),
                reach.reached, reach.fromRoot, reach.frames, reach.missed.size());
    for (const std::string& m : reach.missed) std::printf("  missed %s\n", m.c_str());
}

// A model's own subtypes of HasProperty and of Organizes, a core subtype of HierarchicalReferences
// other than the three the views used to follow, and a subtype declared by its supertype's element.
constexpr const char* kOwnSubtypes = R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:subtypes</Uri></NamespaceUris>
  <UAObject NodeId="i=84" BrowseName="Root"><References>
    <Reference ReferenceType="i=35">i=85</Reference></References></UAObject>
  <UAObject NodeId="i=85" BrowseName="Objects"/>
  <UAReferenceType NodeId="i=31" BrowseName="References"/>
  <UAReferenceType NodeId="i=33" BrowseName="HierarchicalReferences"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=31</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=34" BrowseName="HasChild"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=35" BrowseName="Organizes"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=44" BrowseName="Aggregates"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=34</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=46" BrowseName="HasProperty"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=44</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=45" BrowseName="HasSubtype"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=34</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=16362" BrowseName="AlarmGroupMember"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=35</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="ns=1;i=1" BrowseName="1:HasTestResult"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=46</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=36" BrowseName="HasEventSource"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="ns=1;i=2" BrowseName="1:MadeUpOf"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=44</Reference>
    <Reference ReferenceType="i=45">ns=1;i=3</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="ns=1;i=3" BrowseName="1:MadeUpOfPart"/>
  <UAReferenceType NodeId="ns=1;i=4" BrowseName="1:LocatedIn"/>
  <UAObject NodeId="ns=1;i=10" BrowseName="1:Cell"><References>
    <Reference ReferenceType="i=35" IsForward="false">i=85</Reference>
    <Reference ReferenceType="ns=1;i=1">ns=1;i=11</Reference>
    <Reference ReferenceType="i=16362">ns=1;i=12</Reference>
    <Reference ReferenceType="i=36">ns=1;i=13</Reference>
    <Reference ReferenceType="ns=1;i=3">ns=1;i=14</Reference>
    <Reference ReferenceType="ns=1;i=4">ns=1;i=15</Reference></References></UAObject>
  <UAVariable NodeId="ns=1;i=11" BrowseName="1:Result"/>
  <UAObject NodeId="ns=1;i=12" BrowseName="1:Alarm"/>
  <UAObject NodeId="ns=1;i=13" BrowseName="1:Source"/>
  <UAObject NodeId="ns=1;i=14" BrowseName="1:Part"/>
  <UAObject NodeId="ns=1;i=15" BrowseName="1:NotHierarchical"/>
</UANodeSet>
)";

// Each child of Cell hangs on a different kind of subtype: Result on the model's subtype of
// HasProperty, Alarm on a core subtype of Organizes, Source on HasEventSource, and Part on a type
// that only its supertype's forward reference places in the tree.
TEST(ViewsReach, EverySubtypeOfHierarchicalReferencesIsFollowed)
{
    testcommon::ScratchFolder folder("reach");
    const std::string file = (folder.Path() / "subtypes.xml").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(file) << kOwnSubtypes;
    sim::plant::ModelSet set;
    set.sources.push_back(sim::plant::ModelSource::File(file));
    // The file brings the few core nodes it needs itself, so no further models are to be looked
    // for.
    set.findRequired = false;
    Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadModels(set, model, warnings, error)) << error;
    std::vector<std::string> paths;
    for (sim::plant::NodeIndex i = 0; i < model.nodes.size(); ++i)
        paths.push_back(nodeset_test::Utf8(sim::plant::PathOf(model, i)));
    std::sort(paths.begin(), paths.end());
    // LocatedIn is declared with no supertype: not hierarchical, its target stays out.
    for (const char* path : {"Cell/Result", "Cell/Alarm", "Cell/Source", "Cell/Part"}) {
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    }
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "Cell/NotHierarchical"), paths.end());
    // The oracle reaches seven nodes here: Root, Objects, Cell and its four children. The
    // reference types don't count, as nothing links them below Root.
    const Reach reach = Measure({file}, model);
    Report("subtypes", reach);
    EXPECT_TRUE(reach.missed.empty());
}

// The seven companion models loaded together, and each model of the package with what it requires.
TEST(ViewsReach, CompanionModelsAndEveryPackageModelAreReachedWhole)
{
    REQUIRE_NODESETS();
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> companions;
    for (const char* name :
         {"Opc.Ua.Machinery.NodeSet2.xml", "Opc.Ua.Di.NodeSet2.xml", "Opc.Ua.Woodworking.NodeSet2.xml",
          "Opc.Ua.CNC.NodeSet.xml", "Opc.Ua.Robotics.NodeSet2.xml", "Opc.Ua.PackML.NodeSet2.xml",
          "Opc.Ua.MachineTool.NodeSet2.xml"}) {
        companions.push_back(nodeset_test::PathOf(name));
    }
    sets.push_back(companions);
    for (const std::string& name : nodeset_test::kPackageModels) sets.push_back({nodeset_test::PathOf(name)});
    size_t fromRoot = 0, reached = 0, frames = 0;
    for (const auto& given : sets) {
        const std::string what =
            given.size() > 1 ? std::string("seven companion models") : given[0].substr(nodeset_test::kDir.size() + 1);
        SCOPED_TRACE(what);
        // A fresh model for each set, so that nodes placed by an earlier set can't hide a node
        // missed in this one.
        Model model;
        std::vector<std::string> files;
        // LoadSet has already recorded the failure, and the trace above names the set, so the loop
        // goes on to the next one.
        if (!LoadSet(WithCore(given), model, files)) continue;
        const Reach reach = Measure(files, model);
        Report(what, reach);
        // The totals add up per set: a core node reached in ten sets counts ten times.
        fromRoot += reach.fromRoot;
        reached += reach.reached;
        frames += reach.frames;
        // An oracle that reaches nothing also misses nothing, so the check below would hold
        // without any node having been compared.
        EXPECT_GT(reach.fromRoot, 0u);
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(reach.missed.empty()) << reach.missed.size() << " missed, the first " << reach.missed.front();
    }
    std::printf("all sets: views reach %zu of %zu, %zu frames\n", reached, fromRoot, frames);
}

}  // namespace
