// What the details of a loaded node say, as an engineer reads them: NodeIds that name one node in
// the whole set (the set's namespace index, whatever index each file gives it), reference targets
// and types by name and class, values decoded from their XML, and the attributes of each class.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/models/modelformat.h"
#include "sim/plant/plant.h"
#include "tests/common/scratch_folder.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

namespace {

using sim::plant::Model;
using sim::plant::NodeIndex;

// Core model with no NamespaceUris, so its ids all stay in namespace 0. It holds just what the
// other two files lean on: the Objects folder they hang themselves under, the reference types with
// their inverse names, and the types they point to. The other files use these ids as bare numbers
// (i=35, i=40, i=45, i=47, i=58, i=85), so an id changed here has to change there too. Organizes
// leaves out Symmetric and IsAbstract on purpose of the attribute test, which reads Symmetric as
// "false".
constexpr const char* kCore = R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <UAObject NodeId="i=84" BrowseName="Root"><References>
    <Reference ReferenceType="i=35">i=85</Reference></References></UAObject>
  <UAObject NodeId="i=85" BrowseName="Objects"/>
  <UAReferenceType NodeId="i=31" BrowseName="References" IsAbstract="true" Symmetric="true"/>
  <UAReferenceType NodeId="i=33" BrowseName="HierarchicalReferences" IsAbstract="true"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=31</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=35" BrowseName="Organizes"><InverseName>OrganizedBy</InverseName><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=47" BrowseName="HasComponent"><InverseName>ComponentOf</InverseName><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=40" BrowseName="HasTypeDefinition"><InverseName>TypeDefinitionOf</InverseName><References>
    <Reference ReferenceType="i=45" IsForward="false">i=31</Reference></References></UAReferenceType>
  <UAReferenceType NodeId="i=45" BrowseName="HasSubtype"><InverseName>SubtypeOf</InverseName><References>
    <Reference ReferenceType="i=45" IsForward="false">i=33</Reference></References></UAReferenceType>
  <UAObjectType NodeId="i=58" BrowseName="BaseObjectType"/>
  <UADataType NodeId="i=24" BrowseName="BaseDataType" IsAbstract="true"/>
  <UADataType NodeId="i=11" BrowseName="Double"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=24</Reference></References></UADataType>
</UANodeSet>
)";

// Its own namespace as its index 1.
constexpr const char* kPumps = R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:pumps</Uri></NamespaceUris>
  <Aliases><Alias Alias="Double">i=11</Alias><Alias Alias="HasComponent">i=47</Alias></Aliases>
  <UAObjectType NodeId="ns=1;i=2" BrowseName="1:PumpType"><References>
    <Reference ReferenceType="i=45" IsForward="false">i=58</Reference></References></UAObjectType>
  <UAObject NodeId="ns=1;i=1" BrowseName="1:Pump" EventNotifier="1"><DisplayName>Pump</DisplayName><References>
    <Reference ReferenceType="i=35" IsForward="false">i=85</Reference>
    <Reference ReferenceType="i=40">ns=1;i=2</Reference>
    <Reference ReferenceType="HasComponent">ns=1;i=3</Reference>
    <Reference ReferenceType="HasComponent">ns=1;i=4</Reference></References></UAObject>
  <UAVariable NodeId="ns=1;i=3" BrowseName="1:Speeds" DataType="Double" ValueRank="1" ArrayDimensions="3"
      AccessLevel="3"><Value><ListOfDouble xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">
      <Double>1.5</Double><Double>2</Double><Double>-3E2</Double></ListOfDouble></Value></UAVariable>
  <UAMethod NodeId="ns=1;i=4" BrowseName="1:Start"/>
</UANodeSet>
)";

