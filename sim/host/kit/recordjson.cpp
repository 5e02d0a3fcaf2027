// The record writer: from the result array into the caller's buffer in one pass per field.
#include "sim/host/kit/recordjson.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
// its own. Writes at most kRefTextMax bytes at p, and may store up to kRefTextSlack bytes past
// them (scratch that what follows writes over); returns the end.
constexpr size_t kRefTextMax = 6 * 9;
constexpr size_t kRefTextSlack = 8;

// The eight hexadecimal digits of a field, the first in the lowest byte: its nibbles spread to a
// byte each, then each turned into its digit, without a branch or a table.
inline uint64_t HexDigits(uint32_t value)
{
    uint64_t x = value;
    x = ((x & 0xFFFF0000ull) << 16) | (x & 0x0000FFFFull);
    x = ((x & 0x0000FF000000FF00ull) << 8) | (x & 0x000000FF000000FFull);
    x = ((x & 0x00F000F000F000F0ull) << 4) | (x & 0x000F000F000F000Full);
    // Now byte k holds nibble k (the lowest first). A nibble above 9 gets 'a' - '0' - 10 more.
    const uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    x += 0x3030303030303030ull + letters * static_cast<uint64_t>('a' - '0' - 10);
    return __builtin_bswap64(x);  // the highest nibble first in memory
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "HexDigits stores its digits little-endian");

char* WriteRefText(char* p, const KoRefBlock& ref)
{
    // A node's REF has its last four fields 0: those are written at once.
    const int fields = (ref.m_fields[2] | ref.m_fields[3] | ref.m_fields[4] | ref.m_fields[5]) == 0 ? 2 : 6;
    for (int f = 0; f < fields; ++f) {
        if (f) *p++ = '.';
        const uint32_t value = ref.m_fields[f];
        if (value < 10) {
            *p++ = static_cast<char>('0' + value);
            continue;
        }
        const int digits = (35 - __builtin_clz(value)) / 4;
        // The digits without the leading zeros: the eight stored, the first 8 - digits of them
        // shifted out.
        const uint64_t text = HexDigits(value) >> (8 * (8 - digits));
        std::memcpy(p, &text, sizeof text);
        p += digits;
    }
    if (fields == 2) {
        // The four zero fields of a node's REF, as bytes of the answer (no terminating zero).
        static constexpr char kZeroFields[] = {'.', '0', '.', '0', '.', '0', '.', '0'};
        std::memcpy(p, kZeroFields, sizeof kZeroFields);
        p += sizeof kZeroFields;
    }
    return p;
}

void AppendRefText(std::string& out, const KoRefBlock& ref)
{
    char text[kRefTextMax + kRefTextSlack];
    out.append(text, static_cast<size_t>(WriteRefText(text, ref) - text));
}

// The units of a text up to its first zero, eight at a time. The loads are aligned to their 16
// bytes, so none reaches into a page the text does not: a load may read past the zero within its
// 16 bytes, which the sanitizers are told is meant.
#if defined(__SSE2__) && defined(__x86_64__)
__attribute__((no_sanitize_address, no_sanitize_thread)) size_t UnitsUpToZero(const char16_t* text)
{
    if (!text) return 0;
    const auto address = reinterpret_cast<uintptr_t>(text);
    if (address & 1) return std::char_traits<char16_t>::length(text);  // not on a unit's boundary
    const auto* block = reinterpret_cast<const __m128i*>(address & ~uintptr_t{15});
    const __m128i zero = _mm_setzero_si128();
    // The bytes before the text in its first block are left out.
    unsigned zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero))) >> (address & 15);
    if (zeros != 0) return static_cast<size_t>(__builtin_ctz(zeros)) / 2;
    for (;;) {
        ++block;
        zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(block), zero)));
        if (zeros != 0) {
            const auto at = reinterpret_cast<uintptr_t>(block) + static_cast<uintptr_t>(__builtin_ctz(zeros));
            return static_cast<size_t>(at - address) / 2;
        }
    }
}
#else
size_t UnitsUpToZero(const char16_t* text) { return text ? std::char_traits<char16_t>::length(text) : 0; }
#endif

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
        // The pieces a record is made of, each in a block of kPiece bytes that is copied whole
        // (a copy of a known size, without a call) when every piece fits one.
        shortPieces = between.size() <= kPiece && end.size() <= kPiece;
        for (const std::string& key : keys) shortPieces = shortPieces && key.size() <= kPiece;
        if (shortPieces) {
            between.copy(blocks[kBetween], kPiece);
            end.copy(blocks[kEnd], kPiece);
            for (unsigned k = 0; k < CRecordKeys::kCount; ++k) keys[k].copy(blocks[k], kPiece);
        }
    }

    static constexpr size_t kPiece = 32;
    static constexpr unsigned kBetween = CRecordKeys::kCount, kEnd = CRecordKeys::kCount + 1;
    bool shortPieces = false;
    char blocks[CRecordKeys::kCount + 2][kPiece] = {};  // the keys, between, end

    // Writes the piece (a key's index, kBetween or kEnd) at p, which has kPiece bytes of room
    // beyond it; returns the end.
    char* Put(char* p, unsigned piece) const
    {
        const std::string& text = piece == kBetween ? between : piece == kEnd ? end : keys[piece];
        if (shortPieces) {
            std::memcpy(p, blocks[piece], kPiece);
        } else {
            text.copy(p, text.size());
        }
        return p + text.size();
    }
};

}  // namespace

