// Functions of the component framework's core library (libKoCore.so).
#pragma once

#include "platform/kotypes.h"

extern "C" {
int32_t KoVariantInit(KOVARIANT* pv);
int32_t KoVariantClear(KOVARIANT* pv);
int32_t KoVariantCopy(KOVARIANT* pTarget, const KOVARIANT* pSource);
int32_t KoVariantCopyInd(KOVARIANT* pTarget, const KOVARIANT* pSource);
int32_t KoVariantChangeType(KOVARIANT* pTarget, const KOVARIANT* pSource, uint16_t flags, uint16_t vt);

KOSTR KoCreateString(const char16_t* text);  // null text gives null
KOSTR KoCopyString(const char16_t* str);  // null gives null
// length 0xFFFFFFFF: up to the terminating zero.
int32_t KoCreateKOSTRfromUTF8(const char* text, uint32_t length, KOSTR* pOut);
int32_t KoCompareString(const char16_t* a, const char16_t* b, int32_t* pResult);
void KoDestroyString(KOSTR str);  // null is fine

REF KoCreateREF();  // all six fields 0, or null
int32_t KoCopyREF(const REF source, REF* pOut);
void KoDestroyREF(REF ref);  // null is fine

int32_t KoInitializeCriticalSection(void** pcs);
int32_t KoEnterCriticalSection(void** pcs);
int32_t KoLeaveCriticalSection(void** pcs);
int32_t KoDeleteCriticalSection(void** pcs);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", no braces.
int32_t KoUUIDFromString(const char* text, UUID* pOut);

int32_t KoErrorInfoGetText(int32_t code, KOSTR* pOut);
int32_t KoErrorInfoGetDescription(int32_t code, KOSTR* pOut);
}

constexpr uint32_t KO_UTF8_ZERO_TERMINATED = 0xFFFFFFFFu;
