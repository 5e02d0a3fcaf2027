// The interface id of the reporting extension, which the generic add-on answers; not a
// compile-time constant.
#pragma once

#include "platform/kotypes.h"

namespace REP {
// Parsed from its text when the library is loaded; all zero if the core library rejected it.
extern const UUID IID_IReportingExtension;
}  // namespace REP