namespace {

// Writes the JSON string of n units to p, which has room for the worst case (WorstCase); returns
// the end.
constexpr size_t WorstCase(size_t n) { return 2 + 6 * n; }

// One unit (two for a surrogate pair) at text[i] written as JSON wants it; i moves past it. Out of
// line: the rare case, which leaves the loops below their registers.
__attribute__((noinline)) char* WriteUnit(char* p, const char16_t* text, size_t& i, size_t n)
{
    uint32_t c = text[i++];
    if (c < 0x80) {
        if (c >= 0x20 && c != '"' && c != '\\') {
            *p++ = static_cast<char>(c);
            return p;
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
        return p;
    }
    if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        return p;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        if (c <= 0xDBFF && i < n && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (text[i] - 0xDC00u);
            ++i;
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
            return p;
        }
        c = 0xFFFD;  // a lone surrogate
    }
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
    return p;
}

#if defined(__SSE2__) && defined(__x86_64__)
// The bytes that stand for units that are not printable ASCII or are the quote or the backslash.
// The bytes are the units packed with unsigned saturation: a unit above 0xFF becomes 0xFF and one
// of 0x8000 or more (negative to the pack) becomes 0, so each such unit's byte is outside
// 0x20..0x7F too, and one signed compare finds the bytes below the space and those above 0x7F.
inline unsigned NeedsEscape(__m128i bytes)
{
    const __m128i bad = _mm_or_si128(
        _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
        _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

char* WriteJsonString(char* p, const char16_t* text, size_t n)
{
    // The worst case: six bytes for a unit written as \u00XX; a unit that becomes UTF-8 takes at
    // most three, a surrogate pair four for two units.
    *p++ = '"';
    size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    // Sixteen or eight units at a time while they are printable ASCII that needs no escape (the
    // usual text of a record): one byte each. The bytes of a whole block are stored, and those
    // from the first unit that needs more are written over; the worst case leaves room for them.
    // The last two to seven units of a text of eight or more are looked at as the eight that end
    // the text, those before i left out (a last unit alone is written below: the eight bytes
    // stored for it could reach past the worst case). A quote or a backslash is escaped on the
    // spot (a path's escaped separators), anything else unit by unit.
    if (n >= 8) {
        while (n - i >= 2) {
            const size_t left = n - i;
            unsigned escapes;
            size_t taken;
            if (left >= 16) {
                const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)),
                                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 8)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
                escapes = NeedsEscape(bytes);
                taken = 16;
            } else {
                const size_t at = left >= 8 ? i : n - 8;
                const auto before = static_cast<unsigned>(i - at);
                const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
                const __m128i bytes = _mm_packus_epi16(units, units);
                const uint64_t eight = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes)) >> (8 * before);
                std::memcpy(p, &eight, sizeof eight);
                escapes = (NeedsEscape(bytes) & 0xFFu) >> before;
                taken = left >= 8 ? 8 : left;
            }
            if (escapes == 0) {
                p += taken;
                i += taken;
                continue;
            }
            const auto clean = static_cast<size_t>(__builtin_ctz(escapes));
            p += clean;
            i += clean;
            const char16_t c = text[i];
            if (c == u'"' || c == u'\\') {
                p[0] = '\\';
                p[1] = static_cast<char>(c);
                p += 2;
                ++i;
                continue;
            }
            p = WriteUnit(p, text, i, n);
        }
    }
