// Parsers of the values the host's command line takes, each with a formatter whose text parses
// back to the same value. Every parser reads the whole text or fails; on failure it leaves its
// output alone and sets error to a short sentence for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/host/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

// ---- result codes: a KO_R_ name, or a number (decimal, or hexadecimal after 0x) of 32 bits;
// the formatter is the kit's CodeName ----
bool ParseCode(std::string_view text, int32_t& code);

// ---- LCID: decimal digits (leading zeros stay decimal), 0 to INT32_MAX, or a locale name of the
// plant's table ("de-DE", "de"; a region it lacks falls back to the language) ----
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

// ---- node ids: the REF text form, six '.'-separated fields of 1 to 8 hexadecimal digits ----
bool ParseRef(std::string_view text, sim::Ref& ref, std::string& error);
std::string FormatRef(const KoRefBlock* ref);  // "null" for a null REF, which does not parse

// ---- platform faults of the testing option --fault ----
//   STAGE=CODE                 the call returns CODE
//   callback=STAGE:CODE        the reply is called back with CODE
//   null-list=STAGE            the reply receives a null list
//   empty-item=STAGE[:INDEX]   GetItem(INDEX, default 0) succeeds without an item
//   twice=STAGE                the reply is called twice
//   never=STAGE                the reply is released without a call
//   batches=STAGE:N            the items come in N callbacks (N >= 1)
// Every kind but the first takes a read stage only.
struct PlatformFault {
    enum class Kind { ReturnCode, CallbackCode, NullList, EmptyItem, CallTwice, NeverCall, Batches };
    Kind kind = Kind::ReturnCode;
    sim::plant::Stage stage = sim::plant::Stage::GetHierarchies;
    int32_t code = 0;  // ReturnCode, CallbackCode
    uint32_t number = 0;  // EmptyItem: the index; Batches: the count

    bool operator==(const PlatformFault& other) const
    {
        return kind == other.kind && stage == other.stage && code == other.code && number == other.number;
    }
    bool operator!=(const PlatformFault& other) const { return !(*this == other); }
};
bool ParseFault(std::string_view text, PlatformFault& fault, std::string& error);
std::string FormatFault(const PlatformFault& fault);
void ApplyFault(sim::plant::Faults& faults, const PlatformFault& fault);

}  // namespace host
