// The node record: its six entries and their values, the order of records, accumulation across
// callbacks, copies handed to the promise, skipped items and the release of every out-value.
#include <gtest/gtest.h>

#include <algorithm>

#include "talviklib/cpmnodereadreply.h"
#include "tests/talviklib/reply_fixture.h"

namespace replies_test {
namespace {

constexpr uint32_t kLcid = 1036;

const char* const kKeys[] = {"name", "displayName", "id", "path", "displayPath", "hasChildren"};

// The six keys in the core library's string order, which is the map's own order.
std::vector<std::string> KeysInMapOrder()
{
    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        const std::u16string wa = KoSimFromUTF8(a);
        const std::u16string wb = KoSimFromUTF8(b);
        int32_t r = 1;
        KoCompareString(wa.c_str(), wb.c_str(), &r);
        return r < 0;
    });
    return keys;
}

struct RecordCase {
    const char* name;
    NodeShape node;
    bool failRefCopy;
    std::map<std::string, RecordValue> expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

const std::array<uint32_t, 6> kId{0x1a, 0, 7, 0, 0, 0xff};

const RecordCase kRecords[] = {
    {"Full",
     NodeShape{"P-101", "Pumpe 101", kId, "/Plant/P-101", "/Anlage/Pumpe 101"},
     false,
     {{"name", Str("P-101")},
      {"displayName", Str("Pumpe 101")},
      {"id", Ref("1a.0.7.0.0.ff")},
      {"path", Str("/Plant/P-101")},
      {"displayPath", Str("/Anlage/Pumpe 101")},
      {"hasChildren", True()}}},
    {"NoDisplayTexts",
     NodeShape{"V-7", std::nullopt, kId, "/Plant/V-7", std::nullopt},
     false,
     {{"name", Str("V-7")},
      {"displayName", Str("")},
      {"id", Ref("1a.0.7.0.0.ff")},
      {"path", Str("/Plant/V-7")},
      {"displayPath", Str("")},
      {"hasChildren", True()}}},
    {"NodeDeliversNothing",
     NodeShape{},
     false,
     {{"name", NullStr()},
      {"displayName", Str("")},
      {"id", Empty()},
      {"path", NullStr()},
      {"displayPath", Str("")},
      {"hasChildren", True()}}},
    {"RefCopyFails",
     NodeShape{"T-3", "Tank 3", kId, "/Plant/T-3", "/Anlage/Tank 3"},
     true,
     {{"name", Str("T-3")},
      {"displayName", Str("Tank 3")},
      {"id", Empty()},
      {"path", Str("/Plant/T-3")},
      {"displayPath", Str("/Anlage/Tank 3")},
      {"hasChildren", True()}}},
    {"NonAsciiTexts",
     NodeShape{"Kühler", "Kühler Süd", kId, "/Anlage/Kühler", "/Anlage/Kühler Süd"},
     false,
     {{"name", Str("Kühler")},
      {"displayName", Str("Kühler Süd")},
      {"id", Ref("1a.0.7.0.0.ff")},
      {"path", Str("/Anlage/Kühler")},
      {"displayPath", Str("/Anlage/Kühler Süd")},
      {"hasChildren", True()}}},
};

class NodeRecordValues : public ReplyTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(NodeRecordValues, SixEntriesInKeyOrder)
{
    const RecordCase& c = GetParam();
    FakeViewNode node(c.node);
    FakeResultList list({&node});
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        if (c.failRefCopy) KoSimFailNextCopyREF(1);
        ptrReply->OnReadNodes(KO_R_OK, nullptr, &list);
    }
    ASSERT_EQ(promise->SetResultCount(), 1u);
    const std::vector<NodeRecord> records = ReadRecords(promise->LastArray().get());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].keys, KeysInMapOrder());
    EXPECT_EQ(records[0].values, c.expected);
    if (node.DisplayName()) {
        EXPECT_EQ(node.DisplayName()->LastLcid(), kLcid);
    }
    if (node.DisplayPath()) {
        EXPECT_EQ(node.DisplayPath()->LastLcid(), kLcid);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NodeRecordValues, ::testing::ValuesIn(kRecords),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Records keep the order in which the lists deliver them and accumulate over callbacks; every
// completion hands over its own copy of the list, which later callbacks do not change.
using NodeRecordList = ReplyTest;

TEST_F(NodeRecordList, CallbacksAccumulateAndEachArrayIsACopy)
{
    FakeViewNode a(FullNode("a")), b(FullNode("b")), c(FullNode("c"));
    FakeResultList first({&b, &a});
    FakeResultList second({&c});
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        ptrReply->OnReadNodes(KO_R_OK, nullptr, &first);
        ASSERT_EQ(promise->SetResultCount(), 1u);
        const CKoPtr<IKoArrayVariant> ptrFirst = promise->LastArray();

        ptrReply->OnReadNodes(KO_R_OK, nullptr, &second);
        ptrReply->OnReadNodes(KO_R_NO_MORE_DATA, nullptr, nullptr);
        EXPECT_TRUE(sim::foundation::IsEventSet(ptrReply->CompletionEventForTest()));

        const std::vector<RecordingPromise::Call> calls = promise->Calls();
        ASSERT_EQ(calls.size(), 3u);
        for (const RecordingPromise::Call& call : calls) EXPECT_EQ(call.kind, RecordingPromise::Kind::kSetResult);
        EXPECT_EQ(calls[0].array.get(), ptrFirst.get());
        EXPECT_NE(calls[1].array.get(), calls[0].array.get());

        const std::vector<NodeRecord> r0 = ReadRecords(calls[0].array.get());
        const std::vector<NodeRecord> r1 = ReadRecords(calls[1].array.get());
        const std::vector<NodeRecord> r2 = ReadRecords(calls[2].array.get());
        EXPECT_EQ(Names(r0), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(Names(r1), (std::vector<std::string>{"b", "a", "c"}));
        EXPECT_EQ(Names(r2), (std::vector<std::string>{"b", "a", "c"}));
        // The earlier records are the same records, not rebuilt.
        EXPECT_EQ(r1[0].identity, r0[0].identity);
        EXPECT_EQ(r1[1].identity, r0[1].identity);
    }
    // Each list was read once, per node.
    EXPECT_EQ(first.ItemCalls(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(second.ItemCalls(), std::vector<uint32_t>{0});
}

// An index for which the list yields no item (a failure, or success without an item) contributes
// no record; the nodes around it still do.
TEST_F(NodeRecordList, IndexWithoutItemIsSkipped)
{
    FakeViewNode a(FullNode("a")), b(FullNode("b")), c(FullNode("c")), d(FullNode("d"));
    FakeResultList list({&a, &b, &c, &d});
    list.NullAt(1);
    list.FailAt(2);
    list.ReportCount(5);  // one more than it has: GetItem(4) fails
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        ptrReply->OnReadNodes(KO_R_OK, nullptr, &list);
    }
    EXPECT_EQ(list.ItemCalls(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Names(ReadRecords(promise->LastArray().get())), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(b.AddRefs() + c.AddRefs(), 0u);
}

// The node is asked in a fixed order and what it handed out goes back in the reverse order,
// the node itself last.
TEST_F(NodeRecordList, NodeCallsAndReleasesInOrder)
{
    CallLog log;
    FakeViewNode node(FullNode("n"));
    node.SetLog(&log, "node");
    FakeResultList list({&node});
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        ptrReply->OnReadNodes(KO_R_OK, nullptr, &list);
    }
    EXPECT_EQ(log.Entries(),
              (std::vector<std::string>{"GetName node", "GetText node.displayName", "GetId node", "GetPath node",
                                        "GetText node.displayPath", "release node.displayPath",
                                        "release node.displayName", "release node"}));
}

// The records live as long as the host holds the array, also after the reply has gone.
TEST_F(NodeRecordList, ArrayOutlivesReply)
{
    FakeViewNode node(FullNode("kept"));
    FakeResultList list({&node});
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), kLcid));
        ptrReply->OnReadNodes(KO_R_OK, nullptr, &list);
    }
    EXPECT_EQ(KoInternal::CKoLiveCounter<REP::CCpmNodeReadReplyImpl>::Count().load(), 0);
    EXPECT_EQ(Names(ReadRecords(promise->LastArray().get())), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace replies_test
