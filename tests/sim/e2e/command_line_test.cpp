// The host's command line as a user types it: each command line against its exit status and the
// first line of its output (standard output, or standard error when that is empty), through the
// real talvik-host and through scripts/run-host, which ./run ends in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
    {{"--lcid", "0x407", "hierarchy"}, 2, "--lcid: '0x407' is not a number"},
    {{"--lcid", "abc", "hierarchy"}, 2, "--lcid: 'abc' is not a number"},
    {{"--lcid", "1031x", "hierarchy"}, 2, "--lcid: '1031x' is not a number"},
    {{"--lcid", "-5", "hierarchy"}, 2, "--lcid: '-5' is not in range"},
    {{"--lcid", "2147483648", "hierarchy"}, 2, "--lcid: '2147483648' is not in range"},
    // A timeout is a positive finite number of seconds, at most a day.
    {{"--timeout", "86400", "tree", "--depth", "1"}, 0, kRoot},
    {{"--timeout", "0.5e1", "tree", "--depth", "1"}, 0, kRoot},
    {{"--timeout", "0", "hierarchy"}, 2, "--timeout: '0' is out of range"},
    {{"--timeout", "-1", "hierarchy"}, 2, "--timeout: '-1' is out of range"},
    {{"--timeout", "86401", "hierarchy"}, 2, "--timeout: '86401' is out of range"},
    {{"--timeout", "1e10", "hierarchy"}, 2, "--timeout: '1e10' is out of range"},
    {{"--timeout", "1e300", "hierarchy"}, 2, "--timeout: '1e300' is out of range"},
    {{"--timeout", "1e999", "hierarchy"}, 2, "--timeout: '1e999' is out of range"},
    {{"--timeout", "nan", "hierarchy"}, 2, "--timeout: 'nan' is not a number"},
    {{"--timeout", "inf", "hierarchy"}, 2, "--timeout: 'inf' is not a number"},
    {{"--timeout", "0x10", "hierarchy"}, 2, "--timeout: '0x10' is not a number"},
    // Commands: an unknown one is named; none at all is said so.
    {{"frobnicate"}, 2, "talvik-host: unknown command 'frobnicate'; commands: hierarchy, children, tree"},
    {{"--json", "frobnicate"}, 2, "talvik-host: unknown command 'frobnicate'"},
    {{}, 2, "talvik-host: no command given; commands: hierarchy, children, tree"},
    {{"hierarchy", "extra"}, 2, "talvik-host: unexpected argument 'extra'"},
    {{"hierarchy", "--frob"}, 2, "talvik-host: unknown option '--frob'"},
    {{"children"}, 2, "ID is required"},
    // A fault names the part that is wrong.
    {{"--fault", "readnodez=KO_R_FAIL", "hierarchy"}, 2, "--fault: 'readnodez=KO_R_FAIL': unknown stage 'readnodez'"},
    {{"--fault", "readnodes=NOT_A_CODE", "hierarchy"},
     2,
     "--fault: 'readnodes=NOT_A_CODE': 'NOT_A_CODE' is not a result code"},
    {{"--fault", "twice=cpm-activate", "hierarchy"},
     2,
     "--fault: 'twice=cpm-activate': 'cpm-activate' is not a read stage"},
    {{"--fault", "callback=readnodez:KO_R_FAIL", "hierarchy"},
     2,
     "--fault: 'callback=readnodez:KO_R_FAIL': unknown stage 'readnodez'"},
    {{"--fault", "nonsense", "hierarchy"}, 2, "--fault: 'nonsense': no '='"},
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
    {{"--version"}, 0, "talvik-host " TALVIK_VERSION},
};

class HostCommandLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(HostCommandLine, ExitStatusAndFirstLine)
{
    const LineCase& c = GetParam();
    const HostRun run = e2e::RunHost(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(FirstLine(run).rfind(c.firstLine, 0), 0u) << Describe(run);
    // Messages about a bad value are short sentences, not every digit of a double.
    if (c.status == 2) {
        EXPECT_LT(FirstLine(run).size(), 240u) << FirstLine(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Host, HostCommandLine, ::testing::ValuesIn(kHostLines));

// ./run hands its arguments on unchanged, with `tree` in front only when no command is among them.
const LineCase kRunLines[] = {
    {{}, 0, kRoot},
    {{"--lcid", "1031"}, 0, kRootGerman},
    {{"--json", "hierarchy"}, 0, "["},
    {{"hierarchy", "--lcid", "de"}, 0, "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH"},
    {{"--help"}, 0, "Loads the reporting add-on"},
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
    const std::string line = run.out.substr(five + 1, run.out.find('\n', five + 1) - five - 1);
    EXPECT_NE(line.find("activated"), std::string::npos) << line;
    EXPECT_NE(line.find("trace only"), std::string::npos) << line;
}

TEST(HostVersion, NamesTheAddonAndItsBuildId)
{
    const HostRun run = e2e::RunHost({"--version"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end == std::string::npos ? run.out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "talvik-host " TALVIK_VERSION);
    const std::string addon = lines[1].substr(lines[1].find(' ') + 1);
    EXPECT_EQ(lines[1].rfind("add-on: /", 0), 0u) << lines[1];
    EXPECT_TRUE(std::filesystem::equivalent(addon, TALVIK_ADDON_PATH)) << addon;
    // A GNU build id: at least 8 bytes of hexadecimal (the linker's sha1 gives 20).
    const std::string id = lines[2].substr(std::string("build id: ").size());
    EXPECT_EQ(lines[2].rfind("build id: ", 0), 0u) << lines[2];
    EXPECT_GE(id.size(), 16u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The same note as the linker wrote it, read by binutils from the file.
    const HostRun notes = e2e::RunProgram("/bin/sh", {"-c", std::string("readelf -n '") + TALVIK_ADDON_PATH + "'"});
    ASSERT_EQ(notes.status, 0) << Describe(notes);
    EXPECT_NE(notes.out.find("Build ID: " + id + "\n"), std::string::npos) << notes.out;

    const HostRun missing = e2e::RunHost({"--addon", "/nonexistent/libtalvik.so", "--version"});
    EXPECT_EQ(missing.status, 5) << Describe(missing);
    EXPECT_EQ(FirstLine(missing), "talvik-host " TALVIK_VERSION);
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

}  // namespace
