// Whether a stream of the process is a terminal, where output for a person (colours, progress)
// may differ from output for a program.
#pragma once

namespace sim::sys {

// The process's standard streams by their numbers (0 input, 1 output, 2 errors) or another open
// descriptor: false for a file, a pipe, a closed descriptor.
bool IsTerminal(int descriptor);

// The columns of the terminal on the descriptor, as it reports them; 0 when it is no terminal or
// reports none.
unsigned TerminalColumns(int descriptor);

// Readies standard output and standard error for this program's bytes: UTF-8 with "\n" line ends,
// written as they are (Windows would otherwise write "\r\n" for each "\n", and a console would
// read the bytes in its own code page), so that a command writes the same bytes on every system.
void PrepareStandardStreams();

}  // namespace sim::sys
