// Load and unload cycles of the add-on: every cycle loads, starts, uses, stops and unloads it, and
// leaves nothing behind; after the last one the loader no longer has the library.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "host_support.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"

#if defined(TALVIK_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace reliability {
namespace {

// Loads the counted add-on over and over against one simulated platform that outlives all the
// cycles. Baselines of the live-object counters are taken once, before the first cycle, and each
// cycle must return to them, so a leak shows in the cycle that made it. Within a cycle the order
// is load, init, create, activate, two invocations, then the same steps undone in reverse. The
// add-on's own counters are read before the library closes, those of the platform libraries after
// it.
constexpr int kCycles = 100;

// One invocation through to the promise's release; returns the completion it got.
std::vector<Completion> InvokeAndWait(REP::IReportingExtension* pAddon, uint32_t method, std::vector<KOVARIANT> args,
                                      int32_t* pResult)
{
    auto log = std::make_shared<PromiseLog>();
    {
        // The inner block drops the host's own references to the arguments and the promise before
        // the wait below; the log is shared, so it can still be read once the promise is gone.
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(std::move(args)));
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        *pResult = pAddon->Invoke(method, ptrArgs.get(), ptrPromise.get());
    }
    // Not an ASSERT, which cannot be used in a function that returns a value; after a timeout the
    // caller still gets the completions so far.
    EXPECT_TRUE(log->WaitReleased()) << "promise of method " << method << " never released";
    return log->Completions();
}

TEST(LoadCycles, EachCycleLeavesNothingAndTheLastUnloads)
{
    sim::trace::SetSink([](const sim::trace::Record&) {});
    sim::plant::Platform platform(sim::plant::BuiltInModel(), sim::plant::Options{2, false});
    platform.Register();
    const sim::plant::Model& model = platform.model();
    const sim::plant::NodeIndex parent = NodeWithChildren(model);
    const sim::plant::UniqueRef parentRef = sim::plant::MakeNodeRef(parent);

    // Taken once the platform and parentRef exist, so whatever they hold belongs to the baseline
    // and is not mistaken for a leak.
    const int64_t stringsBefore = KoSimLiveStrings();
    const int64_t refsBefore = KoSimLiveRefs();
    const int64_t eventsBefore = sim::foundation::LiveEvents();
    const int64_t enginesBefore = sim::trace::LiveEngines();
    const int64_t textsBefore = sim::trace::LiveTexts();

    const auto started = std::chrono::steady_clock::now();
    int completed = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        CAddonLibrary addon(TALVIK_COUNTED_PATH);
        ASSERT_TRUE(addon.ok()) << addon.error();
        // Strings already alive right after loading, before Init; the check after Exit expects
        // this number again, while the other kinds must be at 0.
        const int64_t stringsAtLoad = addon.LiveOf("strings");
        ASSERT_EQ(addon.Init(), KO_R_OK);
        {
            // The block releases the component before Exit; a reference kept longer would still be
            // alive when the counters are read.
            CKoPtr<REP::IReportingExtension> ptrAddon = addon.Create();
            ASSERT_TRUE(ptrAddon);
            ASSERT_EQ(ptrAddon->Activate(), KO_R_OK);

            int32_t hr = KO_R_FAIL;
            std::vector<Completion> c = InvokeAndWait(ptrAddon.get(), 1, {}, &hr);
            EXPECT_EQ(hr, KO_R_OK);
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].names, RootNames(model));

            c = InvokeAndWait(ptrAddon.get(), 2, {RefValue(parentRef.get()), Int32Value(1031)}, &hr);
            EXPECT_EQ(hr, KO_R_OK);
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].names, ChildNames(model, parent));

            platform.WaitIdle();
            EXPECT_EQ(ptrAddon->Deactivate(), KO_R_OK);
        }
        EXPECT_EQ(addon.Exit(), KO_R_OK);
        for (const char* kind : kLiveKinds) {
            const int64_t expected = std::string(kind) == "strings" ? stringsAtLoad : 0;
            EXPECT_EQ(addon.LiveOf(kind), expected) << kind << " left alive";
        }
        addon.Close();
        // What the add-on took from the platform libraries went back with it.
        EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
        EXPECT_EQ(KoSimLiveRefs(), refsBefore);
        EXPECT_EQ(sim::foundation::LiveEvents(), eventsBefore);
        EXPECT_EQ(sim::trace::LiveEngines(), enginesBefore);
        EXPECT_EQ(sim::trace::LiveTexts(), textsBefore);
        // Fatal, since dlopen on a library that is still loaded returns the same image, and later
        // cycles would no longer test a fresh load.
        ASSERT_FALSE(CAddonLibrary::StillLoaded(TALVIK_COUNTED_PATH)) << "dlclose did not unload the add-on";
        // A failed ASSERT leaves the test before this point, but a failed EXPECT does not, so the
        // count means cycles run to their end.
        ++completed;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_FALSE(CAddonLibrary::StillLoaded(TALVIK_COUNTED_PATH));

    platform.Unregister();
    platform.Shutdown();
    sim::trace::SetSink({});
#if defined(TALVIK_TEST_ASAN)
    // The whole process so far, the unloaded add-on's allocations included.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks";
    const char* leakCheck = "LeakSanitizer: 0 leaks";
#else
    const char* leakCheck = "no leak checker in this build";
#endif
    std::printf(
        "[ figure ] load cycles: %d of %d (dlopen, init, create, activate, invoke x2, deactivate, release, "
        "exit, dlclose), %s, %.2f s\n",
        completed, kCycles, leakCheck, seconds);
}

}  // namespace
}  // namespace reliability