// Its own namespace as its index 1 too, and the pumps' as its index 2.
constexpr const char* kValves = R"(<?xml version="1.0" encoding="utf-8"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:valves</Uri><Uri>urn:pumps</Uri></NamespaceUris>
  <UAObject NodeId="ns=1;i=1" BrowseName="1:Valve"><References>
    <Reference ReferenceType="i=35" IsForward="false">i=85</Reference>
    <Reference ReferenceType="i=47">ns=2;i=1</Reference>
    <Reference ReferenceType="i=47">ns=1;i=10</Reference><Reference ReferenceType="i=47">ns=1;i=11</Reference>
    <Reference ReferenceType="i=47">ns=1;i=12</Reference><Reference ReferenceType="i=47">ns=1;i=13</Reference>
    <Reference ReferenceType="i=47">ns=1;i=14</Reference><Reference ReferenceType="i=47">ns=1;i=15</Reference>
    <Reference ReferenceType="i=47">ns=1;i=16</Reference></References></UAObject>
  <UAVariable NodeId="ns=1;i=10" BrowseName="1:Label"><Value>
    <LocalizedText xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"><Locale>de</Locale><Text>Ventil "A"</Text></LocalizedText>
  </Value></UAVariable>
  <UAVariable NodeId="ns=1;i=11" BrowseName="1:Named"><Value>
    <QualifiedName xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"><NamespaceIndex>2</NamespaceIndex><Name>Speeds</Name></QualifiedName>
  </Value></UAVariable>
  <UAVariable NodeId="ns=1;i=12" BrowseName="1:Points"><Value>
    <NodeId xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"><Identifier>ns=2;i=3</Identifier></NodeId>
  </Value></UAVariable>
  <UAVariable NodeId="ns=1;i=13" BrowseName="1:Unit"><Value>
    <ExtensionObject xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"><TypeId><Identifier>i=888</Identifier></TypeId>
      <Body><EUInformation><NamespaceUri>http://www.opcfoundation.org/UA/units/un/cefact</NamespaceUri>
        <UnitId>4408652</UnitId><DisplayName><Locale>en</Locale><Text>degree Celsius</Text></DisplayName>
      </EUInformation></Body></ExtensionObject>
  </Value></UAVariable>
  <UAVariable NodeId="ns=1;i=14" BrowseName="1:Open"><Value>
    <Boolean xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">true</Boolean></Value></UAVariable>
  <UAVariable NodeId="ns=1;i=15" BrowseName="1:Names"><Value>
    <ListOfString xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd"><String>a\b</String><String>c</String></ListOfString>
  </Value></UAVariable>
  <UAVariable NodeId="ns=1;i=16" BrowseName="1:Limit"><Value>
    <Float xmlns="http://opcfoundation.org/UA/2008/02/Types.xsd">INF</Float></Value></UAVariable>
</UANodeSet>
)";

// Each test gets a new fixture, so the three files are written and loaded afresh every time and no
// test sees another's model. The tests only read m_model, through At, Details and Text.
class LoadedSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order is part of what the tests expect: the set's table has the core at 0, the pumps
        // at 1 and the valves at 2. That gives the valves, index 1 in their own file, a different
        // index in the set.
        const std::pair<const char*, const char*> files[] = {
            {"core.xml", kCore}, {"pumps.xml", kPumps}, {"valves.xml", kValves}};
        sim::plant::ModelSet set;
        for (const auto& [name, text] : files) {
            const std::string file = (m_folder.Path() / name).string();
            // The stream is a temporary, so it is flushed and closed at the end of this statement.
            // The file is therefore complete on disk before LoadModels opens it.
            std::ofstream(file) << text;
            set.sources.push_back(sim::plant::ModelSource::File(file));
        }
        // None of the three files declares a required model; the set is meant to consist of
        // exactly these sources.
        set.findRequired = false;
        std::vector<std::string> warnings;
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use m_model
        // without checking that it loaded. Warnings are collected but not compared.
        ASSERT_TRUE(sim::plant::LoadModels(set, m_model, warnings, error)) << error;
    }

    // Scans the nodes in index order and returns the first whose path matches. Paths leave out the
    // topmost node: Organizes, below HierarchicalReferences, which is itself a subtype of
    // References, is found at "HierarchicalReferences/Organizes".
    NodeIndex At(const std::u16string& path) const
    {
        for (NodeIndex i = 0; i < m_model.nodes.size(); ++i) {
            if (sim::plant::PathOf(m_model, i) == path) return i;
        }
        // ADD_FAILURE rather than ASSERT, because gtest's fatal checks need a function that
        // returns void. The caller carries on with node 0, so further mismatches in the same test
        // may only be the result of this one.
        ADD_FAILURE() << "no node at " << nodeset_test::Utf8(path);
        return 0;
    }

    // Goes the way a caller with a reference goes: path to index, index to reference block, block
    // to details. Names that depend on a language are asked for in English.
    sim::plant::NodeDetails Details(const std::u16string& path) const
    {
        const KoRefBlock ref = sim::plant::NodeRefBlock(At(path));
        const auto details = sim::plant::Describe(m_model, &ref, sim::plant::kLcidEnglish);
        EXPECT_TRUE(details);
        // An empty NodeDetails stands in when there are none, so the test goes on to report plain
        // mismatches instead of reading an empty optional.
        return details.value_or(sim::plant::NodeDetails{});
    }

    // Gives a node's reference block as text, so two references can be compared with EXPECT_EQ and
    // a difference is readable in the failure message.
    static std::string Text(NodeIndex node)
    {
        const KoRefBlock ref = sim::plant::NodeRefBlock(node);
        return KoSimRefToText(&ref);
    }

    // Declared before m_model, and members are destroyed in reverse order, so the folder object
    // outlives the model read from it.
    testcommon::ScratchFolder m_folder{"details"};
    Model m_model;
};

