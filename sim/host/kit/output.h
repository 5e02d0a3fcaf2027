// What the host writes about itself: every such line begins with the program's name, so that a
// user who pipes several tools together can tell whose line it is.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

namespace host {

// The host's exit statuses, the same for the command line and the server (the command line's
// --help lists them).
enum Exit : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,
    kExitMalformedId = 3,
    kExitUnknownId = 4,
    kExitAddon = 5,
    kExitRefused = 6,
    kExitError = 7,
    kExitTimeout = 8,
    kExitModel = 9,
    kExitListen = 10,
};

constexpr std::string_view kMessagePrefix = "talvik-host: ";

// Writes "talvik-host: MESSAGE" and a newline to out, and flushes it (a test or a script may be
// waiting for the line, the address of the server for one).
void Say(std::ostream& out, std::string_view message);
// "talvik-host: warning: MESSAGE" on standard error.
void Warn(std::string_view message);
// "talvik-host: MESSAGE" on standard error; returns status, for `return Fail(..., kExitX);`.
int Fail(std::string_view message, int status);
// Called by Fail with each failure after its line is written (the command line's --json writes
// the first one again, as an object on standard output). Set once, before any thread fails.
void SetFailureListener(std::function<void(std::string_view message, int status)> listener);

}  // namespace host
