// Interface ids that the add-on does not take as compile-time constants.
#pragma once

#include "platform/kotypes.h"

namespace REP {
// Parsed from its text when the library is loaded; all zero if the core library rejected it.
extern const UUID IID_IReportingExtension;
}  // namespace REP
