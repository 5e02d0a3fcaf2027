// Tests of LoadNodeSets: published models against an independent count, odd texts, errors, remap, paths.
#include "sim/models/nodeset.h"
#include "sim/models/modelformat.h"
#include "sim/sys/mappedfile.h"
#include "tests/common/scratch_folder.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sim::plant::LoadNodeSets;
using sim::plant::Model;
using sim::plant::Node;
using sim::plant::NodeIndex;

namespace {

using nodeset_test::kCore;
using nodeset_test::kDi;
using nodeset_test::kIrdi;
using nodeset_test::Utf8;

// Turns published file names into paths through nodeset_test::PathOf and keeps their order. The
// order matters: with several files the loaded hierarchy's name depends on which file comes last,
// as PublishedCompanionsHangUnderTheCoreFolders checks.
std::vector<std::string> Paths(const std::vector<std::string>& names)
{
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(nodeset_test::PathOf(n));
    return paths;
}

// Each set of published files is loaded once per test binary: the core model is several MB.
const Model& Loaded(const std::vector<std::string>& names)
{
    // The key is the list of names in its order, so {kCore, kIrdi, kDi} and {kIrdi, kDi, kCore}
    // are two entries and two loads. The references handed out stay valid while later calls add
    // entries, since a std::map does not move its elements and each model sits in its own heap
    // block.
    static std::map<std::vector<std::string>, std::unique_ptr<Model>> cache;
    auto& slot = cache[names];
    if (!slot) {
        // The slot is filled before the load is tried. After a failed load the failure is reported
        // once, in the test that asked first; later tests with the same names get the model as the
        // failed load left it, without a second report.
        slot = std::make_unique<Model>();
        std::string error;
        if (!LoadNodeSets(Paths(names), *slot, error)) ADD_FAILURE() << error;
    }
    return *slot;
}

// Looks for exactly this LCID and gives null when there is none, with none of the fallbacks of
// Texts::Resolve, so a test can tell a stored text from one that filled in. The pointer goes into
// texts and is good only while those are alive and unchanged.
const std::u16string* Text(const sim::plant::Texts& texts, uint32_t lcid)
{
    for (const auto& [id, text] : texts.byLcid) {
        if (id == lcid) return &text;
    }
    return nullptr;
}

// ---- The independent count: the XML read straight with pugixml, maps of strings, a fixed point. ----

struct XmlRef {
    // Node ids in the form that ReadXml's id function makes, such as "0|i=47". The source is the
    // node whose element holds the reference, which is not the same as the parent: with forward
    // false the target is the parent.
    std::string source, type, target;
    bool forward;
};

struct XmlSet {
    std::map<std::string, std::string> element;  // node id -> element name
    std::map<std::string, std::string> name;  // node id -> browse name without its prefix
    // In document order and with repeats: an edge written at both of its ends stands here twice,
    // once from either side. CountFromXml puts edges into sets, where the two become one.
    std::vector<XmlRef> refs;
};

// Reads the files into one set of maps whose keys mean the same node whichever file wrote them.
// Namespace numbers are local to a file, so they are translated through the URIs before anything
// is stored. A file that does not load is reported as a test failure and then contributes nothing.
XmlSet ReadXml(const std::vector<std::string>& files)
{
    XmlSet set;
    // Shared by the whole set, with the core URI at index 0. A file's table does not have to list
    // that URI: its local table starts with 0 as well, so an id without "ns=" lands in the core
    // namespace.
    std::vector<std::string> uris{"http://opcfoundation.org/UA/"};
    for (const std::string& file : files) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file(file.c_str())) << file;
        pugi::xml_node root = doc.child("UANodeSet");
        std::vector<size_t> local{0};
        for (pugi::xml_node uri : root.child("NamespaceUris").children("Uri")) {
            // Finds the URI's place in the shared table or appends it. With {core, A} already
            // known, a second file listing B and then A gets the local table {0, 2, 1}: B is
            // appended at 2, A is found at 1. That file's "ns=2;i=1" therefore becomes "1|i=1",
            // the key the first file's "ns=1;i=1" also has.
            auto it = std::find(uris.begin(), uris.end(), uri.child_value());
            if (it == uris.end()) it = uris.insert(uris.end(), uri.child_value());
            local.push_back(static_cast<size_t>(it - uris.begin()));
        }
        std::map<std::string, std::string> aliases;
        for (pugi::xml_node a : root.child("Aliases").children("Alias"))
            aliases[a.attribute("Alias").value()] = a.child_value();
        // Makes the key of a node from the text of a NodeId, a reference type or a reference
        // target. White space is trimmed first because reference targets are element text; the
        // alias is replaced before the namespace is looked at, since an alias may itself stand for
        // an id with "ns=". Text of white space alone becomes empty and passes through: npos + 1
        // wraps to 0 in the second erase. The identifier itself is compared as text.
        auto id = [&](std::string s) {
            s.erase(0, s.find_first_not_of(" \t\r\n"));
            s.erase(s.find_last_not_of(" \t\r\n") + 1);
            if (aliases.count(s)) s = aliases[s];
            size_t ns = 0;
            if (s.rfind("ns=", 0) == 0) {
                size_t semi = s.find(';');
                // at() throws for a namespace number beyond the file's table, which ends the test
                // instead of giving a wrong key.
                ns = local.at(std::stoul(s.substr(3, semi - 3)));
                s = s.substr(semi + 1);
            }
            return std::to_string(ns) + "|" + s;
        };
        for (pugi::xml_node el : root.children()) {
            std::string element = el.name();
            // Node elements are the children of the root whose name begins with "UA". This passes
            // over NamespaceUris, Aliases and other header elements.
            if (element.rfind("UA", 0) != 0 || element == "UANodeSet") continue;
            std::string self = id(el.attribute("NodeId").value());
            std::string browse = el.attribute("BrowseName").value();
            size_t colon = browse.find(':');
            if (colon != std::string::npos && colon > 0 && browse.find_first_not_of("0123456789") == colon) {
                browse = browse.substr(colon + 1);
            }
            set.element[self] = element;
            set.name[self] = browse;
            for (pugi::xml_node r : el.child("References").children("Reference")) {
                // An absent IsForward reads as an empty string in pugixml and so counts as
                // forward, which is the attribute's default. Only the exact text "false" turns the
                // edge around.
                set.refs.push_back({self, id(r.attribute("ReferenceType").value()), id(r.child_value()),
                                    std::string(r.attribute("IsForward").value()) != "false"});
            }
        }
    }
    return set;
}

using Levels = std::vector<std::multiset<std::string>>;  // names of the nodes first reached at each depth

// Walks the graph breadth first from the roots and records a node's name at the depth where it is
// first met. The seen set places a node once even with several parents and ends cycles. Names are
// kept in multisets because different nodes may share one, and because the order within a level is
// not compared. Ids that come in as roots or children must be present in xml, or name.at throws.
Levels Bfs(const std::vector<std::string>& roots, const std::map<std::string, std::set<std::string>>& kids,
           const XmlSet& xml)
{
    Levels levels;
    std::set<std::string> seen;
    std::vector<std::string> level;
    for (const auto& r : roots) {
        if (seen.insert(r).second) level.push_back(r);
    }
    while (!level.empty()) {
        levels.emplace_back();
        std::vector<std::string> next;
        for (const auto& n : level) {
            levels.back().insert(xml.name.at(n));
            auto it = kids.find(n);
            if (it == kids.end()) continue;
            for (const auto& c : it->second) {
                if (seen.insert(c).second) next.push_back(c);
            }
        }
        level = next;
    }
    return levels;
}

struct Expected {
    Levels objects, types;
};

