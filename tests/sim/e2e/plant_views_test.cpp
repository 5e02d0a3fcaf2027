// Tests of what the platform shows of its model beside the sources: every view by its own REF,
// the views' sizes, search, places above a node, paths to nodes and node details.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/common/utf.h"
#include "sim/plant/plant.h"
#include "tests/sim/e2e/plant_test_support.h"

namespace {

using namespace plant_test;
using sim::plant::NodeIndex;

// Takes the address because KoSimRefToText wants a REF, a pointer to the block. The tests compare
// REFs through this text, so a mismatch prints both ids in a readable form.
std::string Text(const KoRefBlock& ref) { return KoSimRefToText(&ref); }

// The node of the model with this stored path.
NodeIndex At(const sim::plant::Model& model, const std::u16string& path)
{
    // A linear scan that asks PathOf for each node in turn, so the first node with the path wins.
    // The match is exact, case included.
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
        if (sim::plant::PathOf(model, i) == path) return i;
    }
    // The failure is recorded without stopping the test, since gtest's fatal checks can't be used
    // in a function that returns a value. The caller goes on with node 0, so later mismatches in
    // the same test may only follow from this one.
    ADD_FAILURE() << "no node at " << KoSimToUTF8(path.c_str());
    return 0;
}

// The names of a list of REFs, each looked up in the model.
std::vector<std::string> Names(const sim::plant::Model& model, const std::vector<KoRefBlock>& refs)
{
    // The result has one entry per REF, in the same order. A REF that names no node, such as a
    // view's, becomes "?" instead of being dropped, so it shows up in the comparison at its own
    // position.
    std::vector<std::string> names;
    for (const KoRefBlock& ref : refs) {
        const auto index = sim::plant::FindNode(model, &ref);
        names.push_back(index ? KoSimToUTF8(model.nodes[*index].name.c_str()) : "?");
    }
    return names;
}

// Nothing of a platform is left after each test.
class PlantViewsTest : public ::testing::Test {
protected:
    // The live counts are taken before the platform is built. TearDown can then compare with what
    // was already alive at this point instead of expecting zero.
    void SetUp() override
    {
        m_refs = KoSimLiveRefs();
        m_objects = sim::LiveObjects();
        m_platform.emplace(sim::plant::BuiltInModel());
    }
    void TearDown() override
    {
        // The platform must go before the counts are read, or everything it still holds would be
        // reported as leaked. The locals of the test body, replies and UniqueRefs among them, are
        // already destroyed when TearDown runs.
        m_platform.reset();
        EXPECT_EQ(KoSimLiveRefs(), m_refs) << "REFs leaked";
        EXPECT_EQ(sim::LiveObjects(), m_objects) << "objects leaked";
    }
    // Both accessors dereference the optional, so they may be used only between SetUp and
    // TearDown.
    sim::plant::Platform& platform() { return *m_platform; }
    const sim::plant::Model& model() { return m_platform->model(); }

    // The children GetChildren lists for a parent, as their REF texts and names.
    std::vector<NodeTexts> Children(const KoRefBlock* parent)
    {
        // The return value says only whether the request was accepted; the nodes come through the
        // reply. WaitIdle therefore has to come before Calls, or the list might not have arrived
        // yet. The const_cast is needed because a REF is a pointer to a non-const block.
        sim::Ptr<CFakeReply> reply(new CFakeReply);
        EXPECT_EQ(platform().ViewSource()->GetChildren(const_cast<REF>(parent), nullptr, 0, nullptr, 1033, reply.get()),
                  0);
        platform().WaitIdle();
        const auto calls = reply->Calls();
        std::vector<NodeTexts> nodes;
        // Exactly one callback with a list is expected. A refused request, a second callback or a
        // null list adds a failure and gives an empty vector, which the callers can still loop
        // over.
        if (calls.size() != 1 || !calls[0].list) {
            ADD_FAILURE() << "no list";
            return nodes;
        }
        // Each item is read as an IViewNode without a query, so this relies on the source listing
        // nothing else. ReadNode copies the texts into strings, and the result stays usable after
        // the reply and its list are gone.
        for (const auto& item : Items(calls[0].list.get())) nodes.push_back(ReadNode(As<PI::IViewNode>(item), 1033));
        return nodes;
    }

private:
    // Optional so that the platform can be built after SetUp has read the counts and destroyed
    // before TearDown compares them.
    std::optional<sim::plant::Platform> m_platform;
    int64_t m_refs = 0, m_objects = 0;
};

