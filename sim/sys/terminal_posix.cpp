// Terminal detection: the POSIX side.
#include "sim/sys/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace sim::sys {

bool IsTerminal(int descriptor) { return ::isatty(descriptor) == 1; }

unsigned TerminalColumns(int descriptor)
{
    winsize size{};
    if (!IsTerminal(descriptor) || ::ioctl(descriptor, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

// The streams take bytes as they are already.
void PrepareStandardStreams() {}

}  // namespace sim::sys
