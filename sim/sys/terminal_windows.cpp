// Terminal detection: the Windows side. A console answers GetConsoleMode; a file, a pipe or the
// NUL device does not (the C runtime's _isatty says yes for NUL too).
#include "sim/sys/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace sim::sys {

bool IsTerminal(int descriptor)
{
    DWORD which = 0;
    switch (descriptor) {
        case 0:
            which = STD_INPUT_HANDLE;
            break;
        case 1:
            which = STD_OUTPUT_HANDLE;
            break;
        case 2:
            which = STD_ERROR_HANDLE;
            break;
        default:
            return false;
    }
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

unsigned TerminalColumns(int descriptor)
{
    if (!IsTerminal(descriptor)) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    HANDLE handle = GetStdHandle(descriptor == 2   ? STD_ERROR_HANDLE
                                 : descriptor == 0 ? STD_INPUT_HANDLE
                                                   : STD_OUTPUT_HANDLE);
    if (!GetConsoleScreenBufferInfo(handle, &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

void PrepareStandardStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (IsTerminal(1) || IsTerminal(2)) SetConsoleOutputCP(CP_UTF8);
}

}  // namespace sim::sys
