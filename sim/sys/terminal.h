// Whether a stream of the process is a terminal, where output for a person (colours, progress)
// may differ from output for a program.
#pragma once

namespace sim::sys {

// The process's standard streams by their numbers (0 input, 1 output, 2 errors) or another open
// descriptor: false for a file, a pipe, a closed descriptor.
bool IsTerminal(int descriptor);

}  // namespace sim::sys
