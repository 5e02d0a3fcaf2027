// The views of a loaded model set: every View node of the files as a view of its own, the type
// trees, and how much of what hierarchical references reach from the Root folder the views reach.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sim/models/modelformat.h"
#include "sim/plant/plant.h"
#include "tests/common/scratch_folder.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

namespace {

using sim::plant::Model;
using sim::plant::NodeIndex;

// The nodes a view reaches from its roots.
std::set<NodeIndex> Reach(const Model& model, const std::vector<NodeIndex>& roots)
{
    // The roots are marked as seen from the start, so they belong to the result and aren't queued
    // a second time when one root lies below another.
    std::set<NodeIndex> seen(roots.begin(), roots.end());
    std::vector<NodeIndex> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
        // Nodes are taken from the back, which makes the walk depth first. The order has no effect
        // on the result, as it is a set.
        const NodeIndex at = queue.back();
        queue.pop_back();
        for (NodeIndex child : model.nodes[at].children) {
            // A node can be a child of several parents, or of one of its own descendants; queueing
            // it on its first sighting alone keeps the walk finite.
            if (seen.insert(child).second) queue.push_back(child);
        }
    }
    return seen;
}

std::vector<std::string> ViewNames(const Model& model)
{
    std::vector<std::string> names;
    // Only the first hierarchy is read. With no hierarchy at(0) throws, which fails the test
    // instead of reading past the end.
    for (const auto& view : model.hierarchies.at(0).views) names.push_back(KoSimToUTF8(view.name.c_str()));
    return names;
}

// A small file with two View nodes, a variable type, a data type and a reference type, and a node
// that only a non-hierarchical reference names.
constexpr const char* kSmall = R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:views</Uri></NamespaceUris>
  <UAObject NodeId="i=84" BrowseName="Root"><References>
    <Reference ReferenceType="i=35">i=85</Reference><Reference ReferenceType="i=35">i=87</Reference>
    <Reference ReferenceType="i=35">i=86</Reference></References></UAObject>
  <UAObject NodeId="i=85" BrowseName="Objects"/>
  <UAObject NodeId="i=86" BrowseName="Types"><References>
    <Reference ReferenceType="i=35">i=62</Reference><Reference ReferenceType="i=35">i=24</Reference>
    <Reference ReferenceType="i=35">i=31</Reference><Reference ReferenceType="i=35">i=58</Reference>
  </References></UAObject>
  <UAObject NodeId="i=87" BrowseName="Views"><References>
    <Reference ReferenceType="i=35">ns=1;i=100</Reference><Reference ReferenceType="i=35">ns=1;i=200</Reference>
  </References></UAObject>
  <UAObjectType NodeId="i=58" BrowseName="BaseObjectType"/>
  <UAVariableType NodeId="i=62" BrowseName="BaseVariableType"/>
  <UADataType NodeId="i=24" BrowseName="BaseDataType"/>
  <UAReferenceType NodeId="i=31" BrowseName="References"/>
  <UAReferenceType NodeId="i=33" BrowseName="HierarchicalReferences"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=31</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=35" BrowseName="Organizes"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=45" BrowseName="HasSubtype"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAVariableType NodeId="ns=1;i=1" BrowseName="1:LevelType"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=62</Reference></References></UAVariableType>
  <UADataType NodeId="ns=1;i=2" BrowseName="1:Litres"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=24</Reference></References></UADataType>
  <UAObjectType NodeId="ns=1;i=3" BrowseName="1:TankType"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=58</Reference></References></UAObjectType>
  <UAObject NodeId="ns=1;i=10" BrowseName="1:Tank"><References>
    <Reference ReferenceType="i=35" IsForward="false">i=85</Reference>
    <Reference ReferenceType="i=40">ns=1;i=3</Reference></References></UAObject>
  <UAObject NodeId="ns=1;i=11" BrowseName="1:Hidden"><References>
    <Reference ReferenceType="i=40">ns=1;i=3</Reference></References></UAObject>
  <UAView NodeId="ns=1;i=100" BrowseName="1:Operator"><DisplayName Locale="de-DE">Bediener</DisplayName>
    <References><Reference ReferenceType="i=35">ns=1;i=10</Reference></References></UAView>
  <UAView NodeId="ns=1;i=200" BrowseName="1:Empty"/>
