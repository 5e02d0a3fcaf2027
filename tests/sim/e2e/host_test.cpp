// End-to-end tests: the real talvik-host binary loads the add-on beside the built-in plant.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/kocore/kocore_sim.h"
#include "sim/plant/plant.h"
#include "tests/sim/e2e/host_run.h"

namespace {

using e2e::Describe;
using e2e::HostRun;
using e2e::RunHost;

// The JSON the host printed; a failed parse fails the test with the output shown.
nlohmann::json Json(const HostRun& run)
{
    try {
        return nlohmann::json::parse(run.out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << Describe(run);
        return nlohmann::json();
    }
}

std::vector<std::string> Field(const nlohmann::json& records, const char* key)
{
    std::vector<std::string> values;
    for (const auto& r : records) values.push_back(r.value(key, std::string("<missing>")));
    return values;
}

const sim::plant::Model& Model()
{
    static const sim::plant::Model model = sim::plant::BuiltInModel();
    return model;
}

// The id text the host prints for the node with this path.
std::string IdOf(const std::u16string& path)
{
    for (sim::plant::NodeIndex i = 0; i < Model().nodes.size(); ++i) {
        if (Model().nodes[i].path == path) return KoSimRefToText(sim::plant::MakeNodeRef(i).get());
    }
    ADD_FAILURE() << "no node with that path";
    return "";
}

const char* const kWorks = "RiversideWaterWorks";
const std::vector<std::string> kWorksChildren = {"Intake", "Treatment", "Storage", "Distribution"};

// ---- the two methods ----

TEST(HostMethods, HierarchyListsTheFirstViewInEachLanguage)
{
    struct Case {
        const char* lcid;
        const char* displayName;
    };
    for (const Case& c : {Case{"1033", "Riverside water works"}, Case{"1031", "Wasserwerk Flussaue"},
                          Case{"1036", "Riverside water works"}}) {
        SCOPED_TRACE(c.lcid);
        const HostRun run = RunHost({"--json", "--lcid", c.lcid, "hierarchy"});
        ASSERT_EQ(run.status, 0) << Describe(run);
        const nlohmann::json records = Json(run);
        ASSERT_EQ(records.size(), 1u) << Describe(run);
        const nlohmann::json& r = records[0];
        EXPECT_EQ(r.size(), 6u) << "exactly the six keys: " << r.dump();
        EXPECT_EQ(r["name"], kWorks);
        EXPECT_EQ(r["displayName"], c.displayName);
        EXPECT_EQ(r["path"], kWorks);
        EXPECT_EQ(r["displayPath"], c.displayName);
        EXPECT_EQ(r["hasChildren"], true);
        EXPECT_EQ(r["id"], IdOf(u"RiversideWaterWorks"));
    }
}

TEST(HostMethods, ChildrenOfAPrintedIdInGermanAndEnglish)
{
    const HostRun roots = RunHost({"--json", "hierarchy"});
    ASSERT_EQ(roots.status, 0) << Describe(roots);
    const std::string id = Json(roots).at(0).at("id");

    const HostRun english = RunHost({"--json", "children", id});
    ASSERT_EQ(english.status, 0) << Describe(english);
    const nlohmann::json en = Json(english);
    EXPECT_EQ(Field(en, "name"), kWorksChildren);
    EXPECT_EQ(Field(en, "displayName"),
              (std::vector<std::string>{"Raw water intake", "Treatment", "Storage", "Distribution"}));
    EXPECT_EQ(Field(en, "path"),
              (std::vector<std::string>{"RiversideWaterWorks/Intake", "RiversideWaterWorks/Treatment",
                                        "RiversideWaterWorks/Storage", "RiversideWaterWorks/Distribution"}));

    const HostRun german = RunHost({"--json", "--lcid", "1031", "children", id});
    ASSERT_EQ(german.status, 0) << Describe(german);
    const nlohmann::json de = Json(german);
    EXPECT_EQ(Field(de, "displayName"),
              (std::vector<std::string>{"Rohwasserentnahme", "Aufbereitung", "Speicherung", "Verteilung"}));
    EXPECT_EQ(de.at(3).at("displayPath"), "Wasserwerk Flussaue/Verteilung");

    // One level further, through an id the host printed itself, with non-ASCII units.
    const HostRun deeper = RunHost({"--json", "--lcid", "1031", "children", de.at(2).at("id")});
    ASSERT_EQ(deeper.status, 0) << Describe(deeper);
    const HostRun tank = RunHost({"--json", "--lcid", "1031", "children", Json(deeper).at(0).at("id")});
    ASSERT_EQ(tank.status, 0) << Describe(tank);
    EXPECT_EQ(Field(Json(tank), "displayName"),
              (std::vector<std::string>{"Speicherinhalt (m³)", "Wassertemperatur (°C)"}));
}

TEST(HostMethods, TextOutputIsATableOfTheRecords)
{
    const HostRun run = RunHost({"--lcid", "1031", "children", IdOf(u"RiversideWaterWorks/Distribution")});
    ASSERT_EQ(run.status, 0) << Describe(run);
    std::istringstream lines(run.out);
    std::string header, first;
    std::getline(lines, header);
    std::getline(lines, first);
    EXPECT_EQ(header, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH");
    EXPECT_EQ(first, IdOf(u"RiversideWaterWorks/Distribution/P301") +
                         "\tP301\tDruckerhöhungspumpe\tRiversideWaterWorks/Distribution/P301\t"
                         "Wasserwerk Flussaue/Verteilung/Druckerhöhungspumpe");
}

TEST(HostMethods, ALeafHasNoChildrenThoughItsRecordSaysSo)
{
    const HostRun run = RunHost({"--json", "children", IdOf(u"RiversideWaterWorks/Storage/T301/Temperature")});
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(Json(run), nlohmann::json::array());
}

TEST(HostMethods, JsonIsCompactInTheRecordsOwnKeyOrder)
{
    // The explorer's API answers these records with the same bytes.
    const HostRun hierarchy = RunHost({"--json", "hierarchy"});
    ASSERT_EQ(hierarchy.status, 0) << Describe(hierarchy);
    EXPECT_EQ(hierarchy.out, R"([{"name":"RiversideWaterWorks","displayName":"Riverside water works","id":")" +
                                 IdOf(u"RiversideWaterWorks") +
                                 R"(","path":"RiversideWaterWorks","displayPath":"Riverside water works",)"
                                 R"("hasChildren":true}])"
                                 "\n");
}

// ---- tree ----

// Node count of the first view's tree down to `depth` levels (a node under two parents counts twice).
size_t TreeSize(const std::vector<sim::plant::NodeIndex>& level, unsigned depth)
{
    size_t n = 0;
    for (auto i : level) n += 1 + (depth > 1 ? TreeSize(Model().nodes[i].children, depth - 1) : 0);
    return n;
}

unsigned ViewDepth(const std::vector<sim::plant::NodeIndex>& level)
{
    unsigned deepest = 0;
    for (auto i : level) deepest = std::max(deepest, 1 + ViewDepth(Model().nodes[i].children));
    return deepest;
}

size_t JsonTreeSize(const nlohmann::json& list, unsigned& deepest, unsigned level = 1)
{
    size_t n = 0;
    for (const auto& node : list) {
        ++n;
        deepest = std::max(deepest, level);
        if (node.contains("children")) n += JsonTreeSize(node["children"], deepest, level + 1);
    }
    return n;
}

TEST(HostTree, JsonTreeHoldsTheWholeViewDownToTheDepth)
{
    const auto& roots = Model().hierarchies[0].views[0].roots;
    for (unsigned depth : {1u, 2u, 8u}) {
        SCOPED_TRACE(depth);
        const HostRun run = RunHost({"--json", "tree", "--depth", std::to_string(depth)});
        ASSERT_EQ(run.status, 0) << Describe(run);
        unsigned deepest = 0;
        const nlohmann::json tree = Json(run);
        EXPECT_EQ(JsonTreeSize(tree, deepest), TreeSize(roots, depth));
        EXPECT_EQ(deepest, std::min(depth, ViewDepth(roots)));
        // Below the limit every node was asked; at the limit none was.
        EXPECT_EQ(tree.at(0).contains("children"), depth > 1);
    }
}

TEST(HostTree, TextTreeIndentsDisplayNames)
{
    const HostRun run = RunHost({"--lcid", "1031", "tree", "--depth", "4"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out.rfind("Wasserwerk Flussaue  (" + IdOf(u"RiversideWaterWorks") + ")\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\n      Rohwasserpumpe 1  (" + IdOf(u"RiversideWaterWorks/Intake/IntakePumpStation/P101") +
                           ")\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n      Antriebsmotor  ("), std::string::npos) << "the booster pump's motor is on level 4";
    EXPECT_EQ(run.out.find("Motorstrom"), std::string::npos) << "motor currents are on levels 5 and 6";
}

TEST(HostTree, AFailingChildrenReadEndsTheTreeWithItsCode)
{
    const HostRun json = RunHost({"--json", "--fault", "getchildren=KO_R_INVALID_OBJECT_STATE", "tree"});
    EXPECT_EQ(json.status, 6) << Describe(json);
    // No partial tree: the error object alone.
    EXPECT_EQ(Json(json).at("codeName"), "KO_R_INVALID_OBJECT_STATE") << Describe(json);
    EXPECT_NE(json.err.find("method 2 failed: KO_R_INVALID_OBJECT_STATE"), std::string::npos) << json.err;

    const HostRun text = RunHost({"--fault", "getchildren=KO_R_INVALID_OBJECT_STATE", "tree"});
    EXPECT_EQ(text.status, 6) << Describe(text);
    EXPECT_EQ(text.out, "Riverside water works  (" + IdOf(u"RiversideWaterWorks") + ")\n") << "the lines shown so far";
}

// ---- errors a user makes ----

TEST(HostErrors, IdsThatDoNotParseOrAreUnknown)
{
    for (const char* bad : {"zz", "1.2.3", "54564b31.1.0.0.0.0.0", "54564b31.1.0.0.0.-1", "null", ""}) {
        SCOPED_TRACE(bad);
        const HostRun run = RunHost({"children", bad});
        EXPECT_EQ(run.status, 3) << Describe(run);
        EXPECT_NE(run.err.find("does not parse"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    const HostRun unknown = RunHost({"children", "54564b31.999.0.0.0.0"});
    EXPECT_EQ(unknown.status, 4) << Describe(unknown);
    EXPECT_NE(unknown.err.find("does not know the id 54564b31.999.0.0.0.0"), std::string::npos) << unknown.err;
    EXPECT_NE(unknown.err.find("KO_R_INVALID_ARGUMENTS"), std::string::npos) << unknown.err;
}

TEST(HostErrors, BadCommandLinesAndAMissingAddon)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"frobnicate"},
                                                 {"children"},
                                                 {"--fault", "nonsense", "hierarchy"},
                                                 {"--fault", "readnodes=NOT_A_CODE", "hierarchy"},
                                                 {"--fault", "twice=cpm-activate", "hierarchy"},
                                                 {"--lcid", "-5", "hierarchy"},
                                                 {"--timeout", "0", "hierarchy"}}) {
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.status, 2) << Describe(run);
    }
    const HostRun missing = RunHost({"--addon", "/nonexistent/libtalvik.so", "hierarchy"});
    EXPECT_EQ(missing.status, 5) << Describe(missing);
    EXPECT_NE(missing.err.find("cannot load the add-on"), std::string::npos) << missing.err;
}

