// talvik-host: loads the add-on beside the simulated platform and calls its methods, as the
// reporting service does, printing the node records as text, a tree or JSON.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sim/host/cli_parse.h"
#include "sim/host/hostkit.h"
#include "sim/host/serve.h"
#include "sim/host/session.h"
#include "sim/host/version.h"
#include "sim/plant/modelpath.h"

namespace {

using host::Answer;
using host::CommonOptions;
using host::Record;
using host::Session;

// ---- output ----

// One record is one line of five tab-separated columns: a tab, a newline or a backslash inside a
// field is written as \t, \n or \\.
std::string Escaped(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (const char c : field) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

std::string IdColumn(const Record& r) { return r.id ? r.idText : "-"; }

nlohmann::json ToJson(const Record& r)
{
    nlohmann::json j;
    j["name"] = host::Utf8(r.name);
    j["displayName"] = host::Utf8(r.displayName);
    j["id"] = r.id ? nlohmann::json(r.idText) : nlohmann::json(nullptr);
    j["path"] = host::Utf8(r.path);
    j["displayPath"] = host::Utf8(r.displayPath);
    j["hasChildren"] = r.hasChildren;
    return j;
}

void PrintJson(const nlohmann::json& j)
{
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void PrintRecords(const CommonOptions& options, const std::vector<Record>& records)
{
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : records) list.push_back(ToJson(r));
        PrintJson(list);
        return;
    }
    std::cout << "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH\n";
    for (const auto& r : records) {
        std::cout << IdColumn(r) << '\t' << Escaped(host::Utf8(r.name)) << '\t' << Escaped(host::Utf8(r.displayName))
                  << '\t' << Escaped(host::Utf8(r.path)) << '\t' << Escaped(host::Utf8(r.displayPath)) << '\n';
    }
}

// ---- tree ----

// Walks the tree below the records down to the depth, depth first. A node that is already on the
// path from its root down to it is shown once, marked as a cycle, and not opened again, so the
// work grows with the lines shown. Text lines are written as they come; JSON is built and
// printed whole, or not at all when a read fails. Stops at the first failure.
class TreeWalker {
public:
    explicit TreeWalker(Session& session) : m_session(session), m_options(session.options()) {}

    int Run()
    {
        Answer roots = m_session.Hierarchy();
        if (roots.exit != host::kExitOk) return host::Fail(roots.message, roots.exit);
        nlohmann::json tree = nlohmann::json::array();
        if (!Walk(roots.records, 1, m_options.json ? &tree : nullptr)) {
            std::cout.flush();
            return host::Fail(m_failure.message, m_failure.exit);
        }
        if (m_options.json) PrintJson(tree);
        return host::kExitOk;
    }

private:
    // False when a children read failed (m_failure holds it).
    bool Walk(std::vector<Record>& records, unsigned level, nlohmann::json* list)
    {
        for (Record& record : records) {
            const bool cycle = record.id && m_path.count(record.idText) != 0;
            nlohmann::json node;
            if (list) {
                node = ToJson(record);
                if (cycle) node["cycle"] = true;
            } else {
                std::cout << std::string(2 * (level - 1), ' ') << Escaped(host::Utf8(record.displayName)) << "  ("
                          << IdColumn(record) << ")" << (cycle ? "  [cycle]" : "") << '\n';
            }
            // "hasChildren" is always set, so only an empty answer ends a branch.
            bool ok = true;
            if (!cycle && record.id && level < m_options.depth) {
                Answer children = m_session.Children(record.id.get());
                if (children.exit != host::kExitOk) {
                    m_failure = std::move(children);
                    ok = false;
                } else {
                    m_path.insert(record.idText);
                    nlohmann::json* below = nullptr;
                    if (list) below = &(node["children"] = nlohmann::json::array());
                    ok = Walk(children.records, level + 1, below);
                    m_path.erase(record.idText);
                }
            }
            if (list) list->push_back(std::move(node));
            if (!ok) return false;
        }
        return true;
    }