</UANodeSet>
)";

TEST(LoadedViews, ViewNodesAndTypeTreesAreViewsOfTheirOwn)
{
    testcommon::ScratchFolder folder("views");
    const std::string file = (folder.Path() / "views.xml").string();
    // The temporary stream closes at the end of the statement, so the file is complete when it is
    // loaded.
    std::ofstream(file) << kSmall;
    sim::plant::ModelSet set;
    set.sources.push_back(sim::plant::ModelSource::File(file));
    // The file holds the core nodes that the test needs, so the counts below depend on this file
    // alone.
    set.findRequired = false;
    Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadModels(set, model, warnings, error)) << error;
    // The order matters as well as the names: the checks below pick views by position, 0 to 4 for
    // Objects and the type trees, then 5 and 6 for the two View nodes.
    EXPECT_EQ(ViewNames(model), (std::vector<std::string>{"Objects", "Types", "VariableTypes", "DataTypes",
                                                          "ReferenceTypes", "Operator", "Empty"}));
    const auto& views = model.hierarchies[0].views;
    // Gives the names of one view's roots. The names carry no namespace index, so "1:Tank" in the
    // file is "Tank" here. The position must be below the number of views, as it isn't checked.
    auto rootNames = [&](size_t v) {
        std::vector<std::string> names;
        for (NodeIndex r : views[v].roots) names.push_back(KoSimToUTF8(model.nodes[r].name.c_str()));
        return names;
    };
    // Tank is attached from its own side, by an inverse Organizes to Objects, as the Objects
    // element in this file writes no references.
    EXPECT_EQ(rootNames(0), std::vector<std::string>{"Tank"});
    // The root is the subtype, not BaseObjectType itself: a type tree begins one step below its
    // base type, and the next three checks expect the same.
    EXPECT_EQ(rootNames(1), std::vector<std::string>{"TankType"});
    EXPECT_EQ(rootNames(2), std::vector<std::string>{"LevelType"});
    EXPECT_EQ(rootNames(3), std::vector<std::string>{"Litres"});
    // Organizes and HasSubtype are subtypes of HierarchicalReferences, so they sit below this root
    // and aren't roots themselves.
    EXPECT_EQ(rootNames(4), std::vector<std::string>{"HierarchicalReferences"});
    // Tank is a root of both this view and Objects, yet it is a single node of the model, and the
    // count of seven below has it once.
    EXPECT_EQ(rootNames(5), std::vector<std::string>{"Tank"}) << "what the View node organizes";
    // A View node without references still gives a view, with no roots.
    EXPECT_TRUE(rootNames(6).empty());
    // The view's name comes from the browse name and stays "Operator", while the display name
    // follows the language asked for.
    EXPECT_EQ(views[5].displayName.Resolve(sim::plant::kLcidGerman), u"Bediener");

    // From the Root folder: Root, Objects, Types, Views, the four base types, the two View
    // nodes, HierarchicalReferences, Organizes, HasSubtype and Tank, TankType, LevelType and
    // Litres: 17 of the 18 (Hidden is named by a type definition only). The views reach the last
    // seven, not the folders, the base types or the View nodes.
    const auto& loaded = model.hierarchies[0].loaded;
    EXPECT_EQ(loaded.nodes, 18u);
    EXPECT_EQ(loaded.fromRoot, 17u);
    EXPECT_EQ(loaded.fromRootPlaced, 7u);
    EXPECT_EQ(model.nodes.size(), 7u);
    // The 18 nodes less the 7 in the model: four folders, four base types, two View nodes and
    // Hidden.
    EXPECT_EQ(loaded.leftOut, 11u);
    const sim::plant::ViewList list = sim::plant::ListViews(model, 1033);
    EXPECT_EQ(list.unreached, loaded.leftOut);
    // Only Tank counts. Its link to TankType is a type definition, which isn't hierarchical, so
    // the type isn't drawn into the view.
    EXPECT_EQ(list.hierarchies[0].views[5].nodes, 1u);
}

