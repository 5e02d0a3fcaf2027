// The host's command line as a user types it: each command line against its exit status and the
// first line of its output (standard output, or standard error when that is empty), through the
// real talvik-host and through scripts/run-host, which ./run ends in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/e2e/host_run.h"

namespace {

using e2e::Describe;
using e2e::HostRun;

std::string FirstLine(const HostRun& run)
{
    const std::string& text = run.out.empty() ? run.err : run.out;
    return text.substr(0, text.find('\n'));
}

size_t LineCount(const std::string& text)
{
    size_t n = 0;
    for (const char c : text) n += c == '\n';
    return n;
}

const std::string kRoot = "Riverside water works  (54564b31.31.0.0.0.0)";
const std::string kRootGerman = "Wasserwerk Flussaue  (54564b31.31.0.0.0.0)";

struct LineCase {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // the first line starts with this
};

void PrintTo(const LineCase& c, std::ostream* os)
{
    for (const auto& a : c.args) *os << a << ' ';
    *os << "-> " << c.status;
}

const LineCase kHostLines[] = {
    // A language as an LCID in decimal, leading zeros included, or as a locale name.
    {{"--lcid", "1031", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "01031", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "de-DE", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "de", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "DE_de", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "0x407", "hierarchy"}, 2, "talvik-host: --lcid: '0x407' is not a number"},
    {{"--lcid", "abc", "hierarchy"}, 2, "talvik-host: --lcid: 'abc' is not a number"},
    {{"--lcid", "1031x", "hierarchy"}, 2, "talvik-host: --lcid: '1031x' is not a number"},
    {{"--lcid", "-5", "hierarchy"}, 2, "talvik-host: --lcid: '-5' is not in range"},
    {{"--lcid", "2147483648", "hierarchy"}, 2, "talvik-host: --lcid: '2147483648' is not in range"},
    // A timeout is a positive finite number of seconds, at most a day, and the whole text is one.
    {{"--timeout", "86400", "tree", "--depth", "1"}, 0, kRoot},
    {{"--timeout", "0.5e1", "tree", "--depth", "1"}, 0, kRoot},
    {{"--timeout", "0", "hierarchy"}, 2, "talvik-host: --timeout: '0' is out of range"},
    {{"--timeout", "-1", "hierarchy"}, 2, "talvik-host: --timeout: '-1' is out of range"},
    {{"--timeout", "86401", "hierarchy"}, 2, "talvik-host: --timeout: '86401' is out of range"},
    {{"--timeout", "1e10", "hierarchy"}, 2, "talvik-host: --timeout: '1e10' is out of range"},
    {{"--timeout", "1e300", "hierarchy"}, 2, "talvik-host: --timeout: '1e300' is out of range"},
    {{"--timeout", "1e999", "hierarchy"}, 2, "talvik-host: --timeout: '1e999' is out of range"},
    {{"--timeout", "nan", "hierarchy"}, 2, "talvik-host: --timeout: 'nan' is not a number"},
    {{"--timeout", "inf", "hierarchy"}, 2, "talvik-host: --timeout: 'inf' is not a number"},
    {{"--timeout", "0x10", "hierarchy"}, 2, "talvik-host: --timeout: '0x10' is not a number"},
    {{"--timeout", "1.5.5", "hierarchy"}, 2, "talvik-host: --timeout: '1.5.5' is not a number"},
    {{"--timeout", "1e", "hierarchy"}, 2, "talvik-host: --timeout: '1e' is not a number"},
    {{"--timeout", "2s", "hierarchy"}, 2, "talvik-host: --timeout: '2s' is not a number"},
    // Commands: an unknown one is named, with the nearest within two edits; none at all is said so.
    {{"frobnicate"}, 2, "talvik-host: unknown command 'frobnicate'; commands: hierarchy, children, tree"},
    {{"--json", "frobnicate"}, 2, "{\"error\":\"usage\",\"exit\":2,\"message\":\"unknown command 'frobnicate'"},
    {{"tre"}, 2, "talvik-host: unknown command 'tre'; did you mean 'tree'?"},
    {{"chilrden", "0.0.0.0.0.0"}, 2, "talvik-host: unknown command 'chilrden'; did you mean 'children'?"},
    {{"hierachy"}, 2, "talvik-host: unknown command 'hierachy'; did you mean 'hierarchy'?"},
    {{"hierarchies"}, 2, "talvik-host: unknown command 'hierarchies'; commands: "},
    {{}, 2, "talvik-host: no command given; commands: hierarchy, children, tree"},
    {{"hierarchy", "extra"}, 2, "talvik-host: unexpected argument 'extra'"},
    {{"hierarchy", "--frob"}, 2, "talvik-host: unknown option '--frob'"},
    {{"hierarchy", "--lcdi", "de"}, 2, "talvik-host: unknown option '--lcdi'; did you mean '--lcid'?"},
    // The argument library's texts are gone: every message is the host's, with its name in front.
    {{"children"}, 2, "talvik-host: 'children' needs ID"},
    {{"--depth", "abc", "tree"}, 2, "talvik-host: --depth: 'abc' is not a number"},
    {{"--depth", "0", "tree"}, 2, "talvik-host: --depth: '0' is out of range: 1 to 1000"},
    {{"--lcid"}, 2, "talvik-host: --lcid needs a value (LCID|LOCALE)"},
    {{"hierarchy", "--trace-level", "9"}, 2, "talvik-host: --trace-level: '9' is out of range: 0 to 7"},
    {{"--json=yes", "hierarchy"}, 2, "talvik-host: --json takes no value"},
    {{"--port", "0", "tree"}, 2, "talvik-host: 'tree' takes no --port (an option of serve)"},
    {{"models", "--lcid", "de"}, 2, "talvik-host: 'models' takes no --lcid"},
    // `--` ends the options: what follows is the command and its arguments, even with a '-'.
    {{"--depth", "1", "--", "tree"}, 0, kRoot},
    {{"children", "--", "0.0.0.0.0.0"}, 0, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH"},
    {{"children", "--", "-1"}, 3, "talvik-host: the id '-1' does not parse"},
    {{"tree", "--", "--depth", "1"}, 2, "talvik-host: unexpected argument '1'"},
    // The last of a repeated option wins (an alias with one value, another typed after it).
    {{"--lcid", "fr", "--lcid", "de", "tree", "--depth", "1"}, 0, kRootGerman},
    {{"--lcid", "de", "tree", "--lcid=1033", "--depth", "1"}, 0, kRoot},
    {{"--depth", "abc", "--depth", "1", "tree"}, 2, "talvik-host: --depth: 'abc' is not a number"},
    // A fault names the part that is wrong.
    {{"--fault", "readnodez=KO_R_FAIL", "hierarchy"},
     2,
     "talvik-host: --fault: 'readnodez=KO_R_FAIL': unknown stage 'readnodez'"},
    {{"--fault", "readnodes=NOT_A_CODE", "hierarchy"},
     2,
     "talvik-host: --fault: 'readnodes=NOT_A_CODE': 'NOT_A_CODE' is not a result code"},
    {{"--fault", "twice=cpm-activate", "hierarchy"},
     2,
     "talvik-host: --fault: 'twice=cpm-activate': 'cpm-activate' is not a read stage"},
    {{"--fault", "callback=readnodez:KO_R_FAIL", "hierarchy"},
     2,
     "talvik-host: --fault: 'callback=readnodez:KO_R_FAIL': unknown stage 'readnodez'"},
    {{"--fault", "nonsense", "hierarchy"}, 2, "talvik-host: --fault: 'nonsense': no '='"},
    // Options before or after the command.
    {{"tree", "--lcid", "1031", "--depth", "1"}, 0, kRootGerman},
    {{"--depth", "1", "--lcid", "1031", "tree"}, 0, kRootGerman},
    {{"hierarchy", "--json"}, 0, "["},
    // Method 2 for the all-zero id, refused: the platform knows that id, so not exit 4.
    {{"--fault", "getchildren=KO_R_FAIL", "--trace-level", "0", "children", "0.0.0.0.0.0"},
     6,
     "talvik-host: method 2 failed: KO_R_FAIL"},
    {{"--trace-level", "0", "children", "54564b31.999.0.0.0.0"},
     4,
     "talvik-host: the platform does not know the id 54564b31.999.0.0.0.0"},
    // --json covers every command and every error: the error object on standard output.
    {{"--json", "models", "--model-path", "/nonexistent"}, 0, "["},
    {{"--json", "--trace-level", "0", "children", "54564b31.999.0.0.0.0"},
     4,
     "{\"error\":\"unknown-id\",\"exit\":4,\"message\":\"the platform does not know the id"},
    {{"--json", "children", "zz"}, 3, "{\"error\":\"malformed-id\",\"exit\":3"},
    // --json-lines asks for the error object too, also when the words do not parse.
    {{"tree", "--json-lines", "--depth", "abc"},
     2,
     "{\"error\":\"usage\",\"exit\":2,\"message\":\"--depth: 'abc' is not a number"},
    {{"--json", "--model", "/nonexistent/model.xml", "tree"}, 9, "{\"error\":\"model\",\"exit\":9"},
    {{"--version"}, 0, "talvik-host " TALVIK_VERSION},
    // Every view, search and what a node is.
    {{"views"}, 0, "VIEW\tID\tNAME\tDISPLAY NAME\tNODES"},
    {{"views", "--depth", "2"}, 2, "talvik-host: 'views' takes no --depth (an option of tree)"},
    {{"tree", "--view", "2.1", "--depth", "1"}, 0, "Mechanical workshop  (54564b31.3e.0.0.0.0)"},
    {{"tree", "--view", "WorkCentres", "--depth", "1"}, 0, "Mechanical workshop  (54564b31.3e.0.0.0.0)"},
    {{"tree", "--view", "Maintenance/WorkCentres", "--depth", "1"}, 0, "Mechanical workshop  (54564b31.3e.0.0.0.0)"},
    {{"tree", "--view", "54564b31.0.2.1.0.0", "--depth", "1"}, 0, "Mechanical workshop  (54564b31.3e.0.0.0.0)"},
    {{"tree", "--view", "1.1", "--depth", "1"}, 0, kRoot},
    {{"tree", "--view", "3.1"}, 2, "talvik-host: --view '3.1': no such view (views: 1.1 Equipment, 1.2 Functions"},
    {{"tree", "--view", "54564b31.31.0.0.0.0"}, 2, "talvik-host: --view '54564b31.31.0.0.0.0': the id names no view"},
    {{"children", "--view", "1.2"}, 0, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH"},
    {{"children", "--view", "1.2", "54564b31.31.0.0.0.0"},
     2,
     "talvik-host: 'children' takes ID or --view VIEW, not both"},
    {{"children", "--view", "1.2", "--json", "--lcid", "de"}, 0, "["},
    {{"search", "T301"}, 0, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH"},
    {{"search"}, 2, "talvik-host: 'search' needs TEXT"},
    {{"search", "--limit", "0", "a"}, 2, "talvik-host: --limit: '0' is out of range"},
    {{"node", "54564b31.999.0.0.0.0"}, 4, "talvik-host: the platform does not know the id 54564b31.999.0.0.0.0"},
    {{"node", "No/Such/Path"}, 4, "talvik-host: no node has the path 'No/Such/Path'"},
    {{"--json", "node", "54564b31.999.0.0.0.0"}, 4, "{\"error\":\"unknown-id\",\"exit\":4"},
    {{"node", "RiversideWaterWorks/Storage/T301"}, 0, "The add-on's record (method 2 of 54564b31.27.0.0.0.0):"},
};

class HostCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HostCommandLine, ExitStatusAndFirstLine)
{
    const LineCase& c = GetParam();
    const HostRun run = e2e::RunHost(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(FirstLine(run).rfind(c.firstLine, 0), 0u) << Describe(run);
    if (c.status != 0) {
        // Every message is the host's own line on standard error, also when --json puts the error
        // object on standard output; a bad value's is a short sentence, not every digit of a double.
        const std::string line = run.err.substr(0, run.err.find('\n'));
        EXPECT_EQ(line.rfind("talvik-host: ", 0), 0u) << Describe(run);
        if (c.status == 2) {
            EXPECT_LT(line.size(), 300u) << line;
        }
    }
    // With --json, standard output is JSON whatever happened: records, or the error as an object
    // with the same exit status and message.
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end() && c.status != 0) {
        const nlohmann::json error = nlohmann::json::parse(run.out);
        EXPECT_EQ(error.at("exit"), c.status);
        EXPECT_NE(run.err.find(error.at("message").get<std::string>()), std::string::npos) << Describe(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Host, HostCommandLine, ::testing::ValuesIn(kHostLines));

// ./run hands its arguments on unchanged, with `tree` in front only when no command is among them.
const LineCase kRunLines[] = {
    {{}, 0, kRoot},
    {{"--lcid", "1031"}, 0, kRootGerman},
    {{"--json", "hierarchy"}, 0, "["},
    {{"hierarchy", "--lcid", "de"}, 0, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH"},
    {{"--help"}, 0, "Usage: talvik-host [OPTION...] COMMAND"},
    {{"--version"}, 0, "talvik-host " TALVIK_VERSION},
    {{"frobnicate"}, 2, "talvik-host: unknown command 'frobnicate'; commands: "},
    {{"--depth", "1", "--lcid", "de"}, 0, kRootGerman},
};

class RunScript : public ::testing::TestWithParam<LineCase> {};

TEST_P(RunScript, ExitStatusAndFirstLine)
{
    const LineCase& c = GetParam();
    std::vector<std::string> args = {TALVIK_HOST_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun run = e2e::RunProgram(TALVIK_RUN_HOST_SCRIPT, args);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(FirstLine(run).rfind(c.firstLine, 0), 0u) << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(Run, RunScript, ::testing::ValuesIn(kRunLines));

TEST(HostHelp, NamesEveryCommonOptionTheLocalesAndWhenFiveIsGiven)
{
    const HostRun run = e2e::RunHost({"--help"});
    EXPECT_EQ(run.status, 0) << Describe(run);
    for (const char* text : {"--depth", "--lcid", "--timeout", "86400", "de-DE 1031", "en-US 1033", "hierarchy",
                             "children", "tree", "--version"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    const size_t five = run.out.find("\n  5  ");
    ASSERT_NE(five, std::string::npos) << run.out;
    const std::string line = run.out.substr(five + 1, run.out.find("\n  6  ", five + 1) - five - 1);
    EXPECT_NE(line.find("activated"), std::string::npos) << line;
    EXPECT_NE(line.find("trace only"), std::string::npos) << line;
}

TEST(HostVersion, AsGnuProgramsSayItThenTheAddonAndItsBuildId)
{
    const HostRun run = e2e::RunHost({"--version"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end == std::string::npos ? run.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 8u) << run.out;
    EXPECT_EQ(lines[0], "talvik-host " TALVIK_VERSION);
    EXPECT_EQ(lines[1].rfind("Copyright (C) 20", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("License MIT", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "This is free software: you are free to change and redistribute it.");
    EXPECT_EQ(lines[4], "There is NO WARRANTY, to the extent permitted by law.");
    EXPECT_EQ(lines[5], "");
    const std::string addon = lines[6].substr(lines[6].find(' ') + 1);
    EXPECT_EQ(lines[6].rfind("add-on: /", 0), 0u) << lines[6];
    EXPECT_TRUE(std::filesystem::equivalent(addon, TALVIK_ADDON_PATH)) << addon;
    // A GNU build id: at least 8 bytes of hexadecimal (the linker's sha1 gives 20).
    const std::string id = lines[7].substr(std::string("build id: ").size());
    EXPECT_EQ(lines[7].rfind("build id: ", 0), 0u) << lines[7];
    EXPECT_GE(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The same note as the linker wrote it, read by binutils from the file.
    const HostRun notes = e2e::RunProgram("/bin/sh", {"-c", std::string("readelf -n '") + TALVIK_ADDON_PATH + "'"});
    ASSERT_EQ(notes.status, 0) << Describe(notes);
    EXPECT_NE(notes.out.find("Build ID: " + id + "\n"), std::string::npos) << notes.out;

    // As JSON, the same facts as one object.
    const HostRun json = e2e::RunHost({"--json", "--version"});
    ASSERT_EQ(json.status, 0) << Describe(json);
    const nlohmann::json version = nlohmann::json::parse(json.out);
    EXPECT_EQ(version.at("name"), "talvik-host");
    EXPECT_EQ(version.at("version"), TALVIK_VERSION);
    EXPECT_EQ(version.at("buildId"), id);
    EXPECT_TRUE(std::filesystem::equivalent(version.at("addon").get<std::string>(), TALVIK_ADDON_PATH));

    // Without the add-on the version is still an answer, with where the add-on was looked for.
    const HostRun missing = e2e::RunHost({"--addon", "/nonexistent/libtalvik.so", "--version"});
    EXPECT_EQ(missing.status, 0) << Describe(missing);
    EXPECT_NE(missing.out.find("\n\nadd-on: not found (looked for /nonexistent/libtalvik.so)\n"), std::string::npos)
        << Describe(missing);
    EXPECT_NE(missing.err.find("talvik-host: cannot load the add-on /nonexistent/libtalvik.so"), std::string::npos)
        << Describe(missing);
    const HostRun missingJson = e2e::RunHost({"--addon", "/nonexistent/libtalvik.so", "--version", "--json"});
    EXPECT_EQ(missingJson.status, 0) << Describe(missingJson);
    const nlohmann::json none = nlohmann::json::parse(missingJson.out);
    EXPECT_TRUE(none.at("addon").is_null()) << missingJson.out;
    EXPECT_EQ(none.at("lookedFor"), nlohmann::json::array({"/nonexistent/libtalvik.so"}));
}

// The help ends as GNU programs end theirs: examples, then where to report bugs.
TEST(HostHelp, EndsWithExamplesAndWhereToReportBugs)
{
    const HostRun run = e2e::RunHost({"--help"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const size_t examples = run.out.find("\nExamples:\n  talvik-host ");
    ASSERT_NE(examples, std::string::npos) << run.out;
    const size_t bugs = run.out.find("\nReport bugs to: https://");
    ASSERT_NE(bugs, std::string::npos) << run.out;
    EXPECT_LT(examples, bugs);
    EXPECT_EQ(run.out.find('\n', bugs + 1), run.out.size() - 1) << "the bug line is the last";
}

// --json --help: the commands and options as a table for programs, every one the text help
// lists, each command with the options it takes.
TEST(HostHelp, AsJsonTheCommandsAndOptionsTheTextHelpLists)
{
    const HostRun text = e2e::RunHost({"--help"});
    const HostRun run = e2e::RunHost({"--help", "--json"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const nlohmann::json help = nlohmann::json::parse(run.out);
    EXPECT_EQ(help.at("name"), "talvik-host");
    EXPECT_EQ(help.at("version"), TALVIK_VERSION);
    ASSERT_EQ(help.at("commands").size(), 8u) << run.out;
    for (const nlohmann::json& command : help.at("commands")) {
        EXPECT_NE(text.out.find("\n  " + command.at("name").get<std::string>() + " "), std::string::npos) << command;
    }
    std::map<std::string, nlohmann::json> options;
    for (const nlohmann::json& option : help.at("options")) {
        const std::string name = option.at("name");
        options[name] = option;
        EXPECT_NE(text.out.find("  " + name), std::string::npos) << name;
    }
    ASSERT_TRUE(options.count("--depth")) << run.out;
    EXPECT_EQ(options["--depth"].at("commands"), nlohmann::json::array({"tree"}));
    EXPECT_EQ(options["--depth"].at("value"), "N");
    EXPECT_TRUE(options["--json"].at("value").is_null());
    EXPECT_EQ(help.at("exitStatus").size(), 11u);
    EXPECT_FALSE(help.at("examples").empty());

    const HostRun tree = e2e::RunHost({"--json", "tree", "--help"});
    ASSERT_EQ(tree.status, 0) << Describe(tree);
    const nlohmann::json own = nlohmann::json::parse(tree.out);
    EXPECT_EQ(own.at("command"), "tree");
    ASSERT_EQ(own.at("commands").size(), 1u);
    const nlohmann::json& takes = own.at("commands")[0].at("options");
    EXPECT_NE(std::find(takes.begin(), takes.end(), "--depth"), takes.end()) << takes;
    EXPECT_EQ(std::find(takes.begin(), takes.end(), "--limit"), takes.end()) << takes;
}

// Each command's help lists every option it takes, the shared ones included, and off a terminal
// no line of any help is wider than 80 columns.
TEST(HostHelp, EachCommandListsEveryOptionItTakesWithinEightyColumns)
{
    const std::vector<std::string> addonOptions = {"--lcid",  "--timeout", "--addon",           "--trace-level",
                                                   "--fault", "--sync",    "--platform-threads"};
    const std::vector<std::string> everyCommand = {"-h, --help", "--json", "--model", "--model-path"};
    struct CommandHelp {
        std::string command;
        std::vector<std::string> own;
        bool callsAddon;
    };
    const CommandHelp commands[] = {
        {"hierarchy", {}, true},
        {"children", {"ID", "--view"}, true},
        {"tree", {"--depth", "--json-lines", "--view"}, true},
        {"serve",
         {"--port", "--bind", "--threads", "--max-connections", "--max-invocations", "--access-log",
          "--faulted-requests"},
         true},
        {"models", {}, false},
        {"views", {"--lcid"}, false},
        {"search", {"TEXT", "--lcid", "--limit"}, false},
        {"node", {"ID"}, true},
    };
    auto expectNarrow = [](const std::string& text, const std::string& what) {
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            EXPECT_LE(end - at, 80u) << what << ": " << text.substr(at, end - at);
            at = end + 1;
        }
    };
    const HostRun top = e2e::RunHost({"--help"});
    ASSERT_EQ(top.status, 0) << Describe(top);
    expectNarrow(top.out, "--help");
    // One entry per command in the list of commands, its name two columns in (the manual page and
    // the completion read it so); a long summary goes on under it, further in.
    const size_t list = top.out.find("\nCommands:\n");
    ASSERT_NE(list, std::string::npos) << top.out;
    const std::string block = top.out.substr(list + 11, top.out.find("\n\n", list + 11) - list - 11);
    size_t entries = 0;
    for (size_t at = 0; at < block.size(); at = block.find('\n', at) + 1) {
        entries += block.compare(at, 2, "  ") == 0 && block[at + 2] != ' ';
        if (block.find('\n', at) == std::string::npos) break;
    }
    EXPECT_EQ(entries, std::size(commands)) << block;
    for (const CommandHelp& c : commands) {
        SCOPED_TRACE(c.command);
        // Both orders ask for the command's help.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{c.command, "--help"}, std::vector<std::string>{"--help", c.command}}) {
            const HostRun run = e2e::RunHost(args);
            ASSERT_EQ(run.status, 0) << Describe(run);
            EXPECT_EQ(run.out.rfind("Usage: talvik-host " + c.command, 0), 0u) << run.out;
            expectNarrow(run.out, c.command + " --help");
            std::vector<std::string> takes = everyCommand;
            takes.insert(takes.end(), c.own.begin(), c.own.end());
            if (c.callsAddon) takes.insert(takes.end(), addonOptions.begin(), addonOptions.end());
            for (const std::string& option : takes) {
                EXPECT_NE(run.out.find("  " + option), std::string::npos) << option << "\n" << run.out;
                // The top-level help lists every command's options too (serve's before the command).
                if (option[0] == '-') {
                    EXPECT_NE(top.out.find("  " + option), std::string::npos) << option;
                }
            }
            if (c.command == "models") {
                EXPECT_EQ(run.out.find("--lcid"), std::string::npos) << run.out;
            }
            if (!c.callsAddon) {
                EXPECT_EQ(run.out.find("--timeout"), std::string::npos) << run.out;
            }
        }
    }
    // The options of serve are taken before the command, as every other option.
    const HostRun early = e2e::RunHost({"--port", "70000", "serve"});
    EXPECT_EQ(early.status, 2) << Describe(early);
    EXPECT_NE(early.err.find("talvik-host: --port: '70000' is out of range: 0 to 65535"), std::string::npos)
        << Describe(early);
}

// At a terminal the help fills the terminal's width, no more.
TEST(HostHelp, WrappedAtTheTerminalsWidth)
{
    auto widest = [](const std::string& text) {
        size_t most = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.find('\n', at), text.size());
            const size_t line = end - at - (end > at && text[end - 1] == '\r' ? 1 : 0);  // the terminal's CR LF
            most = std::max(most, line);
            at = end + 1;
        }
        return most;
    };
    for (const unsigned short columns : {60, 132}) {
        SCOPED_TRACE(columns);
        e2e::Streams terminal;
        terminal.stderrTerminal = true;
        terminal.stdoutTerminal = true;
        terminal.columns = columns;
        const HostRun run = e2e::RunHost({"--help"}, {}, terminal);
        ASSERT_EQ(run.status, 0) << Describe(run);
        EXPECT_LE(widest(run.err), columns) << run.err;
        EXPECT_GT(widest(run.err), columns - 12u) << run.err;
    }
}

// Without --lcid the language comes from the environment as the C library reads it: LC_ALL, then
// LC_MESSAGES, then LANG, in their POSIX form; 127 when none names a language; --lcid wins.
TEST(HostLanguage, FromTheLocaleOfTheEnvironmentUnlessLcidSaysOtherwise)
{
    const char* const german = "Wasserwerk Flussaue  (54564b31.31.0.0.0.0)";
    const char* const english = "Riverside water works  (54564b31.31.0.0.0.0)";
    const struct {
        std::vector<std::string> environment;
        std::vector<std::string> args;
        const char* first;
        int lcid;
    } cases[] = {
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=de_DE.UTF-8"}, {}, german, 1031},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=de_DE@euro"}, {}, german, 1031},
        {{"LC_ALL=", "LC_MESSAGES=de_AT.UTF-8", "LANG=en_US.UTF-8"}, {}, german, 3079},
        {{"LC_ALL=en_GB.UTF-8", "LC_MESSAGES=de_DE.UTF-8", "LANG=de_DE.UTF-8"}, {}, english, 2057},
        {{"LC_ALL=C.UTF-8", "LC_MESSAGES=de_DE.UTF-8", "LANG=de_DE.UTF-8"}, {}, english, 127},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG="}, {}, english, 127},
        {{"LC_ALL=", "LC_MESSAGES=", "LANG=fi_FI.UTF-8"}, {}, english, 127},
        {{"LC_ALL=de_DE.UTF-8"}, {"--lcid", "1033"}, english, 1033},
        {{"LC_ALL=en_US.UTF-8"}, {"--lcid", "de_CH.UTF-8"}, german, 2055},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.environment) + " " + testing::PrintToString(c.args));
        std::vector<std::string> tree = c.args;
        tree.insert(tree.end(), {"tree", "--depth", "1"});
        const HostRun run = e2e::RunHost(tree, c.environment);
        EXPECT_EQ(run.status, 0) << Describe(run);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first) << Describe(run);
        // The same language reaches the add-on: method 1's record as JSON names it in its texts.
        std::vector<std::string> json = c.args;
        json.insert(json.end(), {"--json", "node", "RiversideWaterWorks/Storage/T301"});
        const HostRun node = e2e::RunHost(json, c.environment);
        EXPECT_EQ(node.status, 0) << Describe(node);
        EXPECT_NE(
            node.out.find(c.lcid == 1031 || c.lcid == 3079 || c.lcid == 2055 ? "Reinwasserbeh" : "Clear water tank"),
            std::string::npos)
            << node.out;
    }
}

// serve hands the environment's language to the page as its default (/api/about's lcid).
TEST(HostLanguage, ServeGivesThePageTheLanguageOfTheEnvironment)
{
    // The server's address is waited for (a bounded poll of its output), the answer read, and the
    // server stopped as Ctrl+C stops it.
    const std::string script = std::string("out=$(mktemp); LC_ALL= LC_MESSAGES= LANG=de_DE.UTF-8 \"") +
                               TALVIK_HOST_PATH +
                               "\" serve --port 0 >\"$out\" 2>/dev/null & pid=$!; url=; "
                               "for i in $(seq 600); do url=$(grep -o 'http://[^ ]*/' \"$out\"); "
                               "[ -n \"$url\" ] && break; sleep 0.1; done; "
                               "curl --noproxy '*' -sf \"${url}api/about\"; status=$?; kill -INT $pid; wait $pid; "
                               "rm -f \"$out\"; exit $status";
    const HostRun run = e2e::RunProgram("/bin/sh", {"-c", script});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const nlohmann::json about = nlohmann::json::parse(run.out);
    EXPECT_EQ(about.at("lcid"), 1031) << run.out;
}

// A failed write of standard output is a failure, said once, whatever the command.
TEST(HostOutput, AFailedWriteOfStandardOutputEndsWithStatusOne)
{
    for (const std::vector<std::string>& args : {std::vector<std::string>{"hierarchy"},
                                                 {"--json", "tree"},
                                                 {"tree", "--json-lines"},
                                                 {"tree"},
                                                 {"--help"},
                                                 {"--version"},
                                                 {"models"},
                                                 {"--json", "children", "54564b31.999.0.0.0.0"}}) {
        SCOPED_TRACE(args.back());
        const HostRun run = e2e::RunHost(args, {}, {"/dev/full"});
        EXPECT_EQ(run.status, 1) << Describe(run);
        EXPECT_NE(run.err.find("talvik-host: write error: standard output: No space left on device"), std::string::npos)
            << Describe(run);
    }
}

// At a terminal the add-on's trace records are off unless asked for; a file or pipe keeps them.
TEST(HostTrace, TraceRecordsAtATerminalOnlyWhenAskedFor)
{
    const std::vector<std::string> unknown = {"children", "54564b31.999.0.0.0.0"};
    const std::string trace = "REP/";  // every record names its engine: product/module
    e2e::Streams terminal;
    terminal.stderrTerminal = true;

    const HostRun quiet = e2e::RunHost(unknown, {"DASKTRACE_LEVELS=", "DASKTRACE_FILE="}, terminal);
    EXPECT_EQ(quiet.status, 4) << Describe(quiet);
    EXPECT_EQ(quiet.err.rfind("talvik-host: the platform does not know the id", 0), 0u) << Describe(quiet);
    EXPECT_EQ(quiet.err.find(trace), std::string::npos) << Describe(quiet);

    std::vector<std::string> asked = {"--trace-level", "2"};
    asked.insert(asked.end(), unknown.begin(), unknown.end());
    const HostRun withLevel = e2e::RunHost(asked, {}, terminal);
    EXPECT_EQ(withLevel.status, 4) << Describe(withLevel);
    EXPECT_NE(withLevel.err.find(trace), std::string::npos) << Describe(withLevel);

    const HostRun withVariable = e2e::RunHost(unknown, {"DASKTRACE_LEVELS=2"}, terminal);
    EXPECT_NE(withVariable.err.find(trace), std::string::npos) << Describe(withVariable);

    const HostRun intoFile = e2e::RunHost(unknown, {"DASKTRACE_LEVELS=", "DASKTRACE_FILE="});
    EXPECT_NE(intoFile.err.find(trace), std::string::npos) << Describe(intoFile);
}

// ---- models written for one test: a reference cycle, a clique, odd characters ----

class ModelFile {
public:
    ModelFile(const std::string& name, const std::string& xml)
        : m_path((std::filesystem::temp_directory_path() / ("talvik-cli-" + std::to_string(getpid()) + "-" + name))
                     .string())
    {
        std::ofstream(m_path) << xml;
    }
    ~ModelFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct ModelNode {
    int id;
    std::string displayName;
    std::vector<int> components;  // HasComponent targets
};

// Node 1 is the root (organised under Objects, which the file does not load).
std::string NodeSet(const std::string& uri, const std::vector<ModelNode>& nodes)
{
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<UANodeSet xmlns=\"http://opcfoundation.org/UA/2011/03/UANodeSet.xsd\">\n"
        "  <NamespaceUris><Uri>" +
        uri + "</Uri></NamespaceUris>\n";
    for (const ModelNode& node : nodes) {
        const std::string id = std::to_string(node.id);
        xml += "  <UAObject NodeId=\"ns=1;i=" + id + "\" BrowseName=\"1:N" + id + "\">\n";
        xml += "    <DisplayName>" + node.displayName + "</DisplayName>\n    <References>\n";
        if (node.id == 1) xml += "      <Reference ReferenceType=\"i=35\" IsForward=\"false\">i=85</Reference>\n";
        for (const int target : node.components) {
            xml += "      <Reference ReferenceType=\"i=47\">ns=1;i=" + std::to_string(target) + "</Reference>\n";
        }
        xml += "    </References>\n  </UAObject>\n";
    }
    return xml + "</UANodeSet>\n";
}

// Every line of a text tree: two spaces per level, the display name, the id, and a mark for a
// node that is already on the path from its root.
struct TreeLine {
    size_t level;
    std::string name;
    bool cycle;
};

std::vector<TreeLine> TreeLines(const std::string& out)
{
    std::vector<TreeLine> lines;
    for (size_t at = 0; at < out.size();) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        const size_t indent = line.find_first_not_of(' ');
        lines.push_back({indent / 2, line.substr(indent, line.find("  (") - indent),
                         line.size() >= 7 && line.compare(line.size() - 7, 7, "[cycle]") == 0});
    }
    return lines;
}

// Along every line's path from the root no name repeats, except on a line marked as a cycle,
// whose name is on the path above it and which has nothing below it.
void ExpectNoNodeOpenedTwiceOnItsPath(const std::vector<TreeLine>& lines)
{
    std::vector<std::string> path;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TreeLine& line = lines[i];
        ASSERT_LE(line.level, path.size()) << "line " << i;
        path.resize(line.level);
        const bool onPath = std::find(path.begin(), path.end(), line.name) != path.end();
        EXPECT_EQ(onPath, line.cycle) << "line " << i << ": " << line.name;
        if (line.cycle && i + 1 < lines.size()) {
            EXPECT_LE(lines[i + 1].level, line.level) << "line " << i;
        }
        path.push_back(line.name);
    }
}

TEST(HostTreeCycles, AReferenceCycleOfFanOutTwoIsShownOnceAtAnyDepth)
{
    // N2, N3 and N4 each hold the other two.
    const ModelFile model(
        "cycle.xml",
        NodeSet("urn:talvik:test:cycle", {{1, "N1", {2}}, {2, "N2", {3, 4}}, {3, "N3", {2, 4}}, {4, "N4", {2, 3}}}));
    for (const char* depth : {"8", "20", "1000"}) {
        SCOPED_TRACE(depth);
        const HostRun run = e2e::RunHost({"--model", model.path(), "tree", "--depth", depth});
        ASSERT_EQ(run.status, 0) << Describe(run);
        const std::vector<TreeLine> lines = TreeLines(run.out);
        // N1, N2, then below N2 each of the two orders of N3 and N4, ending in the cycles back.
        EXPECT_EQ(lines.size(), 12u) << run.out;
        ExpectNoNodeOpenedTwiceOnItsPath(lines);
        EXPECT_EQ(run.out.rfind("N1  (54564b31.1.0.0.0.0)\n  N2  (54564b31.2.0.0.0.0)\n"
                                "    N3  (54564b31.3.0.0.0.0)\n      N2  (54564b31.2.0.0.0.0)  [cycle]\n",
                                0),
                  0u)
            << run.out;

        const HostRun json = e2e::RunHost({"--json", "--model", model.path(), "tree", "--depth", depth});
        ASSERT_EQ(json.status, 0) << Describe(json);
        const nlohmann::json tree = nlohmann::json::parse(json.out);
        const nlohmann::json& back = tree.at(0).at("children").at(0).at("children").at(0).at("children").at(0);
        EXPECT_EQ(back.at("name"), "N2");
        EXPECT_EQ(back.value("cycle", false), true);
        EXPECT_FALSE(back.contains("children"));
    }
}

TEST(HostTreeCycles, ACliqueIsWalkedAlongItsSimplePathsOnly)
{
    // Five nodes that each hold the other four, below a root.
    std::vector<ModelNode> nodes = {{1, "Root", {2}}};
    for (int i = 2; i <= 6; ++i) {
        ModelNode node{i, "K" + std::to_string(i), {}};
        for (int j = 2; j <= 6; ++j) {
            if (j != i) node.components.push_back(j);
        }
        nodes.push_back(node);
    }
    const ModelFile model("clique.xml", NodeSet("urn:talvik:test:clique", nodes));
    const HostRun run = e2e::RunHost({"--model", model.path(), "tree"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const std::vector<TreeLine> lines = TreeLines(run.out);
    ExpectNoNodeOpenedTwiceOnItsPath(lines);
    // Root, then the simple paths from K2 through the other four (1 + 4 + 12 + 24 + 24 lines), and
    // below every node each node of its path that it holds, marked (4 * (0 + 4 + 12*2 + 24*3 + 24*4)).
    size_t opened = 0, cycles = 0;
    for (const TreeLine& line : lines) (line.cycle ? cycles : opened) += 1;
    EXPECT_EQ(opened, 1u + 65u) << run.out.substr(0, 2000);
    EXPECT_EQ(cycles, 4u + 24u + 72u + 96u) << run.out.substr(0, 2000);
}

TEST(HostTable, TabNewlineAndBackslashInAFieldAreEscaped)
{
    const ModelFile model("odd.xml", NodeSet("urn:talvik:test:odd", {{1, "tab&#9;new&#10;back\\slash", {}}}));
    const HostRun run = e2e::RunHost({"--model", model.path(), "hierarchy"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    ASSERT_EQ(LineCount(run.out), 2u) << run.out;
    const std::string record = run.out.substr(run.out.find('\n') + 1);
    EXPECT_NE(record.find("\ttab\\tnew\\nback\\\\slash\t"), std::string::npos) << record;
    size_t tabs = 0;
    for (const char c : record) tabs += c == '\t';
    EXPECT_EQ(tabs, 4u) << record;

    const HostRun json = e2e::RunHost({"--json", "--model", model.path(), "hierarchy"});
    ASSERT_EQ(json.status, 0) << Describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("displayName"), "tab\tnew\nback\\slash");
}

// The progress line shows on a terminal only, never with --json, and is erased when done.
TEST(HostProgress, AProgressLineOnATerminalOnly)
{
    const ModelFile model("progress.xml", NodeSet("urn:talvik:test:progress", {{1, "P1", {2}}, {2, "P2", {}}}));
    e2e::Streams terminal;
    terminal.stderrTerminal = true;
    const std::vector<std::string> load = {"--progress-after", "0", "--model", model.path(), "tree"};

    // A terminal that takes control sequences, whatever the test's own environment says.
    const std::vector<std::string> xterm = {"TERM=xterm"};
    const HostRun shown = e2e::RunHost(load, xterm, terminal);
    EXPECT_EQ(shown.status, 0) << Describe(shown);
    EXPECT_NE(shown.err.find("\rtalvik-host: loading the model ("), std::string::npos) << Describe(shown);
    EXPECT_NE(shown.err.find("\rtalvik-host: tree: "), std::string::npos) << Describe(shown);
    EXPECT_NE(shown.err.rfind("\r\x1b[K"), std::string::npos) << Describe(shown);

    std::vector<std::string> json = load;
    json.insert(json.begin(), "--json");
    const HostRun quietJson = e2e::RunHost(json, {}, terminal);
    EXPECT_EQ(quietJson.status, 0) << Describe(quietJson);
    EXPECT_EQ(quietJson.err.find("loading"), std::string::npos) << Describe(quietJson);

    const HostRun notTerminal = e2e::RunHost(load);
    EXPECT_EQ(notTerminal.status, 0) << Describe(notTerminal);
    EXPECT_EQ(notTerminal.err.find("loading"), std::string::npos) << Describe(notTerminal);

    // A tree written to the terminal is its own sign of life: only the load shows progress.
    terminal.stdoutTerminal = true;
    const HostRun both = e2e::RunHost(load, xterm, terminal);
    EXPECT_EQ(both.status, 0) << Describe(both);
    EXPECT_NE(both.err.find("loading the model"), std::string::npos) << Describe(both);
    EXPECT_EQ(both.err.find("tree: "), std::string::npos) << Describe(both);
}

// The progress line's control sequences go only to a terminal that takes them.
TEST(HostProgress, NoControlSequenceUnlessTermIsSetAndNotDumb)
{
    const ModelFile model("progress-term.xml", NodeSet("urn:talvik:test:term", {{1, "P1", {2}}, {2, "P2", {}}}));
    e2e::Streams terminal;
    terminal.stderrTerminal = true;
    const std::vector<std::string> load = {"--progress-after", "0", "--model", model.path(), "tree"};
    const struct {
        std::vector<std::string> environment;
        bool shown;
    } cases[] = {
        {{"TERM=xterm"}, true},
        {{"TERM=dumb"}, false},
        {{"TERM="}, false},
        {{"TERM=xterm", "NO_COLOR=1"}, true},  // no colour is written; the line is no colour
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.environment));
        const HostRun run = e2e::RunHost(load, c.environment, terminal);
        EXPECT_EQ(run.status, 0) << Describe(run);
        EXPECT_EQ(run.err.find('\x1b') != std::string::npos, c.shown) << Describe(run);
    }
}

// serve: a port that is taken says so, with the way out; a --bind that is no address is a mistake
// of the command line, not a failed listen.
TEST(HostServe, AFailedListenSaysWhyAndABindThatIsNoAddressIsAUsageError)
{
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    const HostRun inUse = e2e::RunHost({"serve", "--port", port});
    close(taken);
    EXPECT_EQ(inUse.status, 10) << Describe(inUse);
    EXPECT_NE(inUse.err.find("cannot listen on 127.0.0.1 port " + port + ": Address already in use"), std::string::npos)
        << Describe(inUse);
    EXPECT_NE(inUse.err.find("--port 0 picks a free port"), std::string::npos) << Describe(inUse);

    for (const char* bind : {"localhost", "127.0.0.1.", "300.1.1.1", ""}) {
        SCOPED_TRACE(bind);
        const HostRun run = e2e::RunHost({"serve", "--bind", bind, "--port", "0"});
        EXPECT_EQ(run.status, 2) << Describe(run);
        EXPECT_NE(run.err.find("is not an IP address; an IPv4 or IPv6 address is taken"), std::string::npos)
            << Describe(run);
    }

    // The benchmarks' fixed body is a file's bytes: said in the help, and for this machine only.
    const ModelFile body("reference-body.json", "[]");
    const HostRun open = e2e::RunHost({"serve", "--reference-body", body.path(), "--bind", "0.0.0.0", "--port", "0"});
    EXPECT_EQ(open.status, 2) << Describe(open);
    EXPECT_NE(open.err.find("only with a loopback --bind"), std::string::npos) << Describe(open);
    const HostRun help = e2e::RunHost({"serve", "--help"});
    EXPECT_NE(help.out.find("\n  --reference-body FILE "), std::string::npos) << help.out;
}

// A model's control characters cannot reach the terminal: C0 (here the carriage return, the one
// besides tab and newline that XML lets through), DEL and C1 are escaped in every text line.
TEST(HostTable, ControlCharactersOfAModelAreEscapedInText)
{
    const ModelFile model("controls.xml",
                          NodeSet("urn:talvik:test:controls", {{1, "a&#13;b&#127;c&#155;31md&#133;e", {}}}));
    for (const char* command : {"hierarchy", "tree"}) {
        SCOPED_TRACE(command);
        const HostRun run = e2e::RunHost({"--model", model.path(), command});
        ASSERT_EQ(run.status, 0) << Describe(run);
        EXPECT_NE(run.out.find("a\\x0db\\x7fc\\u009b31md\\u0085e"), std::string::npos) << run.out;
        for (const char c : run.out) {
            const auto u = static_cast<unsigned char>(c);
            EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t') << int(u);
            EXPECT_NE(u, 0x7f);
        }
        EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(run.out.find("\xc2\x85"), std::string::npos);
    }
    // JSON gives the text as it is (escaped the JSON way).
    const HostRun json = e2e::RunHost({"--json", "--model", model.path(), "hierarchy"});
    ASSERT_EQ(json.status, 0) << Describe(json);
    EXPECT_EQ(nlohmann::json::parse(json.out).at(0).at("displayName"),
              "a\rb\x7f"
              "c\u009b31md\u0085e");
}

// --json-lines: one record per line as the tree is walked, with its depth and its parent's id; the
// same nodes in the same order as the text tree, and an error object as the last line.
TEST(HostTreeLines, OneRecordPerLineWithDepthAndParent)
{
    const ModelFile model("lines.xml", NodeSet("urn:talvik:test:lines",
                                               {{1, "N1", {2, 3}}, {2, "N2", {4}}, {3, "N3", {}}, {4, "N4", {2}}}));
    const HostRun text = e2e::RunHost({"--model", model.path(), "tree"});
    ASSERT_EQ(text.status, 0) << Describe(text);
    const std::vector<TreeLine> lines = TreeLines(text.out);

    const HostRun run = e2e::RunHost({"--model", model.path(), "tree", "--json-lines"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    std::vector<nlohmann::json> records;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = run.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "every line ends";
        records.push_back(nlohmann::json::parse(run.out.substr(at, end - at)));
        at = end + 1;
    }
    ASSERT_EQ(records.size(), lines.size()) << run.out;
    std::vector<std::string> above;  // ids from the root down to the previous record
    for (size_t i = 0; i < records.size(); ++i) {
        const nlohmann::json& r = records[i];
        const size_t depth = r.at("depth");
        EXPECT_EQ(r.at("displayName"), lines[i].name) << i;
        EXPECT_EQ(depth, lines[i].level + 1) << i;
        EXPECT_EQ(r.value("cycle", false), lines[i].cycle) << i;
        ASSERT_LE(depth, above.size() + 1) << i;
        above.resize(depth - 1);
        if (depth == 1) {
            EXPECT_TRUE(r.at("parent").is_null()) << r;
        } else {
            EXPECT_EQ(r.at("parent"), above.back()) << r;
        }
        for (const char* key : {"name", "displayName", "id", "path", "displayPath", "hasChildren"}) {
            EXPECT_TRUE(r.contains(key)) << key;
        }
        above.push_back(r.at("id"));
    }

    const HostRun failing = e2e::RunHost(
        {"--trace-level", "0", "--fault", "getchildren=KO_R_FAIL", "--model", model.path(), "tree", "--json-lines"});
    EXPECT_EQ(failing.status, 6) << Describe(failing);
    const std::string last = failing.out.substr(failing.out.rfind('\n', failing.out.size() - 2) + 1);
    EXPECT_EQ(nlohmann::json::parse(failing.out.substr(0, failing.out.find('\n'))).at("depth"), 1);
    EXPECT_EQ(nlohmann::json::parse(last).at("exit"), 6) << failing.out;
}

// A scratch folder of the test's own, removed with it.
class Folder {
public:
    Folder()
        : m_path((std::filesystem::temp_directory_path() / ("talvik-cli-" + std::to_string(getpid()) + "-folder"))
                     .string())
    {
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~Folder() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }
    std::string Write(const std::string& name, const std::string& text) const
    {
        const std::string file = m_path + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string m_path;
};

// A bare --model name is looked up on the model path and in the published models' folder (with
// the folders inside it, as the package's 1.02/); a file of 1.02/ without the core model loaded
// is warned about, and `models` lists that folder too.
TEST(HostModels, ABareModelNameIsFoundOnTheModelPathAndInTheCache)
{
    const Folder folder;
    folder.Write("mine/Bare.NodeSet2.xml", NodeSet("urn:talvik:test:bare", {{1, "Bare", {}}}));
    const HostRun onPath =
        e2e::RunHost({"--model-path", folder.path() + "/mine", "--model", "Bare.NodeSet2.xml", "tree"});
    EXPECT_EQ(onPath.status, 0) << Describe(onPath);
    EXPECT_EQ(FirstLine(onPath), "Bare  (54564b31.1.0.0.0.0)") << Describe(onPath);

    const HostRun nowhere = e2e::RunHost({"--model-path", folder.path() + "/mine", "--model", "None.xml", "tree"});
    EXPECT_EQ(nowhere.status, 9) << Describe(nowhere);
    EXPECT_EQ(nowhere.err.rfind("talvik-host: --model None.xml: no such file here, nor on the model path (", 0), 0u)
        << Describe(nowhere);

    // The published models' folder of a cache of the test's own.
    const std::string nodesets = "cache/" TALVIK_MODELS_PACKAGE "/nodesets";
    const std::string old =
        folder.Write(nodesets + "/1.02/Old.NodeSet2.xml", NodeSet("urn:talvik:test:old", {{1, "Old", {}}}));
    const std::vector<std::string> cache = {"TALVIK_MODEL_CACHE=" + folder.path() + "/cache"};
    const HostRun older = e2e::RunHost({"--model", "Old.NodeSet2.xml", "tree"}, cache);
    EXPECT_EQ(older.status, 0) << Describe(older);
    EXPECT_EQ(FirstLine(older), "Old  (54564b31.1.0.0.0.0)") << Describe(older);
    EXPECT_NE(older.err.find("talvik-host: warning: " + old + " names no models it requires"), std::string::npos)
        << Describe(older);
    EXPECT_NE(older.err.find("the core model http://opcfoundation.org/UA/ is not loaded"), std::string::npos)
        << Describe(older);

    const HostRun listed = e2e::RunHost({"models"}, cache);
    EXPECT_EQ(listed.status, 0) << Describe(listed);
    EXPECT_NE(listed.out.find("urn:talvik:test:old"), std::string::npos) << Describe(listed);
    EXPECT_NE(listed.out.find("  file " + old + "\n"), std::string::npos) << Describe(listed);
    const HostRun listedJson = e2e::RunHost({"--json", "models"}, cache);
    ASSERT_EQ(listedJson.status, 0) << Describe(listedJson);
    const nlohmann::json models = nlohmann::json::parse(listedJson.out);
    ASSERT_EQ(models.size(), 1u) << listedJson.out;
    EXPECT_EQ(models.at(0).at("uri"), "urn:talvik:test:old");
    EXPECT_EQ(models.at(0).at("file"), old);
}

// ---- every view, search, and what a node is ----

// The built-in plant's views: two hierarchies, three views, and together they reach all 66 nodes.
TEST(HostViews, EveryViewIsListedAndTogetherTheyReachEveryNode)
{
    const HostRun run = e2e::RunHost({"--json", "--lcid", "de", "views"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const nlohmann::json views = nlohmann::json::parse(run.out);
    ASSERT_EQ(views.size(), 2u) << run.out;
    EXPECT_EQ(views.at(0).at("name"), "Plant");
    EXPECT_EQ(views.at(0).at("displayName"), "Anlage");
    ASSERT_EQ(views.at(0).at("views").size(), 2u);
    ASSERT_EQ(views.at(1).at("views").size(), 1u);
    EXPECT_EQ(views.at(0).at("views").at(0).at("id"), "54564b31.0.1.1.0.0");
    EXPECT_EQ(views.at(1).at("views").at(0).at("id"), "54564b31.0.2.1.0.0");
    for (const char* key : {"name", "displayName", "id", "nodes"}) {
        EXPECT_TRUE(views.at(0).at("views").at(0).contains(key)) << key;
    }

    const HostRun text = e2e::RunHost({"views"});
    ASSERT_EQ(text.status, 0) << Describe(text);
    EXPECT_NE(text.out.find("\n66 nodes in the model, 0 that no view reaches\n"), std::string::npos) << text.out;

    std::set<std::string> reached;
    for (const auto& hierarchy : views) {
        for (const auto& view : hierarchy.at("views")) {
            const HostRun tree =
                e2e::RunHost({"tree", "--json-lines", "--depth", "1000", "--view", view.at("id").get<std::string>()});
            ASSERT_EQ(tree.status, 0) << Describe(tree);
            std::set<std::string> here;
            for (size_t at = 0; at < tree.out.size();) {
                const size_t end = tree.out.find('\n', at);
                here.insert(nlohmann::json::parse(tree.out.substr(at, end - at)).at("id").get<std::string>());
                at = end + 1;
            }
            EXPECT_EQ(here.size(), view.at("nodes").get<size_t>()) << view;
            reached.insert(here.begin(), here.end());
        }
    }
    EXPECT_EQ(reached.size(), 66u);
}

TEST(HostSearch, BestFirstWithThePlacesAboveAndTheTotal)
{
    // Simple case folding: "Ä" finds "ä".
    const HostRun run = e2e::RunHost({"--json", "--lcid", "de", "search", "REINWASSERBEHÄLTER"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const nlohmann::json found = nlohmann::json::parse(run.out);
    ASSERT_GE(found.at("total"), 1) << run.out;
    const nlohmann::json& first = found.at("results").at(0);
    EXPECT_EQ(first.at("record").at("name"), "T301") << first;
    EXPECT_EQ(first.at("record").at("displayName"), "Reinwasserbehälter") << first;
    EXPECT_EQ(first.at("record").at("id"), "54564b31.26.0.0.0.0") << first;
    EXPECT_EQ(first.at("view"), "54564b31.0.1.1.0.0") << first;
    EXPECT_EQ(first.at("above"), nlohmann::json({"54564b31.31.0.0.0.0", "54564b31.27.0.0.0.0"})) << first;

    const HostRun limited = e2e::RunHost({"--json", "search", "--limit", "1", "a"});
    ASSERT_EQ(limited.status, 0) << Describe(limited);
    const nlohmann::json one = nlohmann::json::parse(limited.out);
    EXPECT_EQ(one.at("results").size(), 1u);
    EXPECT_GT(one.at("total"), 1);
    const HostRun limitedText = e2e::RunHost({"search", "--limit", "1", "a"});
    EXPECT_EQ(LineCount(limitedText.out), 2u) << limitedText.out;
    EXPECT_NE(
        limitedText.err.find("talvik-host: 1 of " + std::to_string(one.at("total").get<size_t>()) + " matches shown"),
        std::string::npos)
        << Describe(limitedText);

    const HostRun none = e2e::RunHost({"search", "no such thing at all"});
    EXPECT_EQ(none.status, 0) << Describe(none);
    EXPECT_EQ(none.err, "talvik-host: no node matches 'no such thing at all'\n") << Describe(none);
}

// What a node is: the add-on's record, the one its parent's read lists, and the model's part.
TEST(HostNode, TheAddonsRecordAndWhatTheModelKnows)
{
    const ModelFile model("node.xml",
                          NodeSet("urn:talvik:test:node", {{1, "Top", {2}}, {2, "Middle", {3}}, {3, "Low", {}}}));
    for (const char* which : {"54564b31.3.0.0.0.0", "N1/N2/N3"}) {
        SCOPED_TRACE(which);
        const HostRun run = e2e::RunHost({"--json", "--model", model.path(), "node", which});
        ASSERT_EQ(run.status, 0) << Describe(run);
        const nlohmann::json node = nlohmann::json::parse(run.out);
        const HostRun parent = e2e::RunHost({"--json", "--model", model.path(), "children", "54564b31.2.0.0.0.0"});
        ASSERT_EQ(parent.status, 0) << Describe(parent);
        EXPECT_EQ(node.at("record"), nlohmann::json::parse(parent.out).at(0));
        // The same shape as the explorer's /api/node: the names and the path are the record's.
        EXPECT_EQ(node.at("record").at("name"), "N3") << node;
        EXPECT_EQ(node.at("record").at("path"), "N1/N2/N3") << node;
        const nlohmann::json& m = node.at("model");
        EXPECT_FALSE(m.contains("name")) << m;
        // A NodeSet2 node's own fields, as the file writes them.
        EXPECT_EQ(m.at("nodeId"), "ns=1;i=3") << m;
        EXPECT_EQ(m.at("namespaceUri"), "urn:talvik:test:node") << m;
        EXPECT_EQ(m.at("browseName"), "1:N3") << m;
        EXPECT_EQ(m.at("nodeClass"), "Object") << m;
        bool inverse = false;
        for (const auto& r : m.at("references")) {
            inverse = inverse || (r.at("forward") == false && r.at("target") == "54564b31.2.0.0.0.0");
        }
        EXPECT_TRUE(inverse) << m;
        EXPECT_EQ(node.at("above"), nlohmann::json({"54564b31.1.0.0.0.0", "54564b31.2.0.0.0.0"})) << node;
    }
    const HostRun text = e2e::RunHost({"--model", model.path(), "node", "N1/N2/N3"});
    ASSERT_EQ(text.status, 0) << Describe(text);
    EXPECT_NE(text.out.find("\n  path            N1/N2/N3\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  nodeId          ns=1;i=3\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n    <- "), std::string::npos) << text.out;
}

}  // namespace
