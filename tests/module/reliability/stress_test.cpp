// Foreign-thread stress: host threads invoking both methods of the dlopen'ed add-on while the
// platform completes the promises on its own threads and other host threads add activation pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host_support.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "tests/common/trace_capture.h"

namespace reliability {
namespace {

// The full size finishes in seconds under TSan too (measured on 2 cores); the figure printed says
// how many ran, should a slower sanitizer ever need a smaller size here.
constexpr int kInvocationsPerThread = 2000;
constexpr int kHostThreads = 8;
constexpr int kActivationThreads = 2;
constexpr unsigned kPlatformThreads = 4;

// Collects every trace record of the add-on for the test's lifetime.
class CTraceCapture : public testcommon::TraceRecorder {
public:
    size_t CountContaining(const std::string& part) const
    {
        size_t n = 0;
        for (const std::string& t : Texts()) n += t.find(part) != std::string::npos;
        return n;
    }
    size_t Total() const { return Records().size(); }
};

// Every promise's log is kept and checked once all have been released.
struct Pending {
    std::shared_ptr<PromiseLog> log;
    const std::vector<std::u16string>* expected;
};

// The built-in plant on its callback threads, with what both methods must answer: the roots for
// method 1, and for method 2 the children of a root that has some.
struct StressPlant {
    sim::plant::Platform platform{sim::plant::BuiltInModel(), sim::plant::Options{kPlatformThreads, false}};
    std::vector<std::u16string> roots = RootNames(platform.model());
    sim::plant::NodeIndex parent = NodeWithChildren(platform.model());
    std::vector<std::u16string> children = ChildNames(platform.model(), parent);
    sim::plant::UniqueRef parentRef = sim::plant::MakeNodeRef(parent);

