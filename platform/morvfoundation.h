// Functions of the runtime foundation (libMORVFoundation.so) and the thread-session interface.
#pragma once

#include "platform/kotypes.h"

extern "C" {
// When the result is not negative, *ppPlugin is non-null and carries one reference for the caller.
int32_t CreateMainPluginByKey(KOSTR key, IKoUnknown** ppPlugin);
void* MORVCreateEvent(int32_t manualReset, int32_t initialState, const char16_t* name);
void MORVResetEvent(void* event);
void MORVSetEvent(void* event);
void MORVDestroyEvent(void* event);  // null is fine
// *ppContext: the calling thread's context with a reference for the caller, or null.
int32_t MORVGetThreadContext(IKoUnknown** ppContext);
}

struct IThreadSession : IKoUnknown {
    virtual int32_t ThreadSessionReserved4() = 0;
    virtual int32_t ThreadSessionReserved5() = 0;
    virtual int32_t ThreadSessionReserved6() = 0;
    virtual int32_t GetSessionId(uint64_t* pId) = 0;

protected:
    ~IThreadSession() = default;
};

constexpr UUID IID_IThreadSession = {0x1A0B0F35, 0x6568, 0x4220, {0x9D, 0xB1, 0xF0, 0x1A, 0x44, 0x4A, 0xEF, 0xC3}};
