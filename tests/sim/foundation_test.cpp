// Tests of the stand-in runtime foundation: the plug-in registry, events and per-thread contexts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kocore.h"
#include "platform/morvfoundation.h"
#include "sim/common/simobject.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/counting_fakes.h"

namespace {

using namespace std::chrono_literals;
namespace fnd = sim::foundation;

using StrPtr = sim::String;

// Returns the key in an owning wrapper. Call sites pass Key("...").get(): the temporary lives
// until the end of the full expression, so the string outlasts the call it is given to.
StrPtr Key(const char* utf8)
{
    KOSTR key = nullptr;
    KoCreateKOSTRfromUTF8(utf8, KO_UTF8_ZERO_TERMINATED, &key);
    return StrPtr(key);
}

// Releases an interface pointer that a call handed out.
struct UnknownReleaser {
    void operator()(IKoUnknown* p) const { p->Release(); }
};
using Owned = std::unique_ptr<IKoUnknown, UnknownReleaser>;

// A non-null value that is never dereferenced. Tests preset an out pointer with it, so that a null
// afterwards proves the callee wrote null and did not just leave the pointer alone.
IKoUnknown* Garbage() { return reinterpret_cast<IKoUnknown*>(uintptr_t{0x1234}); }

class RegistryTest : public ::testing::Test {
protected:
    // The factories capture this fixture or a test's locals, so they have to leave the registry
    // before another test could reach them.
    void TearDown() override { fnd::ClearPlugins(); }

    // A factory that hands out m_plugin with a reference and counts its calls.
    fnd::PluginFactory Factory(int32_t hr = KO_R_OK)
    {
        // The reference is added and the pointer written whatever hr is. With a failing hr this
        // leaves the registry something to release.
        return [this, hr](IKoUnknown** pp) {
            ++m_calls;
            m_plugin.AddRef();
            *pp = &m_plugin;
            return hr;
        };
    }

