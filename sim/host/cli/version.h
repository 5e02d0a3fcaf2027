// talvik-host --version: the project's version, and the path and GNU build id of the add-on the
// host would load.
#pragma once

#include <string>

#include "sim/host/cli/session.h"
#include "sim/sys/build_id.h"

namespace host {

// Prints "talvik-host VERSION", "add-on: PATH" and "build id: HEX". Loads the add-on without
// initialising it. When it cannot be loaded: "add-on: not found (looked for PATH, ...)", the
// loader's reason on standard error, and still kExitOk.
int PrintVersion(const CommonOptions& options);

}  // namespace host
