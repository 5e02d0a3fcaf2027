// The trace engine REP/REPContextAddon: the hierarchy add-on, its methods and replies. Including this header registers the engine's flags for the including file.
#pragma once

#include "trace/tracerecord.h"

namespace {
const KoTrace::detail::CFlagRegistration s_traceFlags_contextaddon(KoTrace::g_engineContextAddon);
}  // namespace
