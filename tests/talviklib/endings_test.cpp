// How each reply ends an invocation: the call on the promise, the completion event, the traces,
// and the replies' lifetime, identity and null-promise behaviour.
#include <gtest/gtest.h>

#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "tests/talviklib/reply_fixture.h"

namespace replies_test {
namespace {

// Calls the hierarchy, view and node callbacks of the two reply classes directly and checks how an
// invocation ends. A table feeds one callback a result code and a list, then compares the promise
// call, the completion event, the trace and whether the list was consulted. In the hierarchy and
// view stages a usable first item completes nothing, because the reply starts the next read; the
// node stage ends with a result in each row. Further tests cover the trace level of the
// empty-result notice, replies without a promise, reference counts and QueryInterface. Events are
// examined while their reply is alive, since the reply releases its event with itself.
constexpr uint32_t kLcid = 1031;
// Negative as an int32_t, so it counts as a failure. The first two stages must hand it to SetError
// unchanged, while the node stage ends in a result despite it.
constexpr int32_t kPlatformFailure = static_cast<int32_t>(0x80040123u);

// Selects the callback under test: OnGetHierarchies, OnRead or OnReadNodes.
enum class Stage { kHierarchies, kViews, kNodes };
// kItemFails and kItemMissing are lists of one element whose item 0 cannot be had, by an error or
// by a null pointer. They differ from kEmpty, which has no element.
enum class ListKind { kNull, kEmpty, kItemFails, kItemMissing, kOneItem };
// kNothing means that the promise stays open because the work moved on to the next stage.
enum class Expect { kNothing, kError, kResult };

// Filled by position in kEndings. The members up to list are the input, those after it the
// expected outcome; code and size matter only for the kind of call named beside them.
struct EndingCase {
    const char* name;
    Stage stage;
    int32_t result;
    ListKind list;
    Expect call;
    int32_t code;  // kError
    uint32_t size;  // kResult
    // State of the completion event after the callback. It is not the same as the promise being
    // completed: the empty-array endings of the first two stages complete the promise and leave
    // the event unset.
    bool signalled;
    const char* notice;  // level-3 text expected, or null
    bool listRead;  // whether the reply asked the list anything
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EndingCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

// Compared with the whole trace text, so a change of wording or punctuation in the reply has to be
// repeated here.
const char* const kNoticeHierarchies =
    "REP::CCpmGetHierarchiesReadReply::OnGetHierarchies: Empty result obtained. Will return empty array";
const char* const kNoticeViews =
    "REP::CCpmGetHierarchiesReadReply::OnRead: Empty result obtained. Will return empty array";

// In the first two stages a failure code or a null list gives SetError without touching the list;
// a positive code such as 1 is no failure, so with a null list the error is
// KO_R_INVALID_ARGUMENTS. When item 0 cannot be had, the result is an empty array plus a notice.
// The node stage gives SetResult and sets the event in all its rows: a failure code with a list
// still delivers its one node, but KO_R_NO_MORE_DATA leaves the list unread and gives size 0.
const EndingCase kEndings[] = {
    {"HierarchiesFailureCode", Stage::kHierarchies, kPlatformFailure, ListKind::kOneItem, Expect::kError,
     kPlatformFailure, 0, true, nullptr, false},
    {"HierarchiesNullList", Stage::kHierarchies, KO_R_OK, ListKind::kNull, Expect::kError, KO_R_INVALID_ARGUMENTS, 0,
     true, nullptr, false},
    {"HierarchiesPositiveCodeNullList", Stage::kHierarchies, 1, ListKind::kNull, Expect::kError, KO_R_INVALID_ARGUMENTS,
     0, true, nullptr, false},
    {"HierarchiesEmptyList", Stage::kHierarchies, KO_R_OK, ListKind::kEmpty, Expect::kResult, 0, 0, false,
     kNoticeHierarchies, true},
    {"HierarchiesItemFails", Stage::kHierarchies, KO_R_OK, ListKind::kItemFails, Expect::kResult, 0, 0, false,
     kNoticeHierarchies, true},
    {"HierarchiesItemMissing", Stage::kHierarchies, KO_R_OK, ListKind::kItemMissing, Expect::kResult, 0, 0, false,
     kNoticeHierarchies, true},
    {"HierarchiesFirstItemHad", Stage::kHierarchies, KO_R_OK, ListKind::kOneItem, Expect::kNothing, 0, 0, false,
     nullptr, true},
    {"ViewsFailureCode", Stage::kViews, KO_R_NO_MORE_DATA, ListKind::kOneItem, Expect::kError, KO_R_NO_MORE_DATA, 0,
     true, nullptr, false},
    {"ViewsNullList", Stage::kViews, KO_R_OK, ListKind::kNull, Expect::kError, KO_R_INVALID_ARGUMENTS, 0, true, nullptr,
     false},
    {"ViewsEmptyList", Stage::kViews, KO_R_OK, ListKind::kEmpty, Expect::kResult, 0, 0, false, kNoticeViews, true},
    {"ViewsItemFails", Stage::kViews, KO_R_OK, ListKind::kItemFails, Expect::kResult, 0, 0, false, kNoticeViews, true},
    {"ViewsItemMissing", Stage::kViews, KO_R_OK, ListKind::kItemMissing, Expect::kResult, 0, 0, false, kNoticeViews,
     true},
    {"ViewsFirstItemHad", Stage::kViews, KO_R_OK, ListKind::kOneItem, Expect::kNothing, 0, 0, false, nullptr, true},
    {"NodesNoMoreDataListUnread", Stage::kNodes, KO_R_NO_MORE_DATA, ListKind::kOneItem, Expect::kResult, 0, 0, true,
     nullptr, false},
    {"NodesNullList", Stage::kNodes, KO_R_OK, ListKind::kNull, Expect::kResult, 0, 0, true, nullptr, false},
    {"NodesFailureCodeNullList", Stage::kNodes, kPlatformFailure, ListKind::kNull, Expect::kResult, 0, 0, true, nullptr,
     false},
    {"NodesEmptyList", Stage::kNodes, KO_R_OK, ListKind::kEmpty, Expect::kResult, 0, 0, true, nullptr, true},
    {"NodesOneNode", Stage::kNodes, KO_R_OK, ListKind::kOneItem, Expect::kResult, 0, 1, true, nullptr, true},
    {"NodesFailureCodeWithList", Stage::kNodes, kPlatformFailure, ListKind::kOneItem, Expect::kResult, 0, 1, true,
     nullptr, true},
    {"NodesItemMissing", Stage::kNodes, KO_R_OK, ListKind::kItemMissing, Expect::kResult, 0, 0, true, nullptr, true},
};

class ReplyEndings : public ReplyTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ReplyEndings, PromiseCallEventAndTrace)
{
    const EndingCase& c = GetParam();
    // Level 3 lets the notices through. It also makes the empty trace list expected in the other
    // rows a stronger check.
    SetTraceLevel(3);

