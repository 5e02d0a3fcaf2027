// Stand-in for the runtime foundation: plug-ins by key, events and the calling thread's context.
#include "platform/morvfoundation.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>

#include "sim/common/simobject.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/sys/thread_exit.h"

// Keeps three kinds of state: a process-wide table of plug-in factories, heap-allocated events
// behind opaque handles, and one context object per thread. The exported C functions read and use
// that state, while the functions in sim::foundation fill, clear and observe it, so what a test
// registers or sets is what the C calls answer with. Factories are called, and replaced ones
// destroyed, outside the registry lock. Each event has a mutex of its own.
#define MORV_EXPORT __attribute__((visibility("default")))

namespace {

struct PluginRegistry {
    std::mutex mutex;
    std::map<std::string, sim::foundation::PluginFactory> factories;
};

// Never destroyed: plug-ins may be asked for from exit-time code of other libraries.
PluginRegistry& Registry()
{
    static PluginRegistry* registry = new PluginRegistry;
    return *registry;
}

// `state` is the signal itself and is guarded by `mutex`, except in MORVCreateEvent, where no
// other thread can know the handle yet. `manualReset` does not change after creation.
struct Event {
    std::mutex mutex;
    std::condition_variable signalled;
    bool manualReset;
    bool state;
};

std::atomic<int64_t> g_liveEvents{0};
std::atomic<uint64_t> g_contextLookups{0};

// The context a thread gets from SetThreadSession: it answers IThreadSession with its number.
class CSessionContext final : public sim::Object<CSessionContext, IThreadSession> {
public:
    static constexpr sim::InterfaceEntry<CSessionContext> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CSessionContext, IID_IKoUnknown, IThreadSession),
        SIM_INTERFACE_ENTRY(CSessionContext, IID_IThreadSession, IThreadSession)};

    explicit CSessionContext(uint64_t sessionId) noexcept : m_sessionId(sessionId) {}

    int32_t ThreadSessionReserved4() noexcept override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ThreadSessionReserved5() noexcept override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ThreadSessionReserved6() noexcept override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetSessionId(uint64_t* pId) noexcept override
    {
        if (!pId) return KO_R_INVALID_POINTER;
        *pId = m_sessionId;
        return KO_R_OK;
    }

private:
    // Fixed at construction, so GetSessionId needs no lock even when the context is used from
    // several threads.
    const uint64_t m_sessionId;
};

// The calling thread's context and the reference it holds: a plain pointer, dropped at the thread's
// end by the hook it registers (sim/sys/thread_exit.h), while the thread can still run the release.
thread_local IKoUnknown* t_context = nullptr;
thread_local bool t_contextDroppedAtExit = false;

void DropThreadContext() noexcept
{
    IKoUnknown* old = t_context;
    t_context = nullptr;
    if (old) old->Release();
}

// Makes `context` the thread's context with a reference of its own, releasing the one before; a
// thread that is already ending holds none.
void HoldThreadContext(IKoUnknown* context) noexcept
{
    if (context && !t_contextDroppedAtExit) {
        if (sim::sys::AtThreadExit(DropThreadContext)) {
            t_contextDroppedAtExit = true;
        } else {
            context = nullptr;
        }
    }
    if (context) context->AddRef();
    DropThreadContext();
    t_context = context;
}

}  // namespace

