// The record writer: from the result array into the caller's buffer in one pass per field.
#include "sim/host/kit/recordjson.h"

#include <cstdint>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/host/kit/hostkit.h"

namespace host {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The REF's text form, as KoSimRefToText writes it ("54564b31.1f.0.0.0.0"), without a string of
// its own.
void AppendRefText(std::string& out, const KoRefBlock& ref)
{
    char text[6 * 9];
    char* p = text;
    for (int f = 0; f < 6; ++f) {
        if (f) *p++ = '.';
        const uint32_t value = ref.m_fields[f];
        int shift = 28;
        while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) *p++ = kHex[(value >> shift) & 0xF];
    }
    out.append(text, static_cast<size_t>(p - text));
}

size_t UnitsUpToZero(const char16_t* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// What goes before each key's value, and what closes a record, made once per call: compact, or
// indented by `indent` spaces per level.
struct Layout {
    std::string open;  // before the first record
    std::string between;  // between two records
    std::string close;  // after the last record
    std::string keys[CRecordKeys::kCount];  // the first one also opens the record
    std::string end;  // closes a record

    explicit Layout(int indent)
    {
        const bool pretty = indent >= 0;
        const std::string one = pretty ? "\n" + std::string(static_cast<size_t>(indent), ' ') : std::string();
        const std::string two = pretty ? one + std::string(static_cast<size_t>(indent), ' ') : std::string();
        open = "[" + one;
        between = "," + one;
        close = pretty ? "\n]" : "]";
        for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
            keys[k] = (k == 0 ? "{" : ",") + two + '"' + CRecordKeys::Name(static_cast<CRecordKeys::Key>(k)) + "\":";
            if (pretty) keys[k] += ' ';
        }
        end = one + "}";
    }
};

}  // namespace

namespace {

// Writes the JSON string of n units to p, which has room for the worst case (WorstCase); returns
// the end.
constexpr size_t WorstCase(size_t n) { return 2 + 6 * n; }

char* WriteJsonString(char* p, const char16_t* text, size_t n)
{
    // The worst case: six bytes for a unit written as \u00XX; a unit that becomes UTF-8 takes at
    // most three, a surrogate pair four for two units.
    *p++ = '"';
    for (size_t i = 0; i < n; ++i) {
#if defined(__SSE2__)
        // Eight units at a time while they are printable ASCII that needs no escape (the usual
        // text of a record): one byte each. A unit of 0x8000 or more is negative to the signed
        // compares, so it counts as below the space.
        while (i + 8 <= n) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
            const __m128i escaped = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                                                              _mm_cmpgt_epi16(units, _mm_set1_epi16(0x7F))),
                                                 _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                                              _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
            if (_mm_movemask_epi8(escaped) != 0) break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(units, units));
            p += 8;
            i += 8;
        }
        if (i >= n) break;
#endif
        uint32_t c = text[i];
        if (c < 0x80) {
            if (c >= 0x20 && c != '"' && c != '\\') {
                *p++ = static_cast<char>(c);
                continue;
            }
            *p++ = '\\';
            switch (c) {
                case '"':
                    *p++ = '"';
                    break;
                case '\\':
                    *p++ = '\\';
                    break;
                case '\b':
                    *p++ = 'b';
                    break;
                case '\f':
                    *p++ = 'f';
                    break;
                case '\n':
                    *p++ = 'n';
                    break;
                case '\r':
                    *p++ = 'r';
                    break;
                case '\t':
                    *p++ = 't';
                    break;
                default:
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = kHex[c >> 4];
                    *p++ = kHex[c & 0xF];
                    break;
            }
            continue;
        }
        if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
                ++i;
                *p++ = static_cast<char>(0xF0 | (cp >> 18));
                *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *p++ = static_cast<char>(0x80 | (cp & 0x3F));
                continue;
            }
            c = 0xFFFD;  // a lone surrogate
        }
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    *p++ = '"';
    return p;
}

}  // namespace

void AppendJsonString(std::string& out, const char16_t* text, size_t n)
{
    // A record's text fits the stack; one append then copies what was written.
    constexpr size_t kShort = 256;
    if (n <= kShort) {
        char buffer[WorstCase(kShort)];
        out.append(buffer, static_cast<size_t>(WriteJsonString(buffer, text, n) - buffer));
        return;
    }
    const size_t start = out.size();
    out.resize(start + WorstCase(n));
    char* const begin = &out[0];
    out.resize(static_cast<size_t>(WriteJsonString(begin + start, text, n) - begin));
}

void AppendJsonString(std::string& out, std::u16string_view text) { AppendJsonString(out, text.data(), text.size()); }

bool AppendRecordsJson(IKoArrayVariant* result, std::string& out, std::string& error, int indent)
{
    if (!result) {
        error = "the add-on completed the request without a result array";
        return false;
    }
    uint32_t size = 0;
    if (KoFailed(result->GetSize(&size))) {
        error = "the result array does not tell its size";
        return false;
    }
    if (size == 0) {
        out += "[]";
        return true;
    }
    const size_t start = out.size();
    const CRecordKeys keys;
    // The usual layouts are made once.
    static const Layout compact(-1), indented(2);
    std::optional<Layout> other;
    const Layout& layout = indent < 0 ? compact : indent == 2 ? indented : other.emplace(indent);
    out += layout.open;
    for (uint32_t i = 0; i < size; ++i) {
        const sim::Ptr<IKoMapStringToVariant> map = RecordMapAt(result, i);
        if (!map) {
            out.resize(start);
            error = "element " + std::to_string(i) + " of the result is not a node record";
            return false;
        }
        if (i) out += layout.between;
        const CRecordValues values(keys, map.get());
        for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
            const auto key = static_cast<CRecordKeys::Key>(k);
            out += layout.keys[k];
            const KOVARIANT& v = values[key];
            const bool tagged = values.Has(key) && v.vt == CRecordKeys::Tag(key);
            switch (key) {
                case CRecordKeys::kId:
                    if (tagged && v.refVal) {
                        out += '"';
                        AppendRefText(out, *v.refVal);
                        out += '"';
                    } else {
                        out += "null";
                    }
                    break;
                case CRecordKeys::kHasChildren:
                    out += tagged && v.boolVal != 0 ? "true" : "false";
                    break;
                default: {
                    const char16_t* text = tagged ? v.strVal : nullptr;
                    AppendJsonString(out, text, UnitsUpToZero(text));
                    break;
                }
            }
        }
        out += layout.end;
    }
    out += layout.close;
    return true;
}

}  // namespace host