    FakeHierarchy hierarchy;
    FakeView view;
    FakeViewNode node(FullNode("pump"));
    // The three fakes are unrelated types to the conditional operator, so each branch is cast to
    // the common interface.
    IKoUnknown* item = c.stage == Stage::kHierarchies ? static_cast<IKoUnknown*>(&hierarchy)
                       : c.stage == Stage::kViews     ? static_cast<IKoUnknown*>(&view)
                                                      : static_cast<IKoUnknown*>(&node);
    // The failing and missing kinds keep their one element, so it is fetching the item that yields
    // nothing, not the count.
    FakeResultList list(c.list == ListKind::kEmpty ? std::vector<IKoUnknown*>{} : std::vector<IKoUnknown*>{item});
    if (c.list == ListKind::kItemFails) list.FailAt(0);
    if (c.list == ListKind::kItemMissing) list.NullAt(0);
    // The list object exists even when null is passed, so the read checks further down work for
    // these rows as well.
    PI::IResultList* pList = c.list == ListKind::kNull ? nullptr : &list;

    void* event = nullptr;
    if (c.stage == Stage::kNodes) {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        event = ptrReply->CompletionEventForTest();
        // Must come before the callback: the promise notes at each call whether the watched event
        // was already set.
        promise->WatchEvent(event);
        ptrReply->OnReadNodes(c.result, nullptr, pList);
        // Checked inside the block, because the event goes away with the reply.
        EXPECT_EQ(sim::foundation::IsEventSet(event), c.signalled);
    } else {
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
        event = ptrReply->CompletionEventForTest();
        promise->WatchEvent(event);
        if (c.stage == Stage::kHierarchies) {
            ptrReply->OnGetHierarchies(c.result, nullptr, pList);
        } else {
            // OnRead is reached through IViewReadReply, not through the reply's primary interface.
            // It is called without an earlier OnGetHierarchies, so it must not rely on anything
            // that callback would have left behind.
            static_cast<PI::IViewReadReply*>(ptrReply.get())->OnRead(c.result, nullptr, pList);
        }
        EXPECT_EQ(sim::foundation::IsEventSet(event), c.signalled);
    }
    ASSERT_NE(event, nullptr);

