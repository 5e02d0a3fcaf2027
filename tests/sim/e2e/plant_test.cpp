// Tests of the simulated platform, driven through its objects with counting fake replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/morvfoundation.h"
#include "sim/plant/plant.h"
#include "tests/sim/e2e/plant_test_support.h"

namespace {

using namespace plant_test;
using sim::plant::Fault;
using sim::plant::Stage;

// Every test runs with a fresh platform and ends with nothing of it left: no string, REF or
// counted object made during the test survives it.
class PlantTest : public ::testing::Test {
protected:
    // The counts are taken before the platform exists, so what the platform itself makes must be
    // gone again by TearDown. They serve as a baseline and need not be zero, since other code in
    // the process may hold objects of its own.
    void SetUp() override
    {
        m_strings = KoSimLiveStrings();
        m_refs = KoSimLiveRefs();
        m_objects = sim::LiveObjects();
        MakePlatform({});
    }
    // The test body's locals are already destroyed when this runs, and the reset takes down the
    // platform, so anything above the baseline has no owner left to release it. Comparing before
    // the reset would count what the platform still holds.
    void TearDown() override
    {
        m_platform.reset();
        EXPECT_EQ(KoSimLiveStrings(), m_strings) << "strings leaked";
        EXPECT_EQ(KoSimLiveRefs(), m_refs) << "REFs leaked";
        EXPECT_EQ(sim::LiveObjects(), m_objects) << "objects leaked";
    }
    // The old platform is destroyed before the new one is built. Faults and counters set through
    // the old one are gone with it, and a test that wants other options calls this first, before
    // it takes sources or starts reads.
    void MakePlatform(sim::plant::Options options)
    {
        m_platform.reset();
        m_platform.emplace(sim::plant::BuiltInModel(), options);
    }
    // Valid between SetUp and the reset in TearDown. The reference goes stale when MakePlatform
    // replaces the platform, so callers ask for it anew instead of storing it.
    sim::plant::Platform& platform() { return *m_platform; }

    // Reads started from eight threads at once on a platform of this many threads.
    void ReadFromManyThreads(unsigned platformThreads);

    // The view source's REF of the node with this path in the model.
    sim::plant::UniqueRef RefOf(const std::u16string& path)
    {
        // A linear search over the stored paths of the model. A path that is not there records a
        // failure and gives null, and GetChildren takes null as a request for the roots, so the
        // test goes on with a different read after that failure.
        const auto& nodes = platform().model().nodes;
        for (sim::plant::NodeIndex i = 0; i < nodes.size(); ++i) {
            if (nodes[i].path == path) return sim::plant::MakeNodeRef(i);
        }
        ADD_FAILURE() << "no node with that path";
        return nullptr;
    }

    // Reads hierarchies, then views of hierarchy 0, each with a fresh reply; returns view 0.
    sim::Ptr<PI::IView> FirstView()
    {
        // Replies may come on a platform thread, so each stage waits for idle before looking at
        // its calls. The at() accesses throw when a call or an item did not come, which ends the
        // test there instead of reading past the end.
        sim::Ptr<CFakeReply> hierarchies(new CFakeReply);
        EXPECT_EQ(platform().CpmSource()->GetHierarchies(hierarchies.get()), 0);
        platform().WaitIdle();
        const auto hierarchyItems = Items(hierarchies->Calls().at(0).list.get());
        sim::Ptr<CFakeReply> views(new CFakeReply);
        EXPECT_EQ(As<PI::ICpmHierarchy>(hierarchyItems.at(0))->ReadViews(1033, views.get()), 0);
        platform().WaitIdle();
        const auto viewItems = Items(views->Calls().at(0).list.get());
        return sim::Ptr<PI::IView>(As<PI::IView>(viewItems.at(0)));
    }

    std::vector<NodeTexts> NodesOf(PI::IResultList* list, uint32_t lcid)
    {
        // Keeps the order of the list, which the tests that compare child names in order rely on.
        std::vector<NodeTexts> nodes;
        for (const auto& item : Items(list)) nodes.push_back(ReadNode(As<PI::IViewNode>(item), lcid));
        return nodes;
    }

private:
    // Optional, so that a test can replace the platform midway and TearDown can destroy it before
    // the leak counts are compared.
    std::optional<sim::plant::Platform> m_platform;
    int64_t m_strings = 0, m_refs = 0, m_objects = 0;
};

// Checks properties and not exact content, so the built-in plant can grow or change its texts as
// long as it stays between 40 and 100 nodes, four levels deep and rich in non-ASCII characters.
TEST(PlantModel, BuiltInModelIsABelievablePlant)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    EXPECT_EQ(sim::plant::CheckModel(model), "");
    EXPECT_GE(model.nodes.size(), 40u);
    EXPECT_LE(model.nodes.size(), 100u);
    ASSERT_GE(model.hierarchies.size(), 2u);
    ASSERT_EQ(model.hierarchies[0].views.size(), 2u);

    // Depth of the first view, and every text language present somewhere.
    std::function<size_t(sim::plant::NodeIndex)> depth = [&](sim::plant::NodeIndex i) {
        // A leaf gives 1 and a parent one more than its deepest child. The recursion keeps no
        // record of nodes visited, so it ends only because the built-in plant has no cycle.
        size_t deepest = 0;
        for (auto child : model.nodes[i].children) deepest = std::max(deepest, depth(child));
        return deepest + 1;
    };
    size_t viewDepth = 0;
    for (auto root : model.hierarchies[0].views[0].roots) viewDepth = std::max(viewDepth, depth(root));
    EXPECT_GE(viewDepth, 4u);

    // Collects the English texts as well as the German ones, so a unit such as m³ counts whichever
    // of the two languages holds it.
    std::u16string allGerman;
    for (const auto& node : model.nodes) {
        // Find looks for exactly this language, without the fallback that Resolve makes. With an
        // invariant text on each node, a read in an unknown language still gets a name.
        ASSERT_NE(node.displayName.Find(sim::plant::kLcidInvariant), nullptr) << KoSimToUTF8(node.name.c_str());
        if (const auto* de = node.displayName.Find(sim::plant::kLcidGerman)) allGerman += *de;
        if (const auto* en = node.displayName.Find(sim::plant::kLcidEnglish)) allGerman += *en;
    }
    for (const char16_t* needle : {u"ä", u"ö", u"ü", u"ß", u"°C", u"m³"}) {
        EXPECT_NE(allGerman.find(needle), std::u16string::npos) << KoSimToUTF8(needle);
    }
}