// The published companion models loaded together, with what they require: the views together
// reach nearly everything hierarchical references reach from the Root folder.
TEST(LoadedViews, SevenCompanionModelsAreReachedThroughTheirViews)
{
    const std::string missing = nodeset_test::MissingModels();
    // Absent model files fail the test with a message that says what is missing, and FAIL leaves
    // the test at once, before any loading.
    if (!missing.empty()) FAIL() << missing;
    sim::plant::ModelSet set;
    for (const char* name :
         {"Opc.Ua.Machinery.NodeSet2.xml", "Opc.Ua.Di.NodeSet2.xml", "Opc.Ua.Woodworking.NodeSet2.xml",
          "Opc.Ua.CNC.NodeSet.xml", "Opc.Ua.Robotics.NodeSet2.xml", "Opc.Ua.PackML.NodeSet2.xml",
          "Opc.Ua.MachineTool.NodeSet2.xml"}) {
        set.sources.push_back(sim::plant::ModelSource::File(nodeset_test::PathOf(name)));
    }
    // Gives the loader the folder in which to find the models that these seven require but that
    // aren't listed as sources.
    set.modelPath.push_back(nodeset_test::kDir);
    Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadModels(set, model, warnings, error)) << error;

    size_t fromRoot = 0, placed = 0, loadedNodes = 0;
    // A model may have more than one hierarchy, each with its own counts, so the share is taken
    // over their sum.
    for (const auto& hierarchy : model.hierarchies) {
        fromRoot += hierarchy.loaded.fromRoot;
        placed += hierarchy.loaded.fromRootPlaced;
        loadedNodes += hierarchy.loaded.nodes;
    }
    // Fatal, because the share divides by this number.
    ASSERT_GT(fromRoot, 0u);
    const double share = static_cast<double>(placed) / static_cast<double>(fromRoot);
    std::printf(
        "views reach %zu of the %zu nodes reached from the Root folder (%.1f %%); the files hold %zu nodes, "
        "the model %zu\n",
        placed, fromRoot, 100.0 * share, loadedNodes, model.nodes.size());
    // The folders, base types and View nodes count as reached from Root but sit in no view, so the
    // share can't be expected to be whole. It means something only for large sets: the small file
    // above has 7 of 17, about 41 percent.
    EXPECT_GE(share, 0.95);

    // Every node of the model is reached by some view, and the first view is unchanged: the
    // instance tree under Objects.
    std::set<NodeIndex> all;
    for (const auto& hierarchy : model.hierarchies) {
        for (const auto& view : hierarchy.views) {
            const std::set<NodeIndex> reach = Reach(model, view.roots);
            // Views overlap, as a View node may organize what Objects holds too, so the sets are
            // merged before they are counted.
            all.insert(reach.begin(), reach.end());
        }
    }
    // Comparing sizes is enough, because the walk yields nothing but indexes into the model's
    // nodes and each of them once.
    EXPECT_EQ(all.size(), model.nodes.size());
    const sim::plant::ViewList list = sim::plant::ListViews(model, 1033);
    // What ListViews calls unreached has to agree with the files' node count less the model's,
    // here over all hierarchies together.
    EXPECT_EQ(list.unreached, loadedNodes - model.nodes.size());
}