// Both files write ns=1;i=1 for nodes of different namespaces: the set's table tells them apart,
// and each node has one NodeId text, taken back in every form.
TEST_F(LoadedSet, EachNodeHasOneNodeIdTextInTheSetsTable)
{
    // Three files make one loaded set, not three. The check is fatal because the next line indexes
    // loaded[0].
    ASSERT_EQ(m_model.loaded.size(), 1u);
    EXPECT_EQ(m_model.loaded[0]->namespaces,
              (std::vector<std::string>{"http://opcfoundation.org/UA/", "urn:pumps", "urn:valves"}));
    const NodeIndex pump = At(u"Pump"), valve = At(u"Valve"), speeds = At(u"Pump/Speeds");
    EXPECT_EQ(sim::plant::NodeIdText(m_model, pump), "ns=1;i=1");
    EXPECT_EQ(sim::plant::NodeIdText(m_model, valve), "ns=2;i=1");
    // The valve shows both forms at once: its file writes ns=1;i=1, the set's table has urn:valves
    // at 2, so nodeId becomes ns=2;i=1 while nodeIdInFile keeps the written text. The BrowseName
    // is moved over as well, from 1:Valve to 2:Valve.
    const sim::plant::NodeDetails details = Details(u"Valve");
    EXPECT_EQ(details.nodeId, "ns=2;i=1");
    EXPECT_EQ(details.nodeIdInFile, "ns=1;i=1");
    EXPECT_EQ(details.namespaceUri, "urn:valves");
    EXPECT_EQ(details.browseName, "2:Valve");

    // An empty list of nodes means the text must find nothing.
    struct Case {
        const char* text;
        std::vector<NodeIndex> nodes;
    };
    // A missing ns and ns=0 mean the same namespace, so both spellings of i=11 find Double.
    // Surrounding blanks and leading zeros don't matter: " nsu=urn:pumps;i=0003 " is i=3 of the
    // pumps, the speeds. ns=3 lies one past the table's last index, 2, and an unknown URI or a
    // text that is no NodeId, such as a path, gives an empty list rather than an error.
    const Case cases[] = {
        {"ns=1;i=1", {pump}},
        {"ns=0;i=11", {At(u"Double")}},
        {"ns=2;i=1", {valve}},
        {"nsu=urn:valves;i=1", {valve}},
        {" nsu=urn:pumps;i=0003 ", {speeds}},
        {"ns=3;i=1", {}},
        {"nsu=urn:elsewhere;i=1", {}},
        {"i=11", {At(u"Double")}},
        {"Pump", {}},
    };
    // Comparing whole vectors also catches a node that is returned twice.
    for (const Case& c : cases) EXPECT_EQ(sim::plant::NodesOfNodeId(m_model, c.text), c.nodes) << c.text;
}

