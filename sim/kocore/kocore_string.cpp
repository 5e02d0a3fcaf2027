// Strings of the stand-in core library: one small block per string, made without a call in the
// common case, and the exported functions that make, compare and drop them.
#include "platform/kocore.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/common/utf.h"
#include "sim/kocore/kocore_blocks.h"
#include "sim/kocore/kocore_internal.h"
#include "sim/kocore/kocore_sim.h"

using namespace kocore_internal;

namespace {

// ---- strings ----

// Strings of up to this many units come from the small blocks.
constexpr size_t kLargestPooledString = (kLargestClass - sizeof(StringHeader)) / sizeof(char16_t) - 1;

[[gnu::noinline]] char16_t* AllocLargeString(size_t capacity) noexcept
{
    if (capacity > (SIZE_MAX - sizeof(StringHeader)) / sizeof(char16_t) - 1) return nullptr;
    const size_t bytes = sizeof(StringHeader) + (capacity + 1) * sizeof(char16_t);
    const uint32_t sizeClass = ClassOf(bytes);
    void* block = AllocBlock<Counted::kStrings>(sizeClass, bytes);
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

// The class of a string of n units (its header, the units and the zero), looked up.
struct UnitClasses {
    uint8_t of[kLargestPooledString + 1];
    constexpr UnitClasses() : of()
    {
        for (size_t n = 0; n <= kLargestPooledString; ++n)
            of[n] = static_cast<uint8_t>(ClassOf(sizeof(StringHeader) + (n + 1) * sizeof(char16_t)));
    }
};
constexpr UnitClasses kUnitClasses;
static_assert(kUnitClasses.of[kLargestPooledString] == kClassCount - 1,
              "the largest pooled string fills the largest class");

__attribute__((always_inline)) inline char16_t* AllocStringInline(size_t capacity) noexcept
{
    if (__builtin_expect(capacity > kLargestPooledString, 0)) return AllocLargeString(capacity);
    const uint32_t sizeClass = kUnitClasses.of[capacity];
    void* block = AllocBlock<Counted::kStrings>(sizeClass, ClassBytes(sizeClass));
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

// Copies n units between blocks that do not overlap. The strings here are short: pieces of 32
// bytes, the last one overlapping the one before (and 16, 8, 4 below that), cost less than a call
// of memcpy.
__attribute__((always_inline)) inline void CopyUnits(char16_t* to, const char16_t* from, size_t n) noexcept
{
    const size_t bytes = n * sizeof(char16_t);
    char* d = reinterpret_cast<char*>(to);
    const char* s = reinterpret_cast<const char*>(from);
    // Each piece goes through a register (or two), never through memory of this function's own.
    const auto piece8 = [d, s](size_t at) {
        uint64_t w;
        std::memcpy(&w, s + at, 8);
        std::memcpy(d + at, &w, 8);
    };
    const auto piece4 = [d, s](size_t at) {
        uint32_t w;
        std::memcpy(&w, s + at, 4);
        std::memcpy(d + at, &w, 4);
    };
#if defined(__SSE2__)
    const auto piece16 = [d, s](size_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
    };
#else
    const auto piece16 = [&piece8](size_t at) {
        piece8(at);
        piece8(at + 8);
    };
#endif
    const auto piece32 = [&piece16](size_t at) {
        piece16(at);
        piece16(at + 16);
    };
    if (bytes >= 32) {
        if (bytes > 2 * kLargestClass) {
            std::memcpy(d, s, bytes);
            return;
        }
        for (size_t i = 0; i + 32 < bytes; i += 32) piece32(i);
        piece32(bytes - 32);
    } else if (bytes >= 16) {
        piece16(0);
        piece16(bytes - 16);
    } else if (bytes >= 8) {
        piece8(0);
        piece8(bytes - 8);
    } else if (bytes >= 4) {
        piece4(0);
        piece4(bytes - 4);
    } else if (bytes != 0) {
        *to = *from;
    }
}

// Strings up to this long are made without a call when the thread's list has a block.
constexpr size_t kQuickUnits = kLargestPooledString;

// A string of `capacity` units from the thread's list without any call, or null (TryTakeBlock).
__attribute__((always_inline)) inline char16_t* TryTakeString(size_t capacity) noexcept
{
    static_assert(kQuickUnits <= kLargestPooledString, "quick strings are pooled");
    const uint32_t sizeClass = kUnitClasses.of[capacity];
    void* block = TryTakeBlock<Counted::kStrings>(sizeClass);
    if (!block) return nullptr;
    static_cast<StringHeader*>(block)->sizeClass = sizeClass;
    return reinterpret_cast<char16_t*>(static_cast<StringHeader*>(block) + 1);
}

[[gnu::noinline]] KOSTR NewStringFromSlow(const char16_t* text, size_t length) noexcept
{
    char16_t* str = AllocStringInline(length);
    if (!str) return nullptr;
    CopyUnits(str, text, length);
    FinishString(str, length);
    return str;
}

}  // namespace

namespace kocore_internal {

char16_t* AllocString(size_t capacity) noexcept { return AllocStringInline(capacity); }

void FreeString(char16_t* str) noexcept
{
    StringHeader* header = reinterpret_cast<StringHeader*>(str) - 1;
    FreeBlockOf<Counted::kStrings>(header->sizeClass, header);
}

KOSTR NewStringFrom(const char16_t* text, size_t length) noexcept
{
    // Without a call (so without saving registers) in the common case.
    if (__builtin_expect(length <= kQuickUnits, 1)) {
        if (char16_t* str = TryTakeString(length)) {
            CopyUnits(str, text, length);
            FinishString(str, length);
            return str;
        }
    }
    return NewStringFromSlow(text, length);
}

KOSTR CopyOwnString(const char16_t* str) noexcept
{
    return NewStringFrom(str, (reinterpret_cast<const StringHeader*>(str) - 1)->length);
}

KOSTR NewStringFromAscii(const char* text) noexcept
{
    const size_t length = std::strlen(text);
    char16_t* str = AllocStringInline(length);
    if (!str) return nullptr;
    for (size_t i = 0; i < length; ++i) str[i] = static_cast<unsigned char>(text[i]);
    FinishString(str, length);
    return str;
}

}  // namespace kocore_internal

namespace {

// A block at a time once aligned: an aligned read never crosses into another page, so reading
// past the zero (or, for the first block, before the text) within it is harmless. Sanitizer
// builds scan unit by unit, as they would rightly report the over-read.
#ifndef KOCORE_PLAIN_MALLOC
#if defined(__SSE2__)
// Eight units at a time: the 16-byte block that holds the text's start, with the bytes before the
// start masked off, then the blocks after it.
__attribute__((no_sanitize_address)) size_t WideLength(const char16_t* text) noexcept
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    if ((start & 1) != 0) {  // not a unit boundary of the blocks: unit by unit
        const char16_t* p = text;
        while (*p) ++p;
        return static_cast<size_t>(p - text);
    }
    const __m128i zero = _mm_setzero_si128();
    const char* block = reinterpret_cast<const char*>(start & ~uintptr_t{15});
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(
                         _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero))) >>
                     (start & 15);
    if (zeros != 0) return static_cast<size_t>(__builtin_ctz(zeros)) / sizeof(char16_t);
    for (;;) {
        block += 16;
        zeros = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), zero)));
        if (zeros != 0)
            return (static_cast<size_t>(block - reinterpret_cast<const char*>(text)) + __builtin_ctz(zeros)) /
                   sizeof(char16_t);
    }
}
#else
// Four units at a time once aligned to eight bytes.
__attribute__((no_sanitize_address)) size_t WideLength(const char16_t* text) noexcept
{
    const char16_t* p = text;
    while ((reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        if (*p == 0) return static_cast<size_t>(p - text);
        ++p;
    }
    constexpr uint64_t kLow = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    for (;;) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        // The lowest flagged unit is the first zero (a borrow only flags units above it).
        if (const uint64_t zeros = (w - kLow) & ~w & kHigh; zeros != 0)
            return static_cast<size_t>(p - text) + static_cast<size_t>(__builtin_ctzll(zeros) >> 4);
        p += 4;
    }
}
#endif
#else
size_t WideLength(const char16_t* text) noexcept
{
    const char16_t* p = text;
    while (*p) ++p;
    return static_cast<size_t>(p - text);
}
#endif

