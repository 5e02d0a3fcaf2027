// The system services of sim/sys that threads use, on whichever side the build took: a thread's id, local time,
// and the work a thread leaves for its end.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/sys/local_time.h"
#include "sim/sys/thread_exit.h"
#include "sim/sys/thread_id.h"

namespace {

TEST(ThreadId, StaysWithItsThreadAndDiffersBetweenLiveThreads)
{
    const uint64_t mine = sim::sys::CurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(sim::sys::CurrentThreadId(), mine);
    constexpr int kThreads = 4;
    std::vector<uint64_t> ids(kThreads);
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = sim::sys::CurrentThreadId();
            // All alive at once, so that no id can be reused among them.
            arrived.fetch_add(1);
            while (arrived.load() < kThreads) std::this_thread::yield();
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<uint64_t> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
}

TEST(LocalTime, AgreesWithTheCLibraryAndRoundTrips)
{
    // Mid-year and mid-winter, so that a zone with summer time is tried on both sides.
    for (const std::time_t moment : {std::time_t{1751371200}, std::time_t{1736942400}}) {
        std::tm local{};
        ASSERT_TRUE(sim::sys::LocalTime(moment, local));
        std::tm copy = local;
        EXPECT_EQ(std::mktime(&copy), moment) << "mktime reads back the moment";
        EXPECT_GE(local.tm_year, 124);
        EXPECT_LE(local.tm_year, 126);
    }
}

// What the hooks of one thread saw at its end.
std::vector<std::string> g_seen;
std::atomic<int> g_ran{0};

void FirstHook() noexcept
{
    g_seen.push_back("first:" + std::to_string(sim::sys::CurrentThreadId()));
    g_ran.fetch_add(1);
}
void SecondHook() noexcept
{
    g_seen.push_back("second:" + std::to_string(sim::sys::CurrentThreadId()));
    g_ran.fetch_add(1);
}

TEST(ThreadExit, HooksRunOnTheEndingThreadLastRegisteredFirst)
{
    g_seen.clear();
    g_ran = 0;
    uint64_t workerId = 0;
    std::thread worker([&] {
        workerId = sim::sys::CurrentThreadId();
        EXPECT_TRUE(sim::sys::AtThreadExit(FirstHook));
        EXPECT_TRUE(sim::sys::AtThreadExit(SecondHook));
        EXPECT_EQ(g_ran.load(), 0) << "nothing runs before the thread ends";
    });
    worker.join();
    EXPECT_EQ(g_ran.load(), 2);
    const std::string id = std::to_string(workerId);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"second:" + id, "first:" + id}));
}

void CountingHook() noexcept { g_ran.fetch_add(1); }

TEST(ThreadExit, EachThreadRunsOnlyItsOwnHooksAndARefusalIsSaid)
{
    g_ran = 0;
    constexpr int kThreads = 6;
    std::atomic<int> registered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // A thread has room for a few hooks; one more than that is refused, not lost silently.
            int accepted = 0;
            while (accepted < 64 && sim::sys::AtThreadExit(CountingHook)) ++accepted;
            EXPECT_GE(accepted, 4);
            EXPECT_LT(accepted, 64);
            registered.fetch_add(accepted);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(g_ran.load(), registered.load());
}

}  // namespace
