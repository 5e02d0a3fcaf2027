// Variants of the stand-in core library: the values they own, deep copies and the conversion table.
#include "platform/kocore.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sim/kocore/kocore_internal.h"

using namespace kocore_internal;

namespace {

// ---- variants ----
void SetEmpty(KOVARIANT* pv) noexcept
{
    // Overwrites without releasing, so it also suits uninitialized storage; a variant that owns
    // something must go through ReleaseValue instead.
    pv->vt = KO_VT_EMPTY;
    pv->wReserved1 = pv->wReserved2 = pv->wReserved3 = 0;
    pv->rawVal = 0;
}

// Needed for the in-place change to the same tag, which skips CopyValue and with it the refusal of
// unknown tags.
bool IsKnownTag(uint16_t vt) noexcept
{
    switch (vt) {
        case KO_VT_EMPTY:
        case KO_VT_BOOL:
        case KO_VT_INT32:
        case KO_VT_UINT32:
        case KO_VT_UNKNOWN:
        case KO_VT_STRING:
        case KO_VT_REF:
            return true;
        default:
            return false;
    }
}

// The tags whose values a variant owns are the three highest the library knows, so one comparison
// sends every other tag past them.
static_assert(KO_VT_EMPTY < KO_VT_UNKNOWN && KO_VT_BOOL < KO_VT_UNKNOWN && KO_VT_INT32 < KO_VT_UNKNOWN &&
                  KO_VT_UINT32 < KO_VT_UNKNOWN && KO_VT_UNKNOWN < KO_VT_STRING && KO_VT_UNKNOWN < KO_VT_REF,
              "the owning tags come last");

// Inlined into the entry points: a call would cost about as much as the common tags' work.
__attribute__((always_inline)) inline void ReleaseValue(KOVARIANT* pv) noexcept
{
    // An unknown tag above this bound still enters the switch, but falls to its default and frees
    // nothing. An owning tag may hold null, hence the test before each release.
    if (pv->vt >= KO_VT_UNKNOWN) {
        switch (pv->vt) {
            case KO_VT_STRING:
                if (pv->strVal) FreeString(pv->strVal);
                break;
            case KO_VT_REF:
                if (pv->refVal) FreeRef(pv->refVal);
                break;
            case KO_VT_UNKNOWN:
                if (pv->punkVal) pv->punkVal->Release();
                break;
            default:
                break;
        }
    }
    SetEmpty(pv);
}

// Deep copy into *out (which owns nothing); *out is untouched on failure.
__attribute__((always_inline)) inline int32_t CopyValue(const KOVARIANT& source, KOVARIANT* out) noexcept
{
    // Pointers and numbers alike travel through this word into rawVal. It stays 0 for a null
    // string or REF, so the copy keeps the tag with a null value.
    uint64_t raw = 0;
    // Strings first: most values are.
    if (source.vt == KO_VT_STRING) {
        if (source.strVal) {
            // A variant owns its string, so the string is one of ours (clearing the variant frees it
            // through its header): its length can be taken from the header, not by scanning.
            const KOSTR copy = CopyOwnString(source.strVal);
            if (!copy) return KO_R_FAIL;
            raw = reinterpret_cast<uintptr_t>(copy);
        }
    } else {
        switch (source.vt) {
            case KO_VT_REF:
                if (source.refVal) {
                    const REF copy = NewRefCopy(*source.refVal);
                    if (!copy) return KO_R_FAIL;
                    raw = reinterpret_cast<uintptr_t>(copy);
                }
                break;
            case KO_VT_UNKNOWN:
                // Interfaces are shared, not duplicated: the copy holds the same pointer and a
                // reference of its own, which ReleaseValue later gives back.
                if (source.punkVal) source.punkVal->AddRef();
                raw = source.rawVal;
                break;
            case KO_VT_BOOL:
                // Normalizes while copying: a boolVal of 5 arrives as 1.
                raw = source.boolVal ? 1 : 0;
                break;
            case KO_VT_INT32:
            case KO_VT_UINT32:
                raw = source.rawVal;
                break;
            case KO_VT_EMPTY:
                break;
            default:
                // Nothing has been acquired or written at this point, so refusing an unknown tag
                // needs no cleanup.
                return KO_R_INVALID_ARGUMENTS;
        }
    }
    KOVARIANT copy{};  // reserved fields zero: the tag's word is written in one store
    copy.vt = source.vt;
    copy.rawVal = raw;
    *out = copy;
    return KO_R_OK;
}

// Strict decimal: an optional '-' (when allowed), then one or more ASCII digits, nothing else.
bool ParseDecimal(const char16_t* s, bool allowMinus, int64_t lo, int64_t hi, int64_t& out) noexcept
{
    if (!s) return false;
    bool negative = false;
    if (*s == u'-') {
        if (!allowMinus) return false;
        negative = true;
        ++s;
    }
    // Catches both the empty text and a lone "-", which the loop below would otherwise accept as
    // 0.
    if (*s == u'\0') return false;
    int64_t value = 0;
    for (; *s; ++s) {
        if (*s < u'0' || *s > u'9') return false;
        value = value * 10 + (*s - u'0');
        // Checked after each digit, so the next multiplication starts from at most 2^33 and cannot
        // overflow. The bound lies above both target ranges: 4294967296 passes here and is refused
        // by the range test below. Leading zeros keep the value small, so their number is not
        // limited.
        if (value > (int64_t{1} << 33)) return false;  // far out of range already; stops overflow
    }
    if (negative) value = -value;
    // Tested after the sign is applied, because the INT32 range is lopsided: "-2147483648" fits,
    // "2147483648" does not.
    if (value < lo || value > hi) return false;
    out = value;
    return true;
}

// Exact, case-sensitive match. A shorter s differs at its zero, which ends the loop before
// anything past it is read; a longer one, such as "true1", fails the final test.
bool EqualsAscii(const char16_t* s, const char* ascii) noexcept
{
    if (!s) return false;
    for (; *ascii; ++s, ++ascii) {
        if (*s != static_cast<unsigned char>(*ascii)) return false;
    }
    return *s == u'\0';
}

// The conversion table; returns a new value in *out (owning whatever it holds) or a failure.
int32_t Convert(const KOVARIANT& src, uint16_t vt, KOVARIANT* out) noexcept
{
    // Takes every same-tag request, so the switch below sees only differing tags. This is also how
    // EMPTY to EMPTY succeeds and how an unknown tag equal to the source's is refused.
    if (src.vt == vt) return CopyValue(src, out);
    // Built in a local so that a failure leaves *out alone. SetEmpty clears the whole value word
    // first: the cases below may set only a narrower member, and CopyValue later copies all of
    // rawVal.
    KOVARIANT result;
    SetEmpty(&result);
    result.vt = vt;
    switch (vt) {
        case KO_VT_INT32:
            switch (src.vt) {
                case KO_VT_UINT32:
                    // 2147483647 converts; 2147483648 is refused instead of turning negative.
                    if (src.ulVal > static_cast<uint32_t>(INT32_MAX)) return KO_R_INVALID_ARGUMENTS;
                    result.lVal = static_cast<int32_t>(src.ulVal);
                    break;
                case KO_VT_BOOL:
                    result.lVal = src.boolVal ? 1 : 0;
                    break;
                case KO_VT_STRING: {
                    int64_t v;
                    // ParseDecimal returns false for a null string too, so v is read only after it
                    // has been set.
                    if (!ParseDecimal(src.strVal, true, INT32_MIN, INT32_MAX, v)) return KO_R_INVALID_ARGUMENTS;
                    result.lVal = static_cast<int32_t>(v);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_UINT32:
            switch (src.vt) {
                case KO_VT_INT32:
                    // Every non-negative INT32 fits in a UINT32, so the sign is the only thing to
                    // test.
                    if (src.lVal < 0) return KO_R_INVALID_ARGUMENTS;
                    result.ulVal = static_cast<uint32_t>(src.lVal);
                    break;
                case KO_VT_BOOL:
                    result.ulVal = src.boolVal ? 1 : 0;
                    break;
                case KO_VT_STRING: {
                    int64_t v;
                    // The minus is refused as a character, not by value: "-0" fails here but
                    // converts to INT32 as 0.
                    if (!ParseDecimal(src.strVal, false, 0, UINT32_MAX, v)) return KO_R_INVALID_ARGUMENTS;
                    result.ulVal = static_cast<uint32_t>(v);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_BOOL:
            switch (src.vt) {
                case KO_VT_INT32:
                    result.boolVal = src.lVal != 0;
                    break;
                case KO_VT_UINT32:
                    result.boolVal = src.ulVal != 0;
                    break;
                case KO_VT_STRING:
                    // A null string matches none of the four words and so ends in the failure
                    // branch. Numbers are not parsed here: the string "2" fails although the INT32
                    // 2 converts to true.
                    if (EqualsAscii(src.strVal, "true") || EqualsAscii(src.strVal, "1"))
                        result.boolVal = 1;
                    else if (EqualsAscii(src.strVal, "false") || EqualsAscii(src.strVal, "0"))
                        result.boolVal = 0;
                    else
                        return KO_R_INVALID_ARGUMENTS;
                    break;
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            break;
        case KO_VT_STRING: {
            char buffer[64];
            switch (src.vt) {
                case KO_VT_INT32:
                    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(src.lVal));
                    break;
                case KO_VT_UINT32:
                    std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(src.ulVal));
                    break;
                case KO_VT_BOOL:
                    std::snprintf(buffer, sizeof buffer, "%s", src.boolVal ? "true" : "false");
                    break;
                case KO_VT_REF: {
                    if (!src.refVal) return KO_R_INVALID_ARGUMENTS;
                    const uint32_t* f = src.refVal->m_fields;
                    // Must stay the same form as KoSimRefToText and one that ParseRefFields reads
                    // back. Fields {0, 26, 0, 0, 0, 255} give "0.1a.0.0.0.ff"; a zero field still
                    // prints one digit, which the parser requires.
                    std::snprintf(buffer, sizeof buffer, "%x.%x.%x.%x.%x.%x", f[0], f[1], f[2], f[3], f[4], f[5]);
                    break;
                }
                default:
                    return KO_R_INVALID_ARGUMENTS;
            }
            result.strVal = NewStringFromAscii(buffer);
            if (!result.strVal) return KO_R_FAIL;
            break;
        }
        case KO_VT_REF: {
            if (src.vt != KO_VT_STRING || !src.strVal) return KO_R_INVALID_ARGUMENTS;
            char narrow[80];
            size_t n = 0;
            for (const char16_t* p = src.strVal; *p; ++p) {
                // The unit is tested before it is narrowed, since the cast would fold U+0131 into
                // '1' and let a foreign character pass as a digit. The length limit costs no valid
                // input: up to 79 characters fit, and the longest REF text has 53.
                if (*p >= 0x80 || n + 1 >= sizeof narrow) return KO_R_INVALID_ARGUMENTS;
                narrow[n++] = static_cast<char>(*p);
            }
            uint32_t fields[6];
            if (!ParseRefFields(narrow, n, fields)) return KO_R_INVALID_ARGUMENTS;
            KoRefBlock block;
            std::memcpy(block.m_fields, fields, sizeof fields);
            // The local block only carries the fields; the variant gets a heap copy that FreeRef
            // can release.
            result.refVal = NewRefCopy(block);
            if (!result.refVal) return KO_R_FAIL;
            break;
        }
        default:
            // EMPTY and UNKNOWN end here as well as unknown tags: they can be reached only from
            // the same tag, handled at the top.
            return KO_R_INVALID_ARGUMENTS;
    }
    *out = result;
    return KO_R_OK;
}

}  // namespace

extern "C" {

// For storage that holds no value yet. It frees nothing, so calling it on a variant that owns a
// string or REF would leak that value.
KOCORE_EXPORT int32_t KoVariantInit(KOVARIANT* pv)
{
    if (!pv) return KO_R_INVALID_POINTER;
    SetEmpty(pv);
    return KO_R_OK;
}

// The variant must be initialized, since its tag decides what is freed. Clearing twice is harmless
// because the first call leaves it EMPTY.
KOCORE_EXPORT int32_t KoVariantClear(KOVARIANT* pv)
{
    if (!pv) return KO_R_INVALID_POINTER;
    ReleaseValue(pv);
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoVariantCopy(KOVARIANT* pTarget, const KOVARIANT* pSource)
{
    if (!pTarget || !pSource) return KO_R_INVALID_POINTER;
    // Copying onto itself succeeds without a look at the tag, even an unknown one.
    if (pTarget == pSource) return KO_R_OK;
    KOVARIANT copy;
    const int32_t hr = CopyValue(*pSource, &copy);
    if (KoFailed(hr)) return hr;
    // Released only once the copy exists: a failed copy leaves the target as it was, and the
    // source is read before the target's old value goes away.
    ReleaseValue(pTarget);
    *pTarget = copy;
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoVariantCopyInd(KOVARIANT* pTarget, const KOVARIANT* pSource)
{
    // CopyValue handles no by-reference tag, so there is nothing to dereference and a plain copy
    // does the whole job.
    return KoVariantCopy(pTarget, pSource);
}

KOCORE_EXPORT int32_t KoVariantChangeType(KOVARIANT* pTarget, const KOVARIANT* pSource, uint16_t flags, uint16_t vt)
{
    if (!pTarget || !pSource) return KO_R_INVALID_POINTER;
    // Nothing to convert, so the value stays in place and no string or REF is reallocated; only
    // the tag still has to be checked.
    if (pTarget == pSource && pSource->vt == vt) return IsKnownTag(vt) ? KO_R_OK : KO_R_INVALID_ARGUMENTS;
    KOVARIANT result;
    const int32_t hr = Convert(*pSource, vt, &result);
    if (KoFailed(hr)) return hr;  // target (and an in-place source) left as it was
    // The order matters when target and source are the same variant: Convert has finished reading
    // the old string or REF, and the result holds its own value, before the old one is freed here.
    ReleaseValue(pTarget);
    *pTarget = result;
    return KO_R_OK;
}
}  // extern "C"