    StressPlant() { platform.Register(); }
};

TEST(ForeignThreadStress, EveryPromiseCompletesOnceWithTheExpectedRecords)
{
    CTraceCapture traces;
    StressPlant plant;
    sim::plant::Platform& platform = plant.platform;
    const std::vector<std::u16string>& roots = plant.roots;
    const std::vector<std::u16string>& children = plant.children;
    ASSERT_FALSE(roots.empty());
    ASSERT_FALSE(children.empty());
    const sim::plant::UniqueRef& parentRef = plant.parentRef;

    CAddonLibrary addon(TALVIK_COUNTED_PATH);
    ASSERT_TRUE(addon.ok()) << addon.error();
    ASSERT_TRUE(addon.counted());
    const int64_t stringsAtLoad = addon.LiveOf("strings");
    ASSERT_EQ(addon.Init(), KO_R_OK);
    CKoPtr<REP::IReportingExtension> ptrAddon = addon.Create();
    ASSERT_TRUE(ptrAddon);
    // The host's own activation: held from before the first invocation to after the last.
    ASSERT_EQ(ptrAddon->Activate(), KO_R_OK);

    std::atomic<bool> invoking{true};
    std::atomic<uint64_t> activationPairs{0};
    std::atomic<uint64_t> invokeFailures{0};
    std::vector<std::vector<Pending>> pending(kHostThreads);

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> activators;
    for (int t = 0; t < kActivationThreads; ++t) {
        activators.emplace_back([&] {
            while (invoking.load()) {
                if (ptrAddon->Activate() != KO_R_OK) invokeFailures.fetch_add(1);
                ptrAddon->Deactivate();
                activationPairs.fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            pending[t].reserve(2 * kInvocationsPerThread);
            for (int i = 0; i < kInvocationsPerThread; ++i) {
                for (uint32_t method : {1u, 2u}) {
                    auto log = std::make_shared<PromiseLog>();
                    CKoPtr<CFakeArguments> ptrArgs;
                    if (method == 1) {
                        ptrArgs = new CFakeArguments();
                    } else {
                        ptrArgs = new CFakeArguments({RefValue(parentRef.get())});
                    }
                    CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
                    if (ptrAddon->Invoke(method, ptrArgs.get(), ptrPromise.get()) != KO_R_OK)
                        invokeFailures.fetch_add(1);
                    pending[t].push_back({log, method == 1 ? &roots : &children});
                }
            }
        });
    }
    for (std::thread& h : hosts) h.join();
    invoking.store(false);
    for (std::thread& a : activators) a.join();

    uint64_t promises = 0, wrong = 0, unreleased = 0;
    std::string firstWrong;
    for (const std::vector<Pending>& list : pending) {
        for (const Pending& p : list) {
            ++promises;
            if (!p.log->WaitReleased()) {
                ++unreleased;
                continue;
            }
            const std::vector<Completion> c = p.log->Completions();
            const bool right = c.size() == 1 && !c[0].isError && c[0].wellFormed && c[0].names == *p.expected;
            if (!right && wrong++ == 0) firstWrong = "completions: " + std::to_string(c.size());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    platform.WaitIdle();

    EXPECT_EQ(invokeFailures.load(), 0u);
    EXPECT_EQ(unreleased, 0u) << "promises never released (a hang)";
    EXPECT_EQ(wrong, 0u) << "first wrong promise: " << firstWrong;
    // None of the extra pairs made a last deactivation.
    EXPECT_EQ(traces.CountContaining("Component already deactivated"), 0u);
    EXPECT_EQ(platform.counters().Calls(sim::plant::Stage::CpmDeactivate), 0u);

    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);  // the host's last
    EXPECT_EQ(platform.counters().Calls(sim::plant::Stage::CpmDeactivate), 1u);
    EXPECT_EQ(platform.counters().Calls(sim::plant::Stage::ViewDeactivate), 1u);
    // Back at 0: one more Deactivate is unbalanced and says so.
    ptrAddon->Deactivate();
    EXPECT_EQ(traces.CountContaining("Component already deactivated"), 1u);
    EXPECT_EQ(traces.Total(), 1u) << "the run traced failures";

    ptrAddon.reset();
    EXPECT_EQ(addon.Exit(), KO_R_OK);
    platform.Shutdown();
    for (const char* kind : kLiveKinds) {
        const int64_t expected = std::string(kind) == "strings" ? stringsAtLoad : 0;
        EXPECT_EQ(addon.LiveOf(kind), expected) << kind << " left alive";
    }
    EXPECT_EQ(addon.LiveTotal(), 0);

    std::printf(
        "[ figure ] foreign-thread stress: %d host threads x %d iterations x 2 methods = %llu invocations "
        "(%llu promises checked, %llu wrong), %llu activation pairs from %d threads, %u platform threads, "
        "%.1f s\n",
        kHostThreads, kInvocationsPerThread,
        static_cast<unsigned long long>(2ull * kHostThreads * kInvocationsPerThread),
        static_cast<unsigned long long>(promises), static_cast<unsigned long long>(wrong),
        static_cast<unsigned long long>(activationPairs.load()), kActivationThreads, kPlatformThreads, seconds);
}

// Full activation cycles from several host threads while the view source fails to start now and
// then (its creation or its initialisation, which leave every successful view activation paired
// with a deactivation): a failed first activation must leave nothing started, a successful one
// must answer both methods, and at the end every source activation has its deactivation.
TEST(ForeignThreadStress, ActivationCyclesWithAFlakyViewSourceStayBalanced)
{
    constexpr int kCyclesPerThread = 1000;
    constexpr int kCyclers = 2;
    sim::trace::SetSink([](const sim::trace::Record&) {});  // the failures trace on purpose
    StressPlant plant;
    sim::plant::Platform& platform = plant.platform;
    const std::vector<std::u16string>& roots = plant.roots;
    const std::vector<std::u16string>& children = plant.children;
    const sim::plant::UniqueRef& parentRef = plant.parentRef;

    CAddonLibrary addon(TALVIK_COUNTED_PATH);
    ASSERT_TRUE(addon.ok()) << addon.error();
    ASSERT_EQ(addon.Init(), KO_R_OK);
    CKoPtr<REP::IReportingExtension> ptrAddon = addon.Create();
    ASSERT_TRUE(ptrAddon);

    std::atomic<bool> running{true};
    std::thread flaky([&] {
        // Cycles through: no fault, creation fails, initialisation fails.
        for (unsigned i = 0; running.load(); ++i) {
            platform.faults().Clear();
            if (i % 3 == 1) platform.faults().FailCall(sim::plant::Stage::CreateViewSource, KO_R_FAIL);
            if (i % 3 == 2) platform.faults().FailCall(sim::plant::Stage::ViewInitialize, KO_R_FAIL);
            std::this_thread::yield();
        }
    });

    std::atomic<uint64_t> succeeded{0}, failed{0}, wrongAnswers{0}, unexpectedCodes{0};
    std::vector<std::shared_ptr<PromiseLog>> logs[kCyclers];
    std::vector<std::thread> cyclers;
    for (int t = 0; t < kCyclers; ++t) {
        cyclers.emplace_back([&, t] {
            for (int i = 0; i < kCyclesPerThread; ++i) {
                const int32_t hr = ptrAddon->Activate();
                if (hr != KO_R_OK) {
                    if (hr != KO_R_FAIL) unexpectedCodes.fetch_add(1);
                    failed.fetch_add(1);
                    continue;
                }
                succeeded.fetch_add(1);
                for (uint32_t method : {1u, 2u}) {
                    auto log = std::make_shared<PromiseLog>();
                    CKoPtr<CFakeArguments> ptrArgs(method == 1 ? new CFakeArguments()
                                                               : new CFakeArguments({RefValue(parentRef.get())}));
                    CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
                    if (ptrAddon->Invoke(method, ptrArgs.get(), ptrPromise.get()) != KO_R_OK) wrongAnswers.fetch_add(1);
                    logs[t].push_back(log);
                }
                ptrAddon->Deactivate();
            }
        });
    }
    for (std::thread& c : cyclers) c.join();
    running.store(false);
    flaky.join();
    platform.faults().Clear();

    uint64_t unreleased = 0;
    for (const auto& list : logs) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i]->WaitReleased()) {
                ++unreleased;
                continue;
            }
            const std::vector<Completion> c = list[i]->Completions();
            const std::vector<std::u16string>& expected = i % 2 == 0 ? roots : children;
            if (c.size() != 1 || c[0].isError || c[0].names != expected) wrongAnswers.fetch_add(1);
        }
    }
    platform.WaitIdle();

