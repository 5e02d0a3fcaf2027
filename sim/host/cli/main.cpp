// talvik-host: loads the add-on beside the simulated platform and calls its methods, as the
// reporting service does, printing the node records as text, a tree or JSON. This file reads the
// command line and dispatches to the command (commands.h).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/cli/cli_parse.h"
#include "sim/host/cli/commands.h"
#include "sim/host/cli/version.h"
#include "sim/host/kit/output.h"
#include "sim/sys/terminal.h"

namespace {

using namespace host::commands;

// The add-on's trace records are for whoever asks for them: at a terminal they are off unless
// --trace-level or a trace variable says otherwise (a file named by DASKTRACE_FILE, levels set
// by DASKTRACE_LEVELS). Into a file or a pipe they stay at the library's default, so that logs
// keep the failures.
void QuietTraceAtTerminal(CommonOptions& options)
{
    if (options.traceLevel || !host::cli::IsTerminal(2)) return;
    for (const char* name : {"DASKTRACE_LEVELS", "DASKTRACE_FILE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return;
    }
    options.traceLevel = 0;
}

int Run(int argc, char** argv, bool& json)
{
    CommonOptions options;
    CommandArguments arguments;
    host::cli::Parser parser("talvik-host",
                             "Loads the reporting add-on beside a simulated plant and calls its methods, as the "
                             "reporting service does.");
    const std::vector<CommandEntry> commands = Commands();
    for (const CommandEntry& entry : commands) parser.AddCommand(entry.command);
    // The language of the environment until --lcid says otherwise.
    options.lcid = host::LcidOfEnvironment();
    AddOptions(parser, options, arguments);
    std::vector<std::pair<std::string, std::string>> statuses;
    for (const host::ExitMeaning& meaning : host::kExitStatuses) {
        const std::string code = std::to_string(static_cast<int>(meaning.status));
        statuses.emplace_back(std::string(code.size() < 2 ? 1 : 0, ' ') + code, meaning.text);
    }
    parser.AddSection("Exit status", std::move(statuses), 1, 5);
    parser.AddSection("Environment", kEnvironment, 2, 30);
    for (const auto& [line, what] : kExamples) parser.AddExample(line, what);
    parser.SetBugAddress(TALVIK_BUG_URL);
    // A terminal's own width; into a pipe or a file the columns help2man and readers expect.
    // Narrower than 40 columns the entries' text column would leave too little room.
    parser.SetWidth(std::max<size_t>(40, host::cli::TerminalWidth(1, host::cli::kHelpWidth)));

    const host::cli::Parsed parsed = parser.Parse(std::vector<std::string>(argv + 1, argv + argc));
    json = parsed.json;
    if (parsed.help) {
        Stdout() << (parsed.json ? parser.HelpJson(parsed.command, TALVIK_VERSION) : parser.Help(parsed.command));
        return host::kExitOk;
    }
    if (!parsed.error.empty()) return Usage(parsed.error);
    json = options.json || arguments.jsonLines;
    if (parsed.version) return host::PrintVersion(options);
    if (parsed.command.empty()) return Usage("no command given; commands: " + parser.CommandNames());

    options.progress = !json;
    QuietTraceAtTerminal(options);
    if (const int status = FindModelFiles(options); status != host::kExitOk) return status;
    arguments.words = parsed.arguments;
    for (const CommandEntry& entry : commands) {
        if (entry.command.name == parsed.command) return entry.run(options, arguments);
    }
    return Usage("no command given; commands: " + parser.CommandNames());
}

}  // namespace

int main(int argc, char** argv)
{
    sim::sys::PrepareStandardStreams();
    KeepFirstFailure();
    bool json = false;
    int status = Run(argc, argv, json);
    // The error object comes after whatever the command wrote (a JSON-lines tree ends with it).
    if (json && status != host::kExitOk && !Stdout().failed()) {
        if (const std::optional<std::string> error = FirstFailureObject()) Stdout() << *error;
    }
    Stdout().Flush();
    if (Stdout().failed()) {
        std::cerr << "talvik-host: write error: standard output: " << Stdout().error() << '\n';
        return host::kExitInternal;
    }
    // What went through the standard stream (the version, the server's address).
    errno = 0;
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "talvik-host: write error: standard output" << (errno ? ": " : "")
                  << (errno ? std::strerror(errno) : "") << '\n';
        return host::kExitInternal;
    }
    return status;
}