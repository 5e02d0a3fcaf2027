// Extra API of the stand-in runtime foundation: the plug-in registry, per-thread contexts and
// event probes for tests and the simulated plant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kotypes.h"

#define MORVSIM_API __attribute__((visibility("default")))

namespace sim::foundation {

// Makes one plug-in: on success *ppPlugin is non-null and carries one reference for the caller.
// Called without any registry lock held, so it may call into the foundation itself.
using PluginFactory = std::function<int32_t(IKoUnknown** ppPlugin)>;

// Registers (or replaces) the factory for a key; the key is matched exactly, as UTF-8.
MORVSIM_API void RegisterPlugin(const std::string& key, PluginFactory factory);
MORVSIM_API void UnregisterPlugin(const std::string& key);
MORVSIM_API void ClearPlugins();

// Gives the calling thread a built-in context that answers IThreadSession with sessionId;
// 0 removes the thread's context.
MORVSIM_API void SetThreadSession(uint64_t sessionId);
// Gives the calling thread any context object (null removes it). The foundation keeps a
// reference and releases it when it is replaced or removed, or when the thread ends.
MORVSIM_API void SetThreadContext(IKoUnknown* context);
// Process-wide number of MORVGetThreadContext calls so far.
MORVSIM_API uint64_t ThreadContextLookups();

// Events made with MORVCreateEvent and not yet destroyed.
MORVSIM_API int64_t LiveEvents();
// Whether the event is signalled now (does not consume an auto-reset signal); null gives false.
MORVSIM_API bool IsEventSet(void* event);
// Waits until the event is signalled or the timeout passes; an auto-reset event is reset by a
// successful wait. Null gives false at once.
MORVSIM_API bool WaitEvent(void* event, std::chrono::milliseconds timeout);

}  // namespace sim::foundation