// Walks the fallback order one step at a time. With 1033 alone, 1031 gets the English text as the
// first one; once 127 is set, the unknown 1036 gets the invariant text although the English one
// was added earlier.
TEST(PlantModel, TextsFallBackToInvariantThenFirstThenEmpty)
{
    sim::plant::Texts texts;
    EXPECT_EQ(texts.Resolve(1031), u"");
    texts.Set(1033, u"english");
    EXPECT_EQ(texts.Resolve(1031), u"english") << "without an invariant text the first one";
    texts.Set(127, u"invariant");
    texts.Set(1031, u"deutsch");
    EXPECT_EQ(texts.Resolve(1031), u"deutsch");
    EXPECT_EQ(texts.Resolve(1036), u"invariant");
    texts.Set(1031, u"neu");
    EXPECT_EQ(texts.Resolve(1031), u"neu") << "Set replaces";
    // Four calls to Set leave three entries, for 1033, 127 and 1031, because the second text for
    // 1031 took the place of the first.
    EXPECT_EQ(texts.byLcid.size(), 3u);
}

// Node 2 can be reached by two ways, from node 0 directly and through node 1, and it leads back to
// node 0. That covers a shared node and a cycle in one small model.
TEST(PlantModel, FillPathsEscapesTheSeparatorAndFollowsTheFirstPlaceMet)
{
    sim::plant::Model model;
    model.nodes.resize(3);
    model.nodes[0].name = u"a/b";
    model.nodes[0].displayName.Set(127, u"A");
    model.nodes[0].displayName.Set(1031, u"Ä\\");
    model.nodes[0].children = {1, 2};
    model.nodes[1].name = u"c";
    model.nodes[1].displayName.Set(127, u"C");
    model.nodes[1].children = {2};
    model.nodes[2].name = u"d";
    model.nodes[2].displayName.Set(127, u"D");
    model.nodes[2].children = {0};  // a cycle: the walk must still end
    model.hierarchies.resize(1);
    model.hierarchies[0].views.resize(1);
    model.hierarchies[0].views[0].roots = {0};
    sim::plant::FillPaths(model);

    // The slash within the name a/b gets a backslash before it, so it cannot be taken for the
    // separator between two names.
    EXPECT_EQ(model.nodes[0].path, u"a\\/b");
    EXPECT_EQ(model.nodes[1].path, u"a\\/b/c");
    EXPECT_EQ(model.nodes[2].path, u"a\\/b/c/d") << "depth first: met under c before the root's own list";
    // The German name of node 0 ends in a backslash, which is doubled; then comes the separator,
    // then C, the invariant text of node 1, which has no German one. The fallback is thus made per
    // name and not for the whole path.
    EXPECT_EQ(model.nodes[1].displayPath.Resolve(1031), u"Ä\\\\/C") << "German chain, fallback for c";
    EXPECT_EQ(model.nodes[1].displayPath.Resolve(127), u"A/C");
    // The check accepts the cycle and the shared node. What it refuses below is a child index of 7
    // in a model of three nodes, and it reports that with a text that is not empty.
    EXPECT_EQ(sim::plant::CheckModel(model), "");
    model.nodes[1].children = {7};
    EXPECT_NE(sim::plant::CheckModel(model), "");
}

// Takes each node's REF there and back, and gathers the texts in a set: if two nodes shared a
// text, the set would be smaller than the node list.
TEST(PlantModel, NodeRefsAreUniqueAndFoundBack)
{
    const sim::plant::Model model = sim::plant::BuiltInModel();
    std::set<std::string> texts;
    for (sim::plant::NodeIndex i = 0; i < model.nodes.size(); ++i) {
        sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(i);
        ASSERT_TRUE(ref);
        EXPECT_EQ(sim::plant::FindNode(model, ref.get()), i);
        texts.insert(KoSimRefToText(ref.get()));
    }
    EXPECT_EQ(texts.size(), model.nodes.size());

    // With N nodes, N + 1 in the second field is refused here and 0 is refused below, which leaves
    // 1 to N, as many values as there are nodes.
    const uint32_t outOfRange[6] = {sim::plant::kRefMagic, static_cast<uint32_t>(model.nodes.size() + 1), 0, 0, 0, 0};
    const uint32_t foreign[6] = {1, 1, 0, 0, 0, 0};
    // Like the REF of a real node but for the last field: a REF with extra content there must not
    // be taken for the node its first fields would name.
    const uint32_t trailing[6] = {sim::plant::kRefMagic, 1, 0, 0, 0, 9};
    const uint32_t zero[6] = {sim::plant::kRefMagic, 0, 0, 0, 0, 0};
    for (const auto* fields : {&outOfRange, &foreign, &trailing, &zero}) {
        sim::plant::UniqueRef ref(KoSimMakeREF(*fields));
        EXPECT_FALSE(sim::plant::FindNode(model, ref.get())) << KoSimRefToText(ref.get());
    }
    // A null REF names no node here. That it stands for the roots is a rule of GetChildren, not of
    // the lookup.
    EXPECT_FALSE(sim::plant::FindNode(model, nullptr));
}

// The whole read, hierarchy to nodes, in both callback modes: the thread and the moment of the
// callbacks differ, the data does not.
class PlantModesTest : public PlantTest, public ::testing::WithParamInterface<bool> {};