// Widens the leading bytes of text that are ASCII other than zero, eight at a time, and returns how
// many it widened: n, or a point where a sequence starts, from which the full decoder goes on.
// Reads only the n bytes.
__attribute__((always_inline)) inline size_t WidenAscii(const unsigned char* s, size_t n, char16_t* out) noexcept
{
    constexpr uint64_t kLow8 = 0x0101010101010101ull;
    constexpr uint64_t kHigh8 = 0x8080808080808080ull;
    constexpr uint32_t kLow4 = 0x01010101u;
    constexpr uint32_t kHigh4 = 0x80808080u;
    // A byte in 1..0x7F has neither its own top bit nor, less one, a borrow's.
    const auto plain8 = [](uint64_t w) { return ((w | (w - kLow8)) & kHigh8) == 0; };
    const auto plain4 = [](uint32_t w) { return ((w | (w - kLow4)) & kHigh4) == 0; };
    const auto widen8 = [](const unsigned char* from, char16_t* to) {
#if defined(__SSE2__)
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
        for (int k = 0; k < 8; ++k) to[k] = from[k];
#endif
    };
    const auto widen4 = [](const unsigned char* from, char16_t* to) {
#if defined(__SSE2__)
        uint32_t bytes;
        std::memcpy(&bytes, from, 4);
        const __m128i units = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), units);