TEST_F(PlantViewsTest, EveryViewHasARefThatListsItsRoots)
{
    struct Case {
        size_t hierarchy, view;
        std::vector<std::string> roots;
    };
    const Case cases[] = {
        {0, 0, {"RiversideWaterWorks"}},
        {0, 1, {"Measurements", "Control", "Alarms"}},
        {1, 0, {"MechanicalWorkshop", "ElectricalWorkshop", "Laboratory"}},
    };
    for (const Case& c : cases) {
        sim::plant::UniqueRef ref = sim::plant::MakeViewRef(c.hierarchy, c.view);
        const KoRefBlock block = sim::plant::ViewRefBlock(c.hierarchy, c.view);
        EXPECT_EQ(KoSimRefToText(ref.get()), Text(block));
        const auto place = sim::plant::FindView(model(), ref.get());
        ASSERT_TRUE(place);
        EXPECT_EQ(place->hierarchy, c.hierarchy);
        EXPECT_EQ(place->view, c.view);
        EXPECT_FALSE(sim::plant::FindNode(model(), ref.get())) << "a view's REF names no node";
        EXPECT_TRUE(sim::plant::KnowsParent(model(), ref.get()));
        std::vector<std::string> names;
        for (const NodeTexts& node : Children(ref.get())) names.push_back(node.name);
        EXPECT_EQ(names, c.roots) << Text(block);
    }
    // The first view's REF answers what the empty REF (method 1's view) answers.
    const KoRefBlock first = sim::plant::ViewRefBlock(0, 0);
    const KoRefBlock empty{};
    std::vector<std::string> a, b;
    for (const NodeTexts& node : Children(&first)) a.push_back(node.id);
    for (const NodeTexts& node : Children(&empty)) b.push_back(node.id);
    EXPECT_EQ(a, b);

    // REFs of views that are not there, and near misses, are unknown parents.
    const uint32_t unknown[][6] = {
        {sim::plant::kRefMagic, 0, 1, 3, 0, 0},  // a third view of the first hierarchy
        {sim::plant::kRefMagic, 0, 3, 1, 0, 0},  // a third hierarchy
        // A second view of the second hierarchy, which has one: the first hierarchy has two, and
        // the view is counted against its own hierarchy's views.
        {sim::plant::kRefMagic, 0, 2, 2, 0, 0},
        {sim::plant::kRefMagic, 0, 1, 0, 0, 0},  // view 0: not counted from 1
        {sim::plant::kRefMagic, 0, 1, 1, 0, 7},  // a trailing field
        {sim::plant::kRefMagic, 1, 1, 1, 0, 0},  // a node's field set as well
    };
    for (const auto& fields : unknown) {
        sim::plant::UniqueRef ref(KoSimMakeREF(fields));
        EXPECT_FALSE(sim::plant::FindView(model(), ref.get())) << KoSimRefToText(ref.get());
        EXPECT_FALSE(sim::plant::FindNode(model(), ref.get())) << KoSimRefToText(ref.get());
        EXPECT_FALSE(sim::plant::KnowsParent(model(), ref.get())) << KoSimRefToText(ref.get());
        sim::Ptr<CFakeReply> reply(new CFakeReply);
        EXPECT_EQ(platform().ViewSource()->GetChildren(ref.get(), nullptr, 0, nullptr, 1033, reply.get()),
                  KO_R_INVALID_ARGUMENTS);
    }
}

// Counts the nodes in two independent ways, through ListViews on the model and by walking the
// source from each view's REF, and expects both to agree.
TEST_F(PlantViewsTest, AllViewsTogetherReachEveryNodeOfTheBuiltInPlant)
{
    const sim::plant::ViewList list = sim::plant::ListViews(model(), sim::plant::kLcidGerman);
    ASSERT_EQ(list.hierarchies.size(), 2u);
    EXPECT_EQ(list.hierarchies[0].name, "Plant");
    EXPECT_EQ(list.hierarchies[0].displayName, "Anlage");
    ASSERT_EQ(list.hierarchies[0].views.size(), 2u);
    ASSERT_EQ(list.hierarchies[1].views.size(), 1u);
    EXPECT_EQ(list.hierarchies[1].views[0].displayName, "Arbeitsplätze");
    // The total counts each node once. The views' own counts add up to more, because a node may
    // stand in several views: OutletPressure is reached both from RiversideWaterWorks and from
    // Measurements.
    EXPECT_EQ(list.nodes, 66u);
    EXPECT_EQ(list.unreached, 0u);

    // Walked through the source from each view's REF, the way the host's tree walks: the counts
    // ListViews gives, and every node of the model once over all views.
    std::set<std::string> all;
    for (size_t h = 0; h < list.hierarchies.size(); ++h) {
        for (size_t v = 0; v < list.hierarchies[h].views.size(); ++v) {
            const sim::plant::ViewInfo& view = list.hierarchies[h].views[v];
            EXPECT_EQ(Text(view.ref), Text(sim::plant::ViewRefBlock(h, v)));
            std::set<std::string> reached;
            // Ids still to be expanded. They are taken from the back, so the walk goes depth
            // first; the order doesn't matter, as only the set of reached ids is compared.
            std::vector<std::string> queue;
            for (const NodeTexts& root : Children(&view.ref)) {
                if (reached.insert(root.id).second) queue.push_back(root.id);
            }
            while (!queue.empty()) {
                // The id text is turned back into a REF that this variable owns and releases at
                // the end of each round. The text is read before pop_back removes it.
                sim::plant::UniqueRef parent;
                ASSERT_TRUE(KoSimRefFromText(queue.back(), parent.put()));
                queue.pop_back();
                for (const NodeTexts& child : Children(parent.get())) {
                    // Only an id seen for the first time is queued. A node with two parents is
                    // thus expanded once, and the walk would end even if the nodes formed a cycle.
                    if (reached.insert(child.id).second) queue.push_back(child.id);
                }
            }
            EXPECT_EQ(reached.size(), view.nodes) << view.name;
            all.insert(reached.begin(), reached.end());
        }
    }
    EXPECT_EQ(list.hierarchies[0].views[0].nodes, 49u) << "what method 1 and its tree reach";
    EXPECT_EQ(all.size(), 66u);
}