// The chain is GetHierarchies, then ReadViews on a hierarchy, then ReadNodes on a view, with a
// fresh reply for each stage so that its calls can be counted from zero.
TEST_P(PlantModesTest, ReadsHierarchiesViewsAndNodesOnTheRightThread)
{
    const bool synchronous = GetParam();
    // Takes the place of the platform from SetUp, with two threads and the mode under test.
    MakePlatform({2, synchronous});

    sim::Ptr<CFakeReply> reply(new CFakeReply);
    ASSERT_EQ(platform().CpmSource()->GetHierarchies(reply.get()), 0);
    // In synchronous mode the call must already be there, so it is checked before any wait. In
    // pool mode nothing can be said at this moment, since the callback may or may not have run.
    if (synchronous) {
        EXPECT_EQ(reply->Calls().size(), 1u) << "called back during the call";
    }
    ASSERT_TRUE(reply->WaitForCalls(1));
    // WaitForCalls is satisfied by the first call. Only when the platform is idle does a count of
    // exactly one also rule out a second call that comes later.
    platform().WaitIdle();
    auto calls = reply->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, ReplyKind::Hierarchies);
    EXPECT_EQ(calls[0].result, 0);
    if (synchronous) {
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    } else {
        EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    }
    const auto hierarchies = Items(calls[0].list.get());
    ASSERT_EQ(hierarchies.size(), 2u);

    sim::Ptr<CFakeReply> viewsReply(new CFakeReply);
    ASSERT_EQ(As<PI::ICpmHierarchy>(hierarchies[0])->ReadViews(1031, viewsReply.get()), 0);
    ASSERT_TRUE(viewsReply->WaitForCalls(1));
    const auto views = Items(viewsReply->Calls()[0].list.get());
    ASSERT_EQ(views.size(), 2u);

    sim::Ptr<CFakeReply> nodesReply(new CFakeReply);
    ASSERT_EQ(As<PI::IView>(views[0])->ReadNodes(1031, nodesReply.get()), 0);
    ASSERT_TRUE(nodesReply->WaitForCalls(1));
    // Shows that the language passed to ReadNodes arrived at the platform, which the German texts
    // alone would not prove, as those are asked for with a language of their own.
    EXPECT_EQ(platform().counters().lastReadLcid, 1031u);
    const auto roots = NodesOf(nodesReply->Calls()[0].list.get(), 1031);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name, "RiversideWaterWorks");
    EXPECT_EQ(roots[0].displayName, "Wasserwerk Flussaue");
    EXPECT_EQ(roots[0].path, "RiversideWaterWorks");
    EXPECT_EQ(roots[0].displayPath, "Wasserwerk Flussaue");

    sim::Ptr<CFakeReply> functionsReply(new CFakeReply);
    ASSERT_EQ(As<PI::IView>(views[1])->ReadNodes(1033, functionsReply.get()), 0);
    ASSERT_TRUE(functionsReply->WaitForCalls(1));
    const auto functionRoots = NodesOf(functionsReply->Calls()[0].list.get(), 1033);
    // The second view has three roots where the first has one, so a read that ignored the view it
    // was started on would be noticed.
    ASSERT_EQ(functionRoots.size(), 3u);
    EXPECT_EQ(functionRoots[0].displayName, "Measurements");
    // WaitForCalls can return while the platform thread is still finishing the last callback; this
    // waits until it is done before the locals go.
    platform().WaitIdle();
}

