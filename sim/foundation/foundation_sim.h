// Extra API of the stand-in runtime foundation: the plug-in registry, per-thread contexts and
// event probes for tests and the simulated plant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kotypes.h"

#define MORVSIM_API __attribute__((visibility("default")))

// How this stand-in answers the platform functions:
// - CreateMainPluginByKey: null out KO_R_INVALID_POINTER, null key KO_R_INVALID_ARGUMENTS,
//   unknown key KO_R_CLASS_NOT_AVAILABLE; otherwise the factory's code. A failing factory's
//   object (if it wrote one) is released, a succeeding factory without an object gives
//   KO_R_FAIL, and a factory that throws gives KO_R_FAIL. *ppPlugin is null on every failure.
// - Events: auto-reset or manual-reset as asked; the name is ignored; null handles are ignored.
// - MORVGetThreadContext: the calling thread's context with a reference, KO_R_OK; without one
//   *ppContext is null and the result is KO_R_FAIL.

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
