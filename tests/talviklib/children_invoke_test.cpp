// The argument rules of the child listing method: the parent reference handed to the source, the
// two LCIDs (the source's converted one and the reply's), and the lists refused before any read.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "tests/talviklib/method_fakes.h"

namespace methods_test {
namespace {

// Runs the child listing method's Invoke against a fake source, argument list and promise, and
// checks what reaches them. A table drives the main test: a case gives the arguments and the
// injected failures, then the expected return code, reads, traces, parent and LCIDs. Refused cases
// must leave source and promise untouched; accepted ones go on to call the kept reply by hand, so
// that its LCID shows up on a node's display name. Live counts of REFs and strings, compared
// before and after, show that nothing outlives the call. Separate tests cover the parent copy's
// lifetime, the order of the refusals and a method that was not activated.
constexpr int32_t kCountFailure = static_cast<int32_t>(0x80003001u);
constexpr int32_t kGetArgumentFailure = static_cast<int32_t>(0x80003002u);

// What the source saw as parent: no call at all, a null pointer, a REF whose six fields are zero,
// or a REF holding kRefFields.
enum class Parent { kNoRead, kNull, kZeroed, kFields };

// The table fills this struct by position, so a new or moved member has to be matched in each row
// of ChildrenCases.
struct ChildrenCase {
    const char* name;
    bool nullList;
    std::vector<Arg> args;
    // Injected only when it is a failure code; 0 leaves the fake list's own Count in effect.
    int32_t countResult;
    int64_t failIndex;  // -1: GetArgument succeeds
    int createRefFailures;  // KoCreateREF calls that give null
    int32_t expected;
    // Indexes passed to GetArgument, in order. An index whose read fails is listed too:
    // ParentArgumentFails expects {0}.
    std::vector<uint32_t> argumentsRead;
    std::vector<TraceExpectation> traces;
    Parent parent;
    // The two LCIDs differ when conversion fails: Int32(-1) reaches the source as 0 but the reply
    // as 0xFFFFFFFF. Refused cases leave both at 0, where they are not compared.
    uint32_t sourceLcid;
    uint32_t replyLcid;
};

// The rows follow Invoke's decisions: null list, failing Count, zero count, argument 0, then
// argument 1. The LCID is read only from a list of exactly two; with one or three arguments both
// LCIDs stay at 127 and index 1 is not touched. A parent that cannot become a REF is no error:
// Int32(5) gives a null parent, result 0 and no trace, whereas an LCID of the wrong type refuses
// the call.
std::vector<ChildrenCase> ChildrenCases()
{
    using T = TraceExpectation;
    const char* kPre = "Invoke";
    return {
        {"NullListIsRefused",
         true,
         {},
         0,
         -1,
         0,
         KO_R_INVALID_ARGUMENTS,
         {},
         {T::Pre(kPre, "pArguments != nullptr", "KO_R_INVALID_ARGUMENTS")},
         Parent::kNoRead,
         0,
         0},
        {"EmptyListIsRefused",
         false,
         {},
         0,
         -1,
         0,
         KO_R_INVALID_ARGUMENTS,
         {},
         {T::Pre(kPre, "count > 0", "KO_R_INVALID_ARGUMENTS")},
         Parent::kNoRead,
         0,
         0},
        {"CountFails",
         false,
         {Arg::Ref()},
         kCountFailure,
         -1,
         0,
         kCountFailure,
         {},
         {T::Call(kPre, "pArguments->Count(&count)", kCountFailure)},
         Parent::kNoRead,
         0,
         0},
        {"ParentArgumentFails",
         false,
         {Arg::Ref()},
         0,
         0,
         0,
         kGetArgumentFailure,
         {0},
         {T::Call(kPre, "pArguments->GetArgument(0, &parentRefVariant)", kGetArgumentFailure)},
         Parent::kNoRead,
         0,
         0},
        {"RefIsCopied", false, {Arg::Ref()}, 0, -1, 0, 0, {0}, {}, Parent::kFields, 127, 127},
        {"NullRefGivesAZeroedRef", false, {Arg::NullRef()}, 0, -1, 0, 0, {0}, {}, Parent::kZeroed, 127, 127},
        {"NullRefWithoutMemoryGivesANullParent",
         false,
         {Arg::NullRef()},
         0,
         -1,
         1,
         0,
         {0},
         {},
         Parent::kNull,
         127,
         127},
        {"EmptyGivesANullParent", false, {Arg::Empty()}, 0, -1, 0, 0, {0}, {}, Parent::kNull, 127, 127},
        {"UnconvertibleTypeGivesANullParentSilently",
         false,
         {Arg::Int32(5)},
         0,
         -1,
         0,
         0,
         {0},
         {},
         Parent::kNull,
         127,
         127},
        {"ConvertibleStringBecomesARef",
         false,
         {Arg::String("1.2.3.4.5.6")},
         0,
         -1,
         0,
         0,
         {0},
         {},
         Parent::kFields,
         127,
         127},
        {"Int32LcidIsConvertedForTheSource",
         false,
         {Arg::Ref(), Arg::Int32(1033)},
         0,
         -1,
         0,
         0,
         {0, 1},
         {},
         Parent::kFields,
         1033,
         1033},
        {"UnconvertibleLcidGivesTheSourceZero",
         false,
         {Arg::Ref(), Arg::Int32(-1)},
         0,
         -1,
         0,
         0,
         {0, 1},
         {},
         Parent::kFields,
         0,
         0xFFFFFFFFu},
        {"StringLcidIsRefused",
         false,
         {Arg::Ref(), Arg::String("1033")},
         0,
         -1,
         0,
         KO_R_INVALID_ARGUMENTS,
         {0, 1},
         {T::Pre(kPre, "Lcid.vt == KO_VT_INT32", "KO_R_INVALID_ARGUMENTS")},
         Parent::kNoRead,
         0,
         0},
        {"LcidArgumentFails",
         false,
         {Arg::Ref(), Arg::Int32(1033)},
         0,
         1,
         0,
         kGetArgumentFailure,
         {0, 1},
         {T::Call(kPre, "pArguments->GetArgument(1, &Lcid)", kGetArgumentFailure)},
         Parent::kNoRead,
         0,
         0},
        {"ThreeArgumentsKeepTheDefaultLcid",
         false,
         {Arg::Ref(), Arg::Int32(1033), Arg::Int32(2057)},
         0,
         -1,
         0,
         0,
         {0},
         {},
         Parent::kFields,
         127,
         127},
    };
}

class ChildrenInvokeTest : public RegistryTest, public ::testing::WithParamInterface<ChildrenCase> {
protected:
    void TearDown() override
    {
        // The countdown is set through a free function and is not a fixture member, so a value
        // left over from a test that ended early would make a later test's REF creation fail.
        KoSimFailNextCreateREF(0);
        RegistryTest::TearDown();
    }
};

TEST_P(ChildrenInvokeTest, ArgumentRules)
{
    const ChildrenCase& c = GetParam();
    SourceConfig config;
    // Keeps the reply alive after Invoke returns, so that the test can call it back further down;
    // DropReply lets go of it at the end.
    config.keepReply = true;
    FakeViewSource source(config);
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin("PIViewSource", FactoryFor(&source, &factoryCalls));
    RecordingPromise promise;
    CKoPtr<REP::CCpmGetChildren> method(new REP::CCpmGetChildren);
    ASSERT_EQ(method->Activate(), KO_R_OK);

    // Baselines are taken after Activate, so what activation acquires is not counted as a leak,
    // and before the arguments exist, so that they must be reached again once the inner block has
    // destroyed them.
    const int64_t liveStrings = KoSimLiveStrings();
    const int64_t liveRefs = KoSimLiveRefs();
    std::vector<REF> hostRefs;
    int64_t liveRefsWithArguments = 0;
    {
        RecordingArguments arguments(c.args);
        // FailCount is called for failure codes only; the 0 in most rows means no injection.
        if (KoFailed(c.countResult)) arguments.FailCount(c.countResult);
        if (c.failIndex >= 0) arguments.FailGetArgument(static_cast<uint32_t>(c.failIndex), kGetArgumentFailure);
        // A second baseline that includes the REFs owned by the arguments, to tell what Invoke
        // leaves behind from what the host still holds.
        liveRefsWithArguments = KoSimLiveRefs();
        // Armed only after the arguments are built; otherwise creating their REFs could use up the
        // failure meant for Invoke.
        KoSimFailNextCreateREF(c.createRefFailures);

        TraceCapture traces;
        EXPECT_EQ(method->Invoke(c.nullList ? nullptr : &arguments, &promise), c.expected);
        // Disarms a failure that Invoke did not consume before any further REF is made.
        KoSimFailNextCreateREF(0);
        // Every REF and variant the invocation made is gone once it returns.
        EXPECT_EQ(KoSimLiveRefs(), liveRefsWithArguments);
        EXPECT_EQ(arguments.Read(), c.argumentsRead);
        // Invoke must have balanced any reference it took on the list, which is about to be
        // destroyed.
        EXPECT_EQ(arguments.Refs(), 0u);
        // Copied out because the list dies with this block. Afterwards the pointers serve for
        // address comparison and must not be dereferenced.
        hostRefs = arguments.RefsSeen();
        ExpectTraces(traces.Records(), c.traces, ChildrenMethod::Names());
    }
    EXPECT_EQ(KoSimLiveStrings(), liveStrings);
    EXPECT_EQ(KoSimLiveRefs(), liveRefs);

    const std::vector<ChildrenCall> calls = source.ChildrenCalls();
    // A refusal is reported through the return value alone: no source call, no reply object, and a
    // promise that was neither completed nor kept.
    if (c.parent == Parent::kNoRead) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(ChildrenMethod::LiveReplies(), 0);
        EXPECT_EQ(promise.Refs(), 0u);
        EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u);
        return;
    }

