// The commands and their options: the one table the help, the reader and the dispatch read.
#include "sim/host/cli/commands.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/host/http/guard.h"
#include "sim/host/kit/output.h"

namespace host::commands {

// ---- the command line ----

namespace {

// Describes the command line as data: the commands with the functions that run them, the texts on
// environment variables and examples, and the options with their setters. AddOptions gives the
// parser one closure per option, which checks the text, stores the value in CommonOptions or
// CommandArguments and returns false with an error when the text is refused. The closures hold
// references, so both objects must outlive the parsing. Defaults in the help are read from these
// objects at registration, so AddOptions must be called while they still hold their initial
// values.
const std::vector<std::string> kAddonCommands = {"hierarchy", "children", "tree", "node", "serve"};
// The commands that read texts of the plant in a language.
const std::vector<std::string> kLanguageCommands = {"hierarchy", "children", "tree", "views",
                                                    "search",    "node",     "serve"};

}  // namespace

// Builds the list anew on each call. An entry pairs a command's description (name, summary,
// arguments, details) with the function that runs it, so a new command needs one entry here, and
// its name in the lists above if it takes the add-on's options or --lcid.
std::vector<CommandEntry> Commands()
{
    return {
        {{"hierarchy", "Method 1: the nodes of the first view of the first hierarchy", {}, ""}, RunHierarchy},
        {{"children",
          "Method 2: the children of a node, or the roots of a view (--view)",
          {{"ID",
            "The node's id as 'hierarchy' prints it (e.g. 54564b31.1.0.0.0.0), or its NodeId (ns=1;i=5 with the "
            "set's namespace index, nsu=URI;i=5, i=2253); the empty id 0.0.0.0.0.0 lists the roots of the first view",
            false}},
          "When the platform answers the read with a failure code, the add-on completes method 2 with the nodes "
          "that came, an empty list when none did: such a read looks like a node without children (exit status "
          "0). Only a read that the platform refuses at once is told apart: exit status 4 for an id it does not "
          "know, 6 otherwise"},
         RunChildren},
        {{"tree",
          "Method 1, then method 2 below each node down to --depth, indented",
          {{"ID",
            "The tree below this node instead: its id as 'hierarchy' prints it, its NodeId (ns=1;i=5, with the "
            "set's namespace index as 'views --json' lists them, or nsu=URI;i=5) or its path",
            false}},
          "With ID or --view VIEW the roots are method 2's for that node's or view's id. A node already on the path "
          "from its root "
          "is shown once, marked [cycle], and not opened again. A children read that the platform answers with a "
          "failure code and no nodes ends that branch as if the node had no children"},
         RunTree},
        {{"views",
          "The hierarchies and their views, each view with its id and size",
          {},
          "From the platform, without the add-on; the last line says how many nodes the model holds and how many "
          "no view reaches. A view's id is what --view takes, as are H.V (both counted from 1) and its name"},
         RunViews},
        {{"search",
          "The nodes whose name, display name, path or id holds TEXT",
          {{"TEXT", "What to look for; upper and lower case are the same (simple Unicode case folding)"}},
          "From the platform, without the add-on, over every view: exact names first, then names that begin with "
          "the text, then names that hold it, then paths; at most --limit, the total on standard error when more "
          "match"},
         RunSearch},
        {{"node",
          "A node's record from the add-on, and what the model knows of it",
          {{"ID",
            "The node's id as the host prints it, its NodeId (ns=1;i=5 with the set's namespace index, "
            "nsu=URI;i=5, i=2253) or its path (RiversideWaterWorks/Storage/T301)"}},
          "The model's part: for a NodeSet2 node its NodeId in the set's form (and as the file writes it), "
          "namespace, BrowseName, node class, type definition and data type (BrowseName, NodeId, class), the "
          "value decoded, the attributes of its class, description and references (type by BrowseName, target by "
          "BrowseName, NodeId and class); for the built-in plant what it has"},
         RunNode},
        {{"serve", "Serve the explorer page and its JSON API over HTTP", {}, "Until SIGINT or SIGTERM"}, RunServe},
        {{"models", "The models on the model path, with the models each requires", {}, "Needs no add-on"}, RunModels},
    };
}

namespace {

// A setter that stores a parsed value.
template <class T, class Parse> auto Parsed(T& target, Parse parse)
{
    // The target is held by reference and the parse function by value. The text is parsed straight
    // into the target, so what the target holds after a refusal is up to the parse function.
    return [&target, parse](const std::string& text, std::string& error) { return parse(text, target, error); };
}

// Decimal digits in [low, high] (the kit's rule, which the explorer's API reads by too).
template <class T> auto Number(T& target, uint64_t low, uint64_t high)
{
    // The number is read into a 64-bit local first, so a refused text leaves the target as it was.
    // The cast does not check anything: the caller must give a high that fits T. With 1 and 64,
    // "64" is stored, while "65" and "0" are refused with ParseCount's error.
    return [&target, low, high](const std::string& text, std::string& error) {
        uint64_t value = 0;
        if (!host::ParseCount(text, low, high, value, error)) return false;
        target = static_cast<T>(value);
        return true;
    };
}

// For options without a value, so both strings are ignored. It only ever sets the flag, which
// makes repeating the option harmless.
auto Flag(bool& target)
{
    return [&target](const std::string&, std::string&) {
        target = true;
        return true;
    };
}

auto Text(std::string& target)
{
    return [&target](const std::string& text, std::string& error) {
        // An empty text is refused because an empty string already means "not given" for settings
        // such as addonPath and referenceBody: --addon "" is an error and does not quietly select
        // the default add-on.
        if (text.empty()) {
            error = "the value is empty";
            return false;
        }
        target = text;
        return true;
    };
}

// Appends, so a repeated option adds to the list, with the order and any duplicates kept as typed.
auto Collect(std::vector<std::string>& target)
{
    return [&target](const std::string& text, std::string& error) {
        if (text.empty()) {
            error = "the value is empty";
            return false;
        }
        target.push_back(text);
        return true;
    };
}

// Asks the HTTP guard, the same code that decides what is loopback, so the command line has no
// address rule of its own.
bool IsIpAddress(const std::string& text) { return host::http::IsIpLiteral(text); }

}  // namespace

// Pairs of a name and its help text. Nothing is read from the environment here, so a change in how
// a variable is used must be repeated in its text. The model cache and the library search path
// have one text for Windows and another for other systems.
const std::vector<std::pair<std::string, std::string>> kEnvironment = {
    {"DASKTRACE_LEVELS",
     "Levels of the trace library: a number 0 to 7 for every engine, and PRODUCT/MODULE=N for one "
     "(\"2,REP/REPContextAddon=3\"); 2 when not set, so that failures show. At a terminal the add-on's trace records "
     "are off unless this, DASKTRACE_FILE or --trace-level asks for them"},
    {"DASKTRACE_FILE", "Append the trace records to this file instead of standard error"},
#ifdef _WIN32
    // Where Windows keeps a user's cache, and how it finds the platform's DLLs (sim/sys).
    {"TALVIK_MODEL_CACHE",
     "The published models' cache (default: %LOCALAPPDATA%\\talvik), searched after --model-path and the folders of "
     "the --model files"},
    {"PATH",
     "Searched for the platform's DLLs (KoCore.dll, MORVFoundation.dll, DASKtrace.4.0.dll) after the host's folder "
     "and the system's"},
#else
    {"TALVIK_MODEL_CACHE",
     "The published models' cache (default: $XDG_CACHE_HOME/talvik, else $HOME/.cache/talvik), searched after "
     "--model-path and the folders of the --model files"},
    {"LD_LIBRARY_PATH",
     "Folders searched first for the platform's libraries (libKoCore.so, libMORVFoundation.so, "
     "libDASKtrace.so.4.0), so that another conforming platform stands in"},
#endif
    {"LC_ALL, LC_MESSAGES, LANG",
     "The language of the texts without --lcid: the first that is set and not empty, as a locale name "
     "(de_DE.UTF-8); 127 (invariant) when it names none of the table"},
    {"TERM", "The progress line is written only to a terminal whose TERM is set and not 'dumb'"},
};

// Pairs of a command line and what it shows. The lines are plain text that no compiler checks
// against the options, so a renamed command or option has to be changed here as well.
const std::vector<std::pair<std::string, std::string>> kExamples = {
    {"talvik-host tree", "the built-in plant as an indented tree"},
    {"talvik-host --lcid de tree", "German display names (or --lcid 1031)"},
    {"talvik-host children 54564b31.27.0.0.0.0", "method 2: the children of a node by its id"},
    {"talvik-host search pump", "the nodes whose names or paths hold \"pump\""},
    {"talvik-host --model Opc.Ua.Robotics.NodeSet2.xml tree", "a published model, with what it requires"},
    {"talvik-host serve --port 0", "the explorer on a free port until Ctrl+C"},
};

// The members of an option follow one order: name, name of the value, help text, help group,
// commands that take it, how many words it takes, setter and, where there is one, the default as
// text. An empty list of commands stands for all of them, as with --json and --model.
void AddOptions(host::cli::Parser& parser, CommonOptions& options, CommandArguments& arguments)
{
    using host::cli::Take;
    const std::string every = "Options";
    // The lambda is called on the spot to join the names, which gives "Options of the add-on's
    // commands (hierarchy, children, tree, node, serve)". The heading thus follows kAddonCommands
    // when a command is added.
    const std::string addon = "Options of the add-on's commands (" + [] {
        std::string names;
        for (const std::string& n : kAddonCommands) names += (names.empty() ? "" : ", ") + n;
        return names;
    }() + ")";
    parser.AddOption({"--json",
                      "",
                      "Print JSON: the records (a nested tree for 'tree'), the models, and an error "
                      "as an object on standard output (its message also on standard error)",
                      every,
                      {},
                      Take::Nothing,
                      Flag(options.json)});
    // The order given is kept, and LoadModel passes the files to the loader in that order. With no
    // file the list stays empty, which is what selects the built-in plant.
    parser.AddOption({"--model",
                      "FILE",
                      "NodeSet2 XML files to serve instead of the built-in plant, with the models they require "
                      "(repeatable); a bare file name that is not here is looked up on the model path",
                      every,
                      {},
                      Take::Words,
                      Collect(options.modelFiles)});
    parser.AddOption({"--model-path",
                      "DIR",
                      "Folder where required models are looked up by URI (repeatable); then the folder of each "
                      "--model file, then the published models' cache",
                      every,
                      {},
                      Take::Each,
                      Collect(options.modelPath)});

    // The default is given in words, since it depends on the user's environment; the number in
    // options.lcid would not tell where it comes from.
    parser.AddOption({"--lcid", "LCID|LOCALE",
                      "Language of the texts (every command but models): an LCID in decimal (1033 English, 1031 "
                      "German, 127 invariant) or a locale name (" +
                          host::KnownLocaleNames() + ")",
                      every, kLanguageCommands, Take::One, Parsed(options.lcid, host::ParseLcid),
                      "the locale of LC_ALL, LC_MESSAGES or LANG, else 127"});
    // Both the limit and the default go through FormatTimeout, so the help follows the constant
    // and the initial value of timeoutSeconds. The value stays a double here and is made a
    // duration only where it is used.
    parser.AddOption({"--timeout", "SECONDS",
                      "Seconds to wait for each answer, more than 0 and at most " +
                          host::FormatTimeout(host::kMaxTimeoutSeconds) + " (a day)",
                      addon, kAddonCommands, Take::One, Parsed(options.timeoutSeconds, host::ParseTimeout),
                      host::FormatTimeout(options.timeoutSeconds)});
    // Has no default to print from the options: addonPath stays empty, and RunWithAddon then asks
    // DefaultAddonPath.
    parser.AddOption({"--addon", "PATH", "The add-on library (default: the one built or installed beside this program)",
                      addon, kAddonCommands, Take::One, Text(options.addonPath)});
    parser.AddOption({"--trace-level", "N",
                      "Default level of the add-on's trace records, 0 (none) to 7; without it they are off at a "
                      "terminal unless DASKTRACE_LEVELS or DASKTRACE_FILE is set",
                      addon, kAddonCommands, Take::One, [&options](const std::string& text, std::string& error) {
                          // Number cannot write into an optional, so the level goes through a
                          // local. The optional keeps "not given" apart from 0: --trace-level 0
                          // sets the default level to none, while without the option RunWithAddon
                          // leaves the level alone.
                          uint32_t level = 0;
                          if (!Number(level, 0, 7)(text, error)) return false;
                          options.traceLevel = level;
                          return true;
                      }});

    const std::vector<std::string> tree = {"tree"};
    parser.AddOption({"--depth", "N", "Levels that 'tree' shows, 1 to 1000", "Options of tree", tree, Take::One,
                      Number(options.depth, 1, 1000), std::to_string(options.depth)});
    parser.AddOption({"--json-lines", "",
                      "Print one JSON record per line as the tree is walked, each with its \"depth\" (1 for a root) "
                      "and its \"parent\" id (null for a root)",
                      "Options of tree", tree, Take::Nothing, Flag(arguments.jsonLines)});
    // Only the text is stored. No model is loaded while the command line is read, so whether it is
    // an id, an H.V pair or a name can be settled only later.
    parser.AddOption({"--view",
                      "VIEW",
                      "The roots of this view, through method 2 for the view's id (in place of method 1 for tree, "
                      "of ID for children): its id as 'views' prints it, H.V (hierarchy H, view V, both counted "
                      "from 1), or its name",
                      "Options of children and tree",
                      {"children", "tree"},
                      Take::One,
                      Text(arguments.view)});
    // The lower bound of 1 means that 0 is refused and cannot be used to ask for no limit.
    parser.AddOption({"--limit",
                      "N",
                      "Answers that 'search' shows at most, 1 to 1000000",
                      "Options of search",
                      {"search"},
                      Take::One,
                      Number(arguments.limit, 1, 1000000),
                      std::to_string(arguments.limit)});

    const std::vector<std::string> serve = {"serve"};
    // A reference to the settings inside arguments, not a copy. The setters below run after this
    // function has returned; they still reach arguments.serve through s, as long as the caller
    // keeps arguments alive.
    host::ServeOptions& s = arguments.serve;
    // 65535 is the highest TCP port. 0 is let through on purpose, as the request for a free port.
    parser.AddOption({"--port", "PORT", "TCP port; 0 picks a free one (printed)", "Options of serve", serve, Take::One,
                      Number(s.port, 0, 65535), std::to_string(s.port)});
    parser.AddOption({"--bind", "ADDRESS",
                      "IPv4 or IPv6 address to listen on (not a host name); anything but loopback lets others read "
                      "the plant",
                      "Options of serve", serve, Take::One,
                      [&s](const std::string& text, std::string& error) {
                          // A literal address: a name would be looked up, and could stand for another
                          // address than the one the warning about loopback was for.
                          if (!IsIpAddress(text)) {
                              // The message quotes the text and lists accepted forms; s.bind keeps
                              // its earlier value.
                              error = "'" + text +
                                      "' is not an IP address; an IPv4 or IPv6 address is taken (127.0.0.1, ::1, "
                                      "0.0.0.0 for every address)";
                              return false;
                          }
                          s.bind = text;
                          return true;
                      },
                      s.bind});
    // No default is passed as text, since it depends on the machine; the help text gives the rule
    // instead.
    parser.AddOption({"--threads", "N", "I/O threads, 1 to 64 (default: the number of cores, at most 8)",
                      "Options of serve", serve, Take::One, Number(s.threads, 1, 64)});
    parser.AddOption(
        {"--max-connections", "N", "Open connections; beyond it the oldest idle ones are closed, then new ones refused",
         "Options of serve", serve, Take::One, Number(s.maxConnections, 1, 1000000), std::to_string(s.maxConnections)});
    parser.AddOption({"--max-invocations", "N", "Invocations in flight; beyond it a request is answered 503 at once",
                      "Options of serve", serve, Take::One, Number(s.maxInvocations, 1, 1000000),
                      std::to_string(s.maxInvocations)});
    // The text is stored as it is, with "-" not treated specially here. The file is not opened
    // while the command line is read.
    parser.AddOption({"--access-log", "FILE",
                      "One line per request (the common log format and the seconds taken) to FILE, or '-' for "
                      "standard error; off by default",
                      "Options of serve", serve, Take::One, Text(s.accessLog)});

    const std::string testing = "Testing (make the platform misbehave)";
    parser.AddOption(
        {"--fault", "FAULT",
         "Make the platform misbehave (repeatable): STAGE=CODE (the call returns CODE), callback=STAGE:CODE, "
         "null-list=STAGE, empty-item=STAGE[:INDEX], twice=STAGE, never=STAGE, batches=STAGE:N. Stages: "
         "gethierarchies, readviews, readnodes, getchildren (the read stages), cpm-activate, cpm-initialize, "
         "cpm-deactivate, view-activate, view-initialize, view-deactivate, create-cpm, create-view. Codes: a KO_R_ "
         "name or a number.",
         testing, kAddonCommands, Take::Each, [&options](const std::string& text, std::string& error) {
             // Parsed into a local, so a refused fault adds nothing to the list. Each --fault
             // appends one, and RunWithAddon applies them in the order given.
             host::PlatformFault fault;
             if (!host::ParseFault(text, fault, error)) return false;
             options.faults.push_back(fault);
             return true;
         }});
    parser.AddOption({"--sync", "", "The platform calls back during the call, on the calling thread", testing,
                      kAddonCommands, Take::Nothing, Flag(options.synchronous)});
    // Bounded at 64 threads. The count is handed to the platform together with --sync when
    // RunWithAddon creates it.
    parser.AddOption({"--platform-threads", "N", "Platform callback threads, 1 to 64", testing, kAddonCommands,
                      Take::One, Number(options.threads, 1, 64), std::to_string(options.threads)});
    // The upper bound is 9223372036854775807, the largest value of a signed 64-bit integer, so a
    // count that is accepted also fits a signed type. 0 is the value for no end, not for no
    // faulted requests.
    parser.AddOption({"--faulted-requests", "N",
                      "The --fault settings hold for this many children requests, then are cleared (0: for good)",
                      testing, serve, Take::One, Number(s.faultedChildrenRequests, 0, UINT64_MAX / 2)});
    // For benchmarks of the server alone: the same server answering one fixed body. It serves a
    // file the operator names at the start, never one a request names, and only to this machine
    // (serve refuses it with any other --bind).
    parser.AddOption({"--reference-body", "FILE",
                      "Answer every /api/children with this file's bytes, read once at the start, without asking "
                      "the add-on: a fixed body for benchmarks of the server alone. Only with a loopback --bind",
                      "Options of serve for benchmarks", serve, Take::One,
                      [&s](const std::string& text, std::string& error) {
                          std::error_code ec;
                          // Links are followed, so a link to a file passes, while a folder or a
                          // device is refused. With the error code a path that is absent or cannot
                          // be examined gets the same message and no exception. The file is not
                          // read here, and the rule about --bind is left to RunServe, when both
                          // options are known.
                          if (!std::filesystem::is_regular_file(text, ec)) {
                              error = "'" + text + "' is not a file";
                              return false;
                          }
                          s.referenceBody = text;
                          return true;
                      }});
    // Only switches the check on. RunWithAddon makes it after the platform's shutdown, and its
    // result becomes the exit status only if the run had succeeded so far.
    parser.AddOption({"--check-live-objects", "",
                      "Fail unless a counting build of the add-on reports no live objects after its exit", "",
                      kAddonCommands, Take::Nothing, Flag(options.checkLiveObjects)});
    parser.AddOption({"--progress-after",
                      "SECONDS",
                      "Show the progress line after this long instead of a second",
                      "",
                      {},
                      Take::One,
                      [&options](const std::string& text, std::string& error) {
                          double seconds = 0;
                          // ParseTimeout takes only values above 0, but here 0 has a use: the
                          // progress line without a wait. Just the exact text "0" is caught; any
                          // other text goes through ParseTimeout, so the option accepts the same
                          // forms and upper limit as --timeout.
                          if (text == "0") {
                              options.progressAfter = std::chrono::milliseconds(0);
                              return true;
                          }
                          if (!host::ParseTimeout(text, seconds, error)) return false;
                          // Reached only with a parsed value, so progressAfter keeps its one
                          // second when the text is refused.
                          options.progressAfter = host::TimeoutDuration(seconds);
                          return true;
                      }});
}

}  // namespace host::commands