TEST(HostErrors, TraceLevelReachesTheTraceLibrary)
{
    const HostRun quiet = RunHost({"--trace-level", "0", "--fault", "gethierarchies=KO_R_FAIL", "hierarchy"});
    const HostRun loud = RunHost({"--trace-level", "2", "--fault", "gethierarchies=KO_R_FAIL", "hierarchy"});
    EXPECT_EQ(quiet.status, 6);
    EXPECT_EQ(loud.status, 6);
    EXPECT_EQ(quiet.err.find("returned Error"), std::string::npos) << quiet.err;
    EXPECT_NE(loud.err.find("Call m_ptrCpmSource->GetHierarchies(ptrReadReply) returned Error"), std::string::npos)
        << loud.err;
}

// ---- platform faults, and what the add-on makes of each ----

struct FaultCase {
    std::vector<std::string> faults;
    const char* command;  // "hierarchy", or "children" of the works
    int status;
    const char* errText;  // expected in stderr ("" for nothing in particular)
    std::vector<std::string> names;  // the records' names when status is 0
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    for (const auto& f : c.faults) *os << "--fault " << f << ' ';
    *os << c.command << " -> " << c.status;
}

const FaultCase kFaultCases[] = {
    // The call itself fails: Invoke hands the code back.
    {{"gethierarchies=KO_R_FAIL"}, "hierarchy", 6, "method 1 failed: KO_R_FAIL", {}},
    {{"getchildren=KO_R_INVALID_OBJECT_STATE"}, "children", 6, "method 2 failed: KO_R_INVALID_OBJECT_STATE", {}},
    // A success code other than 0 is still a success.
    {{"gethierarchies=1"}, "hierarchy", 0, "", {kWorks}},
    {{"getchildren=1"}, "children", 0, "", kWorksChildren},
    // A failure delivered to the hierarchy reply ends the request with that code...
    {{"callback=gethierarchies:KO_R_INVALID_OBJECT_STATE"}, "hierarchy", 7, "error: KO_R_INVALID_OBJECT_STATE", {}},
    {{"callback=readviews:KO_R_FAIL"}, "hierarchy", 7, "error: KO_R_FAIL", {}},
    // ...and a missing list with KO_R_INVALID_ARGUMENTS.
    {{"null-list=gethierarchies"}, "hierarchy", 7, "error: KO_R_INVALID_ARGUMENTS", {}},
    {{"null-list=readviews"}, "hierarchy", 7, "error: KO_R_INVALID_ARGUMENTS", {}},
    // An item that cannot be had is an empty result, never an error.
    {{"empty-item=gethierarchies"}, "hierarchy", 0, "", {}},
    {{"empty-item=readviews"}, "hierarchy", 0, "", {}},
    {{"empty-item=readnodes"}, "hierarchy", 0, "", {}},
    {{"empty-item=getchildren:1"}, "children", 0, "", {"Intake", "Storage", "Distribution"}},
    // Every nodes read ends in an array: empty without a list or with "no more data"...
    {{"null-list=readnodes"}, "hierarchy", 0, "", {}},
    {{"null-list=getchildren"}, "children", 0, "", {}},
    {{"callback=readnodes:KO_R_NO_MORE_DATA"}, "hierarchy", 0, "", {}},
    {{"callback=getchildren:KO_R_NO_MORE_DATA"}, "children", 0, "", {}},
    // ...and with the list's nodes for any other code.
    {{"callback=getchildren:KO_R_FAIL"}, "children", 0, "", kWorksChildren},
    // Batches add up; a second call repeats the records.
    {{"batches=getchildren:3"}, "children", 0, "", kWorksChildren},
    {{"twice=readnodes"}, "hierarchy", 0, "", {kWorks, kWorks}},
    {{"twice=gethierarchies"}, "hierarchy", 0, "", {kWorks}},
    // Reads that fail to start after the first stage end the request with their code...
    {{"readviews=KO_R_FAIL"}, "hierarchy", 7, "error: KO_R_FAIL", {}},
    {{"readnodes=KO_R_FAIL"}, "hierarchy", 7, "error: KO_R_FAIL", {}},
    // ...while replies never called leave it unanswered: the host reports a timeout.
    {{"never=gethierarchies"}, "hierarchy", 8, "timed out", {}},
    {{"never=readnodes"}, "hierarchy", 8, "timed out", {}},
    {{"never=getchildren"}, "children", 8, "timed out", {}},
    // Sources that cannot be had or started: the add-on does not activate.
    {{"create-cpm=KO_R_CLASS_NOT_AVAILABLE"}, "hierarchy", 5, "activated: KO_R_CLASS_NOT_AVAILABLE", {}},
    {{"create-view=KO_R_CLASS_NOT_AVAILABLE"}, "children", 5, "activated: KO_R_CLASS_NOT_AVAILABLE", {}},
    {{"cpm-activate=KO_R_FAIL"}, "hierarchy", 5, "activated: KO_R_FAIL", {}},
    {{"cpm-initialize=KO_R_INVALID_OBJECT_STATE"}, "hierarchy", 5, "activated: KO_R_INVALID_OBJECT_STATE", {}},
    {{"view-activate=KO_R_FAIL"}, "hierarchy", 5, "activated: KO_R_FAIL", {}},
    {{"view-initialize=KO_R_FAIL"}, "children", 5, "activated: KO_R_FAIL", {}},
    // A source that will not deactivate is traced; the add-on's own deactivation succeeds.
    {{"cpm-deactivate=KO_R_FAIL"}, "hierarchy", 0, "Call m_ptrCpmSource->Deactivate() returned Error", {kWorks}},
    {{"view-deactivate=KO_R_FAIL"}, "children", 0, "Call m_ptrViewSource->Deactivate() returned Error", kWorksChildren},
};