// Appends a node that is neither a root nor anyone's child. ListViews counts it as unreached and
// PlacesAbove finds no chain for it, yet Search still returns it, without a placement.
TEST(PlantViews, UnreachedNodesAreCounted)
{
    sim::plant::Model model = sim::plant::BuiltInModel();
    sim::plant::Node lonely;
    lonely.name = u"Lonely";
    model.nodes.push_back(lonely);
    const sim::plant::ViewList list = sim::plant::ListViews(model, 1033);
    EXPECT_EQ(list.nodes, 67u);
    EXPECT_EQ(list.unreached, 1u);
    // The built-in plant has 66 nodes, with indexes 0 to 65, so the appended node has index 66.
    const KoRefBlock ref = sim::plant::NodeRefBlock(66);
    EXPECT_FALSE(sim::plant::PlacesAbove(model, &ref));
    const auto found = sim::plant::Search(model, "lonely", 1033);
    ASSERT_EQ(found.total, 1u) << "search covers nodes that no view reaches";
    EXPECT_FALSE(found.hits[0].placement);
}

// The places above every node spell its path: the chain is the one its path names.
TEST(PlantViews, PlacesAboveSpellEveryNodesPath)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
        const KoRefBlock ref = sim::plant::NodeRefBlock(i);
        const auto placement = sim::plant::PlacesAbove(model, &ref);
        ASSERT_TRUE(placement) << i;
        std::u16string path;
        // The chain runs from the root down to the direct parent. For T301 it holds
        // RiversideWaterWorks and Storage, which gives "RiversideWaterWorks/Storage/T301". The
        // names are joined as they are, so this equals PathOf only while no built-in name contains
        // a character that paths escape.
        for (const KoRefBlock& above : placement->above) {
            path += model.nodes[*sim::plant::FindNode(model, &above)].name + u"/";
        }
        path += model.nodes[i].name;
        EXPECT_EQ(path, sim::plant::PathOf(model, i));
        const auto view = sim::plant::FindView(model, &placement->view);
        ASSERT_TRUE(view);
        const auto& roots = model.hierarchies[view->hierarchy].views[view->view].roots;
        // A root has nothing above it, so the node itself is then the top of the chain.
        const NodeIndex top = placement->above.empty() ? i : *sim::plant::FindNode(model, &placement->above[0]);
        EXPECT_NE(std::find(roots.begin(), roots.end(), top), roots.end()) << "the chain starts at a root of its view";
    }
    // Only a node has places above it: a view's REF and a null REF both give no placement.
    const KoRefBlock view = sim::plant::ViewRefBlock(0, 1);
    EXPECT_FALSE(sim::plant::PlacesAbove(model, &view));
    EXPECT_FALSE(sim::plant::PlacesAbove(model, nullptr));
}

