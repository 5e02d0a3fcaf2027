// Texts of the stand-in core library: the REF text form, UUID parsing, error texts and the UTF-8
// helpers.
#include "platform/kocore.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/common/utf.h"
#include "sim/kocore/kocore_internal.h"
#include "sim/kocore/kocore_sim.h"

using namespace kocore_internal;

namespace {

// Turns texts into REF fields and UUIDs, and REF blocks and error codes into texts. Both parsers
// share one hex digit test and are strict: they accept the whole text or fail. ParseRefFields is
// also the path that variant conversion takes from a string to a REF, so a change to the grammar
// shows in both places. New strings and REFs come from the allocation helpers, which give null
// when memory runs out, and they belong to the caller.
int HexValue(char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct ErrorEntry {
    int32_t code;
    const char* text;
    const char* description;
};

constexpr ErrorEntry kErrors[] = {
    {KO_R_OK, "KO_R_OK", "The operation succeeded."},
    {KO_R_FAIL, "KO_R_FAIL", "The operation failed."},
    {KO_R_NOT_IMPLEMENTED, "KO_R_NOT_IMPLEMENTED", "The operation is not implemented."},
    {KO_R_INVALID_ARGUMENTS, "KO_R_INVALID_ARGUMENTS", "One or more arguments are invalid."},
    {KO_R_INVALID_POINTER, "KO_R_INVALID_POINTER", "A required pointer is null or invalid."},
    {KO_R_NO_INTERFACE, "KO_R_NO_INTERFACE", "The object does not support the requested interface."},
    {KO_R_INVALID_OBJECT_STATE, "KO_R_INVALID_OBJECT_STATE", "The object is not in a state that allows the operation."},
    {KO_R_NO_MORE_DATA, "KO_R_NO_MORE_DATA", "No more data is available."},
    {KO_R_CLASS_NOT_AVAILABLE, "KO_R_CLASS_NOT_AVAILABLE", "The requested class is not available."},
};

// Linear scan of the table; null marks a code without an entry, which both exported lookups turn
// into KO_R_INVALID_ARGUMENTS.
const ErrorEntry* FindError(int32_t code) noexcept
{
    for (const ErrorEntry& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

}  // namespace

namespace kocore_internal {

// Reads exactly n characters, so the text needs no terminating zero. Fields are stored as they are
// parsed: after a false return the leading ones may already be overwritten, so callers pass a
// local array.
bool ParseRefFields(const char* text, size_t n, uint32_t (&fields)[6]) noexcept
{
    size_t i = 0;
    for (int f = 0; f < 6; ++f) {
        if (f > 0) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
        uint32_t value = 0;
        size_t digits = 0;
        while (i < n && HexValue(text[i]) >= 0) {
            // The limit counts digits, not magnitude: "000000001" fails although its value is 1.
            // Eight digits fill 32 bits exactly, so the shift below never loses any.
            if (++digits > 8) return false;
            value = (value << 4) | static_cast<uint32_t>(HexValue(text[i]));
            ++i;
        }
        if (digits == 0) return false;
        fields[f] = value;
    }
    // Refuses leftovers: "1.2.3.4.5.6.7" stops at the last dot with i = 11 while n = 13.
    return i == n;
}

}  // namespace kocore_internal

extern "C" {

KOCORE_EXPORT int32_t KoUUIDFromString(const char* text, UUID* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    std::memset(pOut, 0, sizeof(UUID));
    if (!text) return KO_R_INVALID_POINTER;
    uint8_t bytes[16];
    size_t b = 0;
    // Each turn takes a hyphen or a pair of digits, the extra ++i stepping over the second one.
    // The groups hold 8, 4, 4, 4 and 12 digits, all even, so no pair straddles a hyphen.
    for (size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return KO_R_INVALID_ARGUMENTS;
            continue;
        }
        const int hi = HexValue(text[i]);
        // The second digit is read only after a valid first one, so a text that ends early stops
        // at its zero.
        const int lo = hi < 0 ? -1 : HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return KO_R_INVALID_ARGUMENTS;
        bytes[b++] = static_cast<uint8_t>((hi << 4) | lo);
        ++i;
    }
    if (text[36] != '\0') return KO_R_INVALID_ARGUMENTS;
    UUID id;
    // Built by shifts, so the result does not depend on the host's byte order: "00112233-..."
    // gives Data1 = 0x00112233.
    id.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
    id.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    id.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    *pOut = id;
    return KO_R_OK;
}

KOCORE_EXPORT int32_t KoErrorInfoGetText(int32_t code, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    const ErrorEntry* e = FindError(code);
    if (!e) return KO_R_INVALID_ARGUMENTS;
    *pOut = NewStringFromAscii(e->text);
    return *pOut ? KO_R_OK : KO_R_FAIL;
}

KOCORE_EXPORT int32_t KoErrorInfoGetDescription(int32_t code, KOSTR* pOut)
{
    if (!pOut) return KO_R_INVALID_POINTER;
    *pOut = nullptr;
    const ErrorEntry* e = FindError(code);
    if (!e) return KO_R_INVALID_ARGUMENTS;
    *pOut = NewStringFromAscii(e->description);
    return *pOut ? KO_R_OK : KO_R_FAIL;
}
}  // extern "C"

std::string KoSimRefToText(const KoRefBlock* ref)
{
    if (!ref) return "null";
    // Six fields of up to 8 digits, five dots and the zero need at most 54 characters.
    char buffer[64];
    const uint32_t* f = ref->m_fields;
    std::snprintf(buffer, sizeof buffer, "%x.%x.%x.%x.%x.%x", f[0], f[1], f[2], f[3], f[4], f[5]);
    return buffer;
}

bool KoSimRefFromText(const std::string& text, REF* out)
{
    if (!out) return false;
    *out = nullptr;
    uint32_t fields[6];
    if (!ParseRefFields(text.data(), text.size(), fields)) return false;
    *out = KoSimMakeREF(fields);
    return *out != nullptr;
}

REF KoSimMakeREF(const uint32_t (&fields)[6])
{
    KoRefBlock block;
    std::memcpy(block.m_fields, fields, sizeof block.m_fields);
    return NewRefCopy(block);
}

std::u16string KoSimFromUTF8(std::string_view text) { return sim::utf::FromUtf8(text); }

std::string KoSimToUTF8(const char16_t* text) { return sim::utf::ToUtf8(text); }
