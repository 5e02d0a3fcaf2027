// Extra API of the stand-in core library: REF text form, UTF-8 helpers, live counters and fault knobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kotypes.h"

#define KOSIM_API __attribute__((visibility("default")))

// How this stand-in answers the platform functions where the platform leaves the choice open:
// - KoCreateKOSTRfromUTF8: strict UTF-8 (no overlongs, no encoded surrogates, nothing above
//   U+10FFFF, no truncated or stray bytes); with an explicit length exactly that many bytes are
//   converted and a zero byte among them is rejected, since a KOSTR cannot carry it. Failures
//   give KO_R_INVALID_ARGUMENTS (null text or out: KO_R_INVALID_POINTER) and leave *pOut null.
// - KoCompareString: ordinal by UTF-16 code unit; null orders before every string, two nulls are
//   equal; *pResult is -1, 0 or 1.
// - Variants own their strings, REFs and interface references. A tag the library does not know
//   is not copied (KO_R_INVALID_ARGUMENTS); clearing it only makes the variant empty.
// - KoVariantChangeType (flags ignored; the target may be the source):
//     same tag                 copy
//     INT32 <-> UINT32         range-checked
//     BOOL -> INT32/UINT32     0 or 1;  INT32/UINT32 -> BOOL: non-zero is true
//     INT32/UINT32 -> STRING   decimal; BOOL -> STRING: "true"/"false"
//     STRING -> INT32/UINT32   strict decimal: optional '-' (INT32 only), digits, nothing else
//     STRING -> BOOL           exactly "true", "1", "false" or "0"
//     REF <-> STRING           the REF text form below (a null REF does not convert)
//   Anything else, or a value that does not convert, gives KO_R_INVALID_ARGUMENTS and leaves the
//   target untouched (an in-place source keeps its value).
// - KoUUIDFromString: exactly 36 characters, hex digits of either case, hyphens at 8, 13, 18, 23;
//   bad text gives KO_R_INVALID_ARGUMENTS and a zeroed UUID.
// - Error texts: the code's name ("KO_R_INVALID_POINTER") and one sentence; an unknown code gives
//   KO_R_INVALID_ARGUMENTS and a null string.
// - Every out-parameter is null (or zeroed) after a failed call.

// Text form of a REF: its six fields as lower-case hexadecimal without leading zeros, joined by
// '.' ("0.1a.0.0.0.ff"). A null REF prints as "null".
KOSIM_API std::string KoSimRefToText(const KoRefBlock* ref);
// Strict parse of the text form: exactly six fields of 1 to 8 hexadecimal digits (either case),
// nothing else. On success *out is a new REF that the caller destroys with KoDestroyREF; on
// failure *out is null. "null" does not parse.
KOSIM_API bool KoSimRefFromText(const std::string& text, REF* out);
// A new REF with the given fields (caller destroys); null only when memory runs out.
KOSIM_API REF KoSimMakeREF(const uint32_t (&fields)[6]);

// Conversions for tests and the host; invalid input becomes U+FFFD instead of failing.
KOSIM_API std::u16string KoSimFromUTF8(std::string_view text);
// A new KOSTR of `length` units from text that need not be zero-terminated (a platform making its
// strings from data whose length it knows); null only when memory runs out.
KOSIM_API KOSTR KoSimCreateStringN(const char16_t* text, size_t length);
KOSIM_API std::string KoSimToUTF8(const char16_t* text);  // null gives ""

// Strings and REFs made by the library and not yet destroyed.
KOSIM_API int64_t KoSimLiveStrings();
KOSIM_API int64_t KoSimLiveRefs();

// Fault knobs: the next n calls of the exported KoCreateREF return null, of KoCopyREF fail with
// KO_R_FAIL and write null. Only those two entry points consume the knobs (variant copies, REF
// parsing and KoSimMakeREF do not). n <= 0 disarms.
KOSIM_API void KoSimFailNextCreateREF(int n);
KOSIM_API void KoSimFailNextCopyREF(int n);

// An exhausted heap on one thread: the nth allocation of a string or REF block from now on the
// calling thread fails, as every allocation of this library does when memory runs out (the call
// gives null or KO_R_FAIL); 0 disarms. Other threads allocate as before. While nothing is armed, an
// allocation pays one test of the thread's count.
KOSIM_API void KoSimFailAllocation(uint32_t nth);
// Whether the calling thread's armed allocation fault has not fired yet.
KOSIM_API bool KoSimAllocationFaultPending();
