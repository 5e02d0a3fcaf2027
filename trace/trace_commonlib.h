// The trace engine REP/REPCommonLib: the generic reporting add-on. Including this header registers the engine's flags for the including file.
#pragma once

#include "trace/tracerecord.h"

namespace {
const KoTrace::detail::CFlagRegistration s_traceFlags_commonlib(KoTrace::g_engineCommonLib);
}  // namespace