    EXPECT_EQ(unexpectedCodes.load(), 0u);
    EXPECT_EQ(wrongAnswers.load(), 0u);
    EXPECT_EQ(unreleased, 0u) << "promises never released (a hang)";
    // The last cycle left the component inactive, so every source activation has been undone.
    const sim::plant::Counters c = platform.counters();
    EXPECT_EQ(c.Calls(sim::plant::Stage::CpmActivate), c.Calls(sim::plant::Stage::CpmDeactivate));
    EXPECT_EQ(c.Calls(sim::plant::Stage::ViewActivate), c.Calls(sim::plant::Stage::ViewDeactivate));
    // However the threads met, one failed first activation and its retry, for certain.
    platform.faults().FailCall(sim::plant::Stage::ViewInitialize, KO_R_FAIL);
    EXPECT_EQ(ptrAddon->Activate(), KO_R_FAIL);
    platform.faults().Clear();
    EXPECT_EQ(ptrAddon->Activate(), KO_R_OK);
    EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
    const sim::plant::Counters end = platform.counters();
    EXPECT_EQ(end.Calls(sim::plant::Stage::CpmActivate), end.Calls(sim::plant::Stage::CpmDeactivate));
    EXPECT_EQ(end.Calls(sim::plant::Stage::ViewActivate), end.Calls(sim::plant::Stage::ViewDeactivate));

    ptrAddon.reset();
    EXPECT_EQ(addon.Exit(), KO_R_OK);
    platform.Shutdown();
    for (const char* kind : kLiveKinds) {
        if (std::string(kind) == "strings") continue;
        EXPECT_EQ(addon.LiveOf(kind), 0) << kind << " left alive";
    }
    sim::trace::SetSink({});
    std::printf(
        "[ figure ] activation cycling with a flaky view source: %llu activations succeeded, %llu failed, "
        "%d threads\n",
        static_cast<unsigned long long>(succeeded.load()), static_cast<unsigned long long>(failed.load()), kCyclers);
}

}  // namespace
}  // namespace reliability