// Works out from the raw XML what the first two views should hold, without using the loader. It
// first settles which reference types make hierarchy, then collects the parent-child edges and
// which nodes have a parent in or outside the files, picks the roots from that, and walks both
// trees over the same child lists.
Expected CountFromXml(const std::vector<std::string>& files)
{
    const XmlSet xml = ReadXml(files);
    auto present = [&](const std::string& id) { return xml.element.count(id) != 0; };
    auto is = [&](const std::string& id, const char* element) { return present(id) && xml.element.at(id) == element; };

    // HierarchicalReferences and its subtypes to a fixed point, but HasSubtype, which the type
    // trees follow on their own terms; the core's subtypes by number, for a set without the core.
    std::set<std::string> hierarchical{"0|i=33", "0|i=34", "0|i=35", "0|i=36", "0|i=44",
                                       "0|i=46", "0|i=47", "0|i=48", "0|i=49"};
    // Repeats because a subtype may be written before its supertype has been accepted. If "HasPart
    // has subtype HasSmallPart" comes before "i=47 has subtype HasPart", the first pass adds only
    // HasPart, the second adds HasSmallPart, and the third adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const XmlRef& r : xml.refs) {
            // Only subtype references written on a reference type's own element count here. Which
            // end is the supertype then depends on the direction, so both ways of writing the edge
            // give the same pair.
            if (r.type != "0|i=45" || !is(r.source, "UAReferenceType")) continue;
            const std::string& super = r.forward ? r.source : r.target;
            const std::string& sub = r.forward ? r.target : r.source;
            // HasSubtype is kept out even when a file places it below a hierarchical type.
            // Otherwise its edges would go through the hierarchical branch below, and subtypes of
            // any kind of node would become children there.
            if (sub != "0|i=45" && hierarchical.count(super) && hierarchical.insert(sub).second) grew = true;
        }
    }
    std::map<std::string, std::set<std::string>> kids;
    // A node can be in the present and the absent set at once, when one parent is in the files and
    // another is not. It is a root only if it is in the absent set and not in the present one, so
    // a single loaded parent is enough to keep it from the top level.
    std::set<std::string> withPresentParent, withAbsentParent, withPresentSuper, withAbsentSuper;
    for (const XmlRef& r : xml.refs) {
        const std::string& parent = r.forward ? r.source : r.target;
        const std::string& child = r.forward ? r.target : r.source;
        // A reference may name a node that no file of the set defines, for example a core node
        // when the core is not loaded. Such a child has no name and no element and cannot be
        // listed.
        if (!present(child)) continue;
        if (hierarchical.count(r.type)) {
            (present(parent) ? withPresentParent : withAbsentParent).insert(child);
            if (present(parent)) kids[parent].insert(child);
        } else if (r.type == "0|i=45" && is(child, "UAObjectType")) {
            if (!present(parent)) withAbsentSuper.insert(child);
            if (is(parent, "UAObjectType")) {
                withPresentSuper.insert(child);
                kids[parent].insert(child);
            }
        }
    }
    std::vector<std::string> objectRoots, typeRoots;
    // The folder i=85 is not itself a level: its children are the roots of the instance view.
    // Without the core model this list is empty, and the same nodes are found in the loop below
    // through their absent parent.
    for (const auto& c : kids["0|i=85"]) objectRoots.push_back(c);
    for (const auto& [id, element] : xml.element) {
        bool instance =
            element == "UAObject" || element == "UAVariable" || element == "UAMethod" || element == "UAView";
        // An instance that has no hierarchical parent at all is in neither parent set, so it
        // becomes no root and appears nowhere in the expected levels.
        if (instance && withAbsentParent.count(id) && !withPresentParent.count(id)) objectRoots.push_back(id);
        // BaseObjectType, i=58, is left out as a root because its direct subtypes take that place.
        // The types added here are those whose supertype lies outside the files, such as types of
        // a companion loaded without the core.
        if (element == "UAObjectType" && id != "0|i=58" && withAbsentSuper.count(id) && !withPresentSuper.count(id)) {
            typeRoots.push_back(id);
        }
    }
    for (const auto& c : kids["0|i=58"]) {
        // The child list of i=58 may also hold nodes reached by hierarchical references, so the
        // element is checked again and only object types become roots.
        if (is(c, "UAObjectType")) typeRoots.push_back(c);
    }
    return {Bfs(objectRoots, kids, xml), Bfs(typeRoots, kids, xml)};
}

// The counterpart of Bfs for a loaded model, with the same rule of first depth reached, so that
// the two results can be compared directly. Names are converted to UTF-8 because the XML side
// holds them that way.
Levels LevelsOf(const Model& model, const std::vector<NodeIndex>& roots)
{
    Levels levels;
    std::vector<bool> seen(model.nodes.size(), false);
    std::vector<NodeIndex> level;
    for (NodeIndex r : roots) {
        // seen.at checks the index, so a root beyond the node array throws here before the
        // unchecked write on the next line. The loop over the children relies on the same order.
        if (!seen.at(r)) level.push_back(r);
        seen[r] = true;
    }
    while (!level.empty()) {
        levels.emplace_back();
        std::vector<NodeIndex> next;
        for (NodeIndex n : level) {
            levels.back().insert(Utf8(model.nodes[n].name));
            for (NodeIndex c : model.nodes[n].children) {
                if (!seen.at(c)) next.push_back(c);
                seen[c] = true;
            }
        }
        level = next;
    }
    return levels;
}

std::vector<size_t> Sizes(const Levels& levels)
{
    std::vector<size_t> sizes;
    for (const auto& l : levels) sizes.push_back(l.size());
    return sizes;
}

// Compares the path of one node after another, so a call costs up to one PathOf per node. The path
// must be given in its escaped form, with a backslash before a separator or backslash that belongs
// to a name. The pointer goes into model.nodes and lasts until that vector changes; null means
// that no node has the path.
const Node* FindByPath(const Model& model, const std::u16string& path)
{
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
        if (sim::plant::PathOf(model, i) == path) return &model.nodes[i];
    }
    return nullptr;
}

// Pointer arithmetic: the node must be an element of this very model's vector, as FindByPath
// returns it, and not null.
NodeIndex IndexOf(const Model& model, const Node* node) { return static_cast<NodeIndex>(node - model.nodes.data()); }

// The nodes that the instance view and the object types' view reach (the views after them, the
// other type trees and the files' View nodes, add their own).
size_t InFirstTwoViews(const Model& model)
{
    // Shared by both views, so a node that hangs in the instance view and also in the type view
    // counts once. Nodes are taken from the back of the queue, which makes the walk depth first;
    // that is enough, since only the number of nodes is wanted.
    std::set<NodeIndex> seen;
    std::vector<NodeIndex> queue;
    for (size_t v = 0; v < 2 && v < model.hierarchies.at(0).views.size(); ++v) {
        for (NodeIndex r : model.hierarchies[0].views[v].roots) {
            if (seen.insert(r).second) queue.push_back(r);
        }
    }
    while (!queue.empty()) {
        const NodeIndex at = queue.back();
        queue.pop_back();
        for (NodeIndex c : model.nodes[at].children) {
            if (seen.insert(c).second) queue.push_back(c);
        }
    }
    return seen.size();
}

// ---- Published models against the independent count ----

class PublishedModels : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PublishedModels, LevelsMatchAnIndependentCountOfTheXml)
{
    REQUIRE_NODESETS();
    const Model& model = Loaded(GetParam());
    ASSERT_EQ(model.hierarchies.size(), 1u);
    ASSERT_GE(model.hierarchies[0].views.size(), 5u);
    EXPECT_EQ(model.hierarchies[0].views[0].name, u"Objects");
    EXPECT_EQ(model.hierarchies[0].views[1].name, u"Types");
    EXPECT_EQ(model.hierarchies[0].views[2].name, u"VariableTypes");

    const Expected expected = CountFromXml(Paths(GetParam()));
    const Levels objects = LevelsOf(model, model.hierarchies[0].views[0].roots);
    const Levels types = LevelsOf(model, model.hierarchies[0].views[1].roots);
    // The sizes are compared first because a mismatch then prints two short lists of numbers. The
    // names are compared with a plain truth check, which keeps thousands of them out of the
    // output.
    EXPECT_EQ(Sizes(objects), Sizes(expected.objects));
    EXPECT_EQ(Sizes(types), Sizes(expected.types));
    EXPECT_TRUE(objects == expected.objects) << "names per level differ in the instance view";
    EXPECT_TRUE(types == expected.types) << "names per level differ in the type view";

    // This sum counts a node twice when it is in both views, whereas InFirstTwoViews counts it
    // once. The count may therefore be below the sum but must not exceed it.
    size_t reached = 0;
    for (const auto& l : expected.objects) reached += l.size();
    for (const auto& l : expected.types) reached += l.size();
    EXPECT_LE(InFirstTwoViews(model), reached) << "a node reached from neither view is in them";
}