// A node's details are read again from its element in the file: its NodeId as written, its
// namespace, class, type definition, data type, value, description and references with links.
TEST(LoadedDetails, DescribeReadsTheNodesElementAgain)
{
    testcommon::ScratchFolder folder("describe");
    const std::string file = (folder.Path() / "describe.xml").string();
    std::ofstream(file) << R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:other</Uri><Uri>urn:plant</Uri></NamespaceUris>
  <Aliases><Alias Alias="HasComponent">i=47</Alias><Alias Alias="Double">i=11</Alias>
    <Alias Alias="HasTypeDefinition">i=40</Alias><Alias Alias="Organizes">i=35</Alias></Aliases>
  <UAObjectType NodeId="ns=2;i=1" BrowseName="2:PumpType"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=58</Reference></References></UAObjectType>
  <UAObject NodeId="ns=2;s=Pump 1" BrowseName="2:Pump1"><DisplayName>Pump 1</DisplayName>
    <Description>The first pump</Description>
    <References><Reference ReferenceType="Organizes" IsForward="false">i=85</Reference>
      <Reference ReferenceType="HasTypeDefinition">ns=2;i=1</Reference>
      <Reference ReferenceType="HasComponent">ns=2;g=0A1B2C3D-0000-0000-0000-00000000000F</Reference>
      <Reference ReferenceType="HasComponent">ns=2;i=8</Reference>
    </References></UAObject>
  <UAVariable NodeId="ns=2;i=8" BrowseName="2:Level" DataType="Double"/>
  <UAVariable NodeId="ns=2;g=0a1b2c3d-0000-0000-0000-00000000000f" BrowseName="2:Speed" DataType="Double">
    <Value><Double xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">12.5</Double></Value>
    <References><Reference ReferenceType="i=47" IsForward="false">ns=2;s=Pump 1</Reference></References>
  </UAVariable>
  <UAMethod NodeId="ns=2;i=7" BrowseName="2:Start"/>
</UANodeSet>
)";
    sim::plant::ModelSet set;
    set.sources.push_back(sim::plant::ModelSource::File(file));
    // With no search for required models, the core nodes the file refers to, such as i=85, i=58
    // and i=47, stay unloaded. Several checks below depend on that.
    set.findRequired = false;
    Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadModels(set, model, warnings, error)) << error;
    // Looks a node up by its path, one node after another, and returns a reference to it. A path
    // that isn't found adds a failure and gives an empty block, since a fatal check can't be used
    // in a lambda that returns a value.
    auto node = [&](const std::u16string& path) {
        for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
            if (sim::plant::PathOf(model, i) == path) return sim::plant::NodeRefBlock(i);
        }
        ADD_FAILURE() << "no node at " << KoSimToUTF8(path.c_str());
        return KoRefBlock{};
    };
    // These references are taken once and used to the end, also after the file has been
    // overwritten, as the model itself doesn't change.
    const KoRefBlock pump = node(u"Pump1");
    const KoRefBlock speed = node(u"Pump1/Speed");
    const KoRefBlock type = node(u"PumpType");

    const auto details = sim::plant::Describe(model, &pump, 1033);
    // Fatal, as the result is dereferenced from here on.
    ASSERT_TRUE(details);
    // A string id may contain spaces, and it has to come back whole.
    EXPECT_EQ(details->nodeId, "ns=2;s=Pump 1");
    // Index 0 is the core namespace and urn:other is 1, so "ns=2" leads to urn:plant. Having two
    // namespaces in the file would show an index that is off by one.
    EXPECT_EQ(details->namespaceUri, "urn:plant");
    EXPECT_EQ(details->browseName, "2:Pump1");
    EXPECT_EQ(details->nodeClass, "Object");
    EXPECT_EQ(details->description, "The first pump");
    EXPECT_EQ(details->typeDefinitionText, "ns=2;i=1");
    ASSERT_TRUE(details->typeDefinition);
    // The references are compared through their text form, which makes a mismatch readable in the
    // test's output.
    EXPECT_EQ(KoSimRefToText(&*details->typeDefinition), KoSimRefToText(&type));
    EXPECT_FALSE(details->value);
    // Fatal, because the checks below use fixed positions. The references are expected in the
    // order in which the element lists them.
    ASSERT_EQ(details->references.size(), 4u);
    // The type is given by the alias the file uses, not by the i=35 behind it.
    EXPECT_EQ(details->references[0].type, "Organizes");
    EXPECT_FALSE(details->references[0].forward);
    EXPECT_FALSE(details->references[0].target) << "i=85 is not loaded";
    // Without a loaded target there is no link, but the text is still there for the reader.
    EXPECT_EQ(details->references[0].targetText, "i=85");
    // The reference writes the GUID in capitals and the node's own element in small letters, so
    // the link exists only if both are brought to one case.
    ASSERT_TRUE(details->references[2].target) << "a GUID in capitals names the same node";
    EXPECT_EQ(KoSimRefToText(&*details->references[2].target), KoSimRefToText(&speed));

    const auto variable = sim::plant::Describe(model, &speed, 1033);
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->nodeClass, "Variable");
    EXPECT_EQ(variable->dataType, "Double");
    ASSERT_TRUE(variable->value);
    // The value keeps its XML element around the number. Looking for its end alone leaves open how
    // the opening tag writes its namespace.
    EXPECT_NE(variable->value->find(">12.5</Double>"), std::string::npos) << *variable->value;
    // Both Pump1 and Speed write the link between them, and it is listed once, not once for each
    // end.
    ASSERT_EQ(variable->references.size(), 1u);
    EXPECT_EQ(variable->references[0].type, "i=47") << "HasComponent is not loaded: its NodeId as written";
    ASSERT_TRUE(variable->references[0].target);
    EXPECT_EQ(KoSimRefToText(&*variable->references[0].target), KoSimRefToText(&pump));

    // A reference that only the other end writes is listed with the type that end writes.
    const KoRefBlock level = node(u"Pump1/Level");
    const auto levelDetails = sim::plant::Describe(model, &level, 1033);
    ASSERT_TRUE(levelDetails);
    // Level's element has no references at all; the one listed comes from Pump1's element, turned
    // round, which is why it isn't forward.
    ASSERT_EQ(levelDetails->references.size(), 1u);
    EXPECT_FALSE(levelDetails->references[0].forward);
    EXPECT_EQ(levelDetails->references[0].type, "HasComponent");
    EXPECT_EQ(levelDetails->references[0].targetText, "ns=2;s=Pump 1");
    ASSERT_TRUE(levelDetails->references[0].target);
    EXPECT_EQ(KoSimRefToText(&*levelDetails->references[0].target), KoSimRefToText(&pump));

    // Search finds a loaded node by its NodeId as the file writes it, whole.
    const sim::plant::SearchResult byNodeId = sim::plant::Search(model, " ns=2;i=8 ", 1033);
    ASSERT_EQ(byNodeId.total, 1u);
    EXPECT_EQ(byNodeId.hits[0].name, "Level");
    EXPECT_EQ(byNodeId.hits[0].rank, 0);
    // Each hit carries its NodeId as the details write it: the set's form, one node in the set.
    EXPECT_EQ(byNodeId.hits[0].nodeId, "ns=2;i=8");
    // The hits belong to a temporary result, whose life the loop extends because it binds directly
    // to a member of it.
    for (const sim::plant::SearchHit& hit : sim::plant::Search(model, "e", 1033, 100).hits) {
        EXPECT_EQ(hit.nodeId, sim::plant::Describe(model, &hit.ref, 1033)->nodeId) << hit.path;
        // Needed beside the comparison above, which two empty texts would pass as well.
        EXPECT_FALSE(hit.nodeId.empty()) << hit.path;
    }
    // The GUID is asked for in capitals, although Speed's element writes it in small letters. With
    // no hit at(0) throws and the test fails.
    EXPECT_EQ(sim::plant::Search(model, "ns=2;g=0A1B2C3D-0000-0000-0000-00000000000F", 1033).hits.at(0).name, "Speed");
    EXPECT_EQ(sim::plant::Search(model, "ns=3;i=8", 1033).total, 0u) << "no such namespace index in the file";

    // A file changed since the load: what the model itself has, nothing of the file.
    std::ofstream(file, std::ios::trunc) << "<UANodeSet/>";
    const auto stale = sim::plant::Describe(model, &speed, 1033);
    ASSERT_TRUE(stale);
    // The name is held by the model and outlives the change. The NodeId text is read from the
    // file's element, so it is left empty instead of being taken from a file that no longer
    // matches.
    EXPECT_EQ(stale->name, "Speed");
    EXPECT_TRUE(stale->nodeId.empty());
}

}  // namespace