#endif
    while (i < n) {
        const char16_t c = text[i];
        if (c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\') {
            *p++ = static_cast<char>(c);
            ++i;
            continue;
        }
        p = WriteUnit(p, text, i, n);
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

namespace {

// How an answer's records are read. The add-on makes every record of an answer alike, so the keys
// are asked for once: the first record that lends six values in place is also asked whether it
// has the six keys. If it has, every record after it is read by position, as long as it has six
// values with the six tags where the keys stand; a record that has not, and every record of an
// answer whose check failed, is asked key by key (CRecordValues).
enum class Reading { Unchecked, ByPosition, ByKey };

// The record's six values in place, where the positions of the keys say: false unless the record
// has six values that lend themselves and carry the key's tag ("id" may also be empty).
bool ValuesInPlace(const CRecordKeys& keys, IKoMapStringToVariant* map, const KOVARIANT* (&values)[CRecordKeys::kCount])
{
    uint32_t size = 0;
    if (!keys.PositionsKnown() || KoFailed(map->GetSize(&size)) || size != CRecordKeys::kCount) return false;
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        const auto key = static_cast<CRecordKeys::Key>(k);
        KOVARIANT* value = nullptr;
        if (KoFailed(map->GetAtPtr(keys.Position(key), &value)) || !value) return false;
        const uint16_t tag = CRecordKeys::Tag(key);
        if (value->vt != tag && !(tag == KO_VT_REF && value->vt == KO_VT_EMPTY)) return false;
        values[k] = value;
    }
    return true;
}

bool HasTheSixKeys(const CRecordKeys& keys, IKoMapStringToVariant* map)
{
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        bool found = false;
        if (KoFailed(map->ContainsKey(keys[static_cast<CRecordKeys::Key>(k)], &found)) || !found) return false;
    }
    return true;
}

// One key's value as JSON; `value` is null when the record lacks the key.
void AppendValue(std::string& out, CRecordKeys::Key key, const KOVARIANT* value)
{
    const bool tagged = value && value->vt == CRecordKeys::Tag(key);
    switch (key) {
        case CRecordKeys::kId:
            if (tagged && value->refVal) {
                out += '"';
                AppendRefText(out, *value->refVal);
                out += '"';
            } else {
                out += "null";
            }
            break;
        case CRecordKeys::kHasChildren:
            out += tagged && value->boolVal != 0 ? "true" : "false";
            break;
        default: {
            const char16_t* text = tagged ? value->strVal : nullptr;
            AppendJsonString(out, text, UnitsUpToZero(text));
            break;
        }
    }
}

// Room for `count` records (bounded, for an array that tells a size it does not hold) of about
// `each` bytes, and the close.
void ReserveForRest(std::string& out, size_t each, uint32_t count, const Layout& layout)
{
    const size_t rest = std::min<size_t>(each * count / 8 * 9, size_t{1} << 28);
    out.reserve(out.size() + rest + layout.close.size() + 64);
}