// A node's one path is the one through its shallowest parent, and every path is its parent's
// path plus its own escaped name.
TEST_P(PublishedModels, EachPathGoesThroughTheFirstParentFoundBreadthFirst)
{
    REQUIRE_NODESETS();
    const Model& model = Loaded(GetParam());
    // SIZE_MAX marks a node that has not been reached. The depth is taken over all the views
    // together, so a node that is a root in one view has depth 0 even if it hangs deeper in
    // another.
    std::vector<size_t> depth(model.nodes.size(), SIZE_MAX);
    std::vector<std::vector<NodeIndex>> parents(model.nodes.size());
    std::vector<NodeIndex> queue;
    for (const auto& view : model.hierarchies.at(0).views) {
        for (NodeIndex r : view.roots) {
            if (depth[r] == SIZE_MAX) queue.push_back(r);
            depth[r] = 0;
        }
    }
    // Runs by index because the loop appends to the queue as it goes, which could invalidate
    // iterators. A node enters the queue once, when its depth is set, so its children are visited
    // once and a cycle ends.
    for (size_t i = 0; i < queue.size(); ++i) {
        for (NodeIndex c : model.nodes[queue[i]].children) {
            // Recorded before the depth test, so that later parents are kept too and not just the
            // one that reached the child first. The check of the paths below needs every
            // candidate.
            parents[c].push_back(queue[i]);
            if (depth[c] == SIZE_MAX) {
                depth[c] = depth[queue[i]] + 1;
                queue.push_back(c);
            }
        }
    }
    for (size_t i = 0; i < model.nodes.size(); ++i) {
        const Node& node = model.nodes[i];
        std::u16string escaped;
        for (char16_t c : node.name) {
            if (c == u'/' || c == u'\\') escaped += u'\\';
            escaped += c;
        }
        ASSERT_NE(depth[i], SIZE_MAX) << "node " << i << " is in no view";
        if (depth[i] == 0) {
            EXPECT_EQ(sim::plant::PathOf(model, static_cast<NodeIndex>(i)), escaped);
            continue;
        }
        // Two parents may lie at the same smallest depth, and the path may go through either. The
        // check asks for one parent that is exactly one level up and whose path, followed by a
        // separator and the escaped name, gives the node's path. A path through a deeper parent
        // fails.
        bool viaShallowest = false;
        for (NodeIndex p : parents[i]) {
            if (depth[p] + 1 == depth[i] &&
                sim::plant::PathOf(model, p) + u'/' + escaped == sim::plant::PathOf(model, static_cast<NodeIndex>(i))) {
                viaShallowest = true;
            }
        }
        EXPECT_TRUE(viaShallowest) << Utf8(sim::plant::PathOf(model, static_cast<NodeIndex>(i)));
    }
}

// The companions run alone, where their parents are absent and the rules for roots apply, and
// together with the core, where the same nodes must hang under loaded folders. In the last set the
// core comes after the files that refer to it.
INSTANTIATE_TEST_SUITE_P(Sets, PublishedModels,
                         ::testing::Values(std::vector<std::string>{kCore}, std::vector<std::string>{kIrdi},
                                           std::vector<std::string>{kDi}, std::vector<std::string>{kCore, kIrdi},
                                           std::vector<std::string>{kCore, kDi},
                                           std::vector<std::string>{kIrdi, kDi, kCore}));

// Figures stated with the data, counted by other means than this code.
TEST(PublishedFigures, CoreObjectsAndTheCompanionsAddTheirNodes)
{
    REQUIRE_NODESETS();
    const Model& core = Loaded({kCore});
    size_t belowObjects = 0;
    // LevelsOf lists a node at one level only, so the sum of the level sizes is the number of
    // different nodes in the view.
    for (const auto& level : LevelsOf(core, core.hierarchies[0].views[0].roots)) belowObjects += level.size();
    EXPECT_EQ(belowObjects, 675u);
    EXPECT_EQ(core.hierarchies[0].views[1].roots.size(), 78u) << "BaseObjectType has 78 direct subtypes";

    // With the core model the companions add their nodes: all 271 of the dictionary, and the 384
    // of the device model's 431 instances and object types that hang in a view; the device
    // model's one node with two parents is listed under both.
    EXPECT_EQ(InFirstTwoViews(Loaded({kCore, kDi})), InFirstTwoViews(core) + 384);
    EXPECT_EQ(InFirstTwoViews(Loaded({kCore, kIrdi})), InFirstTwoViews(core) + 271);
    // Counts the nodes that stand in exactly two child lists. The core has such nodes of its own,
    // so the test compares the number with and without the companion and expects a difference of
    // one.
    auto listedTwice = [](const Model& m) {
        std::map<NodeIndex, int> listed;
        for (const Node& n : m.nodes) {
            for (NodeIndex c : n.children) ++listed[c];
        }
        int twice = 0;
        for (const auto& entry : listed) twice += entry.second == 2;
        return twice;
    };
    EXPECT_EQ(listedTwice(Loaded({kCore, kDi})), listedTwice(core) + 1);
}

// ---- Texts ----

TEST(PublishedTexts, NonAsciiAndOddNamesComeThroughUnchanged)
{
    REQUIRE_NODESETS();
    const Model& model = Loaded({kCore, kIrdi});
    const Node* dictionaries = FindByPath(model, u"Server/Dictionaries");
    ASSERT_NE(dictionaries, nullptr);

    struct Case {
        std::u16string name;
        std::u16string displayName;
    };
    const Case cases[] = {
        {u"0112/2///61987#ABK996#001", u"Type\u00A0K: NiCr-Ni"},
        {u"<DictionaryEntryName>", u"<DictionaryEntryName>"},
    };
    for (const Case& c : cases) {
        // FindByPath wants escaped names: the name with "///" in it is looked up with a backslash
        // before each of its slashes. The names in these cases contain no backslash, so the
        // separator is the one character handled here.
        std::u16string path = u"Server/Dictionaries/";
        for (char16_t ch : c.name) {
            if (ch == u'/') path += u'\\';
            path += ch;
        }
        const Node* node = FindByPath(model, path);
        ASSERT_NE(node, nullptr) << Utf8(path);
        EXPECT_EQ(node->name, c.name);
        ASSERT_NE(Text(node->displayName, sim::plant::kLcidInvariant), nullptr);
        EXPECT_EQ(*Text(node->displayName, sim::plant::kLcidInvariant), c.displayName);
    }
    std::set<std::u16string> displayNames;
    // Takes the first text of each child, and at(0) throws if a node came through without one.
    // Since the names go into a set, the counts below are 0 or 1 however many entries share a
    // text.
    for (NodeIndex c : dictionaries->children) displayNames.insert(model.nodes[c].displayName.byLcid.at(0).second);
    for (const std::u16string& expected :
         {std::u16string(u"sliding\u2010stem linear"), std::u16string(u"water ISO 7888 (20\u00B0C)"),
          std::u16string(u"Type\u00A0N: NiCrSi-NiSi")}) {
        EXPECT_EQ(displayNames.count(expected), 1u) << Utf8(expected);
    }

    const Model& core = Loaded({kCore});
    EXPECT_NE(FindByPath(core, u"ServerCapabilitiesType/<VendorCapability>"), nullptr) << "an unescaped placeholder";
}

TEST(PublishedTexts, AWideLevelComesBackWhole)
{
    REQUIRE_NODESETS();
    const Model& model = Loaded({kCore, kIrdi});
    const Node* dictionaries = FindByPath(model, u"Server/Dictionaries");
    ASSERT_NE(dictionaries, nullptr);
    // Every child of Dictionaries written in the dictionary file, by name, in document order.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((nodeset_test::PathOf(kIrdi)).c_str()));
    std::vector<std::u16string> expected;
    for (pugi::xml_node el : doc.child("UANodeSet").children()) {
        for (pugi::xml_node r : el.child("References").children("Reference")) {
            // The dictionary file writes these edges at the child, as inverse references to
            // i=17594. Matching on them gives the children in the order of their elements, which
            // is the order the model's child list must keep.
            if (std::string(r.child_value()) == "i=17594" && std::string(r.attribute("IsForward").value()) == "false") {
                std::string browse = el.attribute("BrowseName").value();
                std::u16string name;
                // Drops a prefix of one digit and its colon, then widens byte by byte. That gives
                // the right UTF-16 only for ASCII browse names; a character of two bytes would
                // become two units and the lists would differ.
                for (char ch : browse.substr(2)) name += static_cast<char16_t>(static_cast<unsigned char>(ch));
                expected.push_back(name);
            }
        }
    }
    // Guards the comparison below: if the matching above found nothing, two empty lists would be
    // equal and the test would pass without having checked a name.
    ASSERT_GT(expected.size(), 250u);
    std::vector<std::u16string> got;
    for (NodeIndex c : dictionaries->children) got.push_back(model.nodes[c].name);
    EXPECT_EQ(got, expected);
}

// ---- Small files written by the tests ----

class TempDir : public testcommon::ScratchFolder {
public:
    TempDir() : ScratchFolder("nodeset_test") {}
};