    ASSERT_EQ(calls.size(), 1u);
    const ChildrenCall& call = calls[0];
    EXPECT_EQ(call.p2, nullptr);
    EXPECT_EQ(call.n3, 0);
    EXPECT_EQ(call.p4, nullptr);
    EXPECT_EQ(call.lcid, c.sourceLcid);
    switch (c.parent) {
        case Parent::kNull:
            EXPECT_TRUE(call.parentNull);
            break;
        case Parent::kZeroed:
            // Fatal on purpose: comparing the fields means something only when a parent was
            // passed.
            ASSERT_FALSE(call.parentNull);
            EXPECT_EQ(call.parentFields, (std::array<uint32_t, 6>{}));
            break;
        case Parent::kFields:
            ASSERT_FALSE(call.parentNull);
            EXPECT_EQ(call.parentFields, kRefFields);
            break;
        // Not reached, because these cases returned above; it keeps the switch complete over the
        // enum.
        case Parent::kNoRead:
            break;
    }
    // The source gets the method's own REF, never one the host owns or handed out.
    if (!call.parentNull) {
        // Compares addresses, not contents, since the copy holds the same field values as the
        // host's REF.
        EXPECT_EQ(std::count(hostRefs.begin(), hostRefs.end(), call.parent), 0);
    }