TEST(PlantViews, ResolvePathFindsTheNodeAPathNames)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    struct Case {
        const char* path;
        const char16_t* expected;  // the node's stored path; null: nothing
    };
    const Case cases[] = {
        {"RiversideWaterWorks/Storage/T301", u"RiversideWaterWorks/Storage/T301"},
        {"RiversideWaterWorks", u"RiversideWaterWorks"},
        {"RiversideWaterWorks/Treatment/Filtration/F212/DifferentialPressure",
         u"RiversideWaterWorks/Treatment/Filtration/F212/DifferentialPressure"},
        {"Measurements/Flows", u"Measurements/Flows"},
        {"Laboratory/Sampling", u"Laboratory/Sampling"},
        // A node met first in the equipment view, named here by its place in the functional view.
        {"Measurements/Pressures/OutletPressure", u"RiversideWaterWorks/Distribution/OutletPressure"},
        {"RiversideWaterWorks/Storage/T302", nullptr},
        {"Storage/T301", nullptr},  // not from a root
        {"riversidewaterworks", nullptr},  // names compare exactly
        {"", nullptr},
        {"RiversideWaterWorks/", nullptr},
    };
    for (const Case& c : cases) {
        const auto ref = sim::plant::ResolvePath(model, c.path);
        if (!c.expected) {
            EXPECT_FALSE(ref) << c.path;
            continue;
        }
        ASSERT_TRUE(ref) << c.path;
        // Compares node indexes and not path texts, since a node can be named by a place other
        // than its stored path. "Measurements/Pressures/OutletPressure" must give the node stored
        // under "RiversideWaterWorks/Distribution/OutletPressure".
        EXPECT_EQ(*sim::plant::FindNode(model, &*ref), At(model, c.expected)) << c.path;
    }

    // Escapes: a '/' inside a name.
    sim::plant::Model escaped;
    escaped.nodes.resize(2);
    escaped.nodes[0].name = u"a/b";
    escaped.nodes[0].children = {1};
    escaped.nodes[1].name = u"c\\d";
    escaped.hierarchies.resize(1);
    escaped.hierarchies[0].views.resize(1);
    escaped.hierarchies[0].views[0].roots = {0};
    // Has to come after the children and roots are set, because the paths follow from them, and
    // before PathOf is asked for one.
    sim::plant::FillPaths(escaped);
    const auto found = sim::plant::ResolvePath(escaped, KoSimToUTF8(sim::plant::PathOf(escaped, 1).c_str()));
    ASSERT_TRUE(found);
    EXPECT_EQ(*sim::plant::FindNode(escaped, &*found), 1u);
    // Without escapes the text splits at each '/', so its first name would be "a", and the only
    // root is called "a/b".
    EXPECT_FALSE(sim::plant::ResolvePath(escaped, "a/b/c\\d"));
}

// A parent with two children of one name, and a node met through one of them whose own path goes
// elsewhere: a path leads back to the node whose own path it is, and a path that two nodes share
// says so in their details, while each stays reachable by its id.
TEST(PlantViews, APathLeadsBackToTheNodeWhosePathItIs)
{
    sim::plant::Model model;
    auto add = [&](const char16_t* name, NodeIndex pathParent) {
        sim::plant::Node& node = model.nodes.emplace_back();
        node.name = name;
        node.displayName.Set(sim::plant::kLcidInvariant, name);
        node.pathParent = pathParent;
        return static_cast<NodeIndex>(model.nodes.size() - 1);
    };
    const NodeIndex r = add(u"R", sim::plant::kNoNode);
    const NodeIndex a1 = add(u"A", r);
    const NodeIndex a2 = add(u"A", r);
    const NodeIndex z = add(u"Z", r);
    const NodeIndex viaZ = add(u"B", z);  // also a child of the first A, where the walk meets it first
    const NodeIndex b1 = add(u"B", a2);
    const NodeIndex b2 = add(u"B", a2);
    model.nodes[r].children = {a1, a2, z};
    model.nodes[a1].children = {viaZ};
    model.nodes[a2].children = {b1, b2};
    model.nodes[z].children = {viaZ};
    model.hierarchies.resize(1);
    model.hierarchies[0].views.resize(1);
    model.hierarchies[0].views[0].roots = {r};
    ASSERT_EQ(sim::plant::CheckModel(model), "");

    struct Case {
        const char* path;
        NodeIndex expected;
    };
    for (const Case& c : {Case{"R/A/B", b1}, Case{"R/Z/B", viaZ}, Case{"R/A", a1}, Case{"R/\\A/B", b1}}) {
        const auto ref = sim::plant::ResolvePath(model, c.path);
        ASSERT_TRUE(ref) << c.path;
        EXPECT_EQ(*sim::plant::FindNode(model, &*ref), c.expected) << c.path;
    }
    EXPECT_EQ(sim::plant::NodesWithPath(model, "R/A/B"), (std::vector<NodeIndex>{b1, b2}));
    EXPECT_EQ(sim::plant::NodesWithPath(model, "R/Z/B"), std::vector<NodeIndex>{viaZ});

    // Both of the same path are reachable by id, and each names the other as sharing its path.
    for (const auto& [self, other] : {std::pair{b1, b2}, std::pair{b2, b1}}) {
        const KoRefBlock ref = sim::plant::NodeRefBlock(self);
        const auto details = sim::plant::Describe(model, &ref, sim::plant::kLcidEnglish);
        ASSERT_TRUE(details);
        EXPECT_EQ(details->path, "R/A/B");
        ASSERT_EQ(details->samePath.size(), 1u);
        EXPECT_EQ(*sim::plant::FindNode(model, &details->samePath[0]), other);
    }
    const KoRefBlock unique = sim::plant::NodeRefBlock(viaZ);
    EXPECT_TRUE(sim::plant::Describe(model, &unique, sim::plant::kLcidEnglish)->samePath.empty());
}