#else
        for (int k = 0; k < 4; ++k) to[k] = from[k];
#endif
    };
    if (n >= 8) {
        size_t i = 0;
        for (; i + 16 < n; i += 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (!plain8(w)) return i;
            widen8(s + i, out + i);
        }
        // The last one or two pieces of eight, the last one overlapping the one before.
        uint64_t first, last;
        std::memcpy(&first, s + i, 8);
        std::memcpy(&last, s + n - 8, 8);
        if (!plain8(first) || !plain8(last)) return i;
        widen8(s + i, out + i);
        widen8(s + n - 8, out + n - 8);
        return n;
    }
    if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, s, 4);
        std::memcpy(&last, s + n - 4, 4);
        if (!plain4(first) || !plain4(last)) return 0;
        widen4(s, out);
        widen4(s + n - 4, out + n - 4);
        return n;
    }
    for (size_t k = 0; k < n; ++k) {
        if (s[k] == 0 || s[k] >= 0x80) return k;
        out[k] = s[k];
    }
    return n;
}

#if defined(__SSE2__) && !defined(KOCORE_PLAIN_MALLOC)
#define KOCORE_QUICK_UTF8 1
// The length of a zero-terminated UTF-8 text and whether every byte before the zero is ASCII, a
// 16-byte block at a time once aligned (as WideLength reads: never into another page).
__attribute__((no_sanitize_address, always_inline)) inline size_t Utf8Length(const char* text, bool& ascii) noexcept
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(text);
    const unsigned skip = static_cast<unsigned>(start & 15);
    const char* block = reinterpret_cast<const char*>(start - skip);
    const __m128i zero = _mm_setzero_si128();
    __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) >> skip;
    unsigned tops = static_cast<unsigned>(_mm_movemask_epi8(bytes)) >> skip;
    size_t before = 0;  // bytes in the blocks before the one with the zero
    unsigned topsBefore = 0;
    if (zeros == 0) {
        before = 16 - skip;
        topsBefore = tops;
        for (;;) {
            block += 16;
            bytes = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
            zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
            tops = static_cast<unsigned>(_mm_movemask_epi8(bytes));
            if (zeros != 0) break;
            topsBefore |= tops;
            before += 16;
        }
    }
    const unsigned at = static_cast<unsigned>(__builtin_ctz(zeros));
    ascii = (topsBefore | (tops & ((1u << at) - 1))) == 0;
    return before + at;
}

