// The texts both faces of the host read: a result code, an LCID, a timeout and a node id. Every
// parser reads the whole text or fails; on failure it leaves its output alone and sets error to a
// short sentence for the user. Each formatter's text parses back to the same value.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/host/kit/hostkit.h"

namespace host {

// Digits only, base 10 or 16: no sign, no space, no prefix (from_chars takes none of them).
template <class T> bool ParseDigits(std::string_view text, T& value, int base = 10)
{
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// A text as the messages quote what they refuse: 'text'.
inline std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- result codes: a KO_R_ name, or a number (decimal, or hexadecimal after 0x) of 32 bits;
// the formatter is the kit's CodeName ----
bool ParseCode(std::string_view text, int32_t& code);

// ---- LCID: decimal digits (leading zeros stay decimal), 0 to INT32_MAX, or a locale name of the
// plant's table ("de-DE", "de"; a region it lacks falls back to the language), also in the POSIX
// form of the environment ("de_DE.UTF-8", "de_DE@euro": the codeset and modifier are ignored) ----
bool ParseLcid(std::string_view text, int32_t& lcid, std::string& error);
std::string FormatLcid(int32_t lcid);
// The known locale names with their LCIDs, for the help: "en 1033, en-US 1033, ...".
std::string KnownLocaleNames();

// ---- timeout: a finite number of seconds, more than 0 and at most kMaxTimeoutSeconds ----
constexpr double kMaxTimeoutSeconds = 86400;  // a day
bool ParseTimeout(std::string_view text, double& seconds, std::string& error);
std::string FormatTimeout(double seconds);
// The wait for a parsed timeout, rounded up to whole milliseconds (never zero).
std::chrono::milliseconds TimeoutDuration(double seconds);

// ---- counts: decimal digits only (no sign, no space, at most 19), from low to high ----
bool ParseCount(std::string_view text, uint64_t low, uint64_t high, uint64_t& value, std::string& error);

// ---- node ids: the REF text form, six '.'-separated fields of 1 to 8 hexadecimal digits ----
bool ParseRef(std::string_view text, sim::Ref& ref, std::string& error);
std::string FormatRef(const KoRefBlock* ref);  // "null" for a null REF, which does not parse

}  // namespace host
