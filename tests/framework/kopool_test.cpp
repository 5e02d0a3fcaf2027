// The small-block pool: blocks keep their contents intact, sizes map to the right blocks, and
// blocks that move between threads are neither lost nor handed out twice.
#include "framework/kopool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using KoInternal::KoPoolAllocate;
using KoInternal::KoPoolFree;

TEST(KoPool, EverySizeGivesAWritableBlockOfAtLeastThatSize)
{
    // Around each class boundary, and beyond the largest pooled size.
    for (size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 100u, 255u, 256u, 257u, 4096u}) {
        SCOPED_TRACE(size);
        std::vector<void*> blocks;
        for (int i = 0; i < 64; ++i) {
            void* block = KoPoolAllocate(size);
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
            std::memset(block, i, size);
            blocks.push_back(block);
        }
        for (int i = 0; i < 64; ++i) {
            const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
            EXPECT_EQ(bytes[0], static_cast<unsigned char>(i));
            EXPECT_EQ(bytes[size - 1], static_cast<unsigned char>(i)) << "blocks overlap";
        }
        for (void* block : blocks) KoPoolFree(block, size);
    }
}

TEST(KoPool, LiveBlocksAreNeverHandedOutTwice)
{
    std::set<void*> live;
    std::vector<void*> order;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 1000; ++i) {
            void* block = KoPoolAllocate(24);
            EXPECT_TRUE(live.insert(block).second) << "a live block was handed out again";
            order.push_back(block);
        }
        // Free every other block, so that the next round mixes recycled and fresh ones.
        for (size_t i = 0; i < order.size(); i += 2) {
            live.erase(order[i]);
            KoPoolFree(order[i], 24);
        }
        std::vector<void*> kept;
        for (size_t i = 1; i < order.size(); i += 2) kept.push_back(order[i]);
        order.swap(kept);
    }
    for (void* block : order) KoPoolFree(block, 24);
}

// Records are made on platform threads and freed on host threads: blocks travel between shards.
TEST(KoPool, BlocksMadeOnOneThreadAndFreedOnAnotherStayIntact)
{
    constexpr int kThreads = 4;
    constexpr int kBlocks = 20000;
    std::vector<std::vector<uint64_t*>> made(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t) {
        makers.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i) {
                auto* block = static_cast<uint64_t*>(KoPoolAllocate(2 * sizeof(uint64_t)));
                block[0] = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i);
                block[1] = ~block[0];
                made[t].push_back(block);
            }
        });
    }
    for (std::thread& thread : makers) thread.join();

    std::atomic<int> damaged{0};
    std::vector<std::thread> freers;
    for (int t = 0; t < kThreads; ++t) {
        freers.emplace_back([&, t] {
            // Each thread frees another thread's blocks and makes new ones in between.
            for (uint64_t* block : made[(t + 1) % kThreads]) {
                if (block[1] != ~block[0]) damaged.fetch_add(1);
                KoPoolFree(block, 2 * sizeof(uint64_t));
                void* fresh = KoPoolAllocate(2 * sizeof(uint64_t));
                KoPoolFree(fresh, 2 * sizeof(uint64_t));
            }
        });
    }
    for (std::thread& thread : freers) thread.join();
    EXPECT_EQ(damaged.load(), 0);
}

// The platform makes records on its threads and the host frees them on its own: the blocks must
// come back round to the making thread instead of piling up where they were freed.
TEST(KoPool, BlocksFreedOnAnotherThreadAreReusedByTheMakingThread)
{
    if (!KoInternal::KoPoolRecycles()) GTEST_SKIP() << "this build hands every block to the heap";
    constexpr int kBlocks = 20000;
    std::vector<void*> first(kBlocks);
    std::thread maker([&] {
        for (void*& block : first) block = KoPoolAllocate(48);
    });
    maker.join();
    std::thread freer([&] {
        for (void* block : first) KoPoolFree(block, 48);
    });
    freer.join();

    std::set<void*> earlier(first.begin(), first.end());
    size_t reused = 0;
    std::vector<void*> second(kBlocks);
    std::thread again([&] {
        for (void*& block : second) {
            block = KoPoolAllocate(48);
            reused += earlier.count(block);
        }
    });
    again.join();
    // All but what the freeing thread still keeps for itself (at most two batches) come back.
    EXPECT_GE(reused, static_cast<size_t>(kBlocks - 1024));
    for (void* block : second) KoPoolFree(block, 48);
}

}  // namespace