// References by the type's BrowseName (with its InverseName the other way round), each target
// with its NodeId in the set's form, BrowseName, display name and class; the type definition and
// the data type as links.
TEST_F(LoadedSet, ReferencesTypeDefinitionAndDataTypeSayWhatTheyName)
{
    const sim::plant::NodeDetails valve = Details(u"Valve");
    ASSERT_GE(valve.references.size(), 2u);
    // The valve's file writes Organizes to the Objects folder first and HasComponent to the pump
    // second, so index 1 is the pump. The details are expected to keep that order.
    const sim::plant::NodeReference& toPump = valve.references[1];
    EXPECT_EQ(toPump.type, "HasComponent");
    EXPECT_EQ(toPump.typeId, "i=47");
    EXPECT_TRUE(toPump.forward);
    // The valve's file writes this target as ns=2;i=1, since the pumps are its index 2. In the set
    // they are index 1.
    EXPECT_EQ(toPump.targetText, "ns=1;i=1");
    EXPECT_EQ(toPump.targetBrowseName, "1:Pump");
    EXPECT_EQ(toPump.targetDisplayName, "Pump");
    EXPECT_EQ(toPump.targetClass, "Object");
    // Fatal, because the next line dereferences the link.
    ASSERT_TRUE(toPump.target);
    EXPECT_EQ(KoSimRefToText(&*toPump.target), Text(At(u"Pump")));

    const sim::plant::NodeDetails pump = Details(u"Pump");
    // Fatal for the same reason: the following checks read through typeDefinitionNode.
    ASSERT_TRUE(pump.typeDefinitionNode);
    EXPECT_EQ(pump.typeDefinitionText, "ns=1;i=2");
    EXPECT_EQ(pump.typeDefinitionNode->nodeId, "ns=1;i=2");
    EXPECT_EQ(pump.typeDefinitionNode->browseName, "1:PumpType");
    EXPECT_EQ(pump.typeDefinitionNode->nodeClass, "ObjectType");
    ASSERT_TRUE(pump.typeDefinitionNode->node);
    // Written only by the valve: listed with the type the valve writes, and its inverse name.
    bool fromValve = false;
    // Looks for the reference by its target instead of by position, and doesn't stop at the first
    // match, so every inverse reference from the valve has to carry the right names.
    for (const auto& r : pump.references) {
        if (r.forward || r.targetText != "ns=2;i=1") continue;
        fromValve = true;
        EXPECT_EQ(r.type, "HasComponent");
        EXPECT_EQ(r.inverseName, "ComponentOf");
        EXPECT_EQ(r.targetClass, "Object");
        EXPECT_EQ(r.targetBrowseName, "2:Valve");
    }
    // Without this flag the loop would pass when no reference matched at all.
    EXPECT_TRUE(fromValve);
    // The Objects folder is in no view (the Objects view stands for it): named, but no link.
    ASSERT_FALSE(pump.references.empty());
    // The first reference the pump's file writes is the inverse Organizes to i=85, hence index 0
    // and the inverse name OrganizedBy.
    EXPECT_EQ(pump.references[0].targetText, "i=85");
    EXPECT_EQ(pump.references[0].targetBrowseName, "Objects");
    EXPECT_EQ(pump.references[0].targetClass, "Object");
    EXPECT_EQ(pump.references[0].inverseName, "OrganizedBy");
    EXPECT_FALSE(pump.references[0].target);
    // The std::string on one side makes this a comparison of the characters, even where the name
    // comes as a plain char pointer.
    EXPECT_EQ(sim::plant::NodeClassName(m_model.nodes[At(u"Pump")].nodeClass), std::string("Object"));

    const sim::plant::NodeDetails speeds = Details(u"Pump/Speeds");
    // The file writes DataType="Double", which its alias table maps to i=11. The details give the
    // name as text and the resolved node as a link.
    EXPECT_EQ(speeds.dataType, "Double");
    ASSERT_TRUE(speeds.dataTypeNode);
    EXPECT_EQ(speeds.dataTypeNode->nodeId, "i=11");
    EXPECT_EQ(speeds.dataTypeNode->browseName, "Double");
    EXPECT_EQ(speeds.dataTypeNode->nodeClass, "DataType");
    ASSERT_FALSE(speeds.references.empty());
    // The speeds' own element has no References. What is listed here is the pump's HasComponent
    // seen from its other end, so it isn't forward and reads ComponentOf.
    EXPECT_FALSE(speeds.references[0].forward);
    EXPECT_EQ(speeds.references[0].inverseName, "ComponentOf");
}

