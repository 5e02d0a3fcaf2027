// Extra API of the stand-in core library: REF text form, UTF-8 helpers, live counters and fault knobs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kotypes.h"

#define KOSIM_API __attribute__((visibility("default")))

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
KOSIM_API std::string KoSimToUTF8(const char16_t* text);  // null gives ""

// Strings and REFs made by the library and not yet destroyed.
KOSIM_API int64_t KoSimLiveStrings();
KOSIM_API int64_t KoSimLiveRefs();

// Fault knobs: the next n calls of the exported KoCreateREF return null, of KoCopyREF fail with
// KO_R_FAIL and write null. Only those two entry points consume the knobs (variant copies, REF
// parsing and KoSimMakeREF do not). n <= 0 disarms.
KOSIM_API void KoSimFailNextCreateREF(int n);
KOSIM_API void KoSimFailNextCopyREF(int n);