TEST(PlantSearch, FindsByNameDisplayNamePathAndIdBestFirst)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    std::string t301Id = Text(sim::plant::NodeRefBlock(At(model, u"RiversideWaterWorks/Storage/T301")));
    for (char& c : t301Id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::string text;
        uint32_t lcid;
        size_t total;
        std::vector<std::string> first;  // the names of the first hits, in order
    };
    const Case cases[] = {
        {"exact name, then the nodes below it by path", "t301", 1033, 3, {"T301", "Volume", "Temperature"}},
        {"exact, prefix, substring", "flow", 1033, 5, {"Flow", "Flow", "Flow", "Flows", "HighFlowAlarm"}},
        {"German display names for German", "ROHWASSERPUMPE", 1031, 2, {"P101", "P102"}},
        {"German display names for English too", "Rohwasserpumpe", 1033, 2, {"P101", "P102"}},
        {"ä finds the folded text", "BEHÄLTER", 1031, 2, {"LowLevelAlarm", "T301"}},
        {"a path across places, in model order", "storage/t3", 1033, 3, {"Volume", "Temperature", "T301"}},
        {"a path ending in a separator", "t301/", 1033, 2, {"Volume", "Temperature"}},
        {"the id, whole, in capitals", t301Id, 1033, 1, {"T301"}},
        {"a display text stored once as the name", "FILTRATION", 1031, 7, {"Filtration", "DifferentialPressure"}},
        {"nothing", "no such thing", 1033, 0, {}},
        {"empty", "", 1033, 0, {}},
    };
    for (const Case& c : cases) {
        const sim::plant::SearchResult result = sim::plant::Search(model, c.text, c.lcid, 100);
        EXPECT_EQ(result.total, c.total) << c.what;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.first.size() && i < result.hits.size(); ++i) names.push_back(result.hits[i].name);
        EXPECT_EQ(names, c.first) << c.what;
        for (size_t i = 1; i < result.hits.size(); ++i) {
            EXPECT_LE(result.hits[i - 1].rank, result.hits[i].rank) << c.what << ": best first";
        }
    }
}

TEST(PlantSearch, HitsCarryTheirPlaceAndTheLimitKeepsTheTotal)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    const sim::plant::SearchResult tank = sim::plant::Search(model, "Clear water tank", 1033, 10);
    // A single hit also shows that display paths are not searched: the nodes below T301 have this
    // text in their display path, but not in their name, display name or path.
    ASSERT_EQ(tank.total, 1u);
    const sim::plant::SearchHit& hit = tank.hits[0];
    EXPECT_EQ(hit.name, "T301");
    EXPECT_EQ(hit.rank, 0) << "the display name is the text";
    EXPECT_EQ(hit.path, "RiversideWaterWorks/Storage/T301");
    EXPECT_EQ(hit.displayPath, "Riverside water works/Storage/Clear water tank");
    ASSERT_TRUE(hit.placement);
    EXPECT_EQ(Text(hit.placement->view), Text(sim::plant::ViewRefBlock(0, 0)));
    EXPECT_EQ(Names(model, hit.placement->above), (std::vector<std::string>{"RiversideWaterWorks", "Storage"}));

    // A node of the functional view only.
    const sim::plant::SearchResult dosing = sim::plant::Search(model, "dosing", 1033, 100);
    // Several nodes may match "dosing", so the wanted one is picked by its path. Without this flag
    // the checks in the loop would be skipped unnoticed if that node were not among the hits.
    bool found = false;
    for (const auto& h : dosing.hits) {
        if (h.path != "Control/Dosing") continue;
        found = true;
        ASSERT_TRUE(h.placement);
        EXPECT_EQ(Text(h.placement->view), Text(sim::plant::ViewRefBlock(0, 1)));
        EXPECT_EQ(Names(model, h.placement->above), std::vector<std::string>{"Control"});
    }
    EXPECT_TRUE(found);

    // The limit cuts the hits but not the total: with a limit of 5 there are 5 hits and a total
    // above 40, and with 0 there are no hits and the same total.
    const sim::plant::SearchResult all = sim::plant::Search(model, "e", 1033, 5);
    EXPECT_EQ(all.hits.size(), 5u);
    EXPECT_GT(all.total, 40u);
    EXPECT_EQ(sim::plant::Search(model, "e", 1033, 0).hits.size(), 0u);
    EXPECT_EQ(sim::plant::Search(model, "e", 1033, 0).total, all.total);
}