    // Counts from 0 and belongs to the fixture, so a balanced test brings it back to 0 without
    // destroying it.
    testcommon::CountingUnknown m_plugin;
    int m_calls = 0;
};

TEST_F(RegistryTest, FoundKeyCallsItsFactory)
{
    fnd::RegisterPlugin("PICpmSource", Factory());
    IKoUnknown* plugin = Garbage();
    ASSERT_EQ(CreateMainPluginByKey(Key("PICpmSource").get(), &plugin), KO_R_OK);
    Owned owned(plugin);
    EXPECT_EQ(plugin, &m_plugin);
    EXPECT_EQ(m_plugin.Refs(), 1u);  // one reference, the caller's
    EXPECT_EQ(m_calls, 1);
    owned.reset();
    EXPECT_EQ(m_plugin.Refs(), 0u);
}

// Keys match exactly: "picpmsource" differs in case alone and "PICpmSourc" lacks the last letter,
// and both are misses. A null key is a different error from an unknown one, and in both cases the
// out pointer becomes null.
TEST_F(RegistryTest, MissesAndBadArguments)
{
    fnd::RegisterPlugin("PICpmSource", Factory());
    struct Case {
        const char* key;  // null: a null KOSTR
        int32_t hr;
    };
    for (const Case& c : {Case{"PIViewSource", KO_R_CLASS_NOT_AVAILABLE}, Case{"picpmsource", KO_R_CLASS_NOT_AVAILABLE},
                          Case{"PICpmSourc", KO_R_CLASS_NOT_AVAILABLE}, Case{"", KO_R_CLASS_NOT_AVAILABLE},
                          Case{nullptr, KO_R_INVALID_ARGUMENTS}}) {
        StrPtr key = c.key ? Key(c.key) : StrPtr();
        IKoUnknown* plugin = Garbage();
        EXPECT_EQ(CreateMainPluginByKey(key.get(), &plugin), c.hr) << (c.key ? c.key : "null");
        EXPECT_EQ(plugin, nullptr);
    }
    // The key is registered here, so the call count of 0 below shows that the missing out pointer
    // is noticed before the factory runs.
    EXPECT_EQ(CreateMainPluginByKey(Key("PICpmSource").get(), nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(m_calls, 0);
}

TEST_F(RegistryTest, FactoryResultsArePassedThroughSafely)
{
    // A failing factory's code comes back, and whatever it wrote is released, not handed out.
    fnd::RegisterPlugin("Failing", Factory(KO_R_NOT_IMPLEMENTED));
    IKoUnknown* plugin = Garbage();
    EXPECT_EQ(CreateMainPluginByKey(Key("Failing").get(), &plugin), KO_R_NOT_IMPLEMENTED);
    EXPECT_EQ(plugin, nullptr);
    // The factory raised the count to 1 before it failed; 0 means the registry gave that reference
    // back.
    EXPECT_EQ(m_plugin.Refs(), 0u);

    // This factory never touches pp, so the null expected below has to come from the registry
    // itself.
    fnd::RegisterPlugin("Quiet", [](IKoUnknown** pp) { return KO_R_INVALID_OBJECT_STATE; });
    plugin = Garbage();
    EXPECT_EQ(CreateMainPluginByKey(Key("Quiet").get(), &plugin), KO_R_INVALID_OBJECT_STATE);
    EXPECT_EQ(plugin, nullptr);

    // Success without an object is not success.
    fnd::RegisterPlugin("Empty", [](IKoUnknown** pp) { return KO_R_OK; });
    plugin = Garbage();
    EXPECT_EQ(CreateMainPluginByKey(Key("Empty").get(), &plugin), KO_R_FAIL);
    EXPECT_EQ(plugin, nullptr);

    // The exception must end as a plain code at the call's boundary. The return type is spelled
    // out because a body that only throws would deduce void, which does not fit a factory.
    fnd::RegisterPlugin("Throwing", [](IKoUnknown** pp) -> int32_t { throw std::runtime_error("x"); });
    EXPECT_EQ(CreateMainPluginByKey(Key("Throwing").get(), &plugin), KO_R_FAIL);
    EXPECT_EQ(plugin, nullptr);
}

TEST_F(RegistryTest, ReplaceUnregisterAndReentrantFactory)
{
    testcommon::CountingUnknown other;
    fnd::RegisterPlugin("PIViewSource", Factory());
    // Registering a key again replaces its factory. The first factory's call count staying at 0
    // tells the two apart.
    fnd::RegisterPlugin("PIViewSource", [&other](IKoUnknown** pp) {
        other.AddRef();
        *pp = &other;
        return KO_R_OK;
    });
    IKoUnknown* plugin = nullptr;
    ASSERT_EQ(CreateMainPluginByKey(Key("PIViewSource").get(), &plugin), KO_R_OK);
    EXPECT_EQ(plugin, &other);
    plugin->Release();
    EXPECT_EQ(m_calls, 0);

    // A factory may itself use the registry (it runs outside the registry's lock).
    fnd::RegisterPlugin("Outer", [](IKoUnknown** pp) {
        fnd::RegisterPlugin("Later", [](IKoUnknown**) { return KO_R_FAIL; });
        // The inner call writes straight to pp, so its reference becomes the outer caller's and
        // one Release settles it.
        return CreateMainPluginByKey(Key("PIViewSource").get(), pp);
    });
    ASSERT_EQ(CreateMainPluginByKey(Key("Outer").get(), &plugin), KO_R_OK);
    EXPECT_EQ(plugin, &other);
    plugin->Release();

    fnd::UnregisterPlugin("PIViewSource");
    // Removing a key that was never registered does nothing.
    fnd::UnregisterPlugin("NeverThere");
    EXPECT_EQ(CreateMainPluginByKey(Key("PIViewSource").get(), &plugin), KO_R_CLASS_NOT_AVAILABLE);
    // KO_R_FAIL comes from the factory that Outer registered, while a missing key would give
    // KO_R_CLASS_NOT_AVAILABLE. That is how the test sees that the nested registration took hold.
    EXPECT_EQ(CreateMainPluginByKey(Key("Later").get(), &plugin), KO_R_FAIL);
    fnd::ClearPlugins();
    EXPECT_EQ(CreateMainPluginByKey(Key("Later").get(), &plugin), KO_R_CLASS_NOT_AVAILABLE);
    EXPECT_EQ(other.Refs(), 0u);
}

// ---- events ----

class EventTest : public ::testing::Test {
protected:
    // Each test is compared with the count at its start, so a test must destroy the events it
    // creates or TearDown fails it.
    void SetUp() override { m_events = fnd::LiveEvents(); }
    void TearDown() override { EXPECT_EQ(fnd::LiveEvents(), m_events); }

private:
    int64_t m_events = 0;
};

TEST_F(EventTest, AutoResetEventIsConsumedByOneWait)
{
    // Here 0, 0 gives an event that resets itself and starts unset; the next test's 1, 1 gives one
    // that stays set and starts set.
    void* event = MORVCreateEvent(0, 0, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(fnd::LiveEvents() > 0, true);
    EXPECT_FALSE(fnd::IsEventSet(event));
    // A wait of 0 ms only polls: it reports the state, and consumes it if set, without blocking.
    EXPECT_FALSE(fnd::WaitEvent(event, 0ms));
    MORVSetEvent(event);
    EXPECT_TRUE(fnd::IsEventSet(event));
    EXPECT_TRUE(fnd::IsEventSet(event));  // looking does not consume
    EXPECT_TRUE(fnd::WaitEvent(event, 0ms));
    EXPECT_FALSE(fnd::IsEventSet(event));
    EXPECT_FALSE(fnd::WaitEvent(event, 0ms));
    MORVSetEvent(event);
    // A reset takes back a set that no wait has consumed yet.
    MORVResetEvent(event);
    EXPECT_FALSE(fnd::IsEventSet(event));
    MORVDestroyEvent(event);
}

TEST_F(EventTest, ManualResetEventStaysSetUntilReset)
{
    void* event = MORVCreateEvent(1, 1, u"initially set");
    EXPECT_TRUE(fnd::IsEventSet(event));
    EXPECT_TRUE(fnd::WaitEvent(event, 0ms));
    EXPECT_TRUE(fnd::WaitEvent(event, 0ms));
    MORVResetEvent(event);
    EXPECT_FALSE(fnd::WaitEvent(event, 0ms));
    MORVDestroyEvent(event);
}

TEST_F(EventTest, SetOnAnotherThreadWakesTheWaiter)
{
    void* event = MORVCreateEvent(0, 0, nullptr);
    bool woke = false;
    // The order of set and wait does not matter: if the set comes first, the event stays set and
    // the wait finds it. The 30 s only bound a failure, and join makes the plain bool readable
    // here.
    std::thread waiter([&] { woke = fnd::WaitEvent(event, 30s); });
    MORVSetEvent(event);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(fnd::IsEventSet(event));
    MORVDestroyEvent(event);
}

TEST_F(EventTest, NullHandleIsAccepted)
{
    MORVSetEvent(nullptr);
    MORVResetEvent(nullptr);
    MORVDestroyEvent(nullptr);
    EXPECT_FALSE(fnd::IsEventSet(nullptr));
    EXPECT_FALSE(fnd::WaitEvent(nullptr, 0ms));
}

// ---- thread context ----

// The session number a thread's context reports, 0 when there is none; also counts the lookups.
uint64_t SessionOfThisThread()
{
    // The garbage preset would be dereferenced below if the call left it alone, so this helper
    // relies on null being written when there is no context.
    IKoUnknown* context = Garbage();
    MORVGetThreadContext(&context);
    if (!context) return 0;
    Owned owned(context);
    void* session = nullptr;
    // QueryInterface hands out a reference of its own, released separately from the one that owned
    // holds on the context.
    if (KoFailed(context->QueryInterface(IID_IThreadSession, &session)) || !session) return 0;
    IThreadSession* ts = static_cast<IThreadSession*>(session);
    uint64_t id = 0;
    ts->GetSessionId(&id);
    ts->Release();
    return id;
}

class ThreadContextTest : public ::testing::Test {
protected:
    // The tests run one after another on the same thread, so a context left behind would be seen
    // by the next test.
    void TearDown() override { fnd::SetThreadContext(nullptr); }
};

TEST_F(ThreadContextTest, NoContextGivesNullAndEveryCallIsCounted)
{
    const uint64_t before = fnd::ThreadContextLookups();
    IKoUnknown* context = Garbage();
    MORVGetThreadContext(&context);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(MORVGetThreadContext(nullptr), KO_R_INVALID_POINTER);
    // The rejected call with a null pointer is counted too, hence 2 and not 1.
    EXPECT_EQ(fnd::ThreadContextLookups(), before + 2);
}

TEST_F(ThreadContextTest, SessionIsPerThread)
{
    fnd::SetThreadSession(7);
    EXPECT_EQ(SessionOfThisThread(), 7u);

    // A start value that is neither 0 nor a session in use, so that the 0 expected later must have
    // been read by the other thread.
    uint64_t seenByOther = 99;
    uint64_t otherAfterSet = 0;
    std::thread other([&] {
        seenByOther = SessionOfThisThread();
        fnd::SetThreadSession(12345);
        otherAfterSet = SessionOfThisThread();
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(otherAfterSet, 12345u);
    EXPECT_EQ(SessionOfThisThread(), 7u);

    fnd::SetThreadSession(8);
    EXPECT_EQ(SessionOfThisThread(), 8u);
    // Session 0 takes the context away altogether instead of leaving one that reports 0.
    fnd::SetThreadSession(0);
    IKoUnknown* context = Garbage();
    MORVGetThreadContext(&context);
    EXPECT_EQ(context, nullptr);
}

TEST_F(ThreadContextTest, BuiltInContextAnswersOnlyItsInterfaces)
{
    fnd::SetThreadSession(42);
    IKoUnknown* context = nullptr;
    ASSERT_EQ(MORVGetThreadContext(&context), KO_R_OK);
    Owned owned(context);
    void* p = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_IKoUnknown, &p), KO_R_OK);
    static_cast<IKoUnknown*>(p)->Release();
    const UUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    // A refused interface must null the out pointer, so it is preset with garbage again.
    p = Garbage();
    EXPECT_EQ(context->QueryInterface(other, &p), KO_R_NO_INTERFACE);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(context->QueryInterface(IID_IThreadSession, &p), KO_R_OK);
    IThreadSession* session = static_cast<IThreadSession*>(p);
    EXPECT_EQ(session->GetSessionId(nullptr), KO_R_INVALID_POINTER);
    session->Release();
}

TEST_F(ThreadContextTest, ForeignContextIsReferencedAndReleased)
{
    testcommon::CountingUnknown context;
    fnd::SetThreadContext(&context);
    EXPECT_EQ(context.Refs(), 1u);  // the foundation's reference
    IKoUnknown* got = nullptr;
    ASSERT_EQ(MORVGetThreadContext(&got), KO_R_OK);
    EXPECT_EQ(got, &context);
    EXPECT_EQ(context.Refs(), 2u);  // plus the caller's
    got->Release();
    // This lookup takes and returns a reference of its own, so the count is back at 1 before the
    // context is replaced.
    EXPECT_EQ(SessionOfThisThread(), 0u);  // a context without IThreadSession has no session

    // Replacing drops the old reference.
    fnd::SetThreadSession(3);
    EXPECT_EQ(context.Refs(), 0u);

    // A thread's context is released when the thread ends.
    std::thread worker([&] { fnd::SetThreadContext(&context); });
    // After join the thread has fully ended, including its cleanup, so its reference must be gone.
    worker.join();
    EXPECT_EQ(context.Refs(), 0u);
    // Equal totals over the whole test, on top of a final count of 0.
    EXPECT_EQ(context.AddRefs(), context.Releases());
}

}  // namespace