// Binary mode keeps the bytes as they are, including a byte order mark and carriage returns, so
// text written back to a scratch file differs from the published one only where a test changed it.
std::string ReadAll(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string NodeSet(const std::string& uris, const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<UANodeSet xmlns=\"http://opcfoundation.org/UA/2011/03/UANodeSet.xsd\">\n"
           "  <NamespaceUris>" +
           uris +
           "</NamespaceUris>\n"
           "  <Aliases><Alias Alias=\"HasComponent\">i=47</Alias><Alias Alias=\"Organizes\">i=35</Alias>"
           "<Alias Alias=\"HasSubtype\">i=45</Alias></Aliases>\n" +
           body + "</UANodeSet>\n";
}

// A model that must come out of a failed load exactly as it went in.
Model Sentinel()
{
    Model m;
    m.nodes.emplace_back();
    m.nodes[0].name = u"kept";
    m.hierarchies.emplace_back();
    m.hierarchies[0].name = u"kept";
    return m;
}

// The ASSERTs stop this helper before it indexes an empty vector; they do not stop the test that
// called it. The empty children and views are checked as well, so a load that added edges or views
// to the existing entries would be noticed.
void ExpectUntouched(const Model& m)
{
    ASSERT_EQ(m.nodes.size(), 1u);
    EXPECT_EQ(m.nodes[0].name, u"kept");
    EXPECT_TRUE(m.nodes[0].children.empty());
    ASSERT_EQ(m.hierarchies.size(), 1u);
    EXPECT_EQ(m.hierarchies[0].name, u"kept");
    EXPECT_TRUE(m.hierarchies[0].views.empty());
}

size_t LineOf(const std::string& content, const std::string& needle, size_t occurrence = 0)
{
    size_t at = content.find(needle);
    for (size_t i = 0; i < occurrence && at != std::string::npos; ++i) at = content.find(needle, at + 1);
    EXPECT_NE(at, std::string::npos) << needle;
    return 1 + static_cast<size_t>(std::count(content.begin(), content.begin() + static_cast<ptrdiff_t>(at), '\n'));
}

// Works on a copy and reports a failure when the text to replace is not there. Without that, a
// case whose pattern no longer matches would load a good document, and the cause would be hard to
// see.
std::string ReplaceFirst(std::string s, const std::string& from, const std::string& to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(BadFiles, PublishedFilesCorruptedGiveFileLineAndWhatAndLoadNothing)
{
    REQUIRE_NODESETS();
    const std::string di = ReadAll(nodeset_test::PathOf(kDi));
    const std::string irdi = ReadAll(nodeset_test::PathOf(kIrdi));  // starts with a byte order mark
    const std::string aliasRef = "<Reference ReferenceType=\"HasComponent\" IsForward=\"false\">i=17594</Reference>";
    struct Case {
        const char* label;
        std::string content;
        size_t line;
        const char* what;
    };
    // Both tags of the root are renamed, so the document stays well-formed XML and the load has to
    // refuse it for the root's name. Renaming the opening tag alone would give an error about
    // mismatched tags.
    const std::string badRoot =
        ReplaceFirst(ReplaceFirst(di, "<UANodeSet ", "<NodeSet "), "</UANodeSet>", "</NodeSet>");
    const std::string truncated = di.substr(0, di.size() / 2);
    // Where a text is replaced, the line can be taken from the unchanged document because the
    // replacement adds no newline. A cut document is expected to fail on its last line. In the
    // UTF-8 case the byte 0xC3 announces a character of two bytes, but the "(" after it is no
    // continuation byte.
    const Case cases[] = {
        {"truncated", truncated, 1 + static_cast<size_t>(std::count(truncated.begin(), truncated.end(), '\n')),
         "not well-formed XML"},
        {"not XML", "this is not a node set\n", 1, "not XML: the document begins with the byte 0x74"},
        {"wrong root", badRoot, LineOf(badRoot, "<NodeSet "), "not <UANodeSet>"},
        {"unknown alias", ReplaceFirst(irdi, aliasRef, ReplaceFirst(aliasRef, "HasComponent", "HasKomponent")),
         LineOf(irdi, aliasRef), "unknown alias 'HasKomponent'"},
        {"malformed NodeId", ReplaceFirst(irdi, ">i=17594<", ">i=175x94<"), LineOf(irdi, ">i=17594<"),
         "malformed NodeId 'i=175x94'"},
        {"namespace beyond the table", ReplaceFirst(di, "NodeId=\"ns=1;", "NodeId=\"ns=9;"),
         LineOf(di, "NodeId=\"ns=1;"), "namespace index 9 is not in the file's NamespaceUris"},
        {"invalid UTF-8", ReplaceFirst(irdi, "<DisplayName>Type", "<DisplayName>\xC3(Type"),
         LineOf(irdi, "<DisplayName>Type"), "invalid UTF-8 in DisplayName"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The good file first: a failure in the second file must not leave the first loaded.
        const std::string good =
            dir.Write("good.xml", NodeSet("<Uri>urn:good</Uri>",
                                          "<UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:G\"><References>"
                                          "<Reference ReferenceType=\"Organizes\" "
                                          "IsForward=\"false\">i=85</Reference></References></UAObject>\n"));
        const std::string bad = dir.Write("bad.xml", c.content);
        Model model = Sentinel();
        std::string error;
        EXPECT_FALSE(LoadNodeSets({good, bad}, model, error));
        // rfind with start 0 can match at the beginning only, so this is a test for a prefix: the
        // message must open with the file, the line and a separator. The second file must be the
        // one named, although the first was read without a fault.
        EXPECT_EQ(error.rfind(bad + ":" + std::to_string(c.line) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        ExpectUntouched(model);
    }
}

TEST(BadFiles, MissingFileAndDuplicateNodesAreRefused)
{
    TempDir dir;
    const std::string body = "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:A\"/>\n";
    const std::string a = dir.Write("a.xml", NodeSet("<Uri>urn:a</Uri>", body));
    struct Case {
        std::vector<std::string> files;
        std::string prefix, what;
    };
    const Case cases[] = {
        {{a, a + ".absent"}, a + ".absent:0: ", "No such file"},
        {{a, a}, a + ":5: ", "is defined twice (first at " + a + ":5)"},
        {{dir.Write("nobrowse.xml", NodeSet("", "<UAObject NodeId=\"i=5\"/>\n"))}, "", "has no BrowseName"},
        {{dir.Write("forward.xml", NodeSet("",
                                           "<UAObject NodeId=\"i=5\" BrowseName=\"X\"><References>"
                                           "<Reference ReferenceType=\"i=35\" IsForward=\"no\">i=6</Reference>"
                                           "</References></UAObject>\n"))},
         "",
         "IsForward is 'no'"},
    };
    for (const Case& c : cases) {
        Model model = Sentinel();
        std::string error;
        EXPECT_FALSE(LoadNodeSets(c.files, model, error));
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        ExpectUntouched(model);
    }
}

// ---- Namespace remap, reference types, roots, cycles, paths, locales ----

// Two files that number the same URI differently: the second one's ns=2 is the first one's ns=1.
TEST(Remap, AFilesNodesHangUnderAnotherFilesFoldersByUri)
{
    TempDir dir;
    const std::string base = dir.Write(
        "base.xml",
        NodeSet(
            "<Uri>urn:base</Uri>",
            "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Plant\"><References>"
            "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference></References></UAObject>\n"
            "  <UAObject NodeId=\"ns=1;i=2\" BrowseName=\"1:Other\"><References>"
            "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference></References></UAObject>\n"));
    const std::string companion =
        dir.Write("companion.xml", NodeSet("<Uri>urn:companion</Uri><Uri>urn:base</Uri>",
                                           "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Pump\"><References>"
                                           "<Reference ReferenceType=\"HasComponent\" "
                                           "IsForward=\"false\">ns=2;i=1</Reference></References></UAObject>\n"));
    // In the second order the companion's reference names a node of a file that has not been read
    // yet, so parents cannot be settled until the whole set is known. The two files also both
    // define "ns=1;i=1"; under different URIs these are different nodes and must not count as
    // duplicates.
    for (const auto& files : {std::vector<std::string>{base, companion}, std::vector<std::string>{companion, base}}) {
        Model model;
        std::string error;
        ASSERT_TRUE(LoadNodeSets(files, model, error)) << error;
        // Had the reference been resolved by its number instead of its URI, the parent would not
        // be found and Pump would be a root, as an instance with an absent parent.
        EXPECT_EQ(FindByPath(model, u"Pump"), nullptr) << "the companion's node became a root";
        const Node* plant = FindByPath(model, u"Plant");
        ASSERT_NE(plant, nullptr);
        ASSERT_EQ(plant->children.size(), 1u);
        EXPECT_EQ(sim::plant::PathOf(model, plant->children[0]), u"Plant/Pump");
        EXPECT_TRUE(FindByPath(model, u"Other")->children.empty());
    }
}

TEST(Remap, PublishedCompanionsHangUnderTheCoreFolders)
{
    REQUIRE_NODESETS();
    for (const auto& files :
         {std::vector<std::string>{kCore, kIrdi, kDi}, std::vector<std::string>{kIrdi, kDi, kCore}}) {
        const Model& model = Loaded(files);
        // The name follows the last file of the list: the core's URI when the core is last, the
        // device model's when kDi is.
        EXPECT_EQ(model.hierarchies.at(0).name,
                  files.back() == kCore ? u"http://opcfoundation.org/UA/" : u"http://opcfoundation.org/UA/DI/");
        for (const char16_t* path : {u"Server/Namespaces/http:\\/\\/opcfoundation.org\\/UA\\/Dictionary\\/IRDI",
                                     u"Server/Namespaces/http:\\/\\/opcfoundation.org\\/UA\\/DI\\/",
                                     u"Server/Dictionaries/0112\\/2\\/\\/\\/61987#ABK996#001"}) {
            EXPECT_NE(FindByPath(model, path), nullptr) << Utf8(path);
        }
        // The companion's device set is organized by the core's Objects folder: a root of the instance view.
        const auto& roots = model.hierarchies[0].views[0].roots;
        bool deviceSetIsRoot = false;
        for (NodeIndex r : roots) deviceSetIsRoot |= sim::plant::PathOf(model, r) == u"DeviceSet";
        EXPECT_TRUE(deviceSetIsRoot);
    }
}

// Reference types declared by the files, subtype of a subtype written from either end, make
// hierarchy; others do not; a cycle ends; an edge written at both ends is listed once.
TEST(References, SubtypesFromTheFilesCyclesAndDuplicates)
{
    TempDir dir;
    // HasPart is below i=47 through an inverse reference, and HasSmallPart below HasPart through a
    // forward one, so an edge of type HasSmallPart makes hierarchy after two steps. A reaches B by
    // it, written at both nodes. A reaches C by Unrelated, which has no supertype. D and E are
    // components of each other.
    const std::string file = dir.Write(
        "refs.xml",
        NodeSet(
            "<Uri>urn:r</Uri>",
            "  <UAReferenceType NodeId=\"ns=1;i=100\" BrowseName=\"1:HasPart\"><References>"
            "<Reference ReferenceType=\"HasSubtype\" IsForward=\"false\">i=47</Reference>"
            "<Reference ReferenceType=\"HasSubtype\">ns=1;i=101</Reference></References></UAReferenceType>\n"
            "  <UAReferenceType NodeId=\"ns=1;i=101\" BrowseName=\"1:HasSmallPart\"/>\n"
            "  <UAReferenceType NodeId=\"ns=1;i=102\" BrowseName=\"1:Unrelated\"/>\n"
            "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:A\"><References>"
            "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>"
            "<Reference ReferenceType=\"ns=1;i=101\">ns=1;i=2</Reference>"
            "<Reference ReferenceType=\"ns=1;i=102\">ns=1;i=3</Reference>"
            "<Reference ReferenceType=\"HasComponent\">ns=1;i=4</Reference></References></UAObject>\n"
            "  <UAObject NodeId=\"ns=1;i=2\" BrowseName=\"1:B\"><References>"
            "<Reference ReferenceType=\"ns=1;i=101\" IsForward=\"false\">ns=1;i=1</Reference></References></UAObject>\n"
            "  <UAObject NodeId=\"ns=1;i=3\" BrowseName=\"1:C\"/>\n"
            "  <UAObject NodeId=\"ns=1;i=4\" BrowseName=\"1:D\"><References>"
            "<Reference ReferenceType=\"HasComponent\">ns=1;i=5</Reference></References></UAObject>\n"
            "  <UAObject NodeId=\"ns=1;i=5\" BrowseName=\"1:E\"><References>"
            "<Reference ReferenceType=\"HasComponent\">ns=1;i=4</Reference></References></UAObject>\n"));
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    const Node* a = FindByPath(model, u"A");
    ASSERT_NE(a, nullptr);
    std::vector<std::u16string> kids;
    for (NodeIndex c : a->children) kids.push_back(sim::plant::PathOf(model, c));
    EXPECT_EQ(kids, (std::vector<std::u16string>{u"A/B", u"A/D"}));
    EXPECT_EQ(FindByPath(model, u"A/C"), nullptr);
    EXPECT_EQ(FindByPath(model, u"A/B")->children.size(), 0u) << "the edge written at both ends is listed twice";
    const Node* e = FindByPath(model, u"A/D/E");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->children.size(), 1u) << "the cycle back to D is listed";
    // E lists D as a child again, but D keeps the one path through A, since A is its shallower
    // parent. Walks over children therefore need a record of the nodes seen, as LevelsOf and
    // InFirstTwoViews keep.
    EXPECT_EQ(&model.nodes[e->children[0]], FindByPath(model, u"A/D"));
    EXPECT_EQ(InFirstTwoViews(model), 4u) << "C has no hierarchical parent and must not be placed";
    // A, B, D and E are in the first two views, HasPart and HasSmallPart in the view of reference
    // types. C and Unrelated have no parent that would place them, and a node in no view is not in
    // the model either.
    EXPECT_EQ(model.nodes.size(), 6u) << "and the two reference types are in the reference types' view";
}

TEST(Roots, InstanceAndTypeViewsWithTheirParentsAbsentOrPresent)
{
    TempDir dir;
    const std::string file = dir.Write(
        "roots.xml",
        NodeSet("<Uri>urn:t</Uri>",
                // Object types under BaseObjectType (not loaded) and a subtype of one of them.
                "  <UAObjectType NodeId=\"ns=1;i=10\" BrowseName=\"1:PumpType\"><References>"
                "<Reference ReferenceType=\"HasSubtype\" IsForward=\"false\">i=58</Reference>"
                "<Reference ReferenceType=\"HasComponent\">ns=1;i=12</Reference></References></UAObjectType>\n"
                "  <UAObjectType NodeId=\"ns=1;i=11\" BrowseName=\"1:BigPumpType\"><References>"
                "<Reference ReferenceType=\"HasSubtype\" "
                "IsForward=\"false\">ns=1;i=10</Reference></References></UAObjectType>\n"
                "  <UAVariable NodeId=\"ns=1;i=12\" BrowseName=\"1:Speed\"/>\n"
                // A variable type is not part of the object types' view but of its own.
                "  <UAVariableType NodeId=\"ns=1;i=13\" BrowseName=\"1:SpeedType\"><References>"
                "<Reference ReferenceType=\"HasSubtype\" "
                "IsForward=\"false\">i=63</Reference></References></UAVariableType>\n"
                // An instance whose only parent is elsewhere, and one with no hierarchical parent at all.
                "  <UAObject NodeId=\"ns=1;i=20\" BrowseName=\"1:Pump1\"><References>"
                "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">ns=1;i=999</Reference>"
                "<Reference ReferenceType=\"i=40\">ns=1;i=10</Reference></References></UAObject>\n"
                "  <UAObject NodeId=\"ns=1;i=21\" BrowseName=\"1:Loose\"/>\n"));
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    const auto& views = model.hierarchies.at(0).views;
    // Stops the test unless the views are exactly five, because the lines below index the first
    // three. The views exist even when they are empty.
    ASSERT_EQ(views.size(), 5u);
    std::vector<std::u16string> objectRoots, typeRoots, variableTypeRoots;
    for (NodeIndex r : views[0].roots) objectRoots.push_back(sim::plant::PathOf(model, r));
    for (NodeIndex r : views[1].roots) typeRoots.push_back(sim::plant::PathOf(model, r));
    for (NodeIndex r : views[2].roots) variableTypeRoots.push_back(sim::plant::PathOf(model, r));
    EXPECT_EQ(objectRoots, std::vector<std::u16string>{u"Pump1"});
    EXPECT_EQ(typeRoots, std::vector<std::u16string>{u"PumpType"});
    EXPECT_EQ(variableTypeRoots, std::vector<std::u16string>{u"SpeedType"}) << "its own type tree";
    EXPECT_NE(FindByPath(model, u"PumpType/Speed"), nullptr);
    EXPECT_NE(FindByPath(model, u"PumpType/BigPumpType"), nullptr);
    // The four are Pump1, PumpType, its component Speed and its subtype BigPumpType. SpeedType is
    // the fifth node of the model, in its own view, and Loose is left out for want of a
    // hierarchical parent.
    EXPECT_EQ(InFirstTwoViews(model), 4u);
    EXPECT_EQ(model.nodes.size(), 5u);
    EXPECT_EQ(model.hierarchies[0].name, u"urn:t");
}

TEST(Paths, SeparatorAndEscapeInNamesAreEscapedInPathsAndDisplayPaths)
{
    TempDir dir;
    const std::string file = dir.Write(
        "paths.xml",
        NodeSet(
            "<Uri>urn:p</Uri>",
            "  <UAObject NodeId=\"ns=1;s=a/b\" BrowseName=\"1:a/b\"><DisplayName Locale=\"de-DE\">x\\y</DisplayName>"
            "<References><Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>"
            "<Reference ReferenceType=\"Organizes\">ns=1;s=c\\d</Reference></References></UAObject>\n"
            "  <UAObject NodeId=\"ns=1;s=c\\d\" BrowseName=\"c\\d\"><DisplayName Locale=\"en\">e/f</DisplayName>"
            "<DisplayName>inv</DisplayName></UAObject>\n"));
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    // Without the C++ escapes the path reads a\/b/c\\d. The middle slash is the separator; the one
    // after the backslash belongs to the parent's name a/b, and the doubled backslash is the
    // single one in the child's name c\d.
    const Node* child = FindByPath(model, u"a\\/b/c\\\\d");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->name, u"c\\d");
    struct Case {
        uint32_t lcid;
        std::u16string path;
    };
    // German has no text on the child: its invariant text fills in; English has none on the parent,
    // whose only text, German, fills in.
    for (const Case& c : {Case{1031, u"x\\\\y/inv"}, Case{1033, u"x\\\\y/e\\/f"}, Case{127, u"x\\\\y/inv"}}) {
        EXPECT_EQ(sim::plant::DisplayPathOf(model, IndexOf(model, child), c.lcid), c.path) << c.lcid;
    }
}

TEST(Texts, LocalesMapToLcidsAndAMissingDisplayNameFallsBackToTheName)
{
    struct Case {
        const char* displayNames;
        std::vector<std::pair<uint32_t, std::u16string>> expected;
    };
    // The texts keep document order. A region such as en-AU comes out under 1033, the LCID of
    // en-US, and the locale "3", which is no language tag, under the invariant 127. Since "en" and
    // "en-US" both give 1033, the last case has one entry and the first text wins. The Japanese
    // text is a character outside the BMP, four bytes in UTF-8 and a surrogate pair in UTF-16.
    const Case cases[] = {
        {"", {{127, u"Name"}}},
        {"<DisplayName>plain</DisplayName>", {{127, u"plain"}}},
        {"<DisplayName Locale=\"en-US\">pump</DisplayName><DisplayName Locale=\"de\">Pumpe</DisplayName>",
         {{1033, u"pump"}, {1031, u"Pumpe"}}},
        {"<DisplayName Locale=\"fr-FR\">pompe</DisplayName><DisplayName Locale=\"zh-CN\">\xE6\xB3\xB5</DisplayName>"
         "<DisplayName Locale=\"ja\">\xF0\x9F\x92\xA7</DisplayName>",
         {{1036, u"pompe"}, {2052, u"\u6CF5"}, {1041, u"\U0001F4A7"}}},
        {"<DisplayName Locale=\"en-AU\">pump</DisplayName><DisplayName Locale=\"3\">odd</DisplayName>",
         {{1033, u"pump"}, {127, u"odd"}}},
        {"<DisplayName Locale=\"en\">first</DisplayName><DisplayName Locale=\"en-US\">second</DisplayName>",
         {{1033, u"first"}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.displayNames);
        const std::string file =
            dir.Write("texts.xml",
                      NodeSet("", std::string("<UAObject NodeId=\"i=5000\" BrowseName=\"2:Name\">") + c.displayNames +
                                      "<References><Reference ReferenceType=\"Organizes\" "
                                      "IsForward=\"false\">i=85</Reference></References></UAObject>\n"));
        Model model;
        std::string error;
        ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
        ASSERT_EQ(model.nodes.size(), 1u);
        EXPECT_EQ(model.nodes[0].name, u"Name");
        EXPECT_EQ(model.nodes[0].displayName.byLcid, c.expected);
    }
}

}  // namespace

namespace {

// A file declaring entities, one naming another file, loads without reading that file or
// expanding the entities.
TEST(BadFiles, DeclaredEntitiesAreNotExpanded)
{
    TempDir dir;
    const std::string secret = dir.Write("secret.txt", "SECRET");
    const std::string file = dir.Write(
        "entities.xml",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE UANodeSet [<!ENTITY ext SYSTEM \"file://" + secret +
            "\"><!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n"
            "<UANodeSet><UAObject NodeId=\"i=5000\" BrowseName=\"X\"><DisplayName>&ext;&b;</DisplayName><References>"
            "<Reference ReferenceType=\"i=35\" "
            "IsForward=\"false\">i=85</Reference></References></UAObject></UANodeSet>\n");
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    ASSERT_EQ(model.nodes.size(), 1u);
    const std::u16string& text = model.nodes[0].displayName.byLcid.at(0).second;
    // The load has to succeed without the replaced texts. What stands in the display name instead
    // is left open; these checks only say that neither the file's content nor a run of the letter
    // is in it.
    EXPECT_EQ(text.find(u"SECRET"), std::u16string::npos);
    EXPECT_EQ(text.find(u"aaaa"), std::u16string::npos);
}

}  // namespace

namespace {

// Lists the nodes in index order, so two models compare equal only if they hold the same nodes in
// the same order, not merely the same set of paths.
std::vector<std::pair<std::u16string, std::u16string>> PathsAndNames(const Model& model)
{
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (NodeIndex i = 0; i < model.nodes.size(); ++i)
        out.emplace_back(sim::plant::PathOf(model, i), model.nodes[i].name);
    return out;
}

// Documents in memory load as files do: the bytes end where the view ends (no NUL needed, what
// follows is never read), errors carry the given name, and several buffers form one model set.
TEST(Memory, BuffersLoadAsFilesDoAndErrorsCarryTheirNames)
{
    const std::string base = NodeSet(
        "<Uri>urn:base</Uri>",
        "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Plant\"><References>"
        "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference></References></UAObject>\n");
    const std::string companion = NodeSet(
        "<Uri>urn:companion</Uri><Uri>urn:base</Uri>",
        "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Pump\"><References>"
        "<Reference ReferenceType=\"HasComponent\" IsForward=\"false\">ns=2;i=1</Reference></References></UAObject>\n");
    TempDir dir;
    Model fromFiles;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({dir.Write("base.xml", base), dir.Write("companion.xml", companion)}, fromFiles, error))
        << error;

    // The documents lie end to end with malformed text after the second. The first view ends where
    // another XML declaration begins, and the second just before "<garbage", so reading one byte
    // sequence past its view would make the load fail. The string must outlive the views into it.
    const std::string joined = base + companion + "<garbage";
    const std::string_view all(joined);
    Model fromMemory;
    ASSERT_TRUE(sim::plant::LoadNodeSetBuffers(
        {{"base", all.substr(0, base.size())}, {"companion", all.substr(base.size(), companion.size())}}, fromMemory,
        error))
        << error;
    EXPECT_EQ(PathsAndNames(fromMemory), PathsAndNames(fromFiles));
    EXPECT_NE(FindByPath(fromMemory, u"Plant/Pump"), nullptr);

    struct Case {
        std::string bytes, prefix, what;
    };
    // Cutting three bytes leaves the document ending in "</UANodeSe". That case gives the name
    // alone as the prefix and so leaves the reported line open. In the namespace cases only a
    // digit changes, so the line found in the unchanged text still holds.
    const Case cases[] = {
        {"", "mem:1: ", "not well-formed XML"},
        {base.substr(0, base.size() - 3), "mem:", "not well-formed XML"},
        {ReplaceFirst(base, "ns=1;i=1", "ns=7;i=1"), "mem:" + std::to_string(LineOf(base, "ns=1;i=1")) + ": ",
         "namespace index 7"},
        // The table holds the core namespace and the file's one URI: 2 is one past its end.
        {ReplaceFirst(base, "ns=1;i=1", "ns=2;i=1"), "mem:" + std::to_string(LineOf(base, "ns=1;i=1")) + ": ",
         "namespace index 2 is not in the file's NamespaceUris"},
    };
    for (const Case& c : cases) {
        Model model = Sentinel();
        EXPECT_FALSE(sim::plant::LoadNodeSetBuffer(c.bytes, "mem", model, error));
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        ExpectUntouched(model);
    }
}

}  // namespace

namespace {

// A locale the node lacks takes a text of the same language first (the LCID's low ten bits),
// then the invariant text, then the first text.
TEST(Texts, ARequestFallsBackToTheSameLanguageThenTheInvariantThenTheFirstText)
{
    sim::plant::Texts texts;
    texts.byLcid = {{1036, u"pompe"}, {1031, u"Pumpe"}, {1033, u"pump"}, {127, u"inv"}};
    sim::plant::Texts noInvariant;
    noInvariant.byLcid = {{1036, u"pompe"}, {2055, u"Pumpe (CH)"}};
    struct Case {
        const sim::plant::Texts* texts;
        uint32_t lcid;
        std::u16string expected;
    };
    // Traced for LCID 3079: its low ten bits are 3079 - 3072 = 7, and 1031 - 1024 is 7 too, so
    // Pumpe is chosen. 2057 and 1033 share 9, and 3084 and 1036 share 12. 1041 gives 17, which no
    // text has, so the invariant is used. Without an invariant text, 1033 finds no 9 and takes the
    // first text, pompe.
    const Case cases[] = {
        {&texts, 1031, u"Pumpe"},
        {&texts, 3079, u"Pumpe"},
        {&texts, 2057, u"pump"},
        {&texts, 3084, u"pompe"},
        {&texts, 1041, u"inv"},
        {&texts, 127, u"inv"},
        {&noInvariant, 3079, u"Pumpe (CH)"},
        {&noInvariant, 1033, u"pompe"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.texts->Resolve(c.lcid), c.expected) << c.lcid;

    // Display paths take the same fallback at each step.
    TempDir dir;
    const std::string file = dir.Write(
        "lang.xml",
        NodeSet("<Uri>urn:l</Uri>",
                "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:P\"><DisplayName Locale=\"de-DE\">Anlage</DisplayName>"
                "<DisplayName Locale=\"en-GB\">Plant</DisplayName><References>"
                "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>"
                "<Reference ReferenceType=\"Organizes\">ns=1;i=2</Reference></References></UAObject>\n"
                "  <UAObject NodeId=\"ns=1;i=2\" BrowseName=\"1:C\"><DisplayName Locale=\"de-AT\">Kessel</DisplayName>"
                "<DisplayName Locale=\"en-US\">Boiler</DisplayName></UAObject>\n"));
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    const Node* child = FindByPath(model, u"P/C");
    ASSERT_NE(child, nullptr);
    // The parent and the child are given in different regions of the same language, de-DE with
    // de-AT and en-GB with en-US. One request must still find a text of its language at both
    // steps, where an exact comparison of locales could fall through to the other language.
    EXPECT_EQ(sim::plant::DisplayPathOf(model, IndexOf(model, child), 1031), u"Anlage/Kessel");
    EXPECT_EQ(sim::plant::DisplayPathOf(model, IndexOf(model, child), 1033), u"Plant/Boiler");
    EXPECT_EQ(sim::plant::DisplayPathOf(model, IndexOf(model, child), 3079), u"Anlage/Kessel");
}

}  // namespace

namespace {

// A large document is read a slice at a time: nodes on both sides of a slice's edge hang under
// their parents, markup that looks like tags inside comments, CDATA and attribute values does
// not cut it apart, and a fault deep in the file still has its own line.
TEST(LargeFiles, ADocumentReadInSlicesLoadsWholeAndPlacesItsFaults)
{
    const size_t count = 40000;  // about 9 MB: a few slices
    // Tags inside a comment and a processing instruction. A reader that looked for tags without
    // regard to the markup around them could take the Fake element for a node, or cut a slice in
    // the middle of it.
    std::string body =
        "  <!-- a comment with <UAObject NodeId=\"ns=1;i=999999\" BrowseName=\"1:Fake\"/> inside -->\n"
        "  <?processing instruction with <tags> ?>\n";
    for (size_t i = 1; i <= count; ++i) {
        const std::string id = std::to_string(i);
        // The nodes form a binary tree in which node i hangs under node i / 2. The parent of 39999
        // is 19999, about half the file earlier, so edges must cross the boundaries of slices. The
        // tree is also shallow enough that a path stays short.
        const std::string parent = i == 1 ? "i=85" : "ns=1;i=" + std::to_string(i / 2);
        body += "  <UAObject NodeId=\"ns=1;i=" + id + "\" BrowseName=\"1:N" + id +
                "\" Description=\"a value with > and /> in it\">\n"
                "    <DisplayName>Node " +
                id +
                " <![CDATA[</UAObject> & more]]></DisplayName>\n"
                "    <References><Reference ReferenceType=\"" +
                (i == 1 ? "Organizes" : "HasComponent") + "\" IsForward=\"false\">" + parent +
                "</Reference></References>\n  </UAObject>\n";
    }
    const std::string text = NodeSet("<Uri>urn:big</Uri>", body);
    // Makes sure that the document is larger than 8 MiB. A shorter body would still load, but the
    // test might then no longer cover a document read in several slices.
    ASSERT_GT(text.size(), 8u << 20);
    TempDir dir;
    const std::string file = dir.Write("big.xml", text);
    for (bool fromFile : {true, false}) {
        SCOPED_TRACE(fromFile ? "file" : "memory");
        Model model;
        std::string error;
        ASSERT_TRUE(fromFile ? LoadNodeSets({file}, model, error)
                             : sim::plant::LoadNodeSetBuffer(text, "big", model, error))
            << error;
        ASSERT_EQ(model.nodes.size(), count);
        EXPECT_EQ(FindByPath(model, u"Fake"), nullptr);
        // Halving from the last node gives this path: 31999, 15999, 7999, 3999, 1999, 999, 499,
        // 249, 124, 62, 31, 15, 7, 3, 1. It holds only if every one of these edges was placed.
        const Node* last =
            FindByPath(model, u"N1/N3/N7/N15/N31/N62/N124/N249/N499/N999/N1999/N3999/N7999/N15999/N31999");
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->displayName.Resolve(127).rfind(u"Node 31999", 0), 0u);
    }
    // The pattern includes the attribute name and the closing quote, so it matches the definition
    // of node 39999, the last but one in the file, and no reference to it. The marker 39x99 occurs
    // nowhere else, which lets LineOf find its line.
    const std::string broken = ReplaceFirst(text, "NodeId=\"ns=1;i=39999\"", "NodeId=\"ns=1;i=39x99\"");
    Model model = Sentinel();
    std::string error;
    EXPECT_FALSE(LoadNodeSets({dir.Write("broken.xml", broken)}, model, error));
    EXPECT_NE(error.find("broken.xml:" + std::to_string(LineOf(broken, "i=39x99")) + ": malformed NodeId"),
              std::string::npos)
        << error;
    ExpectUntouched(model);
}

}  // namespace

namespace {

// A model file changed by another process while it is mapped and read: whatever the change did to
// the bytes the read met, the load fails with the file's name and "changed while it was read" and
// leaves the model as it was; a change past the mapping's end (the file shrinking) must not end the
// process with SIGBUS. The hook changes the file once it is mapped and before any of it is read.
std::string ReadBack(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ChangedFiles, AFileChangedWhileItIsReadIsRefusedNeverASignal)
{
    std::string body;
    for (int i = 1; i <= 3000; ++i) {
        const std::string id = std::to_string(i);
        body += "  <UAObject NodeId=\"ns=1;i=" + id + "\" BrowseName=\"1:N" + id +
                "\"><References><Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>"
                "</References></UAObject>\n";
    }
    const std::string text = NodeSet("<Uri>urn:changing</Uri>", body);
    ASSERT_GT(text.size(), 64u * 4096u);  // many pages, so that a shrunk file leaves pages unbacked
    struct Case {
        const char* label;
        std::function<void(const std::string&)> change;
    };
    // A shrunk file leaves pages of the mapping with nothing behind them. A grown file leaves the
    // mapped bytes as they were, and the in-place rewrite keeps both the size and well-formed XML,
    // so in these two cases neither a signal nor the parser would show the change.
    const Case cases[] = {
        {"truncated to nothing", [](const std::string& path) { fs::resize_file(path, 0); }},
        {"truncated to a third", [&](const std::string& path) { fs::resize_file(path, text.size() / 3); }},
        {"truncated by a few bytes", [&](const std::string& path) { fs::resize_file(path, text.size() - 5); }},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "<!-- more -->\n"; }},
        {"rewritten in place, same size",
         [&](const std::string& path) {
             // Opened for reading and writing so that the file is not emptied. The closing quote
             // in the search picks N2 and not N20, and the new text has the same length. The
             // stream is closed at the end of the function, so the change has reached the file
             // before the load goes on.
             std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
             out.seekp(static_cast<std::streamoff>(text.find("1:N2\"")));
             out << "1:M2\"";
         }},
    };
    for (const bool throughTheEntryPoint : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (throughTheEntryPoint ? ", LoadModels" : ", LoadNodeSets"));
            TempDir dir;
            const std::string file = dir.Write("changing.xml", text);
            // An old modification time, so that a rewrite within the clock's tick still shows.
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
            // Windows refuses the change itself while the file is mapped (no other writer is let
            // in); then the load must succeed with what the file holds.
            bool refused = false;
            // The hook is set on the class and not on one mapping, so it compares the path and
            // leaves other files alone. Only fs::resize_file reports a refusal by throwing; the
            // stream cases fail silently.
            sim::sys::MappedFile::SetAfterMapHookForTesting([&](const std::string& path) {
                if (path != file) return;
                try {
                    c.change(path);
                } catch (const fs::filesystem_error&) {
                    refused = true;
                }
            });
            Model model = Sentinel();
            std::string error;
            std::vector<std::string> warnings;
            sim::plant::ModelSet set;
            set.sources.push_back(sim::plant::ModelSource::File(file));
            const bool loaded = throughTheEntryPoint ? sim::plant::LoadModels(set, model, warnings, error)
                                                     : LoadNodeSets({file}, model, error);
            // Taken off right after the load, before anything can leave the loop body: the hook
            // refers to locals of this iteration, and a later mapping would otherwise call it
            // after they are gone.
            sim::sys::MappedFile::SetAfterMapHookForTesting({});
            // Reading the file back covers the changes made through streams, which may have been
            // refused without an exception. If the content is still the text written, nothing
            // changed and the load must succeed.
            if (refused || ReadBack(file) == text) {
                EXPECT_TRUE(loaded) << error;
                continue;
            }
            EXPECT_FALSE(loaded);
            // The whole message is compared: it has the file's name but no line, whichever entry
            // point was used and whatever the parser may have met in the changed bytes.
            EXPECT_EQ(error, file + ": changed while it was read");
            ExpectUntouched(model);
        }
    }
    // Unchanged, the same file loads.
    TempDir dir;
    const std::string file = dir.Write("steady.xml", text);
    Model model;
    std::string error;
    ASSERT_TRUE(LoadNodeSets({file}, model, error)) << error;
    EXPECT_EQ(model.nodes.size(), 3000u);
}

}  // namespace

