// The host's command-line value parsers and their formatters.
#include "sim/host/cli_parse.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"

namespace host {
namespace {

// Digits only, base 10 or 16: no sign, no space, no prefix (from_chars takes none of them).
template <class T> bool ParseDigits(std::string_view text, T& value, int base = 10)
{
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // A number that is only part of the text fails here: for "12x" from_chars reports no error but
    // stops at the x, short of the end. A value too large for T comes back as an error, so T sets
    // the upper limit.
    return error == std::errc() && end == text.data() + text.size();
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// ---- result codes ----

}  // namespace

// Tries a known name first, then 0x hexadecimal, then decimal. The number forms meet in the same
// 32 bits: 0x80004005, 2147500037 and -2147467259 all give one code. The caller's code is written
// only on success.
bool ParseCode(std::string_view text, int32_t& code)
{
    if (const std::optional<int32_t> named = CodeFromName(text)) {
        code = *named;
        return true;
    }
    // A bare "0x" is too short for this branch and falls through to the decimal parse, which stops
    // at the x and refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // The 32-bit target makes from_chars refuse anything above 0xFFFFFFFF, so the cast below
        // only reinterprets the bits.
        uint32_t value = 0;
        if (!ParseDigits(text.substr(2), value, 16)) return false;
        code = static_cast<int32_t>(value);
        return true;
    }
    const bool negative = !text.empty() && text[0] == '-';
    // Held in 64 bits so that a value just past the 32-bit limits is still read and can be
    // compared with them below.
    uint64_t magnitude = 0;
    if (!ParseDigits(negative ? text.substr(1) : text, magnitude)) return false;
    if (negative) {
        // The limit is 2147483648, one more than INT32_MAX, because that is the magnitude of
        // INT32_MIN. The negation runs in 64 bits since an int32_t cannot hold that magnitude as a
        // positive number.
        if (magnitude > uint64_t{1} << 31) return false;
        code = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
    } else {
        // Decimal input may go up to 4294967295, the unsigned spelling of a code whose top bit is
        // set; 4294967295 itself becomes -1.
        if (magnitude > UINT32_MAX) return false;
        code = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    }
    return true;
}

// ---- LCID ----

bool ParseLcid(std::string_view text, int32_t& lcid, std::string& error)
{
    // Settled before anything else so that a number that is too large gets the range message and
    // not the one about locale names. A number that overflows even 64 bits fails in ParseDigits
    // and gets the same range message.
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
    // Recognised only to choose the message: "-5" is reported as out of range, while "-x" goes on
    // to the locale check.
    const bool signedNumber = text.size() > 1 && (text[0] == '-' || text[0] == '+') &&
                              text.find_first_not_of("0123456789", 1) == std::string_view::npos;
    if (signedNumber) {
        error = Quoted(text) + " is not in range 0 to " + std::to_string(INT32_MAX);
        return false;
    }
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
    error = Quoted(text) + " is not a number (decimal) nor a known locale name";
    return false;
}

std::string FormatLcid(int32_t lcid) { return std::to_string(lcid); }

std::string KnownLocaleNames()
{
    std::string out;
    for (const sim::plant::LocaleLcid& entry : sim::plant::KnownLocales()) {
        std::string name(entry.locale);
        const size_t dash = name.find('-');
        // Upper-cases from the first dash to the end, so "de-de" becomes "de-DE"; the dash itself
        // is unchanged. A name with no dash starts the loop at its own end and stays as it is. The
        // cast to unsigned char is needed because toupper is undefined for negative char values.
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
        // strtod needs a terminating null, which a string_view does not promise.
        const std::string copy(text);
        char* end = nullptr;
        value = std::strtod(copy.c_str(), &end);
        // The character check lets through texts such as "1-2" or "1.5e", where strtod stops
        // early. Turning those into nan sends them to the same message as text with foreign
        // characters.
        if (end != copy.c_str() + copy.size()) value = std::nan("");
    }
    if (!plain || std::isnan(value)) {
        error = Quoted(text) + " is not a number of seconds";
        return false;
    }
    // Also catches overflow: "1e999" passes the character check, strtod returns infinity, and the
    // upper bound refuses it.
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
    // Seventeen significant digits are enough for any IEEE double, so a finite value reads back
    // exactly by the last round at the latest. 1234.5678 prints as 1234.57, then 1234.568, and
    // stops at precision 8 with 1234.5678. The longest such text has 24 characters and fits the
    // buffer.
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
    // Rounding up keeps a tiny timeout from turning into a zero wait: 0.0004 seconds is 0.4 and
    // becomes 1 millisecond, and 1.2345 seconds becomes 1235.
    const double millis = std::ceil(seconds * 1e3);
    return std::chrono::milliseconds(millis < 1 ? 1 : static_cast<int64_t>(millis));
}

// ---- node ids ----

bool ParseRef(std::string_view text, sim::Ref& ref, std::string& error)
{
    // Parsed into a local first, so the caller's ref keeps its old value when the text is refused.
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

// ---- platform faults ----

namespace {

struct FaultKindName {
    PlatformFault::Kind kind;
    std::string_view name;
};
// Read in both directions: ParseFault goes from name to kind, FormatFault from kind to name.
// ReturnCode has no entry because it is written STAGE=CODE, with no kind word.
constexpr FaultKindName kFaultKinds[] = {
    {PlatformFault::Kind::CallbackCode, "callback"}, {PlatformFault::Kind::NullList, "null-list"},
    {PlatformFault::Kind::EmptyItem, "empty-item"},  {PlatformFault::Kind::CallTwice, "twice"},
    {PlatformFault::Kind::NeverCall, "never"},       {PlatformFault::Kind::Batches, "batches"},
};

std::string StageList(bool readOnly)
{
    std::string out;
    // Relies on the stages being numbered from 0 to kStageCount - 1 without gaps.
    for (size_t i = 0; i < sim::plant::kStageCount; ++i) {
        const auto stage = static_cast<sim::plant::Stage>(i);
        if (readOnly && !sim::plant::IsReadStage(stage)) continue;
        if (!out.empty()) out += ", ";
        out += sim::plant::StageName(stage);
    }
    return out;
}

}  // namespace

// Splits at the first '='. A left side found in kFaultKinds means KIND=STAGE with an optional
// ":VALUE"; anything else is read as STAGE=CODE. Kind names are looked up first, so a stage
// sharing a kind's name could not be given a return code here. The fault is assigned only once the
// whole text is accepted.
bool ParseFault(std::string_view text, PlatformFault& fault, std::string& error)
{
    const std::string where = Quoted(text) + ": ";
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        error = where + "no '=' (STAGE=CODE or KIND=STAGE...)";
        return false;
    }
    const std::string_view left = text.substr(0, eq);
    const std::string_view right = text.substr(eq + 1);
    PlatformFault parsed;

    const FaultKindName* kind = nullptr;
    for (const FaultKindName& entry : kFaultKinds) {
        if (entry.name == left) kind = &entry;
    }
    if (!kind) {
        // STAGE=CODE: the left side can only be a stage.
        const std::optional<sim::plant::Stage> stage = sim::plant::StageFromName(left);
        if (!stage) {
            error = where + "unknown stage " + Quoted(left) + " (stages: " + StageList(false) + ")";
            return false;
        }
        if (!ParseCode(right, parsed.code)) {
            error = where + Quoted(right) + " is not a result code (a KO_R_ name or a number)";
            return false;
        }
        // Any stage may have a return code; the read-stage check further down applies only to the
        // named kinds.
        parsed.kind = PlatformFault::Kind::ReturnCode;
        parsed.stage = *stage;
        fault = parsed;
        return true;
    }

    parsed.kind = kind->kind;
    const size_t colon = right.find(':');
    const std::string_view stageName = right.substr(0, colon);
    // Kept apart from the value because "never=STAGE:" has a colon but an empty value, and must be
    // refused where "never=STAGE" is accepted.
    const bool hasValue = colon != std::string_view::npos;
    const std::string_view value = hasValue ? right.substr(colon + 1) : std::string_view();
    const std::optional<sim::plant::Stage> stage = sim::plant::StageFromName(stageName);
    if (!stage || !sim::plant::IsReadStage(*stage)) {
        error = where + (stage ? Quoted(stageName) + " is not a read stage" : "unknown stage " + Quoted(stageName)) +
                " (" + std::string(kind->name) + " takes one of " + StageList(true) + ")";
        return false;
    }
    parsed.stage = *stage;
    switch (parsed.kind) {
        case PlatformFault::Kind::CallbackCode:
            // The code is mandatory: without a colon the value is empty and leaves no digits to
            // parse.
            if (!ParseCode(value, parsed.code)) {
                error = where + Quoted(value) + " is not a result code (a KO_R_ name or a number)";
                return false;
            }
            break;
        case PlatformFault::Kind::EmptyItem:
            // The index is optional. When it is left out, parsed.number keeps the value a new
            // PlatformFault starts with.
            if (hasValue && !ParseDigits(value, parsed.number)) {
                error = where + Quoted(value) + " is not an index (decimal)";
                return false;
            }
            break;
        case PlatformFault::Kind::Batches:
            // The count is mandatory, since an empty value fails in ParseDigits.
            if (!ParseDigits(value, parsed.number) || parsed.number == 0) {
                error = where + "batches needs a count of 1 or more";
                return false;
            }
            break;
        default:
            // The null-list, twice and never kinds arrive here.
            if (hasValue) {
                error = where + std::string(kind->name) + " takes a stage only";
                return false;
            }
            break;
    }
    fault = parsed;
    return true;
}

// Writes the notation ParseFault reads. For empty-item the index is always printed, so a fault
// given without one comes back with its default shown.
std::string FormatFault(const PlatformFault& fault)
{
    const std::string stage = sim::plant::StageName(fault.stage);
    if (fault.kind == PlatformFault::Kind::ReturnCode) return stage + "=" + CodeName(fault.code);
    std::string kind;
    for (const FaultKindName& entry : kFaultKinds) {
        if (entry.kind == fault.kind) kind = entry.name;
    }
    std::string out = kind + "=" + stage;
    switch (fault.kind) {
        case PlatformFault::Kind::CallbackCode:
            out += ":" + CodeName(fault.code);
            break;
        case PlatformFault::Kind::EmptyItem:
        case PlatformFault::Kind::Batches:
            out += ":" + std::to_string(fault.number);
            break;
        default:
            break;
    }
    return out;
}

void ApplyFault(sim::plant::Faults& faults, const PlatformFault& fault)
{
    using Kind = PlatformFault::Kind;
    // There is no default case: a kind added to the enum and to kFaultKinds but not here would
    // parse and then do nothing.
    switch (fault.kind) {
        case Kind::ReturnCode:
            faults.FailCall(fault.stage, fault.code);
            break;
        case Kind::CallbackCode:
            faults.FailCallback(fault.stage, fault.code);
            break;
        case Kind::NullList:
            // This and the other Update calls set one field of the Fault they are handed and leave
            // its other fields alone.
            faults.Update(fault.stage, [](sim::plant::Fault& f) { f.nullList = true; });
            break;
        case Kind::EmptyItem:
            faults.Update(fault.stage, [&](sim::plant::Fault& f) { f.emptyItemAt = fault.number; });
            break;
        case Kind::CallTwice:
            faults.Update(fault.stage, [](sim::plant::Fault& f) { f.callTwice = true; });
            break;
        case Kind::NeverCall:
            faults.Update(fault.stage, [](sim::plant::Fault& f) { f.neverCall = true; });
            break;
        case Kind::Batches:
            faults.Update(fault.stage, [&](sim::plant::Fault& f) { f.batches = fault.number; });
            break;
    }
}

}  // namespace host