class HostFaults : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

TEST_P(HostFaults, StageFailsTheWayTheAddonAnswersIt)
{
    const auto& [c, synchronous] = GetParam();
    // Only a request that is never answered waits out its timeout: keep that one short, and
    // give every answered request a generous one so that a slow machine cannot turn it into a
    // timeout.
    std::vector<std::string> args = {"--json",        "--timeout", c.status == 8 ? "1" : "30",
                                     "--trace-level", "2",         synchronous ? "--sync" : "--platform-threads=4"};
    for (const auto& f : c.faults) {
        args.push_back("--fault");
        args.push_back(f);
    }
    args.push_back(c.command);
    if (std::string(c.command) == "children") args.push_back(IdOf(u"RiversideWaterWorks"));

    const HostRun run = RunHost(args);
    ASSERT_EQ(run.status, c.status) << Describe(run);
    if (*c.errText) {
        EXPECT_NE(run.err.find(c.errText), std::string::npos) << Describe(run);
    }
    if (c.status == 0) {
        EXPECT_EQ(Field(Json(run), "name"), c.names) << Describe(run);
    } else {
        // No records on failure: with --json, the error as an object, beside its line on stderr.
        const nlohmann::json error = Json(run);
        EXPECT_EQ(error.at("exit"), c.status) << Describe(run);
        EXPECT_NE(run.err.find(error.at("message").get<std::string>()), std::string::npos) << Describe(run);
    }
}

std::string FaultCaseName(const ::testing::TestParamInfo<std::tuple<FaultCase, bool>>& info)
{
    const auto& [c, synchronous] = info.param;
    std::string name;
    for (const auto& f : c.faults) name += f + "_";
    name += c.command;
    name += synchronous ? "_sync" : "_pool";
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Platform, HostFaults, ::testing::Combine(::testing::ValuesIn(kFaultCases), ::testing::Bool()),
                         FaultCaseName);

}  // namespace
