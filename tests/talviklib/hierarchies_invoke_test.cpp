// The argument rules of the hierarchy listing method: where the LCID comes from, and which
// argument lists are refused before any read starts.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/talviklib/method_fakes.h"

namespace methods_test {
namespace {

// Runs Invoke on an activated method with one argument list per table row and checks the result,
// the argument indices read, the traces and the calls that reached the fake source. A refused row
// ends there, after showing that no reply and no reference to the promise is left. In the other
// rows the source keeps the reply, and the test feeds it a fake hierarchy to see which LCID
// arrives in ReadViews. Activate must succeed first, because Invoke on an inactive method fails
// for a different reason.
constexpr int32_t kCountFailure = static_cast<int32_t>(0x80002001u);
constexpr int32_t kGetArgumentFailure = static_cast<int32_t>(0x80002002u);

struct LcidCase {
    const char* name;
    bool nullList;
    std::vector<Arg> args;
    int32_t countResult;
    // Signed and wider than the uint32_t index, so -1 can't collide with a real argument position.
    int64_t failIndex;  // -1: GetArgument succeeds
    int32_t expected;
    // An index counts as read even when GetArgument fails for it, so the GetArgumentFails row
    // still expects {0}.
    std::vector<uint32_t> argumentsRead;
    std::vector<TraceExpectation> traces;
    bool readStarted;
    // Rows with readStarted false put 0 here; the test returns before comparing it.
    uint32_t replyLcid;  // what the reply passes on to the hierarchy's ReadViews
};

// Only a list of exactly one argument is read. Any other length falls back to 127 without looking
// at the contents: {1033, 2057} gives 127, not 1033, and a list of three with a string in front
// isn't refused. A single argument must be an Int32, so UInt32(1033) is refused although the
// number is the same.
std::vector<LcidCase> LcidCases()
{
    using T = TraceExpectation;
    const T wrongType = T::Pre("Invoke", "Lcid.vt == KO_VT_INT32", "KO_R_INVALID_ARGUMENTS");
    return {
        {"NullListGivesTheDefault", true, {}, 0, -1, 0, {}, {}, true, 127},
        {"EmptyListGivesTheDefault", false, {}, 0, -1, 0, {}, {}, true, 127},
        {"OneInt32IsTheLcid", false, {Arg::Int32(1033)}, 0, -1, 0, {0}, {}, true, 1033},
        {"OneStringIsRefused", false, {Arg::String("1033")}, 0, -1, KO_R_INVALID_ARGUMENTS, {0}, {wrongType}, false, 0},
        {"OneUInt32IsRefused", false, {Arg::UInt32(1033)}, 0, -1, KO_R_INVALID_ARGUMENTS, {0}, {wrongType}, false, 0},
        {"TwoArgumentsAreNotRead", false, {Arg::Int32(1033), Arg::Int32(2057)}, 0, -1, 0, {}, {}, true, 127},
        {"ThreeArgumentsAreNotRead", false, {Arg::String("x"), Arg::Int32(1), Arg::Ref()}, 0, -1, 0, {}, {}, true, 127},
        {"CountFails",
         false,
         {Arg::Int32(1033)},
         kCountFailure,
         -1,
         kCountFailure,
         {},
         {T::Call("Invoke", "pArguments->Count(&count)", kCountFailure)},
         false,
         0},
        {"GetArgumentFails",
         false,
         {Arg::Int32(1033)},
         0,
         0,
         kGetArgumentFailure,
         {0},
         {T::Call("Invoke", "pArguments->GetArgument(0, &Lcid)", kGetArgumentFailure)},
         false,
         0},
    };
}

class HierarchiesInvokeTest : public RegistryTest, public ::testing::WithParamInterface<LcidCase> {};

TEST_P(HierarchiesInvokeTest, LcidRules)
{
    const LcidCase& c = GetParam();
    SourceConfig config;
    // The reply must outlive Invoke, since the test calls OnGetHierarchies on it later.
    config.keepReply = true;
    FakeCpmSource source(config);
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin("PICpmSource", FactoryFor(&source, &factoryCalls));
    RecordingPromise promise;
    CKoPtr<REP::CCpmGetHierarchies> method(new REP::CCpmGetHierarchies);
    ASSERT_EQ(method->Activate(), KO_R_OK);

    // Taken before the argument list exists, so the comparison after the block covers both the
    // list's own values and the copy Invoke reads into Lcid.
    const int64_t liveStrings = KoSimLiveStrings();
    const int64_t liveRefs = KoSimLiveRefs();
    {
        RecordingArguments arguments(c.args);
        if (KoFailed(c.countResult)) arguments.FailCount(c.countResult);
        if (c.failIndex >= 0) arguments.FailGetArgument(static_cast<uint32_t>(c.failIndex), kGetArgumentFailure);

        TraceCapture traces;
        EXPECT_EQ(method->Invoke(c.nullList ? nullptr : &arguments, &promise), c.expected);
        EXPECT_EQ(arguments.Read(), c.argumentsRead);
        // The list lives on the stack, so Invoke must not hold a reference to it after returning.
        EXPECT_EQ(arguments.Refs(), 0u);
        ExpectTraces(traces.Records(), c.traces, HierarchiesMethod::Names());
    }
    EXPECT_EQ(KoSimLiveStrings(), liveStrings);
    EXPECT_EQ(KoSimLiveRefs(), liveRefs);

    const std::vector<std::string> baseCalls = {"Activate", "Initialize(nullptr)"};
    if (!c.readStarted) {
        EXPECT_EQ(source.Calls(), baseCalls);
        EXPECT_EQ(HierarchiesMethod::LiveReplies(), 0);
        EXPECT_EQ(promise.Refs(), 0u);
        EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u);
        return;
    }

    std::vector<std::string> withRead = baseCalls;
    withRead.push_back("GetHierarchies");
    EXPECT_EQ(source.Calls(), withRead);
    // Drive the reply as the platform would: the LCID it was made with reaches the views read.
    CKoPtr<PI::ICpmHierarchyReadReply> reply = source.Reply();
    ASSERT_TRUE(reply);
    replies_test::FakeHierarchy hierarchy;
    {
        replies_test::FakeResultList list({static_cast<PI::ICpmHierarchy*>(&hierarchy)});
        reply->OnGetHierarchies(KO_R_OK, nullptr, &list);
    }
    EXPECT_EQ(hierarchy.ReadViewsCalls(), 1u);
    EXPECT_EQ(hierarchy.Lcid(), c.replyLcid);
    // Three holders can keep the reply alive: this local pointer, the source, and the hierarchy
    // that received it in ReadViews. All of them have to let go before the live count and the
    // promise's references can drop to 0.
    reply.reset();
    source.DropReply();
    hierarchy.DropReply();
    EXPECT_EQ(HierarchiesMethod::LiveReplies(), 0);
    EXPECT_EQ(promise.Refs(), 0u);
}

// The row's name becomes the test name's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HierarchiesInvokeTest, ::testing::ValuesIn(LcidCases()),
                         [](const ::testing::TestParamInfo<LcidCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace methods_test
