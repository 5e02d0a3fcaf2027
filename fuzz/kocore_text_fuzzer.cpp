// Fuzz target: the stand-in core library's text parsers (UUIDs, the REF text form, strict and
// lenient UTF-8, UTF-16 to UTF-8, decimal and boolean strings of the variant conversions), each
// checked against a second reading of the same rules written here from their documentation in
// sim/kocore/kocore_sim.h, in a different shape on purpose (split and look up instead of a state
// machine, value ranges instead of byte ranges), and against printing back what parsed.
//
// The first byte picks the parser; the rest is the text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/kocore.h"
#include "sim/kocore/kocore_sim.h"

namespace {

using fuzzing::Fail;

// ---- the second reading ----

bool IsHex(char c) { return std::string_view("0123456789abcdefABCDEF").find(c) != std::string_view::npos; }

uint32_t HexOf(std::string_view digits)
{
    uint32_t value = 0;
    for (char c : digits)
        value = value * 16 + static_cast<uint32_t>(std::string_view("0123456789abcdef").find(c | 0x20));
    return value;
}

// One code point read from s at i by the table of well-formed sequences: the lead byte gives the
// length, every further byte is 10xxxxxx, and the value needs exactly that length, is no surrogate
// and is at most U+10FFFF. A zero byte is refused too: a KOSTR cannot carry it.
std::optional<uint32_t> ReadCodePoint(std::string_view s, size_t i, size_t* pLength)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead == 0) return std::nullopt;
    size_t length;
    uint32_t cp, smallest;
    if (lead < 0x80) {
        *pLength = 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() - i < length) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    *pLength = length;
    return cp;
}

void AppendUtf16(std::u16string& out, uint32_t cp)
{
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        out.push_back(static_cast<char16_t>(0xD800 | ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | ((cp - 0x10000) & 0x3FF)));
    }
}

// Strict: nothing when any sequence is not well formed. Lenient: each byte that does not start a
// well-formed sequence becomes U+FFFD on its own.
std::optional<std::u16string> DecodeUtf8(std::string_view s, bool lenient)
{
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        size_t length = 0;
        const std::optional<uint32_t> cp = ReadCodePoint(s, i, &length);
        if (!cp && !lenient) return std::nullopt;
        AppendUtf16(out, cp ? *cp : 0xFFFD);
        i += cp ? length : 1;
    }
    return out;
}

// UTF-16 up to its first zero, pairs joined, a surrogate without its partner U+FFFD.
std::u32string CodePointsOf(const std::u16string& units)
{
    std::u32string out;
    for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
        const char16_t u = units[i];
        const bool high = u >= 0xD800 && u < 0xDC00;
        const bool lowNext = i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000;
        if (high && lowNext) {
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
        }
    }
    return out;
}

std::string EncodeUtf8(const std::u32string& codePoints)
{
    std::string out;
    for (const uint32_t cp : codePoints) {
        const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        static constexpr unsigned char kLeads[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
        out.push_back(static_cast<char>(kLeads[length] | (cp >> (6 * (length - 1)))));
        for (int k = length - 2; k >= 0; --k) out.push_back(static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F)));
    }
    return out;
}

// A REF's text: exactly six '.'-separated fields of 1 to 8 hexadecimal digits.
std::optional<std::vector<uint32_t>> ReadRef(std::string_view text)
{
    std::vector<uint32_t> fields;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string_view field = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (field.empty() || field.size() > 8) return std::nullopt;
        for (char c : field) {
            if (!IsHex(c)) return std::nullopt;
        }
        fields.push_back(HexOf(field));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (fields.size() != 6) return std::nullopt;
    return fields;
}

std::string RefText(const std::vector<uint32_t>& fields)
{
    std::string out;
    for (const uint32_t f : fields) {
        if (!out.empty()) out += '.';
        std::string digits;
        for (uint32_t v = f; v != 0 || digits.empty(); v /= 16)
            digits.insert(digits.begin(), "0123456789abcdef"[v % 16]);
        out += digits;
    }
    return out;
}

std::vector<uint32_t> FieldsOf(const KoRefBlock* ref) { return {ref->m_fields, ref->m_fields + 6}; }

// A UUID's text: 36 characters, hyphens at 8, 13, 18 and 23 and hexadecimal digits elsewhere.
std::optional<UUID> ReadUuid(std::string_view text)
{
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool hyphenHere = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenHere != (text[i] == '-')) return std::nullopt;
        if (hyphenHere) continue;
        if (!IsHex(text[i])) return std::nullopt;
        digits += text[i];
    }
    UUID id{};
    id.Data1 = HexOf(std::string_view(digits).substr(0, 8));
    id.Data2 = static_cast<uint16_t>(HexOf(std::string_view(digits).substr(8, 4)));
    id.Data3 = static_cast<uint16_t>(HexOf(std::string_view(digits).substr(12, 4)));
    for (int k = 0; k < 8; ++k)
        id.Data4[k] = static_cast<uint8_t>(HexOf(std::string_view(digits).substr(16 + 2 * k, 2)));
    return id;
}