// Every language of the display names is searched, the one asked for first: within each kind of
// match, a node matched by its name or its display name for the LCID asked for comes before one
// matched only in another language, which says which language and text matched.
TEST(PlantSearch, FindsEveryLanguageBestFirstInTheOneAskedFor)
{
    sim::plant::Model model;
    struct Named {
        const char16_t* name;
        const char16_t* english;
        const char16_t* german;
    };
    // In model order: the German "Pumpe" first, so that model order alone would put it first.
    const Named nodes[] = {
        {u"N1", u"Feed", u"Pumpe"},        {u"N2", u"Pumpe", u"Förderpumpe"}, {u"N3", u"Pumpe station", u"Station"},
        {u"N4", u"Motor", u"Pumpenmotor"}, {u"N5", u"Big pumpe", u"Groß"},    {u"N6", u"Valve", u"Ventil"},
    };
    for (const Named& n : nodes) {
        sim::plant::Node node;
        node.name = n.name;
        node.displayName.Set(sim::plant::kLcidEnglish, n.english);
        node.displayName.Set(sim::plant::kLcidGerman, n.german);
        model.nodes.push_back(node);
    }
    model.hierarchies.resize(1);
    model.hierarchies[0].views.resize(1);
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) model.hierarchies[0].views[0].roots.push_back(i);
    sim::plant::FillPaths(model);
    sim::plant::IndexModel(model);

    struct Expected {
        std::string name;
        int rank;
        uint32_t matchedLcid;  // 0: matched in the language asked for (or by the name)
        std::string matchedText;
    };
    struct Case {
        const char* text;
        uint32_t lcid;
        std::vector<Expected> hits;
    };
    const Case cases[] = {
        {"pumpe",
         1033,
         {{"N2", 0, 0, ""},
          {"N1", 0, 1031, "Pumpe"},
          {"N3", 1, 0, ""},
          {"N4", 1, 1031, "Pumpenmotor"},
          {"N5", 2, 0, ""}}},
        {"pumpe",
         1031,
         {{"N1", 0, 0, ""},
          {"N2", 0, 1033, "Pumpe"},  // exact in English before its German "Förderpumpe"
          {"N4", 1, 0, ""},
          {"N3", 1, 1033, "Pumpe station"},
          {"N5", 2, 1033, "Big pumpe"}}},
        {"ventil", 1033, {{"N6", 0, 1031, "Ventil"}}},
        {"VALVE", 1031, {{"N6", 0, 1033, "Valve"}}},
        {"n6", 1031, {{"N6", 0, 0, ""}}},  // the name is no language's
        {"groß", 1033, {{"N5", 0, 1031, "Groß"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.lcid));
        const sim::plant::SearchResult result = sim::plant::Search(model, c.text, c.lcid, 100);
        std::vector<std::string> got, want;
        for (const sim::plant::SearchHit& hit : result.hits) {
            got.push_back(hit.name + " " + std::to_string(hit.rank) + " " + std::to_string(hit.matchedLcid) + " " +
                          hit.matchedText);
        }
        for (const Expected& e : c.hits) {
            want.push_back(e.name + " " + std::to_string(e.rank) + " " + std::to_string(e.matchedLcid) + " " +
                           e.matchedText);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(result.total, want.size());
        for (const sim::plant::SearchHit& hit : result.hits) EXPECT_TRUE(hit.nodeId.empty()) << "built by code";
    }
}

// A later part of an answer is the same answer from the hit after the ones skipped.
TEST(PlantSearch, SkippingHitsContinuesTheSameOrder)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    for (const char* text : {"e", "pumpe", "t301"}) {
        SCOPED_TRACE(text);
        std::vector<std::string> all;
        const size_t total = sim::plant::SearchEach(model, text, 1033, 1000, [&](const sim::plant::SearchHitView& hit) {
            all.push_back(Text(hit.ref));
            return true;
        });
        ASSERT_EQ(all.size(), total);
        for (size_t skip : {size_t{0}, size_t{1}, size_t{3}, total - 1, total, total + 5}) {
            std::vector<std::string> part;
            EXPECT_EQ(sim::plant::SearchEach(model, text, 1033, skip, 4,
                                             [&](const sim::plant::SearchHitView& hit) {
                                                 part.push_back(Text(hit.ref));
                                                 return true;
                                             }),
                      total);
            const std::vector<std::string> expected(all.begin() + std::min(skip, total),
                                                    all.begin() + std::min(skip + 4, total));
            EXPECT_EQ(part, expected) << "from " << skip;
        }
    }
}

// Each hit as SearchEach hands it over is what Search keeps of it, and what a hit counts against
// the byte ceiling is the size of its texts and REFs as they are written.
TEST(PlantSearch, HitsOneAtATimeAreTheHitsOfSearchAndCountTheirBytes)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    for (const char* text : {"e", "storage", "T301", "s/t"}) {
        SCOPED_TRACE(text);
        const sim::plant::SearchResult all = sim::plant::Search(model, text, 1031, 1000);
        EXPECT_FALSE(all.more);
        size_t at = 0;
        const size_t total =
            sim::plant::SearchEach(model, text, 1031, 1000, [&](const sim::plant::SearchHitView& view) {
                EXPECT_LT(at, all.hits.size());
                if (at >= all.hits.size()) return false;
                const sim::plant::SearchHit& hit = all.hits[at++];
                EXPECT_EQ(Text(view.ref), Text(hit.ref));
                EXPECT_EQ(view.rank, hit.rank);
                EXPECT_EQ(KoSimToUTF8(std::u16string(view.path).c_str()), hit.path);
                EXPECT_EQ(KoSimToUTF8(std::u16string(view.displayPath).c_str()), hit.displayPath);
                EXPECT_EQ(view.placed, hit.placement.has_value());
                size_t bytes = hit.name.size() + hit.displayName.size() + hit.path.size() + hit.displayPath.size() +
                               hit.matchedText.size() + hit.nodeId.size() + Text(hit.ref).size() +
                               Text(view.view).size();
                if (hit.placement) {
                    EXPECT_EQ(Text(view.view), Text(hit.placement->view));
                    EXPECT_EQ(Names(model, view.above), Names(model, hit.placement->above));
                    for (const KoRefBlock& place : hit.placement->above) bytes += Text(place).size();
                }
                EXPECT_EQ(sim::plant::SearchHitBytes(view), bytes);
                return true;
            });
        EXPECT_EQ(total, all.total);
        EXPECT_EQ(at, all.hits.size());
        // Taking stops where the taker says.
        size_t calls = 0;
        sim::plant::SearchEach(model, text, 1031, 1000, [&](const sim::plant::SearchHitView&) { return ++calls < 2; });
        EXPECT_EQ(calls, std::min<size_t>(2, all.hits.size()));
    }
}