namespace {

// A namespace table of 100,000 URIs, given by two files in opposite orders: each URI keeps one
// index for the set, so that a node of one file hangs under a node of the other through the same
// URI at a different place in each table.
// (The load's time is printed: the table is looked up by hash, so it grows with the URIs, not
// their square; bench/models measures it.)
TEST(Namespaces, AHundredThousandUrisEachGetOneIndexForTheSet)
{
    const size_t count = 100000;
    std::string forward, backward;
    // URI i is at ns = i + 1 in the first table. In the second, which runs backwards, it is at ns
    // = count - i. For i = 59999 that gives 60000 and 100000 - 59999 = 40001.
    for (size_t i = 0; i < count; ++i) {
        forward += "<Uri>urn:ns:" + std::to_string(i) + "</Uri>";
        backward += "<Uri>urn:ns:" + std::to_string(count - 1 - i) + "</Uri>";
    }
    TempDir dir;
    const std::string base = dir.Write(
        "base.xml",
        NodeSet(
            forward,
            "  <UAObject NodeId=\"ns=60000;i=1\" BrowseName=\"Top\"><References><Reference ReferenceType=\"Organizes\" "
            "IsForward=\"false\">i=85</Reference></References></UAObject>\n"));
    // urn:ns:59999 is ns=60000 in the first file and ns=40001 in the second.
    const std::string other =
        dir.Write("other.xml", NodeSet(backward,
                                       "  <UAObject NodeId=\"ns=1;i=2\" BrowseName=\"Below\"><References><Reference "
                                       "ReferenceType=\"HasComponent\" IsForward=\"false\">ns=40001;i=1</Reference>"
                                       "</References></UAObject>\n"));
    Model model;
    std::string error;
    // The time is printed and not checked, so a slow machine does not fail the test.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LoadNodeSets({base, other}, model, error)) << error;
    std::printf("loading two tables of %zu namespace URIs took %.3f s\n", count,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The path exists only if both numbers led to the same URI. Otherwise Below would have an
    // absent parent and be a root of its own.
    EXPECT_NE(FindByPath(model, u"Top/Below"), nullptr);
    EXPECT_EQ(model.nodes.size(), 2u);
}

}  // namespace

namespace {

// XML 1.0 allows no control character below 0x20 but tab, newline and carriage return, written
// either way: such a file is refused with the line where it is, as any other malformed character;
// the three allowed ones, raw or as references, come through in the name.
TEST(BadFiles, ControlCharactersThatXmlForbidsAreRefusedWithTheirLine)
{
    // Builds a document in which the second node carries the text under test, in its browse name
    // or its display name. The two are on different lines, so a wrong line in the error shows. The
    // node hangs under Top, which gives it a path for the cases that load.
    auto file = [](const std::string& browseName, const std::string& displayName) {
        return NodeSet("<Uri>urn:c</Uri>",
                       "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Top\"><References>"
                       "<Reference ReferenceType=\"Organizes\" IsForward=\"false\">i=85</Reference>"
                       "</References></UAObject>\n"
                       "  <UAObject NodeId=\"ns=1;i=2\" BrowseName=\"1:" +
                           browseName +
                           "\">\n"
                           "    <DisplayName>" +
                           displayName +
                           "</DisplayName>\n"
                           "    <References><Reference ReferenceType=\"HasComponent\" "
                           "IsForward=\"false\">ns=1;i=1</Reference></References></UAObject>\n");
    };
    struct Bad {
        const char* label;
        std::string content;
        std::string marker;  // the line expected is the marker's
        const char* what;
    };
    // The raw 0x01 is written as two adjacent literals because "b" is a hex digit and would
    // otherwise become part of the escape. The case with NUL passes a length to std::string, as a
    // plain literal would end at the NUL. The error repeats a reference as it was written, decimal
    // or hex, and names the code point in hex: &#27; is U+001B.
    const Bad bad[] = {
        {"&#0; in a name", file("cut&#0;short", "Name"), "cut&#0;", "the character reference &#0; names U+0000"},
        {"&#1; in a display name", file("N", "a&#1;b"), "a&#1;b", "&#1; names U+0001"},
        {"&#x7; (bell)", file("N", "a&#x7;b"), "a&#x7;b", "&#x7; names U+0007"},
        {"&#27; (escape)", file("N&#27;[31m", "N"), "N&#27;", "&#27; names U+001B"},
        {"&#x1F;", file("N", "a&#x1F;"), "a&#x1F;", "&#x1F; names U+001F"},
        {"a raw 0x01",
         file("N",
              "a\x01"
              "b"),
         "a\x01", "the control character 0x01"},
        {"a raw escape in an attribute", file("N\x1B]0;title\x07", "N"), "N\x1B", "the control character 0x1B"},
        {"a raw NUL", file("N", std::string("a\0b", 3)), std::string("a\0b", 3), "the control character 0x00"},
    };
    TempDir dir;
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.label);
        for (const bool fromFile : {true, false}) {
            Model model = Sentinel();
            std::string error;
            const std::string name = fromFile ? dir.Write("control.xml", c.content) : "mem";
            EXPECT_FALSE(fromFile ? LoadNodeSets({name}, model, error)
                                  : sim::plant::LoadNodeSetBuffer(c.content, name, model, error));
            // The file and the memory buffer must give the same message apart from the name at its
            // front, so both go through the same checks.
            EXPECT_EQ(
                error.rfind(name + ":" + std::to_string(LineOf(c.content, c.marker)) + ": not well-formed XML: ", 0),
                0u)
                << error;
            EXPECT_NE(error.find(c.what), std::string::npos) << error;
            ExpectUntouched(model);
        }
    }
    struct Good {
        std::string text;
        std::u16string name;
    };
    // The reference &#x26; becomes a plain ampersand in the text and does not start another
    // reference. The carriage return is given as a reference: XML turns a raw one into a newline
    // when it reads the line end, while a referenced one is kept.
    const Good good[] = {
        {"a&#9;b", u"a\tb"},          {"a&#x0A;b", u"a\nb"}, {"a&#13;b", u"a\rb"},
        {"a&#32;b&#x26;c", u"a b&c"}, {"a\tb", u"a\tb"},
    };
    for (const Good& c : good) {
        SCOPED_TRACE(c.text);
        Model model;
        std::string error;
        // In a display name: the parser normalises the white space of attribute values.
        const std::string text = file("N", c.text);
        ASSERT_TRUE(sim::plant::LoadNodeSetBuffer(text, "mem", model, error)) << error;
        const Node* node = FindByPath(model, u"Top/N");
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->displayName.Resolve(127), c.name);
    }
}

