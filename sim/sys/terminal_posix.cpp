// Terminal detection: the POSIX side.
#include "sim/sys/terminal.h"

#include <unistd.h>

namespace sim::sys {

bool IsTerminal(int descriptor) { return ::isatty(descriptor) == 1; }

// The streams take bytes as they are already.
void PrepareStandardStreams() {}

}  // namespace sim::sys