// A chain of places 10,000 deep, every node matching: each hit carries every place above it, so
// the answer is bounded by its bytes as well as by its count, with the mark that there is more.
TEST(PlantSearch, AnswersFromADeepChainEndAtTheByteCeilingWithMoreMarked)
{
    constexpr size_t kDepth = 10000;
    sim::plant::Model model;
    model.nodes.resize(kDepth);
    for (NodeIndex i = 0; i < kDepth; ++i) {
        model.nodes[i].name = u"a" + sim::utf::FromUtf8(std::to_string(i));
        if (i > 0) model.nodes[i].pathParent = i - 1;
        if (i + 1 < kDepth) model.nodes[i].children = {i + 1};
    }
    model.hierarchies.resize(1);
    model.hierarchies[0].views.resize(1);
    model.hierarchies[0].views[0].roots = {0};
    sim::plant::IndexModel(model);

    const sim::plant::SearchResult found = sim::plant::Search(model, "a", 1033, sim::plant::kMaxSearchLimit);
    EXPECT_EQ(found.total, kDepth);
    EXPECT_TRUE(found.more);
    ASSERT_FALSE(found.hits.empty());
    EXPECT_LT(found.hits.size(), kDepth);
    size_t bytes = 0, calls = 0;
    sim::plant::SearchEach(model, "a", 1033, sim::plant::kMaxSearchLimit, [&](const sim::plant::SearchHitView& view) {
        if (calls == found.hits.size()) {
            EXPECT_GT(bytes + sim::plant::SearchHitBytes(view), sim::plant::kMaxSearchBytes) << "the next hit fits";
            return false;
        }
        EXPECT_EQ(Text(view.ref), Text(found.hits[calls].ref)) << "the hits are the first ones, in order";
        bytes += sim::plant::SearchHitBytes(view);
        ++calls;
        return true;
    });
    EXPECT_LE(bytes, sim::plant::kMaxSearchBytes);
    EXPECT_EQ(calls, found.hits.size());
    // The deepest node's place: every node above it, root first.
    const sim::plant::SearchResult deepest = sim::plant::Search(model, "a9999", 1033, 1);
    ASSERT_EQ(deepest.hits.size(), 1u);
    ASSERT_TRUE(deepest.hits[0].placement);
    EXPECT_EQ(deepest.hits[0].placement->above.size(), kDepth - 1);
    EXPECT_EQ(Text(deepest.hits[0].placement->above.front()), Text(sim::plant::NodeRefBlock(0)));
    EXPECT_FALSE(deepest.more);
    // A single hit larger than the ceiling is still answered: an answer is never empty for it.
    const sim::plant::SearchResult tiny = sim::plant::Search(model, "a9999", 1033, 10, 10);
    EXPECT_EQ(tiny.hits.size(), 1u);
}