// A numeric identifier is a number: i=047 is the node i=47, in a NodeId, a reference and an alias.
TEST(References, NumericIdentifiersWithLeadingZerosNameTheSameNode)
{
    // Each link needs two spellings to meet. Child names its parent i=7, which Top wrote as i=007,
    // and reaches the type i=47 through the alias for i=0047. Grandchild names i=0008 for a node
    // written i=8, whose namespace is spelled ns=01. Top's reference type i=035 must count as
    // Organizes, or Top would not be a root.
    const std::string text =
        "<?xml version=\"1.0\"?>\n<UANodeSet>\n"
        "  <NamespaceUris><Uri>urn:z</Uri></NamespaceUris>\n"
        "  <Aliases><Alias Alias=\"Holds\">i=0047</Alias></Aliases>\n"
        "  <UAObject NodeId=\"ns=1;i=007\" BrowseName=\"1:Top\"><References>"
        "<Reference ReferenceType=\"i=035\" IsForward=\"false\">i=85</Reference></References></UAObject>\n"
        "  <UAObject NodeId=\"ns=01;i=8\" BrowseName=\"1:Child\"><References>"
        "<Reference ReferenceType=\"Holds\" IsForward=\"false\">ns=1;i=7</Reference></References></UAObject>\n"
        "  <UAObject NodeId=\"ns=1;i=09\" BrowseName=\"1:Grandchild\"><References>"
        "<Reference ReferenceType=\"i=47\" IsForward=\"false\">ns=1;i=0008</Reference></References></UAObject>\n"
        "</UANodeSet>\n";
    Model model;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadNodeSetBuffer(text, "mem", model, error)) << error;
    EXPECT_NE(FindByPath(model, u"Top/Child/Grandchild"), nullptr);
    EXPECT_EQ(model.nodes.size(), 3u);
    // Written twice, once with a leading zero, is defined twice.
    const std::string twice = ReplaceFirst(text, "ns=1;i=09", "ns=1;i=007");
    EXPECT_FALSE(sim::plant::LoadNodeSetBuffer(twice, "mem", model, error));
    EXPECT_NE(error.find("is defined twice"), std::string::npos) << error;
}

}  // namespace
