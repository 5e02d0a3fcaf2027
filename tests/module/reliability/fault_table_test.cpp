// Fault injection through the dlopen'ed add-on: every platform call and every call on the host's
// argument list failing, returning nothing, calling back twice or never, in synchronous and pool
// mode; each row states what the host receives, and nothing may leak or hang.
#include <gtest/gtest.h>

#include <cstdio>

#include "host_support.h"
#include "reliability_fixture.h"

namespace reliability {
namespace {

using sim::plant::Fault;
using sim::plant::Stage;

// Completions as the host sees them, in order: a record count (the symbolic ones below are
// resolved against the model) or, when negative, the error code handed to SetError.
constexpr int64_t kAll = 1000;  // every node of the listing
constexpr int64_t kAllButOne = 1001;  // every node but the first
constexpr int64_t kTwice = 1002;  // every node, twice (a second callback adds its records)
constexpr int64_t kFirstBatch = 1003;  // the first of two batches

enum class ListFault { kNone, kCountFails, kFirstArgumentFails, kSecondArgumentFails };

struct FaultRow {
    const char* name;
    uint32_t method;
    Stage stage;
    Fault fault;
    ListFault list;
    int32_t activate;  // what the host's Activate returns
    int32_t invoke;  // what Invoke returns
    std::vector<int64_t> completions;
};

Fault Returns(int32_t code)
{
    Fault f;
    f.returnCode = code;
    return f;
}
Fault CallsBackWith(int32_t code)
{
    Fault f;
    f.callbackResult = code;
    return f;
}
Fault NullList()
{
    Fault f;
    f.nullList = true;
    return f;
}
Fault NoFirstItem()
{
    Fault f;
    f.emptyItemAt = 0;
    return f;
}
Fault Twice()
{
    Fault f;
    f.callTwice = true;
    return f;
}
Fault Never()
{
    Fault f;
    f.neverCall = true;
    return f;
}
Fault TwoBatches()
{
    Fault f;
    f.batches = 2;
    return f;
}

constexpr int32_t kFail = KO_R_FAIL;
constexpr int32_t kBadArgs = KO_R_INVALID_ARGUMENTS;
// What an inactive method answers: its source was never bound.
constexpr int32_t kInactive = KO_R_INVALID_POINTER;

const std::vector<FaultRow>& Rows()
{
    static const std::vector<FaultRow> rows = {
        // Obtaining and starting the sources: the first failure is Activate's result, what the
        // activation had started is undone, and a method without a source answers as inactive.
        {"CreateCpmFails", 1, Stage::CreateCpmSource, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        {"CreateCpmPositive", 1, Stage::CreateCpmSource, Returns(1), ListFault::kNone, 0, 0, {kAll}},
        {"CreateViewFails", 2, Stage::CreateViewSource, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        {"CpmActivateFails", 1, Stage::CpmActivate, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        {"CpmInitializeFails", 1, Stage::CpmInitialize, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        {"ViewActivateFails", 2, Stage::ViewActivate, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        {"ViewInitializeFails", 2, Stage::ViewInitialize, Returns(kFail), ListFault::kNone, kFail, kInactive, {}},
        // Method 1 was activated first; the failed activation undid it, so it answers as inactive.
        {"ViewInitializeFailsMethod1IsUndone",
         1,
         Stage::ViewInitialize,
         Returns(kFail),
         ListFault::kNone,
         kFail,
         kInactive,
         {}},
        // A source that refuses to stop: the component's Deactivate still succeeds.
        {"CpmDeactivateFails", 1, Stage::CpmDeactivate, Returns(kFail), ListFault::kNone, 0, 0, {kAll}},
        {"ViewDeactivateFails", 2, Stage::ViewDeactivate, Returns(kFail), ListFault::kNone, 0, 0, {kAll}},

        // Method 1, hierarchies read.
        {"GetHierarchiesFails", 1, Stage::GetHierarchies, Returns(kFail), ListFault::kNone, 0, kFail, {}},
        {"GetHierarchiesPositive", 1, Stage::GetHierarchies, Returns(1), ListFault::kNone, 0, 0, {kAll}},
        {"GetHierarchiesCallbackFails",
         1,
         Stage::GetHierarchies,
         CallsBackWith(kFail),
         ListFault::kNone,
         0,
         0,
         {kFail}},
        {"GetHierarchiesNullList", 1, Stage::GetHierarchies, NullList(), ListFault::kNone, 0, 0, {kBadArgs}},
        {"GetHierarchiesNoFirstItem", 1, Stage::GetHierarchies, NoFirstItem(), ListFault::kNone, 0, 0, {0}},
        {"GetHierarchiesTwice", 1, Stage::GetHierarchies, Twice(), ListFault::kNone, 0, 0, {kAll, kAll}},
        {"GetHierarchiesNever", 1, Stage::GetHierarchies, Never(), ListFault::kNone, 0, 0, {}},
        // Method 1, views read: a read that fails to start ends the invocation with its code.
        {"ReadViewsFails", 1, Stage::ReadViews, Returns(kFail), ListFault::kNone, 0, 0, {kFail}},
        {"ReadViewsCallbackFails", 1, Stage::ReadViews, CallsBackWith(kFail), ListFault::kNone, 0, 0, {kFail}},
        {"ReadViewsNullList", 1, Stage::ReadViews, NullList(), ListFault::kNone, 0, 0, {kBadArgs}},
        {"ReadViewsNoFirstItem", 1, Stage::ReadViews, NoFirstItem(), ListFault::kNone, 0, 0, {0}},
        {"ReadViewsTwice", 1, Stage::ReadViews, Twice(), ListFault::kNone, 0, 0, {kAll, kAll}},
        {"ReadViewsNever", 1, Stage::ReadViews, Never(), ListFault::kNone, 0, 0, {}},
        // Method 1, nodes read: always an array, never an error.
        {"ReadNodesFails", 1, Stage::ReadNodes, Returns(kFail), ListFault::kNone, 0, 0, {kFail}},
        {"ReadNodesCallbackFails", 1, Stage::ReadNodes, CallsBackWith(kFail), ListFault::kNone, 0, 0, {kAll}},
        {"ReadNodesNoMoreData", 1, Stage::ReadNodes, CallsBackWith(KO_R_NO_MORE_DATA), ListFault::kNone, 0, 0, {0}},
        {"ReadNodesNullList", 1, Stage::ReadNodes, NullList(), ListFault::kNone, 0, 0, {0}},
        {"ReadNodesEmptyFirstItem", 1, Stage::ReadNodes, NoFirstItem(), ListFault::kNone, 0, 0, {kAllButOne}},
        {"ReadNodesTwice", 1, Stage::ReadNodes, Twice(), ListFault::kNone, 0, 0, {kAll, kTwice}},
        {"ReadNodesNever", 1, Stage::ReadNodes, Never(), ListFault::kNone, 0, 0, {}},
        {"ReadNodesTwoBatches", 1, Stage::ReadNodes, TwoBatches(), ListFault::kNone, 0, 0, {kFirstBatch, kAll}},

        // Method 2, children read.
        {"GetChildrenFails", 2, Stage::GetChildren, Returns(kFail), ListFault::kNone, 0, kFail, {}},
        {"GetChildrenPositive", 2, Stage::GetChildren, Returns(1), ListFault::kNone, 0, 0, {kAll}},
        {"GetChildrenCallbackFails", 2, Stage::GetChildren, CallsBackWith(kFail), ListFault::kNone, 0, 0, {kAll}},
        {"GetChildrenNoMoreData", 2, Stage::GetChildren, CallsBackWith(KO_R_NO_MORE_DATA), ListFault::kNone, 0, 0, {0}},
        {"GetChildrenNullList", 2, Stage::GetChildren, NullList(), ListFault::kNone, 0, 0, {0}},
        {"GetChildrenEmptyFirstItem", 2, Stage::GetChildren, NoFirstItem(), ListFault::kNone, 0, 0, {kAllButOne}},
        {"GetChildrenTwice", 2, Stage::GetChildren, Twice(), ListFault::kNone, 0, 0, {kAll, kTwice}},
        {"GetChildrenNever", 2, Stage::GetChildren, Never(), ListFault::kNone, 0, 0, {}},
        {"GetChildrenTwoBatches", 2, Stage::GetChildren, TwoBatches(), ListFault::kNone, 0, 0, {kFirstBatch, kAll}},

        // The host's argument list failing: the code comes back from Invoke, the promise is untouched.
        {"Method1CountFails", 1, Stage::GetHierarchies, Fault{}, ListFault::kCountFails, 0, kFail, {}},
        {"Method1ArgumentFails", 1, Stage::GetHierarchies, Fault{}, ListFault::kFirstArgumentFails, 0, kFail, {}},
        {"Method2CountFails", 2, Stage::GetChildren, Fault{}, ListFault::kCountFails, 0, kFail, {}},
        {"Method2ParentFails", 2, Stage::GetChildren, Fault{}, ListFault::kFirstArgumentFails, 0, kFail, {}},
        {"Method2LcidFails", 2, Stage::GetChildren, Fault{}, ListFault::kSecondArgumentFails, 0, kFail, {}},
    };
    return rows;
}

struct Mode {
    const char* name;
    sim::plant::Options options;
};
const Mode kModes[] = {{"Synchronous", {0, true}}, {"Pool", {4, false}}};

int64_t Resolve(int64_t expected, size_t n)
{
    switch (expected) {
        case kAll:
            return static_cast<int64_t>(n);
        case kAllButOne:
            return static_cast<int64_t>(n) - 1;
        case kTwice:
            return 2 * static_cast<int64_t>(n);
        case kFirstBatch:
            return static_cast<int64_t>((n + 1) / 2);
        default:
            return expected;
    }
}

class FaultTable : public AddonFixture, public ::testing::WithParamInterface<std::tuple<size_t, size_t>> {};

TEST_P(FaultTable, HostGetsTheStatedOutcome)
{
    const FaultRow& row = Rows()[std::get<0>(GetParam())];
    const Mode& mode = kModes[std::get<1>(GetParam())];
    StartPlatform(mode.options);
    platform().faults().Set(row.stage, row.fault);

    const sim::plant::Model& model = platform().model();
    const sim::plant::NodeIndex parent = NodeWithChildren(model);
    const std::vector<std::u16string> all = row.method == 1 ? RootNames(model) : ChildNames(model, parent);
    ASSERT_GE(all.size(), 2u);

    ASSERT_TRUE(CreateComponent());
    EXPECT_EQ(component()->Activate(), row.activate);

    std::vector<KOVARIANT> values;
    if (row.method == 2) {
        const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(parent);
        values.push_back(RefValue(ref.get()));
    }
    if (row.list != ListFault::kNone) values.push_back(Int32Value(1033));
    CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(std::move(values)));
    if (row.list == ListFault::kCountFails) ptrArgs->countResult = kFail;
    if (row.list == ListFault::kFirstArgumentFails) ptrArgs->failArgumentAt = 0;
    if (row.list == ListFault::kSecondArgumentFails) ptrArgs->failArgumentAt = 1;

    auto log = std::make_shared<PromiseLog>();
    {
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        EXPECT_EQ(component()->Invoke(row.method, ptrArgs.get(), ptrPromise.get()), row.invoke);
    }
    ptrArgs.reset();
    ASSERT_TRUE(log->WaitReleased()) << "the promise was never released: the host would hang";

    const std::vector<Completion> got = log->Completions();
    ASSERT_EQ(got.size(), row.completions.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const int64_t expected = Resolve(row.completions[i], all.size());
        if (expected < 0) {
            EXPECT_TRUE(got[i].isError) << "completion " << i;
            EXPECT_EQ(got[i].code, static_cast<int32_t>(expected)) << "completion " << i;
            continue;
        }
        ASSERT_FALSE(got[i].isError) << "completion " << i << " is error " << std::hex << got[i].code;
        EXPECT_TRUE(got[i].wellFormed);
        EXPECT_EQ(got[i].size, static_cast<uint32_t>(expected)) << "completion " << i;
    }
    if (row.fault.emptyItemAt && !got.empty() && !got.back().names.empty()) {
        EXPECT_EQ(got.back().names.front(), all[1]) << "the missing item was not the one skipped";
    }

    platform().WaitIdle();
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);
    StopComponentAndCheckNothingLeft();
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info)
{
    return std::string(Rows()[std::get<0>(info.param)].name) + "_" + kModes[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(AllPlatformCalls, FaultTable,
                         ::testing::Combine(::testing::Range<size_t>(0, Rows().size()), ::testing::Range<size_t>(0, 2)),
                         RowName);

// The table covers the platform: a stage added to the plant without a row here fails.
TEST(FaultTableFigure, EveryStageHasARowAndPrint)
{
    for (size_t i = 0; i < sim::plant::kStageCount; ++i) {
        const Stage stage = static_cast<Stage>(i);
        bool covered = false;
        for (const FaultRow& row : Rows()) covered = covered || (row.stage == stage && row.list == ListFault::kNone);
        EXPECT_TRUE(covered) << "no row for the plant's stage " << sim::plant::StageName(stage);
    }
    std::printf("[ figure ] fault table: %zu rows x %zu platform modes = %zu cases\n", Rows().size(), std::size(kModes),
                Rows().size() * std::size(kModes));
}

}  // namespace
}  // namespace reliability