extern "C" {

MORV_EXPORT int32_t CreateMainPluginByKey(KOSTR key, IKoUnknown** ppPlugin)
{
    if (!ppPlugin) return KO_R_INVALID_POINTER;
    *ppPlugin = nullptr;
    if (!key) return KO_R_INVALID_ARGUMENTS;
    sim::foundation::PluginFactory factory;
    {
        PluginRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.factories.find(KoSimToUTF8(key));
        if (it == registry.factories.end()) return KO_R_CLASS_NOT_AVAILABLE;
        // Copied, not referenced: the call below runs without the lock, and another thread may
        // replace or unregister the key meanwhile.
        factory = it->second;
    }
    IKoUnknown* plugin = nullptr;
    int32_t hr;
    // A throw becomes KO_R_FAIL, because exceptions must not reach callers of the C interface. A
    // pointer written before the throw is then released by the failure branch below.
    try {
        hr = factory(&plugin);
    } catch (...) {
        hr = KO_R_FAIL;
    }
    if (KoFailed(hr)) {
        // A failed factory hands nothing out, even if it wrote a pointer.
        if (plugin) plugin->Release();
        return hr;
    }
    if (!plugin) return KO_R_FAIL;  // success must come with an object
    *ppPlugin = plugin;
    // The factory's own code is passed on, so a success code other than KO_R_OK reaches the
    // caller.
    return hr;
}

MORV_EXPORT void* MORVCreateEvent(int32_t manualReset, int32_t initialState, const char16_t* name)
{
    Event* event = new (std::nothrow) Event;
    if (!event) return nullptr;
    event->manualReset = manualReset != 0;
    event->state = initialState != 0;
    g_liveEvents.fetch_add(1);
    return event;
}

MORV_EXPORT void MORVResetEvent(void* handle)
{
    if (!handle) return;
    Event* event = static_cast<Event*>(handle);
    std::lock_guard<std::mutex> lock(event->mutex);
    event->state = false;
}

MORV_EXPORT void MORVSetEvent(void* handle)
{
    if (!handle) return;
    Event* event = static_cast<Event*>(handle);
    std::lock_guard<std::mutex> lock(event->mutex);
    // The signal stays in `state` until it is consumed or reset, so a later waiter still finds it.
    // Two sets of an auto-reset event before any wait let just one waiter through.
    event->state = true;
    // Notified under the lock: a waiter may destroy the event as soon as it wakes.
    if (event->manualReset)
        event->signalled.notify_all();
    else
        event->signalled.notify_one();
}

// The handle must come from MORVCreateEvent and must not be used afterwards. Null returns early
// and so does not lower the live count.
MORV_EXPORT void MORVDestroyEvent(void* handle)
{
    if (!handle) return;
    delete static_cast<Event*>(handle);
    g_liveEvents.fetch_sub(1);
}

MORV_EXPORT int32_t MORVGetThreadContext(IKoUnknown** ppContext)
{
    g_contextLookups.fetch_add(1);
    if (!ppContext) return KO_R_INVALID_POINTER;
    *ppContext = nullptr;
    if (!t_context) return KO_R_FAIL;
    t_context->AddRef();
    *ppContext = t_context;
    return KO_R_OK;
}

}  // extern "C"

namespace sim::foundation {

void RegisterPlugin(const std::string& key, PluginFactory factory)
{
    PluginFactory old;
    {
        PluginRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // A new key gets an empty factory here, so inserting and replacing take the same path.
        PluginFactory& slot = registry.factories[key];
        old = std::move(slot);
        slot = std::move(factory);
    }
    // `old` is destroyed here, outside the lock: its captures may release objects.
}

void UnregisterPlugin(const std::string& key)
{
    // Declared ahead of the locked block so that the factory is destroyed after the mutex is
    // released, as in RegisterPlugin. An unknown key is ignored.
    PluginFactory old;
    {
        PluginRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.factories.find(key);
        if (it == registry.factories.end()) return;
        old = std::move(it->second);
        registry.factories.erase(it);
    }
}

void ClearPlugins()
{
    // The swap keeps the lock short; the factories are destroyed with `old` after it is released.
    std::map<std::string, PluginFactory> old;
    {
        PluginRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        old.swap(registry.factories);
    }
}

void SetThreadSession(uint64_t sessionId)
{
    if (sessionId == 0) {
        DropThreadContext();
        return;
    }
    const sim::Ptr<IKoUnknown> context(static_cast<IKoUnknown*>(new CSessionContext(sessionId)));
    HoldThreadContext(context.get());
}

void SetThreadContext(IKoUnknown* context) { HoldThreadContext(context); }

uint64_t ThreadContextLookups() { return g_contextLookups.load(); }

int64_t LiveEvents() { return g_liveEvents.load(); }

bool IsEventSet(void* handle)
{
    if (!handle) return false;
    Event* event = static_cast<Event*>(handle);
    std::lock_guard<std::mutex> lock(event->mutex);
    return event->state;
}

bool WaitEvent(void* handle, std::chrono::milliseconds timeout)
{
    if (!handle) return false;
    Event* event = static_cast<Event*>(handle);
    std::unique_lock<std::mutex> lock(event->mutex);
    // The predicate is tested before sleeping and after each wake-up: an event already set
    // succeeds even with a zero timeout, and a spurious wake-up does not count.
    if (!event->signalled.wait_for(lock, timeout, [event] { return event->state; })) return false;
    // Still under the lock, so one waiter consumes an auto-reset signal and the others find
    // `state` false and wait on.
    if (!event->manualReset) event->state = false;
    return true;
}

}  // namespace sim::foundation
