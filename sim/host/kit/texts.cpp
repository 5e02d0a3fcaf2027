// The texts both faces of the host read (a result code, an LCID, a timeout, a node id), each with
// a formatter whose text parses back to the same value.
#include "sim/host/kit/texts.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"

namespace host {

// ---- result codes ----

bool ParseCode(std::string_view text, int32_t& code)
{
    if (const std::optional<int32_t> named = CodeFromName(text)) {
        code = *named;
        return true;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint32_t value = 0;
        if (!ParseDigits(text.substr(2), value, 16)) return false;
        code = static_cast<int32_t>(value);
        return true;
    }
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude = 0;
    if (!ParseDigits(negative ? text.substr(1) : text, magnitude)) return false;
    if (negative) {
        if (magnitude > uint64_t{1} << 31) return false;
        code = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    } else {
        if (magnitude > UINT32_MAX) return false;
        code = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    }
    return true;
}

// ---- counts ----

bool ParseCount(std::string_view text, uint64_t low, uint64_t high, uint64_t& value, std::string& error)
{
    const bool digits =
        !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) {
        error = "'" + std::string(text) + "' is not a number (decimal digits)";
        return false;
    }
    const uint64_t read = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (read < low || read > high) {
        error = "'" + std::string(text) + "' is out of range: " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    }
    value = read;
    return true;
}

// ---- LCID ----

bool ParseLcid(std::string_view text, int32_t& lcid, std::string& error)
{
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
        uint64_t value = 0;
        if (!ParseDigits(text, value) || value > INT32_MAX) {
            error = Quoted(text) + " is not in range 0 to " + std::to_string(INT32_MAX);
            return false;
        }
        lcid = static_cast<int32_t>(value);
        return true;
    }
    const bool signedNumber = text.size() > 1 && (text[0] == '-' || text[0] == '+') &&
                              text.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (signedNumber) {
        error = Quoted(text) + " is not in range 0 to " + std::to_string(INT32_MAX);
        return false;
    }
    // A POSIX locale's codeset and modifier say nothing of the language: de_DE.UTF-8@euro is de_DE.
    const std::string_view whole = text;
    text = text.substr(0, std::min(text.find_first_of(".@"), text.size()));
    // A locale name is letters and '-' or '_'; anything else is not one, even if the
    // language-only fallback would find something.
    const bool name = !text.empty() && text.find_first_not_of(
                                           "abcdefghijklmnopqrstuvwxyz"
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ-_") == std::string_view::npos;
    if (name) {
        if (const std::optional<uint32_t> known = sim::plant::LcidOfLocale(text)) {
            lcid = static_cast<int32_t>(*known);
            return true;
        }
    }
    error = Quoted(whole) + " is not a number (decimal) nor a known locale name";
    return false;
}

std::string FormatLcid(int32_t lcid) { return std::to_string(lcid); }

std::string KnownLocaleNames()
{
    std::string out;
    for (const sim::plant::LocaleLcid& entry : sim::plant::KnownLocales()) {
        std::string name(entry.locale);
        const size_t dash = name.find('-');
        for (size_t i = dash == std::string::npos ? name.size() : dash; i < name.size(); ++i) {
            name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
        }
        if (!out.empty()) out += ", ";
        out += name + " " + std::to_string(entry.lcid);
    }
    return out;
}

// ---- timeout ----

bool ParseTimeout(std::string_view text, double& seconds, std::string& error)
{
    // Plain decimal notation only: strtod would also take "nan", "inf", hexadecimal and spaces.
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
    double value = 0;
    if (plain) {
        const std::string copy(text);
        char* end = nullptr;
        value = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) value = std::nan("");
    }
    if (!plain || std::isnan(value)) {
        error = Quoted(text) + " is not a number of seconds";
        return false;
    }
    if (!(value > 0 && value <= kMaxTimeoutSeconds)) {
        error = Quoted(text) + " is out of range: more than 0 and at most " + FormatTimeout(kMaxTimeoutSeconds) +
                " seconds";
        return false;
    }
    seconds = value;
    return true;
}

std::string FormatTimeout(double seconds)
{
    // The shortest of the usual forms that reads back as the same double.
    char text[32];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, seconds);
        if (std::strtod(text, nullptr) == seconds) break;
    }
    return text;
}

std::chrono::milliseconds TimeoutDuration(double seconds)
{
    // Bounded by the parser, so the product fits: at most 8.64e7 milliseconds. Outside the
    // parser's range (or nan) the longest wait the parser allows.
    if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) seconds = kMaxTimeoutSeconds;
    const double millis = std::ceil(seconds * 1e3);
    return std::chrono::milliseconds(millis < 1 ? 1 : static_cast<int64_t>(millis));
}

// ---- node ids ----

bool ParseRef(std::string_view text, sim::Ref& ref, std::string& error)
{
    sim::Ref parsed;
    if (!KoSimRefFromText(std::string(text), parsed.put())) {
        error = "the id " + Quoted(text) +
                " does not parse: an id is six '.'-separated hexadecimal fields, as the hierarchy command prints";
        return false;
    }
    ref = std::move(parsed);
    return true;
}

std::string FormatRef(const KoRefBlock* ref) { return KoSimRefToText(ref); }

}  // namespace host