INSTANTIATE_TEST_SUITE_P(Modes, PlantModesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Synchronous" : "Pool"; });

// Covers the parent argument: null and an empty REF both mean the roots of the first view, a node
// means its children in model order, and a leaf gives a list without items.
TEST_F(PlantTest, GetChildrenListsChildrenRootsOrNothing)
{
    sim::Ptr<PI::IViewSource> source = platform().ViewSource();
    struct Case {
        const char* what;
        sim::plant::UniqueRef parent;
        std::vector<std::string> names;
    };
    // The cases own their parent REFs while the loop runs; GetChildren is merely lent the raw
    // pointer through get().
    std::vector<Case> cases;
    cases.push_back({"null parent: the roots of the first view", nullptr, {"RiversideWaterWorks"}});
    cases.push_back({"empty REF: the same roots", sim::plant::UniqueRef(KoCreateREF()), {"RiversideWaterWorks"}});
    cases.push_back({"a node: its children in order",
                     RefOf(u"RiversideWaterWorks"),
                     {"Intake", "Treatment", "Storage", "Distribution"}});
    cases.push_back({"a leaf: an empty list", RefOf(u"RiversideWaterWorks/Storage/T301/Temperature"), {}});
    for (Case& c : cases) {
        sim::Ptr<CFakeReply> reply(new CFakeReply);
        EXPECT_EQ(source->GetChildren(c.parent.get(), nullptr, 0, nullptr, 1033, reply.get()), 0) << c.what;
        platform().WaitIdle();
        const auto calls = reply->Calls();
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].kind, ReplyKind::Nodes);
        EXPECT_EQ(calls[0].result, 0);
        // Asked for the leaf too: no children means an empty list with result 0, not a missing
        // list.
        ASSERT_TRUE(calls[0].list) << c.what;
        std::vector<std::string> names;
        for (const auto& node : NodesOf(calls[0].list.get(), 1033)) names.push_back(node.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// An unknown parent is reported by the return value alone. A caller can rely on this: after a
// failure code no callback follows and the reply is not held.
TEST_F(PlantTest, GetChildrenOfAnUnknownParentFailsWithoutCallingBack)
{
    sim::Ptr<PI::IViewSource> source = platform().ViewSource();
    // The leading field is the right one, but 5000 lies far beyond the built-in plant, which has
    // at most 100 nodes.
    const uint32_t unknown[6] = {sim::plant::kRefMagic, 5000, 0, 0, 0, 0};
    sim::plant::UniqueRef parent(KoSimMakeREF(unknown));
    sim::Ptr<CFakeReply> reply(new CFakeReply);
    EXPECT_EQ(source->GetChildren(parent.get(), nullptr, 0, nullptr, 1033, reply.get()), KO_R_INVALID_ARGUMENTS);
    // Gives a mistaken callback the time to arrive; checking at once could miss it on a pool.
    platform().WaitIdle();
    EXPECT_TRUE(reply->Calls().empty());
    EXPECT_EQ(reply->RefCountForTest(), 1u) << "the platform keeps no reference";
    EXPECT_EQ(source->GetChildren(nullptr, nullptr, 0, nullptr, 1033, nullptr), KO_R_INVALID_POINTER);
}

// Looks at single node objects: how names and paths resolve per language, who owns what the
// getters return, and what an index past the end gives.
TEST_F(PlantTest, NodesHandOutNewValuesAndTextsFallBack)
{
    sim::Ptr<PI::IViewSource> source = platform().ViewSource();
    sim::plant::UniqueRef distribution = RefOf(u"RiversideWaterWorks/Distribution");
    sim::Ptr<CFakeReply> reply(new CFakeReply);
    ASSERT_EQ(source->GetChildren(distribution.get(), nullptr, 0, nullptr, 1031, reply.get()), 0);
    platform().WaitIdle();
    const auto items = Items(reply->Calls().at(0).list.get());
    ASSERT_EQ(items.size(), 3u);

    const NodeTexts pump = ReadNode(As<PI::IViewNode>(items[0]), 1031);
    EXPECT_EQ(pump.displayName, "Druckerhöhungspumpe");
    EXPECT_EQ(pump.path, "RiversideWaterWorks/Distribution/P301");
    EXPECT_EQ(pump.displayPath, "Wasserwerk Flussaue/Verteilung/Druckerhöhungspumpe");
    EXPECT_EQ(pump.id, KoSimRefToText(RefOf(u"RiversideWaterWorks/Distribution/P301").get()));

    // The bulk meter has only its invariant text: German and an unknown LCID both fall back.
    for (uint32_t lcid : {1031u, 1036u, 127u}) {
        // For 1031 the parents show their German names and just the last piece falls back. For
        // 1036 and 127 each piece uses its invariant text, so the path begins with Riverside water
        // works.
        const NodeTexts meter = ReadNode(As<PI::IViewNode>(items[2]), lcid);
        EXPECT_EQ(meter.displayName, "FQ310 bulk meter") << lcid;
        EXPECT_EQ(meter.displayPath, lcid == 1031 ? "Wasserwerk Flussaue/Verteilung/FQ310 bulk meter"
                                                  : "Riverside water works/Distribution/FQ310 bulk meter")
            << lcid;
    }

    // Each call gives a fresh value with its own owner; a text object carries one reference.
    PI::IViewNode* node = As<PI::IViewNode>(items[0]);
    // Raw REFs on purpose: both calls must give the caller a value of its own, equal in text but
    // at another address, so both are destroyed below.
    REF first = nullptr, second = nullptr;
    ASSERT_EQ(node->GetId(&first), 0);
    ASSERT_EQ(node->GetId(&second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(KoSimRefToText(first), KoSimRefToText(second));
    KoDestroyREF(first);
    KoDestroyREF(second);
    KOSTR name = nullptr;
    PI::IMultilingualText* text = nullptr;
    ASSERT_EQ(node->GetName(&name, &text), 0);
    ASSERT_NE(text, nullptr);
    // The caller owns the string and the text object separately. The string is freed by this
    // wrapper, while the text object is released by hand to see the count it returns: 0 proves
    // that the test held the sole reference.
    UniqueString owned(name);
    EXPECT_EQ(text->Release(), 0u);
    EXPECT_EQ(node->GetName(nullptr, nullptr), KO_R_INVALID_POINTER);

    // Items outside the list are refused and yield nothing.
    IKoUnknown* none = reinterpret_cast<IKoUnknown*>(0x1);
    // The list has three items, so 3 is the first index past the end. The output starts as a
    // made-up address that is not null, so the check for null proves that GetItem wrote to it.
    EXPECT_LT(reply->Calls()[0].list->GetItem(3, &none), 0);
    EXPECT_EQ(none, nullptr);
}

// ---- fault knobs on the four reads ----

struct StageOutcome {
    int32_t returned = 0;
    // A copy of what the reply recorded, so the lists can still be examined after the reply itself
    // is gone.
    std::vector<ReplyCall> calls;
    uint32_t replyRefs = 0;  // after the platform is idle; 1 is the test's own
    // How far the platform's counter of dropped replies rose during the read under test.
    uint64_t dropped = 0;
};

class PlantFaultTest : public PlantTest {
protected:
    // Starts the read of `stage` with a fresh reply, the earlier stages read without faults;
    // the fault is set only for the read under test.
    StageOutcome Run(Stage stage, const Fault& fault)
    {
        // ReadViews and ReadNodes need an object from an earlier stage, which is fetched here
        // first. The other two reads start directly from a source.
        sim::Ptr<PI::IView> view;
        sim::Ptr<PI::ICpmHierarchy> hierarchy;
        if (stage == Stage::ReadViews) {
            sim::Ptr<CFakeReply> r(new CFakeReply);
            platform().CpmSource()->GetHierarchies(r.get());
            platform().WaitIdle();
            hierarchy = As<PI::ICpmHierarchy>(Items(r->Calls().at(0).list.get()).at(0));
        }
        if (stage == Stage::ReadNodes) view = FirstView();
        sim::plant::UniqueRef works = RefOf(u"RiversideWaterWorks");

        // Read after the preparing reads, so the difference at the end belongs to the read under
        // test.
        const uint64_t droppedBefore = platform().counters().droppedReplies;
        platform().faults().Set(stage, fault);
        sim::Ptr<CFakeReply> reply(new CFakeReply);
        StageOutcome out;
        switch (stage) {
            case Stage::GetHierarchies:
                out.returned = platform().CpmSource()->GetHierarchies(reply.get());
                break;
            case Stage::ReadViews:
                out.returned = hierarchy->ReadViews(1033, reply.get());
                break;
            case Stage::ReadNodes:
                out.returned = view->ReadNodes(1033, reply.get());
                break;
            case Stage::GetChildren:
                out.returned =
                    platform().ViewSource()->GetChildren(works.get(), nullptr, 0, nullptr, 1033, reply.get());
                break;
            default:
                ADD_FAILURE() << "not a read stage";
        }
        // The outcome is taken when the platform is idle. Earlier, calls still to come would be
        // missing and a reference held for a pending callback would be counted as a leak.
        platform().WaitIdle();
        platform().faults().Clear();
        // Copied before Forget, and the reference count is read last, when the platform has
        // finished with the reply.
        out.calls = reply->Calls();
        reply->Forget();
        out.replyRefs = reply->RefCountForTest();
        out.dropped = platform().counters().droppedReplies - droppedBefore;
        return out;
    }
};

// Counts the places in the list, including one whose item is null, so an empty item does not lower
// the number.
size_t ItemCount(const ReplyCall& call) { return Items(call.list.get()).size(); }

// Runs the same series of knobs against the four reads, so a knob that works on one stage and is
// ignored on another shows up under that stage's name.
TEST_F(PlantFaultTest, EachKnobShapesEveryRead)
{
    // Items each read delivers without a fault.
    const std::vector<std::pair<Stage, size_t>> stages = {
        {Stage::GetHierarchies, 2}, {Stage::ReadViews, 2}, {Stage::ReadNodes, 1}, {Stage::GetChildren, 4}};
    for (const auto& [stage, full] : stages) {
        SCOPED_TRACE(sim::plant::StageName(stage));
        // Hierarchies and views come in a single call whatever the batch count is; only the two
        // reads that deliver nodes are split.
        const bool batches = stage == Stage::ReadNodes || stage == Stage::GetChildren;

        // The run without a fault is the control: it fixes the item count that the other runs are
        // compared with, and shows that nothing was left over from the stage before.
        StageOutcome o = Run(stage, {});
        EXPECT_EQ(o.returned, 0);
        ASSERT_EQ(o.calls.size(), 1u);
        EXPECT_EQ(ItemCount(o.calls[0]), full);

        Fault f;
        f.returnCode = KO_R_FAIL;
        o = Run(stage, f);
        EXPECT_EQ(o.returned, KO_R_FAIL);
        EXPECT_TRUE(o.calls.empty());
        EXPECT_EQ(o.replyRefs, 1u) << "a failed call keeps no reference";

        // Resetting the whole fault before each knob keeps the runs independent; otherwise the
        // failing return code from above would still be in force.
        f = {};
        f.returnCode = 1;
        o = Run(stage, f);
        EXPECT_EQ(o.returned, 1) << "a success code is returned and the read goes on";
        EXPECT_EQ(o.calls.size(), 1u);

        f = {};
        f.callbackResult = KO_R_NO_MORE_DATA;
        o = Run(stage, f);
        EXPECT_EQ(o.returned, 0);
        ASSERT_EQ(o.calls.size(), 1u);
        EXPECT_EQ(o.calls[0].result, KO_R_NO_MORE_DATA);
        EXPECT_EQ(ItemCount(o.calls[0]), full) << "the code comes with the list";

        f = {};
        f.nullList = true;
        o = Run(stage, f);
        // A missing list comes with result 0, so a reply cannot conclude from a success code that
        // it has a list.
        ASSERT_EQ(o.calls.size(), 1u);
        EXPECT_EQ(o.calls[0].result, 0);
        EXPECT_FALSE(o.calls[0].list);

        f = {};
        f.emptyItemAt = 0;
        o = Run(stage, f);
        ASSERT_EQ(o.calls.size(), 1u);
        {
            auto items = Items(o.calls[0].list.get());
            // The size stays full: the item at index 0 is blanked in its place and not removed, so
            // the others keep their positions.
            ASSERT_EQ(items.size(), full);
            EXPECT_FALSE(items[0]) << "GetItem(0) succeeded without an item";
            for (size_t i = 1; i < items.size(); ++i) EXPECT_TRUE(items[i]);
        }

        f = {};
        f.callTwice = true;
        o = Run(stage, f);
        ASSERT_EQ(o.calls.size(), 2u);
        // The second call brings the full list again, not a remainder, so a reply that adds up its
        // calls sees each item twice.
        EXPECT_EQ(ItemCount(o.calls[1]), full);

        f = {};
        f.neverCall = true;
        o = Run(stage, f);
        // The read reports success although no callback will come. The counter of dropped replies
        // is what tells this case apart from a slow answer.
        EXPECT_EQ(o.returned, 0);
        EXPECT_TRUE(o.calls.empty());
        EXPECT_EQ(o.replyRefs, 1u) << "the reply was released";
        EXPECT_EQ(o.dropped, 1u);

        f = {};
        f.batches = 3;
        o = Run(stage, f);
        // With 3 batches the four children are spread over three calls. The single root also takes
        // three calls, two of them with an empty list, and the total below is still 1.
        ASSERT_EQ(o.calls.size(), batches ? 3u : 1u);
        size_t total = 0;
        for (const auto& call : o.calls) total += ItemCount(call);
        EXPECT_EQ(total, full) << "every item once, in some batch";
        for (const auto& call : o.calls) EXPECT_EQ(call.result, 0);
    }
}

// Joins the batches in the order of the calls. A split that handed out every third child, for
// instance, would keep the total and fail here.
TEST_F(PlantFaultTest, BatchesKeepTheOrderOfTheChildren)
{
    Fault f;
    f.batches = 3;
    const StageOutcome o = Run(Stage::GetChildren, f);
    std::vector<std::string> names;
    for (const auto& call : o.calls) {
        for (const auto& node : NodesOf(call.list.get(), 1033)) names.push_back(node.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Intake", "Treatment", "Storage", "Distribution"}));
}

// A reply that keeps nothing: it counts the calls and the items, and the most objects alive
// during any call.
class CCountingReply final : public sim::Object<CCountingReply, PI::IViewNodeReadReply> {
public:
    static constexpr sim::InterfaceEntry<CCountingReply> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CCountingReply, IID_IKoUnknown, PI::IViewNodeReadReply),
        SIM_INTERFACE_ENTRY(CCountingReply, PI::IID_IViewNodeReadReply, PI::IViewNodeReadReply)};

    void OnReadNodes(int32_t, void*, PI::IResultList* list) override
    {
        // The counters have no lock; the test reads them after WaitIdle, when the callbacks are
        // over.
        ++calls;
        uint32_t count = 0;
        // A missing list or a failed GetCount adds no items, but the call itself has been counted.
        if (list && list->GetCount(&count) == 0) items += count;
        // Sampled inside the callback, while the list of this call is alive together with any made
        // ahead of time.
        mostAlive = std::max(mostAlive, sim::LiveObjects());
    }
    size_t calls = 0;
    size_t items = 0;
    int64_t mostAlive = 0;
};

// Far more batches than items: each list is made when its call comes, so that a huge count
// costs calls, never that many lists held at once.
TEST_F(PlantFaultTest, ManyMoreBatchesThanItemsHoldOneListAtATime)
{
    // With four children, at least 199,996 of these lists are empty. If they were made in advance,
    // the object count would rise by about that number.
    constexpr uint32_t kBatches = 200000;
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "twice" : "once");
        Fault f;
        f.batches = kBatches;
        f.callTwice = twice;
        platform().faults().Set(Stage::GetChildren, f);
        sim::plant::UniqueRef works = RefOf(u"RiversideWaterWorks");
        sim::Ptr<CCountingReply> reply(new CCountingReply);
        // Taken after the reply exists, so the reply is not counted in the difference.
        const int64_t before = sim::LiveObjects();
        ASSERT_EQ(platform().ViewSource()->GetChildren(works.get(), nullptr, 0, nullptr, 1033, reply.get()), 0);
        platform().WaitIdle();
        platform().faults().Clear();
        EXPECT_EQ(reply->calls, (twice ? 2u : 1u) * kBatches);
        EXPECT_EQ(reply->items, (twice ? 2u : 1u) * 4u) << "every child once per pass";
        // The bound leaves room for the current list, its items and some helpers, yet is far below
        // the batch count, so it need not be adjusted for small changes in the platform.
        EXPECT_LT(reply->mostAlive - before, 100) << "lists made ahead of their calls";
    }
}

// Each stage is called twice, first without a fault and then with one. Together with the counter
// this shows that a failing call is counted just like a successful one.
TEST_F(PlantTest, LifecycleCallsAreCountedAndCanFail)
{
    sim::Ptr<PI::ICpmSource> cpm = platform().CpmSource();
    sim::Ptr<PI::IViewSource> view = platform().ViewSource();
    struct Case {
        Stage stage;
        std::function<int32_t()> call;
    };
    // The lambdas refer to the two sources above by reference, so they may be used only while
    // those locals live.
    const std::vector<Case> cases = {
        {Stage::CpmActivate, [&] { return cpm->Activate(); }},
        {Stage::CpmInitialize, [&] { return cpm->Initialize(nullptr); }},
        {Stage::CpmDeactivate, [&] { return cpm->Deactivate(); }},
        {Stage::ViewActivate, [&] { return view->Activate(); }},
        {Stage::ViewInitialize, [&] { return view->Initialize(nullptr); }},
        {Stage::ViewDeactivate, [&] { return view->Deactivate(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::plant::StageName(c.stage));
        EXPECT_EQ(c.call(), 0);
        platform().faults().FailCall(c.stage, KO_R_INVALID_OBJECT_STATE);
        EXPECT_EQ(c.call(), KO_R_INVALID_OBJECT_STATE);
        platform().faults().Clear();
        EXPECT_EQ(platform().counters().Calls(c.stage), 2u);
    }
    // One stage's fault touches no other stage.
    platform().faults().FailCall(Stage::CpmActivate, KO_R_FAIL);
    // With CpmActivate set to fail, the same call on the other source and another call on the same
    // source both succeed.
    EXPECT_EQ(view->Activate(), 0);
    EXPECT_EQ(cpm->Initialize(nullptr), 0);
}

// Goes through the way a plugin is created by key: the platform registers, the foundation's
// CreateMainPluginByKey finds the source, and after Unregister the key leads nowhere.
TEST_F(PlantTest, SourcesAreServedByKeyThroughTheFoundation)
{
    struct Case {
        const char* key;
        UUID iid;
        Stage create;
    };
    const Case cases[] = {{"PICpmSource", PI::IID_ICpmSource, Stage::CreateCpmSource},
                          {"PIViewSource", PI::IID_IViewSource, Stage::CreateViewSource}};
    platform().Register();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        KOSTR key = nullptr;
        ASSERT_EQ(KoCreateKOSTRfromUTF8(c.key, KO_UTF8_ZERO_TERMINATED, &key), 0);
        UniqueString ownedKey(key);

        sim::Ptr<IKoUnknown> plugin;
        ASSERT_EQ(CreateMainPluginByKey(key, plugin.put()), 0);
        ASSERT_TRUE(plugin);
        sim::Ptr<IKoUnknown> typed, root;
        EXPECT_EQ(plugin->QueryInterface(c.iid, typed.put_void()), 0);
        EXPECT_EQ(plugin->QueryInterface(IID_IKoUnknown, root.put_void()), 0);
        // Asking any object for IKoUnknown must give the one pointer that identifies it, so that
        // two interface pointers can be compared for being the same object.
        EXPECT_EQ(root.get(), plugin.get());
        // Starts as a made-up address, so the null seen afterwards shows that a refused
        // QueryInterface clears its output.
        void* other = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(plugin->QueryInterface(IID_IKoComponentLifecycle, &other), KO_R_NO_INTERFACE);
        EXPECT_EQ(other, nullptr);

        platform().faults().FailCall(c.create, KO_R_CLASS_NOT_AVAILABLE);
        sim::Ptr<IKoUnknown> refused;
        EXPECT_EQ(CreateMainPluginByKey(key, refused.put()), KO_R_CLASS_NOT_AVAILABLE);
        EXPECT_FALSE(refused);
        platform().faults().Clear();
        // Two calls, one that gave a source and one that was refused: the counter rises before or
        // regardless of the failure.
        EXPECT_EQ(platform().counters().Calls(c.create), 2u);
    }
    platform().Unregister();
    KOSTR key = nullptr;
    KoCreateKOSTRfromUTF8("PICpmSource", KO_UTF8_ZERO_TERMINATED, &key);
    UniqueString ownedKey(key);
    sim::Ptr<IKoUnknown> gone;
    EXPECT_LT(CreateMainPluginByKey(key, gone.put()), 0);
    EXPECT_FALSE(gone);
}

// Shutdown must not drop work: the reads accepted before it are answered, and the references to
// their replies are given back.
TEST_F(PlantTest, ShutdownRunsEveryPendingCallbackAndReleasesTheReplies)
{
    // A single thread lets the reads pile up, so that Shutdown is likely to find many of them
    // still waiting.
    MakePlatform({1, false});
    std::vector<sim::Ptr<CFakeReply>> replies;
    for (int i = 0; i < 50; ++i) {
        replies.emplace_back(new CFakeReply);
        ASSERT_EQ(platform().ViewSource()->GetChildren(nullptr, nullptr, 0, nullptr, 1033, replies.back().get()), 0);
    }
    // Called without WaitIdle before it, since waiting would leave nothing pending to test. The
    // checks below rely on the callbacks having run when it returns.
    platform().Shutdown();
    for (const auto& reply : replies) {
        EXPECT_EQ(reply->Calls().size(), 1u);
        EXPECT_EQ(reply->RefCountForTest(), 1u);
    }
    EXPECT_EQ(platform().counters().callbacks, 50u);

    // After shutdown a read still answers, during the call.
    sim::Ptr<CFakeReply> late(new CFakeReply);
    // With the pool gone, the read is answered on the calling thread, so the call can be checked
    // at once without a wait.
    ASSERT_EQ(platform().ViewSource()->GetChildren(nullptr, nullptr, 0, nullptr, 1033, late.get()), 0);
    EXPECT_EQ(late->Calls().size(), 1u);
    EXPECT_EQ(late->Calls()[0].thread, std::this_thread::get_id());
}

// A reply that reads the next stage from its callback, as the add-on does.
class CChainReply final : public sim::Object<CChainReply, PI::ICpmHierarchyReadReply, PI::IViewReadReply> {
public:
    // The class has two reply interfaces as bases; the entry names the one through which
    // IKoUnknown is handed out.
    static constexpr sim::InterfaceEntry<CChainReply> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CChainReply, IID_IKoUnknown, PI::ICpmHierarchyReadReply)};
    sim::Ptr<CFakeReply> nodes{new CFakeReply};
    void OnGetHierarchies(int32_t, void*, PI::IResultList* list) override
    {
        // Passes itself on as the reply of the next read, so one object receives two stages, and
        // the new read starts before the callback of the first has returned.
        As<PI::ICpmHierarchy>(Items(list).at(0))->ReadViews(1033, this);
    }
    void OnRead(int32_t, void*, PI::IResultList* list) override
    {
        // The last stage goes to a recording reply, which the test can examine once the chain has
        // ended.
        As<PI::IView>(Items(list).at(0))->ReadNodes(1033, nodes.get());
    }
};
TEST_F(PlantTest, CallbacksThatStartReadsAreAwaitedByWaitIdle)
{
    // A reply that reads the next stage from its callback, as the add-on does: WaitIdle covers
    // the whole chain, not only the first callback.
    // WaitIdle covers the whole chain, not only the first callback.
    sim::Ptr<CChainReply> chain(new CChainReply);
    ASSERT_EQ(platform().CpmSource()->GetHierarchies(chain.get()), 0);
    // One wait for three reads. If the platform counted as idle between two links, the recording
    // reply could still be empty on the next line.
    platform().WaitIdle();
    ASSERT_EQ(chain->nodes->Calls().size(), 1u);
    EXPECT_EQ(ItemCount(chain->nodes->Calls()[0]), 1u);
}

// A model built by code whose paths are made when asked for: names that hold the separator and
// the escape, three languages (in one of them the display names are the names, almost), and a
// node with stored paths among made ones. `tag` marks the
// names, so that two models differ in every path.
sim::plant::Model MadePathModel(const std::u16string& tag)
{
    using sim::plant::kNoNode;
    sim::plant::Model model;
    // Returns the index of the new node. The tests use these indexes as plain numbers, in the
    // order of the calls below: Plant 0, Area/1 1, Area2 2, Pump 3, Valve 4, Tank 5, Stored 6,
    // Below stored 7. A node added in between shifts them.
    auto add = [&](const std::u16string& name, const std::u16string& german, sim::plant::NodeIndex parent) {
        sim::plant::Node node;
        node.name = tag + name;
        node.displayName.Set(1033, tag + u"EN " + name);
        node.displayName.Set(1031, tag + u"DE " + german);
        // In British English a node is shown by its name, but for one of the same length.
        node.displayName.Set(2057, tag + (name == u"Area2" ? std::u16string(u"Area3") : name));
        node.pathParent = parent;
        model.nodes.push_back(node);
        const auto index = static_cast<sim::plant::NodeIndex>(model.nodes.size() - 1);
        // The parent is reached by index, after push_back: a pointer or reference taken earlier
        // would be invalid if the vector had grown.
        if (parent != kNoNode) model.nodes[parent].children.push_back(index);
        return index;
    };
    const auto root = add(u"Plant", u"Anlage", kNoNode);
    const auto area = add(u"Area/1", u"Bereich\\1", root);
    const auto other = add(u"Area2", u"Bereich/2", root);
    add(u"Pump", u"Pumpe", area);
    add(u"Valve\\x/", u"Ventil", area);
    add(u"Tank", u"Tank", other);
    const auto stored = add(u"Stored", u"Gespeichert", other);
    // This node brings its own path, and a display path for 1033 alone, so reads in other
    // languages have to fall back to that text.
    model.nodes[stored].path = u"Kept/Path";
    model.nodes[stored].displayPath.Set(1033, u"Kept path");
    // Has no path of its own, so its paths have to be made on top of the stored ones; the reads
    // with parent 6 reach it.
    add(u"Below stored", u"Unter gespeichert", stored);
    sim::plant::Hierarchy hierarchy;
    hierarchy.name = u"H";
    hierarchy.views.push_back({u"V", {}, {root}});
    model.hierarchies.push_back(hierarchy);
    return model;
}

// A node's path is its path parent's and its own name, escaped: the platform makes it from the
// parent's, which a thread keeps between reads; whichever platform, parent and language are read
// in turn, each path is the model's.
TEST_F(PlantTest, MadePathsAreTheModelsWhicheverPlatformsParentsAndLanguagesAreReadInTurn)
{
    // One thread per platform, so that the reads of a platform follow each other on the same
    // thread and meet whatever it kept from the read before.
    sim::plant::Platform first(MadePathModel(u""), {1, false});
    sim::plant::Platform second(MadePathModel(u"2nd "), {1, false});
    struct Read {
        sim::plant::Platform* platform;
        sim::plant::NodeIndex parent;
        uint32_t lcid;
    };
    // (In British English a display path is the path where every piece of it shows its name: under
    // Area2, shown as Area3, and under Stored, whose stored display path is as long as its path,
    // it is not.)
    const Read reads[] = {{&first, 1, 1033},  {&first, 1, 1031},  {&second, 1, 1031}, {&first, 2, 1031},
                          {&first, 1, 2057},  {&first, 1, 1033},  {&second, 2, 1033}, {&second, 0, 1033},
                          {&first, 2, 2057},  {&first, 6, 1033},  {&first, 6, 2057},  {&first, 6, 1031},
                          {&second, 1, 1033}, {&second, 1, 2057}, {&first, 0, 2057},  {&first, 0, 1031}};
    // The second pass begins with what the last read of the first pass left behind, a combination
    // that a single pass would not have.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Read& read : reads) {
            SCOPED_TRACE(std::to_string(read.parent) + " " + std::to_string(read.lcid));
            const sim::plant::Model& model = read.platform->model();
            sim::Ptr<CFakeReply> reply(new CFakeReply);
            const sim::plant::UniqueRef parent = sim::plant::MakeNodeRef(read.parent);
            ASSERT_EQ(
                read.platform->ViewSource()->GetChildren(parent.get(), nullptr, 0, nullptr, read.lcid, reply.get()), 0);
            // Waiting after each read keeps the order of the table, which matters because
            // neighbours differ in platform, parent or language.
            read.platform->WaitIdle();
            ASSERT_EQ(reply->Calls().size(), 1u);
            const std::vector<NodeTexts> nodes = NodesOf(reply->Calls()[0].list.get(), read.lcid);
            const std::vector<sim::plant::NodeIndex>& children = model.nodes[read.parent].children;
            ASSERT_EQ(nodes.size(), children.size());
            for (size_t i = 0; i < nodes.size(); ++i) {
                // The expected paths come from the model's own functions, asked for one node at a
                // time, so the platform's way of making them is compared with a separate one.
                EXPECT_EQ(nodes[i].path, KoSimToUTF8(sim::plant::PathOf(model, children[i]).c_str()));
                EXPECT_EQ(nodes[i].displayPath,
                          KoSimToUTF8(sim::plant::DisplayPathOf(model, children[i], read.lcid).c_str()));
            }
        }
    }
    // Escaped as the model escapes: a separator and an escape in a name are preceded by the escape.
    EXPECT_EQ(sim::plant::PathOf(first.model(), 4), u"Plant/Area\\/1/Valve\\\\x\\/");
}

