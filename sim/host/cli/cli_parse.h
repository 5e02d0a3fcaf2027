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
#include "sim/host/kit/hostkit.h"
#include "sim/host/kit/texts.h"
#include "sim/plant/plant.h"

namespace host {

// Without --lcid, the language of the environment: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty decides, as for the C library's messages; kInvariantLcid when that names
// no language of the table (C, POSIX, or one the table lacks) or none is set.
constexpr int32_t kInvariantLcid = 127;
int32_t LcidOfEnvironment();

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