    const std::vector<RecordingPromise::Call> calls = promise->Calls();
    if (c.call == Expect::kNothing) {
        EXPECT_TRUE(calls.empty());
    } else {
        ASSERT_EQ(calls.size(), 1u);
        // The order matters to a waiter: with the event set last, whoever wakes up on it finds the
        // promise completed.
        EXPECT_FALSE(calls[0].eventSetDuringCall) << "the event was signalled before the promise was completed";
        if (c.call == Expect::kError) {
            EXPECT_EQ(calls[0].kind, RecordingPromise::Kind::kSetError);
            EXPECT_EQ(calls[0].code, c.code);
            EXPECT_EQ(calls[0].detail, nullptr);
        } else {
            ASSERT_EQ(calls[0].kind, RecordingPromise::Kind::kSetResult);
            // Starts at a value no row expects, so a GetSize that wrote nothing would not pass for
            // 0 or 1.
            uint32_t size = 99;
            ASSERT_TRUE(calls[0].array);
            EXPECT_EQ(calls[0].array->GetSize(&size), KO_R_OK);
            EXPECT_EQ(size, c.size);
        }
    }

    const std::vector<sim::trace::Record> traces = Traces();
    if (c.notice) {
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].level, 3);
        EXPECT_EQ(traces[0].text, c.notice);
    } else {
        EXPECT_TRUE(traces.empty());
    }

    // Either kind of access counts as reading, since a reply may fetch item 0 without asking for
    // the count.
    const bool listRead = list.CountCalls() != 0 || !list.ItemCalls().empty();
    EXPECT_EQ(listRead, c.listRead);
    // The hierarchy stages only ever ask for item 0.
    if (c.stage != Stage::kNodes && c.listRead) {
        EXPECT_EQ(list.ItemCalls(), std::vector<uint32_t>{0});
    }

    if (c.stage == Stage::kHierarchies) {
        // The next read is started exactly when the promise was left alone.
        // HierarchiesFirstItemHad expects one ReadViews call; the other rows of this stage expect
        // none.
        EXPECT_EQ(hierarchy.ReadViewsCalls(), c.call == Expect::kNothing ? 1u : 0u);
        if (hierarchy.ReadViewsCalls()) {
            // The LCID given to the reply's constructor must travel on to the next read.
            EXPECT_EQ(hierarchy.Lcid(), kLcid);
        }
        // A started read leaves the fake holding the reply, which in turn holds a reference on the
        // promise; this breaks that chain before the test ends.
        hierarchy.DropReply();
    }
    if (c.stage == Stage::kViews) {
        EXPECT_EQ(view.ReadNodesCalls(), c.call == Expect::kNothing ? 1u : 0u);
        if (view.ReadNodesCalls()) {
            EXPECT_EQ(view.Lcid(), kLcid);
        }
        view.DropReply();
    }
    // Every item handed out was released again.
    EXPECT_EQ(hierarchy.Refs() + view.Refs() + node.Refs() + list.Refs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyEndings, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// The empty-result notice is a level-3 trace: absent below level 3, written at 3.
struct NoticeLevelCase {
    // The trace level in force, and whether both notices are expected at it.
    uint32_t level;
    bool written;
};

class EmptyResultNotice : public ReplyTest, public ::testing::WithParamInterface<NoticeLevelCase> {};

TEST_P(EmptyResultNotice, OnlyAtLevelThree)
{
    SetTraceLevel(GetParam().level);
    FakeResultList emptyList;
    CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
    // Both callbacks go to the same reply and each completes the promise, hence two results below:
    // an earlier completion does not block a later one.
    ptrReply->OnGetHierarchies(KO_R_OK, nullptr, &emptyList);
    static_cast<PI::IViewReadReply*>(ptrReply.get())->OnRead(KO_R_OK, nullptr, &emptyList);

    EXPECT_EQ(promise->SetResultCount(), 2u);  // the empty array does not depend on tracing
    const std::vector<sim::trace::Record> traces = Traces();
    if (GetParam().written) {
        // The notices must come in the order of the callbacks.
        ASSERT_EQ(traces.size(), 2u);
        EXPECT_EQ(traces[0].text, kNoticeHierarchies);
        EXPECT_EQ(traces[1].text, kNoticeViews);
    } else {
        EXPECT_TRUE(traces.empty());
    }
}

// 2 and 3 stand on either side of the threshold, and 7 shows that higher levels include the
// notice.
INSTANTIATE_TEST_SUITE_P(Levels, EmptyResultNotice,
                         ::testing::Values(NoticeLevelCase{1, false}, NoticeLevelCase{2, false},
                                           NoticeLevelCase{3, true}, NoticeLevelCase{7, true}));

// Without a promise no callback completes anything or reads the list; only OnRead complains, at
// level 2.
using NullPromise = ReplyTest;

TEST_F(NullPromise, CallbacksDoNothingAndOnlyOnReadTraces)
{
    SetTraceLevel(3);
    FakeHierarchy hierarchy;
    FakeView view;
    FakeViewNode node(FullNode("valve"));
    FakeResultList hierarchies({&hierarchy});
    FakeResultList views({&view});
    FakeResultList nodes({&node});

    CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrHierarchyReply(new REP::CCpmGetHierarchiesReadReply(nullptr, kLcid));
    CKoPtr<REP::CCpmNodeReadReplyImpl> ptrNodeReply(new REP::CCpmNodeReadReplyImpl(nullptr, kLcid));

    ptrHierarchyReply->OnGetHierarchies(KO_R_OK, nullptr, &hierarchies);
    // Failure code and null list would each lead to SetError if there were a promise. Without one
    // this call too must stay silent.
    ptrHierarchyReply->OnGetHierarchies(kPlatformFailure, nullptr, nullptr);
    // Checked before OnRead runs, so that the single trace found later cannot have come from
    // OnGetHierarchies.
    EXPECT_TRUE(Traces().empty());

    static_cast<PI::IViewReadReply*>(ptrHierarchyReply.get())->OnRead(KO_R_OK, nullptr, &views);
    ptrNodeReply->OnReadNodes(KO_R_OK, nullptr, &nodes);

    const std::vector<sim::trace::Record> traces = Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].level, 2);
    EXPECT_EQ(
        traces[0].text,
        "Precondition unsatisfied. Function: REP::CCpmGetHierarchiesReadReply::OnRead, Condition: m_ptrPromise != "
        "nullptr. Will return.");