// A reply whose callback holds its platform thread until released.
class CHoldingReply final : public sim::Object<CHoldingReply, PI::IViewNodeReadReply> {
public:
    static constexpr sim::InterfaceEntry<CHoldingReply> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CHoldingReply, IID_IKoUnknown, PI::IViewNodeReadReply)};
    void OnReadNodes(int32_t, void*, PI::IResultList*) override
    {
        // The wait gives up the lock, so WaitEntered and Let can get in. It ends after 60 seconds
        // even without Let, so a test that stops early on a failed assertion does not leave the
        // platform stuck for good.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
    }
    bool WaitEntered()
    {
        // The flag is checked before waiting, so a callback that came earlier is not missed. False
        // means that none came within 30 seconds.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_entered; });
    }
    void Let()
    {
        // The flag stays set, so a callback that arrives after this call passes through without
        // waiting.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false, m_released = false;
};

// Each platform thread has its own queue: a read posted while one thread is held by a long
// callback is run by another, never left behind the held one.
TEST_F(PlantTest, ACallbackThatHoldsItsThreadHoldsBackNoOtherRead)
{
    // With two threads, one is held and the other has to serve the 50 reads alone; with eight, the
    // reads can land on several queues.
    for (const unsigned threads : {2u, 8u}) {
        SCOPED_TRACE(threads);
        MakePlatform({threads, false});
        sim::Ptr<CHoldingReply> holding(new CHoldingReply);
        ASSERT_EQ(platform().ViewSource()->GetChildren(nullptr, nullptr, 0, nullptr, 1033, holding.get()), 0);
        // Makes sure that a thread is really occupied before the other reads are posted; otherwise
        // they could be done before the long callback starts.
        ASSERT_TRUE(holding->WaitEntered());
        for (int i = 0; i < 50; ++i) {
            sim::Ptr<CFakeReply> reply(new CFakeReply);
            ASSERT_EQ(platform().ViewSource()->GetChildren(nullptr, nullptr, 0, nullptr, 1033, reply.get()), 0);
            // Waits for this read before posting the next, so a read stuck behind the held
            // callback is noticed by its own number.
            ASSERT_TRUE(reply->WaitForCalls(1)) << "read " << i << " waits behind the held callback";
        }
        // Must come before WaitIdle, which also waits for the held callback and would sit there
        // until that callback's own time limit.
        holding->Let();
        platform().WaitIdle();
    }
}

