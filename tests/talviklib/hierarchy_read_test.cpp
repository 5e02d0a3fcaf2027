// The staged hierarchy read: only the first hierarchy and the first view are read, and the node
// reply that the views stage hands out completes the invocation on its own.
#include <gtest/gtest.h>

#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "tests/talviklib/reply_fixture.h"

namespace replies_test {
namespace {

constexpr uint32_t kLcid = 1053;

using HierarchyRead = ReplyTest;

TEST_F(HierarchyRead, OnlyFirstHierarchyAndFirstViewAreRead)
{
    FakeViewNode n1(FullNode("n1")), n2(FullNode("n2")), other(FullNode("other"));
    FakeResultList nodes({&n1, &n2});
    FakeResultList otherNodes({&other});
    FakeView v1(Callback{KO_R_OK, &nodes});
    FakeView v2(Callback{KO_R_OK, &otherNodes});
    FakeResultList views({&v1, &v2});
    FakeHierarchy h1(Callback{KO_R_OK, &views});
    FakeHierarchy h2(Callback{KO_R_OK, &views});
    FakeResultList hierarchies({&h1, &h2});

    {
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
        ptrReply->OnGetHierarchies(KO_R_OK, nullptr, &hierarchies);

        EXPECT_EQ(h1.Reply(), static_cast<PI::IViewReadReply*>(ptrReply.get()));
        // The hierarchy reply itself completes nothing here.
        EXPECT_FALSE(sim::foundation::IsEventSet(ptrReply->CompletionEventForTest()));
    }
    EXPECT_EQ(h1.ReadViewsCalls(), 1u);
    EXPECT_EQ(h1.Lcid(), kLcid);
    EXPECT_EQ(h2.ReadViewsCalls(), 0u);
    EXPECT_EQ(v1.ReadNodesCalls(), 1u);
    EXPECT_EQ(v1.Lcid(), kLcid);
    EXPECT_EQ(v2.ReadNodesCalls(), 0u);
    EXPECT_EQ(hierarchies.ItemCalls(), std::vector<uint32_t>{0});
    EXPECT_EQ(views.ItemCalls(), std::vector<uint32_t>{0});
    EXPECT_EQ(n1.DisplayName()->LastLcid(), kLcid);

    const std::vector<RecordingPromise::Call> calls = promise->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].kind, RecordingPromise::Kind::kSetResult);
    EXPECT_EQ(Names(ReadRecords(calls[0].array.get())), (std::vector<std::string>{"n1", "n2"}));

    h1.DropReply();
    v1.DropReply();
    EXPECT_EQ(promise->Refs(), 0u);
}

// Each stage answers later, after the previous reply has been let go: the node reply keeps the
// promise on its own and completes the invocation.
TEST_F(HierarchyRead, NodeReplyOutlivesHierarchyReply)
{
    FakeViewNode node(FullNode("late"));
    FakeResultList nodes({&node});
    FakeView view;
    FakeResultList views({&view});
    FakeHierarchy hierarchy;
    FakeResultList hierarchies({&hierarchy});

    {
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
        ptrReply->OnGetHierarchies(KO_R_OK, nullptr, &hierarchies);
    }
    ASSERT_NE(hierarchy.Reply(), nullptr);
    EXPECT_EQ(promise->Refs(), 1u);

    hierarchy.Reply()->OnRead(KO_R_OK, nullptr, &views);
    ASSERT_NE(view.Reply(), nullptr);
    EXPECT_EQ(promise->Refs(), 2u);  // both replies of the invocation hold the one promise

    hierarchy.DropReply();
    EXPECT_EQ(KoInternal::CKoLiveCounter<REP::CCpmGetHierarchiesReadReply>::Count().load(), 0);
    EXPECT_EQ(promise->Refs(), 1u);
    EXPECT_TRUE(promise->Calls().empty());

    view.Reply()->OnReadNodes(KO_R_OK, nullptr, &nodes);
    ASSERT_EQ(promise->SetResultCount(), 1u);
    EXPECT_EQ(promise->SetErrorCount(), 0u);
    EXPECT_EQ(Names(ReadRecords(promise->LastArray().get())), std::vector<std::string>{"late"});

    view.DropReply();
    EXPECT_EQ(promise->Refs(), 0u);
}

// A failing views read reaches the host as that code, through the hierarchy reply's own event.
TEST_F(HierarchyRead, ViewsFailureReachesPromise)
{
    const int32_t failure = static_cast<int32_t>(0x80070005u);
    FakeHierarchy hierarchy(Callback{failure, nullptr});
    FakeResultList hierarchies({&hierarchy});
    {
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrReply(new REP::CCpmGetHierarchiesReadReply(promise.get(), kLcid));
        ptrReply->OnGetHierarchies(KO_R_OK, nullptr, &hierarchies);
        EXPECT_TRUE(sim::foundation::IsEventSet(ptrReply->CompletionEventForTest()));
    }
    hierarchy.DropReply();
    const std::vector<RecordingPromise::Call> calls = promise->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, RecordingPromise::Kind::kSetError);
    EXPECT_EQ(calls[0].code, failure);
}

}  // namespace
}  // namespace replies_test
