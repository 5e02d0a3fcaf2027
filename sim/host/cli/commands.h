// The host's commands, one unit per command or close group of them (records.cpp: hierarchy,
// children and tree; plant.cpp: views, search and node; models.cpp: models; serve_command.cpp: serve),
// the table that names them with their options (table.cpp), and the failures they report
// (failures.cpp). main.cpp only reads the command line and dispatches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/cli/cli_options.h"
#include "sim/host/cli/cli_output.h"
#include "sim/host/cli/session.h"
#include "sim/host/explorer/serve.h"
#include "sim/host/kit/texts.h"
#include "sim/plant/plant.h"

namespace host::commands {

using host::Answer;
using host::CommonOptions;
using host::Record;
using host::Session;
using host::cli::Stdout;

// What the commands take besides the common options.
struct CommandArguments {
    std::vector<std::string> words;  // the command's arguments
    bool jsonLines = false;  // tree
    std::string view;  // children, tree: --view, empty for none
    size_t limit = sim::plant::kDefaultSearchLimit;  // search
    host::ServeOptions serve;  // serve: its own options; the common ones are filled in by RunServe
};

using CommandRun = int (*)(const CommonOptions& options, const CommandArguments& arguments);

int RunHierarchy(const CommonOptions& options, const CommandArguments& arguments);
int RunChildren(const CommonOptions& options, const CommandArguments& arguments);
int RunTree(const CommonOptions& options, const CommandArguments& arguments);
int RunViews(const CommonOptions& options, const CommandArguments& arguments);
int RunSearch(const CommonOptions& options, const CommandArguments& arguments);
int RunNode(const CommonOptions& options, const CommandArguments& arguments);
int RunServe(const CommonOptions& options, const CommandArguments& arguments);
int RunModels(const CommonOptions& options, const CommandArguments& arguments);

// A --model word that names no file here and holds no '/' is looked up on the model path (the
// folders of --model-path, then the published models' folders and the folders inside them).
int FindModelFiles(CommonOptions& options);

// ---- the table ----

struct CommandEntry {
    host::cli::Command command;
    CommandRun run;
};
std::vector<CommandEntry> Commands();
// Registers every option, the common ones and each command's own.
void AddOptions(host::cli::Parser& parser, CommonOptions& options, CommandArguments& arguments);
// The variables the host reads, for the help's "Environment:" section.
extern const std::vector<std::pair<std::string, std::string>> kEnvironment;
// The examples that end the help: a few of the user README's, each of which a test runs.
extern const std::vector<std::pair<std::string, std::string>> kExamples;

// ---- failures ----

// Reports an invocation's failure (its result code goes into the --json error object).
int FailAnswer(const Answer& answer);
// A usage error, with the hint to --help.
int Usage(const std::string& message);
// Keeps the first failure reported from now on, for FirstFailureObject.
void KeepFirstFailure();
// The first failure as the error object that --json writes on standard output; nothing when no
// failure was reported.
std::optional<std::string> FirstFailureObject();

// ---- texts the commands share ----

inline std::string IdColumn(const Record& r) { return r.id ? r.idText : "-"; }
inline std::string RefText(const KoRefBlock& ref) { return host::FormatRef(&ref); }

}  // namespace host::commands