    Session& m_session;
    const CommonOptions& m_options;
    std::unordered_set<std::string> m_path;  // ids of the opened nodes from the root down
    Answer m_failure;
};

// ---- commands ----

// What a command takes besides the common options.
struct CommandArguments {
    std::string id;  // children
    host::ServeOptions serve;  // serve: its own options; the common ones are filled in by RunServe
};

struct Command {
    const char* name;
    const char* description;
    void (*addOptions)(CLI::App& command, CommandArguments& arguments);
    int (*run)(const CommonOptions& options, const CommandArguments& arguments);
};

int RunHierarchy(const CommonOptions& options, const CommandArguments&)
{
    return host::RunWithAddon(options, [](Session& session) {
        const Answer answer = session.Hierarchy();
        if (answer.exit != host::kExitOk) return host::Fail(answer.message, answer.exit);
        PrintRecords(session.options(), answer.records);
        return int(host::kExitOk);
    });
}

int RunChildren(const CommonOptions& options, const CommandArguments& arguments)
{
    // Checked before anything is loaded: a bad id is the user's, not the add-on's.
    sim::Ref parent;
    std::string error;
    if (!host::ParseRef(arguments.id, parent, error)) return host::Fail(error, host::kExitMalformedId);
    return host::RunWithAddon(options, [&](Session& session) {
        const Answer answer = session.Children(parent.get());
        if (answer.exit != host::kExitOk) return host::Fail(answer.message, answer.exit);
        PrintRecords(session.options(), answer.records);
        return int(host::kExitOk);
    });
}

int RunTree(const CommonOptions& options, const CommandArguments&)
{
    return host::RunWithAddon(options, [](Session& session) { return TreeWalker(session).Run(); });
}

int RunServe(const CommonOptions& options, const CommandArguments& arguments)
{
    host::ServeOptions serve = arguments.serve;
    serve.lcid = options.lcid;
    serve.timeout = host::TimeoutDuration(options.timeoutSeconds);
    serve.addonPath = options.addonPath.empty() ? host::DefaultAddonPath() : options.addonPath;
    serve.modelFiles = options.modelFiles;
    return host::RunWithAddon(
        options, [&](Session& session) { return host::Serve(serve, session.platform(), session.addon()); });
}

// Needs no add-on: the headers of the files on the model path.
int RunModels(const CommonOptions& options, const CommandArguments&)
{
    std::vector<std::string> skipped;
    const auto found =
        sim::plant::FindModels(sim::plant::ModelFolders(options.modelPath, options.modelFiles), &skipped);
    for (const std::string& line : skipped) std::cerr << "talvik-host: skipped " << line << '\n';
    std::cout << sim::plant::ListModels(found);
    return host::kExitOk;
}

void AddServeOptions(CLI::App& command, CommandArguments& arguments)
{
    host::ServeOptions& serve = arguments.serve;
    command.add_option("--port", serve.port, "TCP port; 0 picks a free one (printed)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    command.add_option("--bind", serve.bind, "Address to listen on; anything but loopback lets others read the plant")
        ->capture_default_str();
    command.add_option("--workers", serve.workers, "Worker threads answering requests")
        ->check(CLI::Range(1, 256))
        ->capture_default_str()
        ->group("Testing");
    command
        .add_option("--faulted-requests", serve.faultedChildrenRequests,
                    "The --fault settings hold for this many children requests, then are cleared (0: for good)")
        ->group("Testing");
    command
        .add_option("--reference-body", serve.referenceBody,
                    "Answer /api/children with this file's bytes, without the add-on (for benchmarks)")
        ->check(CLI::ExistingFile)
        ->group("");
}

const Command kCommands[] = {
    {"hierarchy", "Method 1: the nodes of the first view of the first hierarchy", nullptr, RunHierarchy},
    {"children", "Method 2: the children of a node",
     [](CLI::App& command, CommandArguments& arguments) {
         command
             .add_option("ID", arguments.id,
                         "The node's id as printed by 'hierarchy' (e.g. 54564b31.1.0.0.0.0); the empty id "
                         "0.0.0.0.0.0 lists the roots of the first view")
             ->required();
     },
     RunChildren},
    {"tree", "Method 1, then method 2 below every node down to --depth: an indented tree", nullptr, RunTree},
    {"serve", "Serve the explorer page and its JSON API over HTTP until SIGINT or SIGTERM", AddServeOptions, RunServe},
    {"models", "List the models on the model path: URI, version, publication date, file, required models", nullptr,
     RunModels},
};

std::string CommandNames()
{
    std::string names;
    for (const Command& command : kCommands) names += std::string(names.empty() ? "" : ", ") + command.name;
    return names;
}

// An option whose text a host parser reads; the parser's message is the error.
template <class T, class Parse>
CLI::Option* AddParsed(CLI::App& app, const std::string& name, T& target, Parse parse, const std::string& help)
{
    return app.add_option_function<std::string>(
        name,
        [&target, parse, name](const std::string& text) {
            std::string error;
            if (!parse(text, target, error)) throw CLI::ValidationError(name, error);
        },
        help);
}

// The options every command shares, given before or after the command.
void RegisterCommonOptions(CLI::App& app, CommonOptions& options)
{
    AddParsed(app, "--lcid", options.lcid, host::ParseLcid,
              "Language of the request: an LCID in decimal (1033 English, 1031 German, 127 invariant) or a locale "
              "name (" +
                  host::KnownLocaleNames() + ")")
        ->type_name("LCID|LOCALE")
        ->default_str(host::FormatLcid(options.lcid));
    app.add_flag("--json", options.json, "Print the records as JSON (a nested tree for 'tree')");
    app.add_option("--trace-level", options.traceLevel, "Default level of the trace library, 0 to 7")
        ->check(CLI::Range(0, 7));
    AddParsed(app, "--timeout", options.timeoutSeconds, host::ParseTimeout,
              "Seconds to wait for each answer, more than 0 and at most " +
                  host::FormatTimeout(host::kMaxTimeoutSeconds) + " (a day)")
        ->type_name("SECONDS")
        ->default_str(host::FormatTimeout(options.timeoutSeconds));
    app.add_option("--depth", options.depth, "Levels that 'tree' shows")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--addon", options.addonPath,
                   "The add-on library (default: the one built or installed beside this program)");
    app.add_option("--model", options.modelFiles,
                   "NodeSet2 XML files to serve instead of the built-in plant, with the models they require");
    app.add_option("--model-path", options.modelPath,
                   "Folder where required models are looked up by URI (repeatable); then the folder of each "
                   "--model file, then the published models' cache");

    const char* testing = "Testing";
    app.add_option_function<std::vector<std::string>>(
           "--fault",
           [&options](const std::vector<std::string>& texts) {
               for (const std::string& text : texts) {
                   host::PlatformFault fault;
                   std::string error;
                   if (!host::ParseFault(text, fault, error)) throw CLI::ValidationError("--fault", error);
                   options.faults.push_back(fault);
               }
           },
           "Make the platform misbehave (repeatable): STAGE=CODE (the call returns CODE), "
           "callback=STAGE:CODE, null-list=STAGE, empty-item=STAGE[:INDEX], twice=STAGE, never=STAGE, "
           "batches=STAGE:N. Stages: gethierarchies, readviews, readnodes, getchildren (the read stages), "
           "cpm-activate, cpm-initialize, cpm-deactivate, view-activate, view-initialize, view-deactivate, "
           "create-cpm, create-view. Codes: a KO_R_ name or a number.")
        ->type_name("FAULT")
        ->group(testing);
    app.add_flag("--sync", options.synchronous, "The platform calls back during the call, on the calling thread")
        ->group(testing);
    app.add_option("--threads", options.threads, "Number of platform callback threads")
        ->check(CLI::Range(1, 64))
        ->capture_default_str()
        ->group(testing);
    app.add_flag("--check-live-objects", options.checkLiveObjects,
                 "Fail unless a counting build of the add-on reports no live objects after its exit")
        ->group("");
}

int Usage(const std::string& message)
{
    std::cerr << "talvik-host: " << message << "\nRun with --help for more information.\n";
    return host::kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    CommonOptions options;
    CommandArguments arguments;
    CLI::App app{
        "Loads the reporting add-on beside a simulated plant and calls its methods, as the "
        "reporting service does.",
        "talvik-host"};
    app.footer(host::kExitHelp);
    app.require_subcommand(0, 1);
    // Common options after the command too; a word that is no command is named below.
    app.fallthrough();
    app.allow_extras();
    bool version = false;
    app.add_flag("--version", version, "Print the version, and the add-on's path and build id");
    RegisterCommonOptions(app, options);

    std::vector<std::pair<CLI::App*, const Command*>> commands;
    for (const Command& command : kCommands) {
        CLI::App* sub = app.add_subcommand(command.name, command.description);
        if (command.addOptions) command.addOptions(*sub, arguments);
        commands.emplace_back(sub, &command);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return host::kExitUsage;
    }

    const Command* chosen = nullptr;
    for (const auto& [sub, command] : commands) {
        if (sub->parsed()) chosen = command;
    }
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) {
        const std::string& first = extras.front();
        // A word before the command, or with no command at all, was meant as the command.
        auto position = [&](const std::string& word) {
            for (int i = 1; i < argc; ++i) {
                if (word == argv[i]) return i;
            }
            return argc;
        };
        const bool beforeCommand = !chosen || position(first) < position(chosen->name);
        if (beforeCommand && !first.empty() && first[0] != '-') {
            return Usage("unknown command '" + first + "'; commands: " + CommandNames());
        }
        if (!first.empty() && first[0] == '-') return Usage("unknown option '" + first + "'");
        return Usage("unexpected argument '" + first + "'");
    }
    if (version) return host::PrintVersion(options);
    if (!chosen) return Usage("no command given; commands: " + CommandNames());
    return chosen->run(options, arguments);
}
