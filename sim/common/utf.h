// The stand-ins' one UTF-8/UTF-16 codec, header-only so that the stand-ins that must not link the
// core library (the trace library) use the same rules as the core library itself, which builds
// its converters (KoCreateKOSTRfromUTF8, KoSimFromUTF8, KoSimToUTF8) on it. The add-on has its
// own, on the standard library alone.
//
// UTF-8 in: strict decoding refuses a zero byte (a KOSTR cannot carry it), a stray continuation
// byte, an overlong form, an encoded surrogate, a value above U+10FFFF and a truncated sequence;
// lenient decoding turns each such byte into U+FFFD instead.
// UTF-16 out: a pair becomes its code point; a lone surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sim::utf {

namespace detail {

constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kLowBits = 0x0101010101010101ull;

// Decodes one sequence starting at s[i] (i < n). Returns the code point and advances i, or
// returns -1 (i unchanged) for an invalid sequence.
inline int32_t DecodeOne(const unsigned char* s, size_t n, size_t& i) noexcept
{
    const unsigned char b0 = s[i];
    if (b0 == 0) return -1;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    int32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        else if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        else if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    if (n - i - 1 < need) return -1;
    for (size_t k = 1; k <= need; ++k) {
        const unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    i += need + 1;
    return cp;
}

}  // namespace detail

// Converts n bytes into out, which has room for n units (UTF-8 never needs more units than
// bytes). Returns the number of units written, or -1 on invalid input when strict.
inline ptrdiff_t DecodeUtf8(const unsigned char* s, size_t n, char16_t* out, bool strict) noexcept
{
    size_t i = 0, o = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time while no high bit and no zero byte shows.
        while (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            if ((w & detail::kHighBits) != 0 || ((w - detail::kLowBits) & ~w & detail::kHighBits) != 0) break;
#if defined(__SSE2__)
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
#else
            for (int k = 0; k < 8; ++k) out[o + k] = s[i + k];
#endif
            i += 8;
            o += 8;
        }
        // The rest of an ASCII run, a byte at a time.
        while (i < n && s[i] != 0 && s[i] < 0x80) out[o++] = s[i++];
        if (i >= n) break;
        const int32_t cp = detail::DecodeOne(s, n, i);
        if (cp < 0) {
            if (strict) return -1;
            out[o++] = 0xFFFD;
            ++i;
        } else if (cp >= 0x10000) {
            out[o++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[o++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[o++] = static_cast<char16_t>(cp);
        }
    }
    return static_cast<ptrdiff_t>(o);
}

// Strict: false (out emptied) when text is not valid UTF-8.
inline bool FromUtf8Strict(std::string_view text, std::u16string& out)
{
    out.assign(text.size(), u'\0');
    const ptrdiff_t units =
        DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), true);
    if (units < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(units));
    return true;
}

// Lenient: every invalid byte becomes U+FFFD.
inline std::u16string FromUtf8(std::string_view text)
{
    std::u16string out(text.size(), u'\0');
    const ptrdiff_t units =
        DecodeUtf8(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), false);
    out.resize(static_cast<size_t>(units));
    return out;
}

// Appends the UTF-8 of one code point (at most U+10FFFF, not a surrogate).
inline void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Appends the UTF-8 of n units; a lone surrogate becomes U+FFFD.
inline void AppendUtf8(std::string& out, const char16_t* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, static_cast<char32_t>(cp));
    }
}

inline std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    AppendUtf8(out, text.data(), text.size());
    return out;
}

// Up to the terminating zero; null gives "".
inline std::string ToUtf8(const char16_t* text) { return text ? ToUtf8(std::u16string_view(text)) : std::string(); }

}  // namespace sim::utf