// A record read by position, written whole into a buffer on the stack and appended at once:
// false, with nothing written, when its worst case does not fit (a record of long texts), and the
// caller writes it value by value.
bool AppendRecordAtOnce(std::string& out, const Layout& layout, uint32_t index, uint32_t count,
                        const KOVARIANT* const (&values)[CRecordKeys::kCount], const RecordExtra& extra)
{
    const bool first = index == 0;
    constexpr size_t kBuffer = 4096;
    const char16_t* texts[CRecordKeys::kCount] = {};
    size_t lengths[CRecordKeys::kCount] = {};
    size_t worst = layout.between.size() + layout.end.size() + Layout::kPiece;
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        const auto key = static_cast<CRecordKeys::Key>(k);
        worst += layout.keys[k].size();
        if (key == CRecordKeys::kId) {
            worst += 2 + kRefTextMax + kRefTextSlack;
        } else if (key == CRecordKeys::kHasChildren) {
            worst += 5;
        } else {
            texts[k] = values[k]->vt == KO_VT_STRING ? values[k]->strVal : nullptr;
            lengths[k] = UnitsUpToZero(texts[k]);
            worst += WorstCase(lengths[k]);
        }
        if (worst > kBuffer) return false;
    }
    char buffer[kBuffer];
    char* p = buffer;
    // Where each text's JSON was written: a display text that is its name's (or a display path
    // that is its path) is the same bytes again, copied.
    const char* written[CRecordKeys::kCount] = {};
    size_t sizes[CRecordKeys::kCount] = {};
    if (!first) p = layout.Put(p, Layout::kBetween);
    for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
        const auto key = static_cast<CRecordKeys::Key>(k);
        const KOVARIANT& value = *values[k];
        p = layout.Put(p, k);
        if (key == CRecordKeys::kId) {
            if (value.vt == KO_VT_REF && value.refVal) {
                *p++ = '"';
                p = WriteRefText(p, *value.refVal);
                *p++ = '"';
            } else {
                std::char_traits<char>::copy(p, "null", 4);
                p += 4;
            }
        } else if (key == CRecordKeys::kHasChildren) {
            const bool set = value.vt == KO_VT_BOOL && value.boolVal != 0;
            std::char_traits<char>::copy(p, set ? "true" : "false", set ? 4 : 5);
            p += set ? 4 : 5;
        } else {
            const int like = key == CRecordKeys::kDisplayName   ? static_cast<int>(CRecordKeys::kName)
                             : key == CRecordKeys::kDisplayPath ? static_cast<int>(CRecordKeys::kPath)
                                                                : -1;
            if (like >= 0 && lengths[k] != 0 && lengths[k] == lengths[like] &&
                std::memcmp(texts[k], texts[like], lengths[k] * sizeof(char16_t)) == 0) {
                std::memcpy(p, written[like], sizes[like]);
                p += sizes[like];
            } else {
                written[k] = p;
                p = WriteJsonString(p, texts[k], lengths[k]);
                sizes[k] = static_cast<size_t>(p - written[k]);
            }
        }
    }
    if (!extra) p = layout.Put(p, Layout::kEnd);
    const auto length = static_cast<size_t>(p - buffer);
    // The answer grows once: the rest is about as long as the first record.
    if (first) ReserveForRest(out, length + layout.between.size(), count, layout);
    out.append(buffer, length);
    if (extra) {
        const KOVARIANT& id = *values[CRecordKeys::kId];
        extra(id.vt == KO_VT_REF ? id.refVal : nullptr, out);
        if (layout.end.size() == 1) {
            out.push_back(layout.end[0]);
        } else {
            out += layout.end;
        }
    }
    return true;
}

}  // namespace

bool AppendRecordsJson(IKoArrayVariant* result, std::string& out, std::string& error, int indent,
                       const RecordExtra& extra)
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
    std::optional<CRecordKeys> own;
    const CRecordKeys& keys = CRecordKeys::Shared(own);
    // The usual layouts are made once.
    static const Layout compact(-1), indented(2);
    std::optional<Layout> other;
    const Layout& layout = indent < 0 ? compact : indent == 2 ? indented : other.emplace(indent);
    out += layout.open;
    Reading reading = Reading::Unchecked;
    for (uint32_t i = 0; i < size; ++i) {
        const sim::Ptr<IKoMapStringToVariant> map = RecordMapAt(result, i);
        if (!map) {
            out.resize(start);
            error = "element " + std::to_string(i) + " of the result is not a node record";
            return false;
        }
        const KOVARIANT* inPlace[CRecordKeys::kCount] = {};
        bool byPosition = reading != Reading::ByKey && ValuesInPlace(keys, map.get(), inPlace);
        if (byPosition && reading == Reading::Unchecked) {
            reading = HasTheSixKeys(keys, map.get()) ? Reading::ByPosition : Reading::ByKey;
            byPosition = reading == Reading::ByPosition;
        }
        if (!byPosition || !AppendRecordAtOnce(out, layout, i, size, inPlace, extra)) {
            if (i) out += layout.between;
            std::optional<CRecordValues> values;
            if (!byPosition) values.emplace(keys, map.get());
            for (unsigned k = 0; k < CRecordKeys::kCount; ++k) {
                const auto key = static_cast<CRecordKeys::Key>(k);
                out += layout.keys[k];
                AppendValue(out, key, byPosition ? inPlace[k] : values->Has(key) ? &(*values)[key] : nullptr);
            }
            if (extra) {
                const KOVARIANT* id = byPosition                      ? inPlace[CRecordKeys::kId]
                                      : values->Has(CRecordKeys::kId) ? &(*values)[CRecordKeys::kId]
                                                                      : nullptr;
                extra(id && id->vt == KO_VT_REF ? id->refVal : nullptr, out);
            }
            out += layout.end;
            if (i == 0) ReserveForRest(out, out.size() - start + layout.between.size(), size - 1, layout);
        }
    }
    out += layout.close;
    return true;
}

}  // namespace host