    // The lists were valid and held an item, so zero reads show that the promise is checked before
    // the list.
    EXPECT_EQ(hierarchies.ItemCalls().size() + views.ItemCalls().size() + nodes.ItemCalls().size(), 0u);
    EXPECT_EQ(nodes.CountCalls(), 0u);
    EXPECT_EQ(hierarchy.ReadViewsCalls() + view.ReadNodesCalls(), 0u);
    // The event stays unset as well: a callback that completes nothing signals nothing.
    EXPECT_FALSE(sim::foundation::IsEventSet(ptrHierarchyReply->CompletionEventForTest()));
    EXPECT_FALSE(sim::foundation::IsEventSet(ptrNodeReply->CompletionEventForTest()));
}

TEST_F(NullPromise, OnReadPreconditionIsAnErrorLevelTrace)
{
    // One below the level of the precondition trace. With the preceding test, which sees it at
    // level 3 recorded as level 2, this shows that it is filtered by level.
    SetTraceLevel(1);
    CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(nullptr, kLcid));
    static_cast<PI::IViewReadReply*>(ptrReply.get())->OnRead(KO_R_OK, nullptr, nullptr);
    EXPECT_TRUE(Traces().empty());
}

// A reply holds one reference on the promise for its whole life and gives it back, together with
// its event, when released, also without ever being called back.
using ReplyLifetime = ReplyTest;

TEST_F(ReplyLifetime, ReleasedWithoutCallbackLeavesPromiseUncompleted)
{
    // Counted relative to the start, since events made elsewhere may be alive.
    const int64_t eventsBefore = sim::foundation::LiveEvents();
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrNodeReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrHierarchyReply(
            new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
        // One reference per reply. The fixture's own hold on the promise is not part of this
        // count, which is why it can drop to 0 below.
        EXPECT_EQ(promise->Refs(), 2u);
        EXPECT_EQ(sim::foundation::LiveEvents(), eventsBefore + 2);
        EXPECT_FALSE(sim::foundation::IsEventSet(ptrNodeReply->CompletionEventForTest()));
        EXPECT_FALSE(sim::foundation::IsEventSet(ptrHierarchyReply->CompletionEventForTest()));
    }
    EXPECT_EQ(promise->Refs(), 0u);
    EXPECT_EQ(sim::foundation::LiveEvents(), eventsBefore);
    EXPECT_TRUE(promise->Calls().empty());
}

