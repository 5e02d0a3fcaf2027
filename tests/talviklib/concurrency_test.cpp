// One node reply called back from several platform threads at once: every completion is a
// consistent snapshot of the records, and the records of all threads arrive exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "talviklib/cpmnodereadreply.h"
#include "tests/talviklib/reply_fixture.h"

namespace replies_test {
namespace {

constexpr int kThreads = 8;
constexpr int kCallbacksPerThread = 20;
constexpr int kNodesPerCallback = 10;

using NodeReplyConcurrency = ReplyTest;

TEST_F(NodeReplyConcurrency, ParallelCallbacksGiveConsistentSnapshots)
{
    // Each thread has its own nodes and lists; only the reply and the promise are shared.
    struct ThreadInput {
        std::vector<std::unique_ptr<FakeViewNode>> nodes;
        std::vector<std::unique_ptr<FakeResultList>> lists;
    };
    std::vector<ThreadInput> inputs(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int cb = 0; cb < kCallbacksPerThread; ++cb) {
            std::vector<IKoUnknown*> items;
            for (int n = 0; n < kNodesPerCallback; ++n) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(cb * kNodesPerCallback + n);
                inputs[t].nodes.push_back(std::make_unique<FakeViewNode>(FullNode(name)));
                items.push_back(inputs[t].nodes.back().get());
            }
            inputs[t].lists.push_back(std::make_unique<FakeResultList>(items));
        }
    }

    constexpr size_t kCompletions = kThreads * kCallbacksPerThread;
    constexpr size_t kRecords = kCompletions * kNodesPerCallback;
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(promise.get(), 1033));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // The platform holds its own reference while it calls back.
                CKoPtr<PI::IViewNodeReadReply> ptrPlatformRef(ptrReply.get());
                for (auto& list : inputs[t].lists) ptrPlatformRef->OnReadNodes(KO_R_OK, nullptr, list.get());
            });
        }
        ASSERT_TRUE(promise->WaitForCalls(kCompletions));
        for (std::thread& thread : threads) thread.join();
    }

    const std::vector<RecordingPromise::Call> calls = promise->Calls();
    ASSERT_EQ(calls.size(), kCompletions);
    EXPECT_EQ(promise->SetErrorCount(), 0u);

    // Every array is a prefix of the record list at the time it was copied: ordered by size they
    // are prefixes of the largest, and the largest holds every record exactly once.
    struct Snapshot {
        IKoArrayVariant* array;
        uint32_t size;
    };
    std::vector<Snapshot> snapshots;
    for (const RecordingPromise::Call& call : calls) {
        uint32_t size = 0;
        ASSERT_EQ(call.array->GetSize(&size), KO_R_OK);
        snapshots.push_back({call.array.get(), size});
    }
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot& a, const Snapshot& b) { return a.size < b.size; });
    ASSERT_EQ(snapshots.back().size, kRecords);
    EXPECT_GE(snapshots.front().size, static_cast<uint32_t>(kNodesPerCallback));

    std::vector<IKoUnknown*> full(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) {
        KOVARIANT* pElement = nullptr;
        ASSERT_EQ(snapshots.back().array->GetAtPtr(i, &pElement), KO_R_OK);
        full[i] = pElement->punkVal;
    }
    for (const Snapshot& snapshot : snapshots) {
        for (uint32_t i = 0; i < snapshot.size; ++i) {
            KOVARIANT* pElement = nullptr;
            ASSERT_EQ(snapshot.array->GetAtPtr(i, &pElement), KO_R_OK);
            ASSERT_EQ(pElement->punkVal, full[i]) << "array of size " << snapshot.size << " differs at " << i;
        }
    }

    // Within the full list, each thread's nodes appear once each, in the order that thread delivered them.
    const std::vector<std::string> names = Names(ReadRecords(snapshots.back().array));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), kRecords);
    std::vector<int> next(kThreads, 0);
    for (const std::string& name : names) {
        const size_t dash = name.find('-');
        const int t = std::stoi(name.substr(1, dash - 1));
        const int n = std::stoi(name.substr(dash + 1));
        EXPECT_EQ(n, next[t]) << name;
        next[t] = n + 1;
    }
    for (const ThreadInput& input : inputs) {
        for (const auto& node : input.nodes) EXPECT_EQ(node->Refs(), 0u);
    }
}

}  // namespace
}  // namespace replies_test