// The attributes of each class, as written or as the class has them when they are not.
TEST_F(LoadedSet, AttributesOfEachClassWithTheirMeaning)
{
    // The written flag tells an attribute that stands in the XML from one filled in with its
    // class's default.
    struct Expected {
        std::string value, meaning;
        bool written;
    };
    // Turns the attribute list into a map by name. Looking up with at() throws if an attribute is
    // absent, which gtest reports as a failure of the test. The strings are held by the map, so
    // the NodeDetails passed in may be a temporary.
    auto attributes = [](const sim::plant::NodeDetails& d) {
        std::map<std::string, Expected> out;
        for (const auto& a : d.attributes) out[a.name] = {a.value, a.meaning, a.written};
        return out;
    };
    const auto speeds = attributes(Details(u"Pump/Speeds"));
    EXPECT_EQ(speeds.at("ValueRank").value, "1");
    EXPECT_EQ(speeds.at("ValueRank").meaning, "OneDimension");
    EXPECT_EQ(speeds.at("ArrayDimensions").value, "3");
    // AccessLevel is a bit mask: the file's 3 is 1 + 2, read and write, and the meaning lists both
    // names in that order.
    EXPECT_EQ(speeds.at("AccessLevel").meaning, "CurrentRead, CurrentWrite");
    EXPECT_TRUE(speeds.at("AccessLevel").written);
    // Not in the file, so it shows the default of 1, CurrentRead. It does not take over the 3 of
    // AccessLevel.
    EXPECT_EQ(speeds.at("UserAccessLevel").value, "1");
    EXPECT_EQ(speeds.at("UserAccessLevel").meaning, "CurrentRead");
    EXPECT_FALSE(speeds.at("UserAccessLevel").written);
    EXPECT_EQ(speeds.at("MinimumSamplingInterval").value, "0");
    EXPECT_EQ(speeds.at("Historizing").value, "false");
    // The pump's file writes EventNotifier="1". The method's Executable and the type's IsAbstract
    // below are not written and come from the defaults, which differ: true for the one, false for
    // the other.
    EXPECT_EQ(attributes(Details(u"Pump")).at("EventNotifier").meaning, "SubscribeToEvents");
    EXPECT_EQ(attributes(Details(u"Pump/Start")).at("Executable").value, "true");
    EXPECT_EQ(attributes(Details(u"PumpType")).at("IsAbstract").value, "false");
    const auto organizes = attributes(Details(u"HierarchicalReferences/Organizes"));
    EXPECT_EQ(organizes.at("InverseName").value, "OrganizedBy");
    EXPECT_EQ(organizes.at("Symmetric").value, "false");
    EXPECT_EQ(attributes(Details(u"HierarchicalReferences")).at("IsAbstract").value, "true");
}

