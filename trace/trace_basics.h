// The trace engine PI/Basics: the shared component base. Including this header registers the engine's flags for the including file.
#pragma once

#include "trace/tracerecord.h"

namespace {
const KoTrace::detail::CFlagRegistration s_traceFlags_basics(KoTrace::g_engineBasics);
}  // namespace