TEST_F(ReplyLifetime, NullPromiseReplyReleasesOnlyItsEvent)
{
    const int64_t eventsBefore = sim::foundation::LiveEvents();
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(nullptr, kLcid));
        // The event is created with the reply even when there is no promise to complete.
        EXPECT_EQ(sim::foundation::LiveEvents(), eventsBefore + 1);
    }
    EXPECT_EQ(sim::foundation::LiveEvents(), eventsBefore);
}

// The platform's references alone keep a reply alive: a callback through a queried interface
// works after the creator has let go, and the last Release destroys the reply.
TEST_F(ReplyLifetime, PlatformReferenceKeepsReplyAlive)
{
    // A raw pointer on purpose: it stands for the platform's reference, which has to be released
    // by hand.
    PI::IViewNodeReadReply* pReply = nullptr;
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        // QueryInterface takes a reference of its own, which is all that keeps the reply alive
        // after this block.
        ASSERT_EQ(ptrReply->QueryInterface(PI::IID_IViewNodeReadReply, reinterpret_cast<void**>(&pReply)), KO_R_OK);
    }
    pReply->OnReadNodes(KO_R_OK, nullptr, nullptr);
    EXPECT_EQ(promise->SetResultCount(), 1u);
    // A return of 0 means that the reply is destroyed, so pReply must not be used from here on.
    // The promise reference went with it.
    EXPECT_EQ(pReply->Release(), 0u);
    EXPECT_EQ(promise->Refs(), 0u);
}

// One QueryInterface question: which reply class is asked, for which id, and the code it must
// answer.
struct IdentityCase {
    const char* name;
    bool hierarchyReply;
    UUID iid;
    int32_t expected;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// Each class answers IKoUnknown and its own reply id, and refuses the other class's id.
const IdentityCase kIdentities[] = {
    {"NodeUnknown", false, IID_IKoUnknown, KO_R_OK},
    {"NodeReply", false, PI::IID_IViewNodeReadReply, KO_R_OK},
    {"NodeHierarchyReply", false, PI::IID_ICpmHierarchyReadReply, KO_R_NO_INTERFACE},
    {"NodeArray", false, IID_IKoArrayVariant, KO_R_NO_INTERFACE},
    {"HierarchyUnknown", true, IID_IKoUnknown, KO_R_OK},
    {"HierarchyReply", true, PI::IID_ICpmHierarchyReadReply, KO_R_OK},
    {"HierarchyNodeReply", true, PI::IID_IViewNodeReadReply, KO_R_NO_INTERFACE},
    {"HierarchyLifecycle", true, IID_IKoComponentLifecycle, KO_R_NO_INTERFACE},
};

class ReplyIdentity : public ReplyTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ReplyIdentity, AnswersItsIdsWithThePrimaryInterface)
{
    const IdentityCase& c = GetParam();
    CKoPtr<IKoUnknown> ptrObject;
    IKoUnknown* pPrimary = nullptr;
    if (c.hierarchyReply) {
        auto* p = new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid);
        // The cast settles which interface of the object counts as primary. QueryInterface must
        // give back this very address, for IKoUnknown too.
        pPrimary = static_cast<PI::ICpmHierarchyReadReply*>(p);
    } else {
        auto* p = new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid);
        pPrimary = static_cast<PI::IViewNodeReadReply*>(p);
    }
    // Takes the first reference on the new object, so the count is 1 from here and the object is
    // destroyed at the end of the test.
    ptrObject = pPrimary;

    // Starts as a non-null dummy, so the null expected after a refusal must have been written by
    // QueryInterface. It is not dereferenced in that case.
    void* pOut = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ptrObject->QueryInterface(c.iid, &pOut), c.expected);
    if (c.expected == KO_R_OK) {
        EXPECT_EQ(pOut, static_cast<void*>(pPrimary));
        // Gives back the reference that the successful query added: 2 drops to 1.
        EXPECT_EQ(static_cast<IKoUnknown*>(pOut)->Release(), 1u);
    } else {
        EXPECT_EQ(pOut, nullptr);
    }
    // A null out pointer is refused with the same code for supported and unsupported ids alike.
    EXPECT_EQ(ptrObject->QueryInterface(c.iid, nullptr), KO_R_INVALID_POINTER);
    // Reaching exactly 2 shows that neither a refused query nor the null one left a reference
    // behind.
    EXPECT_EQ(ptrObject->AddRef(), 2u);
    EXPECT_EQ(ptrObject->Release(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyIdentity, ::testing::ValuesIn(kIdentities),
                         [](const ::testing::TestParamInfo<IdentityCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace replies_test