// Values decoded from their XML into text and JSON, the XML kept beside them.
TEST_F(LoadedSet, ValuesAreDecodedFromTheirXml)
{
    // The type is checked twice: as the decoded type's name and as a text that must occur in the
    // kept XML.
    struct Case {
        const char16_t* path;
        const char* type;
        const char* text;
        const char* json;
    };
    // Numbers keep their spelling: -3E2 stays -3E2 and 2 does not become 2.0, in the text as in
    // the JSON. INF has no JSON number, so it turns into a string. The backslash in a\b is escaped
    // in JSON only. NodeIds are moved to the set's table like the qualified name: ns=2;i=3 in the
    // valves' file is ns=1;i=3. Inside the extension object UnitId stays a string, 4408652 in
    // quotes.
    const Case cases[] = {
        {u"Pump/Speeds", "ListOfDouble", "[1.5, 2, -3E2]", "[1.5,2,-3E2]"},
        {u"Valve/Label", "LocalizedText", "Ventil \"A\" (de)", R"({"locale":"de","text":"Ventil \"A\""})"},
        // The file's namespace index 2 is the set's 1.
        {u"Valve/Named", "QualifiedName", "1:Speeds", R"({"namespaceIndex":1,"name":"Speeds"})"},
        {u"Valve/Points", "NodeId", "ns=1;i=3", R"("ns=1;i=3")"},
        {u"Valve/Unit", "ExtensionObject",
         "EUInformation {NamespaceUri: http://www.opcfoundation.org/UA/units/un/cefact, UnitId: 4408652, DisplayName: "
         "{Locale: en, Text: degree Celsius}}",
         R"({"typeId":"i=888","type":"EUInformation","fields":{"NamespaceUri":"http://www.opcfoundation.org/UA/units/un/cefact","UnitId":"4408652","DisplayName":{"Locale":"en","Text":"degree Celsius"}}})"},
        {u"Valve/Open", "Boolean", "true", "true"},
        {u"Valve/Names", "ListOfString", "[a\\b, c]", R"(["a\\b","c"])"},
        {u"Valve/Limit", "Float", "INF", R"("INF")"},
    };
    for (const Case& c : cases) {
        // Names the path in each failure below, as all cases share the same lines.
        SCOPED_TRACE(nodeset_test::Utf8(c.path));
        const sim::plant::NodeDetails details = Details(c.path);
        // Fatal, since the checks after it dereference the value. A case without one therefore
        // ends the test, and later cases are not run.
        ASSERT_TRUE(details.decodedValue);
        EXPECT_EQ(details.decodedValue->type, c.type);
        EXPECT_EQ(details.decodedValue->text, c.text);
        EXPECT_EQ(details.decodedValue->json, c.json);
        ASSERT_TRUE(details.value);
        EXPECT_NE(details.value->find(c.type), std::string::npos) << "the XML is kept";
    }
}

}  // namespace

namespace {

// Every value the published core model and DI give decodes to JSON that parses, and to a text.
TEST(PublishedValues, EveryValueDecodesToJsonThatParses)
{
    REQUIRE_NODESETS();
    sim::plant::ModelSet set;
    // Only DI is named as a source, and findRequired keeps its default here, unlike in the fixture
    // above.
    set.sources.push_back(sim::plant::ModelSource::File(nodeset_test::PathOf(nodeset_test::kDi)));
    Model model;
    std::vector<std::string> warnings;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadModels(set, model, warnings, error)) << error;
    size_t values = 0;
    std::map<std::string, size_t> types;
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
        const sim::plant::NodeKind kind = model.nodes[i].nodeClass;
        // In OPC UA only these two node classes have a Value attribute.
        if (kind != sim::plant::NodeKind::Variable && kind != sim::plant::NodeKind::VariableType) continue;
        const KoRefBlock ref = sim::plant::NodeRefBlock(i);
        const auto details = sim::plant::Describe(model, &ref, sim::plant::kLcidEnglish);
        ASSERT_TRUE(details);
        // A variable without a value is fine and isn't counted.
        if (!details->decodedValue) continue;
        ++values;
        ++types[details->decodedValue->type];
        // With exceptions turned off, text that doesn't parse gives a discarded value instead of a
        // throw. The loop goes on, and one run reports every bad value with its NodeId.
        const nlohmann::json parsed = nlohmann::json::parse(details->decodedValue->json, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << details->nodeId << ": " << details->decodedValue->json;
    }
    // A lower bound, so that the test can't pass by decoding little or nothing. The types below
    // are checked for the same reason; operator[] gives 0 for a type that never came up, which
    // then fails.
    EXPECT_GT(values, 500u);
    for (const char* type : {"LocalizedText", "ListOfLocalizedText", "ExtensionObject", "ListOfExtensionObject"})
        EXPECT_GT(types[type], 0u) << type;
}

}  // namespace