// Against a plain reading of the rule: a node matches when its name, a display name in any
// language or its path, all folded, holds the text; texts that match few nodes and texts that
// match most of them.
TEST(PlantSearch, MatchesExactlyTheNodesWhoseTextsHoldTheText)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    auto lower = [](std::u16string text) {
        for (char16_t& c : text) {
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
            if (c >= u'À' && c <= u'Þ' && c != u'×') c = static_cast<char16_t>(c + 32);
        }
        return text;
    };
    for (const char16_t* text : {u"e", u"a", u"r", u"o", u"t3", u"storage", u"water", u"/", u"s/t", u"works/",
                                 u"treatment/f", u"p1", u"ö", u"/motor/"}) {
        for (uint32_t lcid : {1033u, 1031u}) {
            std::set<NodeIndex> expected;
            for (NodeIndex i = 0; i < model.nodes.size(); ++i) {
                const auto& node = model.nodes[i];
                std::vector<std::u16string> fields{node.name, sim::plant::PathOf(model, i)};
                for (const auto& entry : node.displayName.byLcid) fields.push_back(entry.second);
                for (const std::u16string& field : fields) {
                    if (lower(field).find(text) != std::u16string::npos) expected.insert(i);
                }
            }
            const auto result = sim::plant::Search(model, KoSimToUTF8(text), lcid, 1000);
            std::set<NodeIndex> found;
            for (const auto& hit : result.hits) found.insert(*sim::plant::FindNode(model, &hit.ref));
            std::string missing;
            for (NodeIndex i : expected) {
                if (!found.count(i)) missing += " " + KoSimToUTF8(sim::plant::PathOf(model, i).c_str());
            }
            for (NodeIndex i : found) {
                if (!expected.count(i)) missing += " extra " + KoSimToUTF8(sim::plant::PathOf(model, i).c_str());
            }
            EXPECT_EQ(found, expected) << KoSimToUTF8(text) << " " << lcid << ":" << missing;
            EXPECT_EQ(result.total, expected.size()) << KoSimToUTF8(text) << " " << lcid;
        }
    }
}

// Simple case folding on both sides: the text searched for and the names.
TEST(PlantSearch, ComparesBySimpleCaseFolding)
{
    sim::plant::Model model;
    const char16_t* names[] = {u"Ärger",    u"ΣΊΣΥΦΟΣ", u"Straße",   u"GROẞ",
                               u"İstanbul", u"Ǆemal",   u"𐐀Deseret", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ@["};
    for (const char16_t* name : names) {
        sim::plant::Node node;
        node.name = name;
        model.nodes.push_back(node);
    }
    model.hierarchies.resize(1);
    model.hierarchies[0].views.resize(1);
    for (NodeIndex i = 0; i < model.nodes.size(); ++i) model.hierarchies[0].views[0].roots.push_back(i);
    sim::plant::FillPaths(model);
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"ä", {"Ärger"}},
        {"ÄRGER", {"Ärger"}},
        {"σίσυφος", {"ΣΊΣΥΦΟΣ"}},
        {"ς", {"ΣΊΣΥΦΟΣ"}},  // final sigma folds to sigma
        {"strasse", {}},  // no full folding
        {"ß", {"Straße", "GROẞ"}},  // capital sharp s folds to ß
        {"ǆ", {"Ǆemal"}},
        {"𐐨", {"𐐀Deseret"}},  // beyond the first plane
        {"i̇stanbul", {}},  // İ has no simple folding
        {"İSTANBUL", {"İstanbul"}},
        {"abcdefghijklmnopqrstuvwxyz", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ@["}},  // every ASCII letter, A and Z too
        {"`{", {}},  // the neighbours of A and Z stay as they are
    };
    for (const Case& c : cases) {
        std::vector<std::string> found;
        for (const auto& hit : sim::plant::Search(model, c.text, 1033, 100).hits) found.push_back(hit.name);
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected = c.names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected) << c.text;
    }
}

TEST(PlantDescribe, BuiltInNodesTellWhatTheyHave)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    const KoRefBlock ref = sim::plant::NodeRefBlock(At(model, u"RiversideWaterWorks/Storage/T301"));
    const auto details = sim::plant::Describe(model, &ref, 1031);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->name, "T301");
    EXPECT_EQ(details->displayName, "Reinwasserbehälter");
    // Put into a map so that the order of the languages doesn't matter. A missing language reads
    // as an empty string and fails the comparison below.
    std::map<uint32_t, std::string> texts(details->displayNames.begin(), details->displayNames.end());
    EXPECT_EQ(texts[1033], "Clear water tank");
    EXPECT_EQ(texts[1031], "Reinwasserbehälter");
    EXPECT_EQ(details->displayPath, "Wasserwerk Flussaue/Speicherung/Reinwasserbehälter");
    EXPECT_EQ(details->children, 2u);
    EXPECT_TRUE(details->nodeId.empty()) << "not from a file";
    std::vector<std::string> forward, inverse;
    for (const auto& reference : details->references) {
        // Sorts the references by direction: forward ones lead to the node's children, inverse
        // ones to its parent. For T301 these are Volume and Temperature, the two children counted
        // above, and Storage.
        ASSERT_TRUE(reference.target);
        (reference.forward ? forward : inverse).push_back(reference.targetText);
    }
    EXPECT_EQ(forward, (std::vector<std::string>{"RiversideWaterWorks/Storage/T301/Volume",
                                                 "RiversideWaterWorks/Storage/T301/Temperature"}));
    EXPECT_EQ(inverse, std::vector<std::string>{"RiversideWaterWorks/Storage"});

    // Describe answers for nodes only; a view's REF and a null REF give no details.
    const KoRefBlock view = sim::plant::ViewRefBlock(0, 0);
    EXPECT_FALSE(sim::plant::Describe(model, &view, 1033));
    EXPECT_FALSE(sim::plant::Describe(model, nullptr, 1033));
}

}  // namespace