std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    return out;
}

// Strict decimal: an optional '-' (signed only), one or more ASCII digits, the value in range.
// Compared as digit strings, so that no width of integer limits the reading.
std::optional<int64_t> ReadDecimal(const std::u16string& text, bool isSigned)
{
    const bool negative = !text.empty() && text[0] == u'-';
    if (negative && !isSigned) return std::nullopt;
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
        digits += static_cast<char>(text[i]);
    }
    if (digits.empty()) return std::nullopt;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string limit = !isSigned ? "4294967295" : negative ? "2147483648" : "2147483647";
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) return std::nullopt;
    const int64_t magnitude = std::stoll(digits);
    return negative ? -magnitude : magnitude;
}

// ---- the library's side ----

struct CVariant {
    KOVARIANT v;
    CVariant() { KoVariantInit(&v); }
    ~CVariant() { KoVariantClear(&v); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
};

// A string variant holding text up to its first zero unit (what a KOSTR carries).
void SetString(CVariant& var, const std::u16string& text)
{
    KoVariantClear(&var.v);
    var.v.vt = KO_VT_STRING;
    var.v.strVal = KoCreateString(text.c_str());
    if (!var.v.strVal) Fail("string not made");
}

std::u16string UpToZero(const std::u16string& text) { return std::u16string(text.c_str()); }

std::u16string Widened(std::string_view text) { return std::u16string(text.begin(), text.end()); }

void CheckUuid(std::string_view input)
{
    const std::string text(input);  // zero-terminated; a zero inside ends the text there
    UUID id;
    std::memset(&id, 0xAB, sizeof id);
    const int32_t hr = KoUUIDFromString(text.c_str(), &id);
    const std::optional<UUID> expected = ReadUuid(text.c_str());
    const UUID zero{};
    if ((hr == KO_R_OK) != expected.has_value()) Fail("UUID \"%s\": 0x%08X", text.c_str(), static_cast<uint32_t>(hr));
    if (!expected) {
        if (hr != KO_R_INVALID_ARGUMENTS || std::memcmp(&id, &zero, sizeof id) != 0)
            Fail("bad UUID text left 0x%08X and a UUID not zeroed", static_cast<uint32_t>(hr));
        return;
    }
    if (std::memcmp(&id, &*expected, sizeof id) != 0) Fail("UUID \"%s\" read differently", text.c_str());
    char printed[40];
    std::snprintf(printed, sizeof printed, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2],
                  id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
    if (printed != Lower(text.c_str())) Fail("UUID \"%s\" prints back as \"%s\"", text.c_str(), printed);
}

void CheckRefText(std::string_view text)
{
    const std::optional<std::vector<uint32_t>> expected = ReadRef(text);
    REF ref = reinterpret_cast<REF>(1);
    const bool parsed = KoSimRefFromText(std::string(text), &ref);
    if (parsed != expected.has_value()) Fail("REF text parsed: %d, expected %d", parsed, expected.has_value());
    if (!parsed) {
        if (ref) Fail("failed REF parse left a REF");
    } else {
        if (FieldsOf(ref) != *expected) Fail("REF text read differently");
        const std::string printed = KoSimRefToText(ref);
        if (printed != RefText(*expected)) Fail("REF prints back as \"%s\"", printed.c_str());
        REF again = nullptr;
        if (!KoSimRefFromText(printed, &again) || FieldsOf(again) != *expected) Fail("printed REF does not parse back");
        KoDestroyREF(again);
        KoDestroyREF(ref);
    }

    // The same rules through the variant conversion, the text widened unit by unit (a KOSTR ends
    // at its first zero), and the REF converted back prints the same text.
    const std::u16string wide = UpToZero(Widened(text));
    const std::optional<std::vector<uint32_t>> viaString =
        ReadRef(std::string(text.substr(0, std::min(text.find('\0'), text.size()))));
    CVariant source, target;
    SetString(source, wide);
    const int32_t hr = KoVariantChangeType(&target.v, &source.v, 0, KO_VT_REF);
    if ((hr == KO_R_OK) != viaString.has_value()) Fail("STRING to REF: 0x%08X", static_cast<uint32_t>(hr));
    if (hr != KO_R_OK) {
        if (target.v.vt != KO_VT_EMPTY) Fail("failed STRING to REF changed the target");
        return;
    }
    if (target.v.vt != KO_VT_REF || !target.v.refVal || FieldsOf(target.v.refVal) != *viaString)
        Fail("STRING to REF read differently");
    CVariant back;
    if (KoVariantChangeType(&back.v, &target.v, 0, KO_VT_STRING) != KO_R_OK || back.v.vt != KO_VT_STRING)
        Fail("REF to STRING failed");
    if (KoSimToUTF8(back.v.strVal) != RefText(*viaString)) Fail("REF to STRING prints differently");
}

void CheckUtf8Strict(std::string_view text)
{
    // An explicit length: exactly these bytes, from a buffer that ends right after them.
    const std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    const std::optional<std::u16string> expected = DecodeUtf8(text, false);
    KOSTR str = reinterpret_cast<KOSTR>(1);
    int32_t hr = KoCreateKOSTRfromUTF8(exact.get(), static_cast<uint32_t>(text.size()), &str);
    if ((hr == KO_R_OK) != expected.has_value()) Fail("strict UTF-8: 0x%08X", static_cast<uint32_t>(hr));
    if (hr != KO_R_OK) {
        if (hr != KO_R_INVALID_ARGUMENTS || str)
            Fail("failed UTF-8 conversion: 0x%08X, out not null", static_cast<uint32_t>(hr));
    } else {
        if (!str || std::u16string(str) != *expected) Fail("strict UTF-8 read differently");
        if (KoSimToUTF8(str) != text) Fail("well-formed UTF-8 does not come back the same");
        KoDestroyString(str);
    }

    // Zero-terminated: up to the first zero byte.
    const std::string terminated(text);
    const std::optional<std::u16string> expectedToZero = DecodeUtf8(terminated.c_str(), false);
    hr = KoCreateKOSTRfromUTF8(terminated.c_str(), KO_UTF8_ZERO_TERMINATED, &str);
    if ((hr == KO_R_OK) != expectedToZero.has_value()) Fail("zero-terminated UTF-8: 0x%08X", static_cast<uint32_t>(hr));
    if (hr == KO_R_OK) {
        if (!str || std::u16string(str) != *expectedToZero) Fail("zero-terminated UTF-8 read differently");
        KoDestroyString(str);
    } else if (str) {
        Fail("failed UTF-8 conversion left a string");
    }
}

void CheckUtf8Lenient(std::string_view text)
{
    const std::u16string got = KoSimFromUTF8(text);
    if (got != *DecodeUtf8(text, true)) Fail("lenient UTF-8 read differently");
}

void CheckUtf16(std::string_view bytes)
{
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    const std::u32string codePoints = CodePointsOf(units);
    const std::string got = KoSimToUTF8(units.c_str());
    if (got != EncodeUtf8(codePoints)) Fail("UTF-16 to UTF-8 differs");
    // What comes out is well formed and reads back as the text with lone surrogates replaced.
    const std::optional<std::u16string> back = DecodeUtf8(got, false);
    if (!back || CodePointsOf(*back) != codePoints) Fail("UTF-8 of UTF-16 does not read back");
}

void CheckDecimal(std::string_view bytes)
{
    // Units of any value: the bytes read as lenient UTF-8 (the second reading's), so that wide
    // digits and signs show up too.
    const std::u16string text = UpToZero(*DecodeUtf8(bytes, true));
    CVariant source;
    SetString(source, text);
    for (const uint16_t vt : {KO_VT_INT32, KO_VT_UINT32}) {
        const std::optional<int64_t> expected = ReadDecimal(text, vt == KO_VT_INT32);
        CVariant target;
        const int32_t hr = KoVariantChangeType(&target.v, &source.v, 0, vt);
        if ((hr == KO_R_OK) != expected.has_value()) Fail("decimal to tag %u: 0x%08X", vt, static_cast<uint32_t>(hr));
        if (hr != KO_R_OK) {
            if (target.v.vt != KO_VT_EMPTY) Fail("failed decimal changed the target");
            continue;
        }
        const int64_t got = vt == KO_VT_INT32 ? int64_t{target.v.lVal} : int64_t{target.v.ulVal};
        if (target.v.vt != vt || got != *expected) Fail("decimal read differently");
        CVariant back;
        if (KoVariantChangeType(&back.v, &target.v, 0, KO_VT_STRING) != KO_R_OK ||
            KoSimToUTF8(back.v.strVal) != std::to_string(*expected))
            Fail("decimal prints back differently");
    }
    const bool isTrue = text == u"true" || text == u"1";
    const bool isFalse = text == u"false" || text == u"0";
    CVariant flag;
    const int32_t hr = KoVariantChangeType(&flag.v, &source.v, 0, KO_VT_BOOL);
    if ((hr == KO_R_OK) != (isTrue || isFalse)) Fail("boolean text: 0x%08X", static_cast<uint32_t>(hr));
    if (hr == KO_R_OK && (flag.v.vt != KO_VT_BOOL || (flag.v.boolVal != 0) != isTrue)) Fail("boolean read differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int64_t strings = KoSimLiveStrings(), refs = KoSimLiveRefs();
    switch (data[0] % 6) {
        case 0:
            CheckUuid(text);
            break;
        case 1:
            CheckRefText(text);
            break;
        case 2:
            CheckUtf8Strict(text);
            break;
        case 3:
            CheckUtf8Lenient(text);
            break;
        case 4:
            CheckUtf16(text);
            break;
        default:
            CheckDecimal(text);
            break;
    }
    if (KoSimLiveStrings() != strings || KoSimLiveRefs() != refs) Fail("a string or REF was left alive");
    return 0;
}
