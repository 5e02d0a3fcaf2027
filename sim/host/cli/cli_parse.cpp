// The command line's own value parser: the platform faults of --fault.
#include "sim/host/cli/cli_parse.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace host {

// The first variable that is set and not empty settles the result, even when its value is not
// understood: if ParseLcid rejects LC_ALL, LANG is not consulted. The error text is dropped, since
// a bad environment falls back to kInvariantLcid instead of failing.
int32_t LcidOfEnvironment()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value) continue;
        int32_t lcid = kInvariantLcid;
        std::string ignored;
        // Digits are no locale of the environment, whatever ParseLcid would make of them.
        const std::string_view locale(value);
        // Only a leading digit is refused here, so a value such as 1031 gives the invariant
        // language, while digits further on are left to ParseLcid.
        if (locale.find_first_of("0123456789") == 0 || !ParseLcid(locale, lcid, ignored)) return kInvariantLcid;
        return lcid;
    }
    return kInvariantLcid;
}

// ---- platform faults ----

namespace {

struct FaultKindName {
    PlatformFault::Kind kind;
    std::string_view name;
};
// Read in both directions, by ParseFault from name to kind and by FormatFault from kind to name.
// ReturnCode has no entry because its text starts with the stage. A new kind needs an entry here
// and a case in ApplyFault, and in the switches of ParseFault and FormatFault if it takes a value.
constexpr FaultKindName kFaultKinds[] = {
    {PlatformFault::Kind::CallbackCode, "callback"}, {PlatformFault::Kind::NullList, "null-list"},
    {PlatformFault::Kind::EmptyItem, "empty-item"},  {PlatformFault::Kind::CallTwice, "twice"},
    {PlatformFault::Kind::NeverCall, "never"},       {PlatformFault::Kind::Batches, "batches"},
};

// Joins the stage names with commas for the error messages; with readOnly it leaves out the stages
// that ParseFault would refuse for a named kind.
std::string StageList(bool readOnly)
{
    std::string out;
    for (size_t i = 0; i < sim::plant::kStageCount; ++i) {
        const auto stage = static_cast<sim::plant::Stage>(i);
        if (readOnly && !sim::plant::IsReadStage(stage)) continue;
        if (!out.empty()) out += ", ";
        out += sim::plant::StageName(stage);
    }
    return out;
}

}  // namespace

// Splits at the first '=' and looks the left side up as a kind name; if it is none, the text is
// read as STAGE=CODE. Kind names are tried first, so a stage with the same name as a kind could
// not be reached.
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
    // Filled in step by step and copied to fault only on success, so a failure leaves the caller's
    // value alone. Fields the kind does not use keep their defaults, which lets operator== compare
    // parsed faults field by field.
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
        parsed.kind = PlatformFault::Kind::ReturnCode;
        parsed.stage = *stage;
        fault = parsed;
        return true;
    }

    parsed.kind = kind->kind;
    const size_t colon = right.find(':');
    // Without a colon the position is npos, and substr then takes the whole right side as the
    // stage name.
    const std::string_view stageName = right.substr(0, colon);
    // Kept apart from value because "twice=STAGE:" and "twice=STAGE" both give an empty value, yet
    // only the second is accepted.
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
            // The code is not optional: with no colon, ParseCode gets an empty text and decides.
            if (!ParseCode(value, parsed.code)) {
                error = where + Quoted(value) + " is not a result code (a KO_R_ name or a number)";
                return false;
            }
            break;
        case PlatformFault::Kind::EmptyItem:
            // Without a colon the index stays at its default of 0, the first item.
            if (hasValue && !ParseDigits(value, parsed.number)) {
                error = where + Quoted(value) + " is not an index (decimal)";
                return false;
            }
            break;
        case PlatformFault::Kind::Batches:
            // Zero is refused separately because it is a valid number but no possible count of
            // callbacks.
            if (!ParseDigits(value, parsed.number) || parsed.number == 0) {
                error = where + "batches needs a count of 1 or more";
                return false;
            }
            break;
        default:
            // Null-list, twice and never end up here; even a bare colon after the stage is an
            // error.
            if (hasValue) {
                error = where + std::string(kind->name) + " takes a stage only";
                return false;
            }
            break;
    }
    fault = parsed;
    return true;
}

std::string FormatFault(const PlatformFault& fault)
{
    const std::string stage = sim::plant::StageName(fault.stage);
    // Handled before the table lookup, which would find no name for this kind.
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
            // The index is written even when it is 0, so "empty-item=STAGE" comes back as
            // "empty-item=STAGE:0", which parses to an equal fault.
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
    // There is no default case, so a kind missing here would be ignored without a message.
    switch (fault.kind) {
        case Kind::ReturnCode:
            faults.FailCall(fault.stage, fault.code);
            break;
        case Kind::CallbackCode:
            faults.FailCallback(fault.stage, fault.code);
            break;
        case Kind::NullList:
            // Each of these lambdas sets one field and leaves the rest of the stage's Fault as it
            // was handed in.
            faults.Update(fault.stage, [](sim::plant::Fault& f) { f.nullList = true; });
            break;
        case Kind::EmptyItem:
            // Captures fault by reference, so the lambda may only run while the caller's fault is
            // alive.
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
