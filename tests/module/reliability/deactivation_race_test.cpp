// A host that breaks the contract: host threads keep invoking both methods while another host
// thread cycles the last deactivation and the next first activation. Every invocation must either
// run against a method that is still alive (and start a read, or answer that the method is
// inactive) or find no method; every promise is completed at most once, and only by a started
// read, and nothing is left alive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "host_support.h"
#include "reliability_fixture.h"

namespace reliability {
namespace {

constexpr int kInvokingThreads = 4;
// Bounded by the invocations; the cycling goes on for as long as they run.
constexpr int kInvocationsPerThread = 4000;
constexpr unsigned kPlatformThreads = 4;

// What an invocation racing the last deactivation may answer besides success.
constexpr int32_t kNoMethod = KO_R_NOT_IMPLEMENTED;
constexpr int32_t kInactiveMethod = KO_R_INVALID_POINTER;

struct Invocation {
    uint32_t method = 0;
    int32_t result = 0;
    std::shared_ptr<PromiseLog> log;
};

class DeactivationRace : public AddonFixture {};

TEST_F(DeactivationRace, InvocationsRunAgainstAHeldMethodOrFindNone)
{
    StartPlatform({kPlatformThreads, false});
    const sim::plant::Model& model = platform().model();
    const sim::plant::NodeIndex parent = NodeWithChildren(model);
    sim::plant::UniqueRef parentRef = sim::plant::MakeNodeRef(parent);
    const std::vector<std::u16string> expected[] = {RootNames(model), ChildNames(model, parent)};

    ASSERT_TRUE(CreateComponent());
    ASSERT_EQ(component()->Activate(), KO_R_OK);
    REP::IReportingExtension* const pAddon = component();

    std::atomic<int> invokersRunning{kInvokingThreads};
    std::atomic<uint64_t> cycles{0};
    std::atomic<uint64_t> failedActivations{0};
    // The host's last Deactivate and the next first Activate, over and over, while invocations run.
    std::thread cycler([&] {
        while (invokersRunning.load() > 0) {
            pAddon->Deactivate();
            if (pAddon->Activate() != KO_R_OK) failedActivations.fetch_add(1);
            cycles.fetch_add(1);
        }
    });

    std::vector<std::vector<Invocation>> invocations(kInvokingThreads);
    std::vector<std::thread> invokers;
    for (int t = 0; t < kInvokingThreads; ++t) {
        invokers.emplace_back([&, t] {
            invocations[t].reserve(kInvocationsPerThread);
            for (int i = 0; i < kInvocationsPerThread; ++i) {
                Invocation invocation;
                invocation.method = 1 + static_cast<uint32_t>((i + t) % 2);
                invocation.log = std::make_shared<PromiseLog>();
                std::vector<KOVARIANT> values;
                if (invocation.method == 2) values.push_back(RefValue(parentRef.get()));
                CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(std::move(values)));
                CKoPtr<CFakePromise> ptrPromise(new CFakePromise(invocation.log));
                invocation.result = pAddon->Invoke(invocation.method, ptrArgs.get(), ptrPromise.get());
                invocations[t].push_back(std::move(invocation));
            }
            invokersRunning.fetch_sub(1);
        });
    }
    for (std::thread& invoker : invokers) invoker.join();
    cycler.join();

    uint64_t started = 0, noMethod = 0, inactive = 0, other = 0, unreleased = 0, wrong = 0;
    for (const std::vector<Invocation>& list : invocations) {
        for (const Invocation& invocation : list) {
            if (!invocation.log->WaitReleased()) {
                ++unreleased;
                continue;
            }
            const std::vector<Completion> got = invocation.log->Completions();
            switch (invocation.result) {
                case KO_R_OK: {
                    ++started;
                    // A started read answers once, with the whole listing: the model does not change.
                    const bool right = got.size() == 1 && !got[0].isError && got[0].wellFormed &&
                                       got[0].names == expected[invocation.method - 1];
                    wrong += right ? 0 : 1;
                    break;
                }
                case kNoMethod:
                    ++noMethod;
                    wrong += got.empty() ? 0 : 1;
                    break;
                case kInactiveMethod:
                    ++inactive;
                    wrong += got.empty() ? 0 : 1;
                    break;
                default:
                    ++other;
                    break;
            }
        }
    }
    EXPECT_EQ(other, 0u) << "an invocation answered something other than success, no method or inactive";
    EXPECT_EQ(unreleased, 0u) << "promises never released (a hang)";
    EXPECT_EQ(wrong, 0u) << "promises completed wrongly: a started read answered other than once with the "
                            "listing, or a failed invocation completed its promise";
    EXPECT_EQ(failedActivations.load(), 0u);
    EXPECT_GT(cycles.load(), 0u);

    platform().WaitIdle();
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);
    std::printf(
        "[ figure ] deactivation race: %d threads x %d invocations during %llu deactivation cycles: "
        "%llu started, %llu no method, %llu inactive\n",
        kInvokingThreads, kInvocationsPerThread, static_cast<unsigned long long>(cycles.load()),
        static_cast<unsigned long long>(started), static_cast<unsigned long long>(noMethod),
        static_cast<unsigned long long>(inactive));
    parentRef.reset();
    StopComponentAndCheckNothingLeft();
}

}  // namespace
}  // namespace reliability