// Reads started from many threads at once on one to many platform threads (the most a pool has,
// and more than that): each reply is called back once, and WaitIdle returns after the last.
TEST_F(PlantTest, ReadsFromManyThreadsAreEachCalledBackOnce)
{
    // 100 asks for more threads than a pool has; the helper then expects at most 64 different
    // callers.
    for (const unsigned threads : {1u, 8u, 64u, 100u}) {
        SCOPED_TRACE(threads);
        ReadFromManyThreads(threads);
    }
}

void PlantTest::ReadFromManyThreads(unsigned platformThreads)
{
    MakePlatform({platformThreads, false});
    constexpr int kThreads = 8, kReads = 200;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<sim::Ptr<CFakeReply>>> replies(kThreads);
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
        starters.emplace_back([this, &replies, t] {
            for (int i = 0; i < kReads; ++i) {
                replies[t].emplace_back(new CFakeReply);
                platform().ViewSource()->GetChildren(nullptr, nullptr, 0, nullptr, 1033, replies[t].back().get());
            }
        });
    }
    std::set<std::thread::id> callers{std::this_thread::get_id()};
    for (std::thread& starter : starters) {
        // The id is taken before join, because a joined thread object no longer has the id of the
        // thread it ran.
        callers.insert(starter.get_id());
        starter.join();
    }
    // Comes after the joins, when no new read can be started, so being idle means that the 1,600
    // reads have been answered.
    platform().WaitIdle();
    // 8 threads with 200 reads each make 1,600 callbacks. The total alone could hide one reply
    // called twice and another left out, so the loop below also looks at each reply.
    EXPECT_EQ(platform().counters().callbacks, uint64_t{kThreads * kReads});
    // Called back on the pool's threads, never inside the read, and on no more of them than a
    // pool has.
    std::set<std::thread::id> pool;
    for (const auto& mine : replies) {
        for (const auto& reply : mine) {
            const std::vector<ReplyCall> calls = reply->Calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(callers.count(calls[0].thread), 0u) << "called back on a thread that read";
            pool.insert(calls[0].thread);
        }
    }
    // An upper bound, not an exact number, since some threads may get no read to run. For one
    // platform thread it means that a single thread made the callbacks.
    EXPECT_LE(pool.size(), std::min(platformThreads, 64u));
}

}  // namespace