// Widens n bytes known to be ASCII: pieces of sixteen, the last one overlapping the one before
// (and eight, four below that).
__attribute__((always_inline)) inline void WidenPlain(const unsigned char* s, size_t n, char16_t* out) noexcept
{
    const __m128i zero = _mm_setzero_si128();
    const auto widen16 = [s, out, zero](size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + 8), _mm_unpackhi_epi8(bytes, zero));
    };
    const auto widen8 = [s, out, zero](size_t at) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_unpacklo_epi8(bytes, zero));
    };
    const auto widen4 = [s, out, zero](size_t at) {
        uint32_t bytes;
        std::memcpy(&bytes, s + at, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at),
                         _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), zero));
    };
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) widen16(i);
        widen16(n - 16);
    } else if (n >= 8) {
        widen8(0);
        widen8(n - 8);
    } else if (n >= 4) {
        widen4(0);
        widen4(n - 4);
    } else {
        for (size_t k = 0; k < n; ++k) out[k] = s[k];
    }
}
#endif

// A string from n bytes of UTF-8 into *pOut (already null), the whole way.
[[gnu::noinline]] int32_t StringFromUtf8(const char* text, size_t n, KOSTR* pOut) noexcept
{
    char16_t* str = AllocStringInline(n);
    if (!str) return KO_R_FAIL;
    // Keys and most texts are ASCII: widened here; the first other byte goes to the full decoder.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t units = WidenAscii(bytes, n, str);
    if (units != n) {
        const ptrdiff_t rest = sim::utf::DecodeUtf8(bytes + units, n - units, str + units, true);
        if (rest < 0) {
            FreeString(str);
            return KO_R_INVALID_ARGUMENTS;
        }
        units += static_cast<size_t>(rest);
    }
    FinishString(str, units);
    *pOut = str;
    return KO_R_OK;
}

}  // namespace

extern "C" {

KOCORE_EXPORT KOSTR KoCreateString(const char16_t* text)
{
    if (!text) return nullptr;
    return NewStringFrom(text, WideLength(text));
}

KOCORE_EXPORT KOSTR KoCopyString(const char16_t* str)
{
    // The length header is not trusted here: callers also pass texts that are not ours.
    if (!str) return nullptr;
    return NewStringFrom(str, WideLength(str));
}

KOCORE_EXPORT int32_t KoCreateKOSTRfromUTF8(const char* text, uint32_t length, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    if (!text) return KO_R_INVALID_POINTER;
#ifdef KOCORE_QUICK_UTF8
    if (length == KO_UTF8_ZERO_TERMINATED) {
        // A short ASCII key (the common case) without any call: one scan finds its length and
        // whether it is ASCII.
        bool ascii;
        const size_t n = Utf8Length(text, ascii);
        if (__builtin_expect(ascii && n <= kQuickUnits, 1)) {
            if (char16_t* str = TryTakeString(n)) {
                WidenPlain(reinterpret_cast<const unsigned char*>(text), n, str);
                FinishString(str, n);
                *pOut = str;
                return KO_R_OK;
            }
        }
        return StringFromUtf8(text, n, pOut);
    }
#endif
    return StringFromUtf8(text, length == KO_UTF8_ZERO_TERMINATED ? std::strlen(text) : length, pOut);
}

KOCORE_EXPORT int32_t KoCompareString(const char16_t* a, const char16_t* b, int32_t* pResult)
{
    if (!pResult) return KO_R_INVALID_POINTER;
    if (!a || !b) {
        *pResult = (a ? 1 : 0) - (b ? 1 : 0);
        return KO_R_OK;
    }
    unsigned x, y;
    for (;;) {
        x = *a;
        y = *b;
        if (x != y || x == 0) break;
        ++a;
        ++b;
    }
    *pResult = static_cast<int32_t>(x > y) - static_cast<int32_t>(x < y);
    return KO_R_OK;
}

KOCORE_EXPORT void KoDestroyString(KOSTR str)
{
    if (str) FreeString(str);
}

}  // extern "C"

KOSTR KoSimCreateStringN(const char16_t* text, size_t length)
{
    return text || length == 0 ? NewStringFrom(text ? text : u"", length) : nullptr;
}