    // Drive the reply as the platform would: the LCID it was made with reaches the display name.
    CKoPtr<PI::IViewNodeReadReply> reply = source.Reply();
    ASSERT_TRUE(reply);
    replies_test::FakeViewNode node({"n", "d", std::array<uint32_t, 6>{7, 0, 0, 0, 0, 0}, "p", std::nullopt});
    {
        replies_test::FakeResultList list({static_cast<PI::IViewNode*>(&node)});
        // One node delivered with a success code completes the promise with a single result,
        // checked below.
        reply->OnReadNodes(KO_R_OK, nullptr, &list);
    }
    ASSERT_NE(node.DisplayName(), nullptr);
    // For Int32(-1) this is 0xFFFFFFFF: the reply gets the argument's bits even though the source
    // was given 0.
    EXPECT_EQ(node.DisplayName()->LastLcid(), c.replyLcid);
    EXPECT_EQ(promise.SetResultCount(), 1u);
    // Both holders of the reply, this pointer and the source, must let go before the live count
    // can reach zero. The promise is cleared after that, and then no reference to it may remain.
    reply.reset();
    source.DropReply();
    EXPECT_EQ(ChildrenMethod::LiveReplies(), 0);
    promise.Clear();
    EXPECT_EQ(promise.Refs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildrenInvokeTest, ::testing::ValuesIn(ChildrenCases()),
                         [](const ::testing::TestParamInfo<ChildrenCase>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

// The source may look at the parent only while GetChildren runs: during the call the method's copy
// exists beside the host's REFs, afterwards it is gone.
TEST_F(RegistryTest, ParentCopyLivesForTheDurationOfTheCallOnly)
{
    // With the default configuration the reply is not kept, so it is already gone when Invoke
    // returns, as the LiveReplies check below expects.
    FakeViewSource source;
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin("PIViewSource", FactoryFor(&source, &factoryCalls));
    RecordingPromise promise;
    CKoPtr<REP::CCpmGetChildren> method(new REP::CCpmGetChildren);
    ASSERT_EQ(method->Activate(), KO_R_OK);

    RecordingArguments arguments({Arg::Ref()});
    // Taken after the arguments are built, so the host's own REF is part of the baseline and the
    // difference counts what the call adds.
    const int64_t before = KoSimLiveRefs();
    ASSERT_EQ(method->Invoke(&arguments, &promise), KO_R_OK);
    const std::vector<ChildrenCall> calls = source.ChildrenCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The argument's copy handed out by GetArgument and the method's own copy.
    EXPECT_EQ(calls[0].liveRefs, before + 2);
    EXPECT_EQ(KoSimLiveRefs(), before);
    EXPECT_EQ(ChildrenMethod::LiveReplies(), 0);
    EXPECT_EQ(promise.Refs(), 0u);
    // A reply released without a callback does not complete the promise.
    EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u);
}

// With neither pointer the list is the one reported: a single precondition record.
TEST_F(RegistryTest, NullListAndNullPromiseReportTheListOnly)
{
    TraceCapture traces;
    CKoPtr<REP::CCpmGetChildren> method(new REP::CCpmGetChildren);
    // The method is not activated either, yet the answer is not the KO_R_INVALID_POINTER of the
    // next test: the list is checked before the activation state.
    EXPECT_EQ(method->Invoke(nullptr, nullptr), KO_R_INVALID_ARGUMENTS);
    ExpectTraces(traces.Records(), {TraceExpectation::Pre("Invoke", "pArguments != nullptr", "KO_R_INVALID_ARGUMENTS")},
                 ChildrenMethod::Names());
}

// An inactive method refuses a well-formed invocation without reading its arguments.
TEST_F(RegistryTest, InactiveChildrenMethodReadsNoArgument)
{
    TraceCapture traces;
    CKoPtr<REP::CCpmGetChildren> method(new REP::CCpmGetChildren);
    RecordingPromise promise;
    RecordingArguments arguments({Arg::Ref(), Arg::Int32(1033)});
    // Activate is left out on purpose. The list would otherwise be accepted, so the refusal can
    // come only from the missing activation.
    EXPECT_EQ(method->Invoke(&arguments, &promise), KO_R_INVALID_POINTER);
    EXPECT_TRUE(arguments.Read().empty());
    ExpectTraces(traces.Records(), {TraceExpectation::Null("Invoke")}, ChildrenMethod::Names());
}

}  // namespace
}  // namespace methods_test
