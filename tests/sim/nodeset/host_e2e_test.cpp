// End to end: talvik-host serves each published model through the add-on, the whole first view.
#include "sim/models/modelpath.h"
#include "sim/models/nodeset.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

using nodeset_test::kCore;
using nodeset_test::kDi;
using nodeset_test::kIrdi;
using nodeset_test::Utf8;

// Used for both sides of the comparison, the host's --depth and the walk in FromModel, so both
// stop at the same level. Changing it in one place only would make the trees differ in length.
constexpr int kDepth = 12;

// Wraps a text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty text becomes '', still an argument of
// its own.
std::string Quoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The exit status is -1 when the pipe could not be opened or the command did not exit normally.
// The output holds what went to stdout and stderr, mixed.
struct HostRun {
    int status;
    std::string out;
};

// Closes the pipe for a unique_ptr and keeps what pclose returns, which a deleter has no other way
// to hand back. The int it points to must outlive the pipe. For a null pipe unique_ptr doesn't
// call it, and the int keeps its value.
struct PipeCloser {
    int* status;
    void operator()(FILE* f) const { *status = pclose(f); }
};

// Runs the host through the shell and waits for it to end. Each file becomes a quoted --model
// option, in the given order and ahead of the rest. The other arguments go in as they are, so the
// caller has to quote whatever the shell would take apart, such as the semicolon of a NodeId.
HostRun Host(const std::vector<std::string>& files, const std::string& args)
{
    std::string cmd = Quoted(TALVIK_HOST);
    for (const auto& f : files) cmd += " --model " + Quoted(f);
    // With stderr joined in, the tests can look for messages in the same text. It also means that
    // a test that parses JSON fails if the host prints a warning beside it.
    cmd += " " + args + " 2>&1";
    int raw = -1;
    std::string out;
    {
        // The inner block ends the pipe's life before raw is read below: the wait status is only
        // there once pclose has run.
        std::unique_ptr<FILE, PipeCloser> pipe(popen(cmd.c_str(), "r"), PipeCloser{&raw});
        if (!pipe) return {-1, "popen failed"};
        // The output is read to its end before the pipe is closed, so a large tree can't leave the
        // host blocked on a full pipe.
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    }
    // WEXITSTATUS means something only if the process exited normally, so that is asked first.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// (path, display path, name) of every entry at each depth, a node listed once per parent.
using Entries = std::vector<std::multiset<std::tuple<std::string, std::string, std::string>>>;

// Walks the nested records depth first and files each under its depth. An empty list returns
// before anything is resized, so no empty level is left at the end; FromModel keeps the same rule,
// and the two can be compared by their number of levels.
void FromJson(const nlohmann::json& list, size_t depth, Entries& entries)
{
    if (list.empty()) return;
    if (entries.size() <= depth) entries.resize(depth + 1);
    for (const auto& record : list) {
        // at() throws on a record without one of the three fields, which fails the test instead of
        // comparing an empty text.
        entries[depth].emplace(record.at("path"), record.at("displayPath"), record.at("name"));
        if (record.contains("children")) FromJson(record["children"], depth + 1, entries);
    }
}

// Builds the expected entries level by level from the roots of the first hierarchy's first view.
// Children are appended for each occurrence of their parent, so a node with two parents is in the
// next level twice, and so are its own children after that. This matches a tree that repeats the
// node below each parent.
Entries FromModel(const sim::plant::Model& model, uint32_t lcid)
{
    Entries entries;
    std::vector<sim::plant::NodeIndex> level = model.hierarchies.at(0).views.at(0).roots;
    // The test for an empty level comes before a new one is added, so a shallow model gives fewer
    // than kDepth levels. The depth limit ends the walk even if references lead back to a node
    // already listed.
    for (int depth = 0; depth < kDepth && !level.empty(); ++depth) {
        entries.emplace_back();
        std::vector<sim::plant::NodeIndex> next;
        for (auto n : level) {
            const auto& node = model.nodes.at(n);
            entries.back().emplace(Utf8(sim::plant::PathOf(model, n)), Utf8(sim::plant::DisplayPathOf(model, n, lcid)),
                                   Utf8(node.name));
            next.insert(next.end(), node.children.begin(), node.children.end());
        }
        level = std::move(next);
    }
    return entries;
}

// The parameter is a list of file names within the package; the test turns them into full paths.
class HostServesModels : public ::testing::TestWithParam<std::vector<std::string>> {};

// Compares two routes to the same tree: the JSON the host prints, and the model loaded in the
// test's own process from the same files.
TEST_P(HostServesModels, TheWholeFirstViewComesThroughTheAddOn)
{
    REQUIRE_NODESETS();
    std::vector<std::string> files;
    for (const auto& f : GetParam()) files.push_back(nodeset_test::PathOf(f));
    // The host loads what the files require as well, found beside them.
    sim::plant::ResolvedModels resolved;
    std::string error;
    ASSERT_TRUE(sim::plant::ResolveModels(files, {nodeset_test::kDir}, resolved, error)) << error;
    sim::plant::Model model;
    ASSERT_TRUE(sim::plant::LoadNodeSets(resolved.files, model, error)) << error;

    // The language has to be the one given to FromModel below, as display paths depend on it.
    const HostRun run = Host(files, "--lcid 1033 --json tree --depth " + std::to_string(kDepth));
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
    Entries served;
    FromJson(nlohmann::json::parse(run.out), 0, served);
    const Entries expected = FromModel(model, 1033);
    // Fatal, because the loop indexes the served levels up to the expected count.
    ASSERT_EQ(served.size(), expected.size());
    for (size_t d = 0; d < expected.size(); ++d) {
        // The count is compared on its own first, which tells missing entries from changed ones.
        // The contents are compared inside EXPECT_TRUE so that gtest doesn't print two whole
        // levels when they differ.
        EXPECT_EQ(served[d].size(), expected[d].size()) << "depth " << d;
        EXPECT_TRUE(served[d] == expected[d]) << "entries differ at depth " << d;
    }
}

// Each model alone, then all three named together. Naming only DI relies on its requirements being
// found, while the last set names the core model itself.
INSTANTIATE_TEST_SUITE_P(Sets, HostServesModels,
                         ::testing::Values(std::vector<std::string>{kCore}, std::vector<std::string>{kIrdi},
                                           std::vector<std::string>{kDi}, std::vector<std::string>{kCore, kIrdi, kDi}));

TEST(HostServesModels, ABrokenFileIsReportedWithItsLineAndServesNothing)
{
    REQUIRE_NODESETS();
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("nodeset_host_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string bad = (dir / "bad.xml").string();
    // The file declares no namespaces, so index 4 can't be resolved. The object is on the third
    // line, after the XML declaration and the root element, hence the ":3:" expected below.
    std::ofstream(bad)
        << "<?xml version=\"1.0\"?>\n<UANodeSet>\n<UAObject NodeId=\"ns=4;i=1\" BrowseName=\"X\"/>\n</UANodeSet>\n";
    // The good file comes first: one bad file is enough to end the run, even after one that can be
    // loaded.
    const HostRun run = Host({nodeset_test::PathOf(kIrdi), bad}, "hierarchy");
    // Removed before the checks, so nothing stays behind when one of them fails.
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 9) << run.out;
    EXPECT_NE(run.out.find(bad + ":3: malformed NodeId 'ns=4;i=1'"), std::string::npos) << run.out;
}

// ---- Models with what they require, the model list, files the host refuses ----

struct ScratchDir {
    // The path is the same for every ScratchDir of a process, so only one may exist at a time. The
    // tests keep to this by holding one each as a local variable.
    fs::path path = fs::temp_directory_path() / ("nodeset_host_models_" + std::to_string(::getpid()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir()
    {
        // The overload with an error code reports trouble there instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Writes the text unchanged and returns the full path. The stream is a temporary and is closed
    // before the return, so the host can read the file at once.
    std::string Write(const std::string& name, const std::string& text) const
    {
        const std::string file = (path / name).string();
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

// A small well-formed model with one object. The object has no references, so nothing places it
// below the Objects folder and the first view stays empty. Both arguments go into the XML
// unescaped: the second is meant to be markup, a RequiredModel element or nothing.
std::string ModelFile(const std::string& uri, const std::string& required)
{
    return "<?xml version=\"1.0\"?>\n<UANodeSet>\n<NamespaceUris><Uri>" + uri +
           "</Uri></NamespaceUris>\n<Models><Model ModelUri=\"" + uri + "\" Version=\"1.0\">" + required +
           "</Model></Models>\n<UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:Lonely\"/>\n"
           "</UANodeSet>\n";
}

// A multiset, so the order doesn't matter but a root listed twice does.
std::multiset<std::string> RootNames(const nlohmann::json& list)
{
    std::multiset<std::string> names;
    for (const auto& record : list) names.insert(record.at("name").get<std::string>());
    return names;
}

TEST(HostModels, ACompanionLoadsWithWhatItRequiresFromThePackage)
{
    REQUIRE_NODESETS();
    const HostRun run = Host({nodeset_test::PathOf("Opc.Ua.Robotics.NodeSet2.xml")}, "--json hierarchy");
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
    sim::plant::Model model;
    std::string error;
    // Here the four files are listed by hand, whereas the host was given the last one only. Equal
    // roots therefore show that it found the other three itself.
    ASSERT_TRUE(sim::plant::LoadNodeSets(
        {nodeset_test::PathOf(kCore), nodeset_test::PathOf(kDi), nodeset_test::PathOf("Opc.Ua.IA.NodeSet2.xml"),
         nodeset_test::PathOf("Opc.Ua.Robotics.NodeSet2.xml")},
        model, error))
        << error;
    std::multiset<std::string> expected;
    for (auto r : model.hierarchies.at(0).views.at(0).roots) expected.insert(Utf8(model.nodes.at(r).name));
    EXPECT_EQ(RootNames(nlohmann::json::parse(run.out)), expected);
    // Makes sure the expected side holds something of DI's, exactly once, so that the comparison
    // above means more than two equal lists of core nodes.
    EXPECT_EQ(expected.count("DeviceSet"), 1u);
}

// The README's example: a bare file name is looked up on the model path, as in the cache.
TEST(HostModels, ABareNameOfAPublishedModelIsFoundOnTheModelPath)
{
    REQUIRE_NODESETS();
    // No file is passed in the list, because the model path is an option of its own and goes in
    // with the other arguments.
    const HostRun bare = Host(
        {}, "--model-path " + Quoted(nodeset_test::kDir) + " --model Opc.Ua.Robotics.NodeSet2.xml --json hierarchy");
    ASSERT_EQ(bare.status, 0) << bare.out.substr(0, 2000);
    const HostRun full = Host({nodeset_test::PathOf("Opc.Ua.Robotics.NodeSet2.xml")}, "--json hierarchy");
    ASSERT_EQ(full.status, 0) << full.out.substr(0, 2000);
    // The whole output has to be the same, not just the roots.
    EXPECT_EQ(bare.out, full.out);

    // An older file of the package (1.02/) names nothing it requires: without the core model it is
    // warned about; with it, not.
    const std::string older = "--model-path " + Quoted(nodeset_test::kDir + "/1.02") + " --model FTNIR.NodeSet2.xml";
    // Exit status 0 together with the message: a missing core model is a warning here and doesn't
    // stop the host.
    const HostRun alone = Host({}, older + " hierarchy");
    EXPECT_EQ(alone.status, 0) << alone.out.substr(0, 2000);
    EXPECT_NE(alone.out.find("the core model http://opcfoundation.org/UA/ is not loaded"), std::string::npos)
        << alone.out.substr(0, 2000);
    const HostRun withCore = Host({nodeset_test::PathOf(kCore)}, older + " hierarchy");
    EXPECT_EQ(withCore.status, 0) << withCore.out.substr(0, 2000);
    EXPECT_EQ(withCore.out.find("is not loaded"), std::string::npos) << withCore.out.substr(0, 2000);
}

TEST(HostModels, TheModelsCommandListsThePackageAndTheModelPath)
{
    REQUIRE_NODESETS();
    const HostRun plain = Host({}, "models");
    ASSERT_EQ(plain.status, 0) << plain.out;
    const HostRun withOld = Host({}, "--model-path " + Quoted(nodeset_test::kDir + "/1.02") + " models");
    ASSERT_EQ(withOld.status, 0) << withOld.out;
    // The package's older files (1.02/) are listed too, after the folder that holds them.
    for (const std::string& name : nodeset_test::kPackageModels) {
        // The line with its indent and its end, so a path that is merely part of a longer one
        // doesn't count.
        const std::string line = "  file " + nodeset_test::PathOf(name) + "\n";
        EXPECT_NE(plain.out.find(line), std::string::npos) << name;
        EXPECT_NE(withOld.out.find(line), std::string::npos) << name;
    }
    // find gives the offset in the output, so the smaller one is listed earlier.
    EXPECT_LT(plain.out.find(nodeset_test::PathOf(kDi)),
              plain.out.find(nodeset_test::PathOf("1.02/Opc.Ua.Di.NodeSet2.xml")));
    // One unbroken text, so it also checks that the file and the requirement follow directly on
    // their model's heading. Versions and dates are those of the packaged file and change with it.
    EXPECT_NE(
        plain.out.find("http://opcfoundation.org/UA/Robotics/  version 1.02  published 2025-09-08T00:00:00Z\n"
                       "  file " +
                       nodeset_test::PathOf("Opc.Ua.Robotics.NodeSet2.xml") +
                       "\n"
                       "  requires http://opcfoundation.org/UA/  version 1.05.03  published 2023-12-15T00:00:00Z\n"),
        std::string::npos)
        << plain.out.substr(0, 2000);
    // The 1.02 folder first on the path: its device model is listed before the package's.
    EXPECT_LT(withOld.out.find(nodeset_test::PathOf("1.02/Opc.Ua.Di.NodeSet2.xml")),
              withOld.out.find(nodeset_test::PathOf(kDi)));
}

// Bad model files end with status 9 and name the file; a file of zeros is refused after its first
// bytes, so a sparse 2 GiB one is never read whole.
TEST(HostModels, FilesThatCannotServeExitWithStatus9AndTheirName)
{
    ScratchDir dir;
    const std::string zeros = (dir.path / "zeros.xml").string();
    {
        const int fd = ::open(zeros.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so on a file system with holes the file takes
        // hardly any disk space. The 2 is made an off_t before the shift because 2 << 30 is
        // 2147483648, one more than a 32-bit int can hold.
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
    }
    // The file itself is well formed; it fails only because no model urn:ghost exists in any
    // folder searched.
    const std::string ghost =
        dir.Write("ghost.xml", ModelFile("urn:needs", "<RequiredModel ModelUri=\"urn:ghost\" Version=\"2.1\"/>"));
    // Every one of the parts must occur somewhere in the output, in any order.
    struct Case {
        const char* label;
        std::string file;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"missing",
         (dir.path / "absent.xml").string(),
         {(dir.path / "absent.xml").string() + ":0: cannot open the file"}},
        {"a folder", dir.path.string(), {dir.path.string() + ":0: cannot open the file: not a regular file"}},
        {"zeros", zeros, {zeros + ":1: not XML"}},
        {"required model nowhere", ghost, {"urn:ghost version 2.1", ghost, "searched " + dir.path.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const HostRun run = Host({c.file}, "hierarchy");
        EXPECT_EQ(run.status, 9) << run.out;
        for (const std::string& part : c.parts) EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
    }
    // Gives the largest resident size of any child waited for so far, so it must come after the
    // runs above, where pclose has done the waiting. On Linux the unit is kB: 1 << 20 kB is 1 GiB,
    // half the size of the file of zeros. Hosts started by earlier tests in the same process count
    // as well.
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, 1L << 20) << "kB: a host read the file of zeros";
}

TEST(HostModels, AnEmptyFirstViewIsAnsweredWithAWarningSayingWhatHelps)
{
    ScratchDir dir;
    const std::string lonely = dir.Write("lonely.xml", ModelFile("urn:lonely", ""));
    // A model that loads but shows nothing is no error: the status stays 0 and the warning carries
    // the advice.
    const HostRun run = Host({lonely}, "hierarchy");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("warning: the first view is empty"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("loading the core model (Opc.Ua.NodeSet2.xml)"), std::string::npos) << run.out;
}

}  // namespace

namespace {

// A NodeId in the set's forms is taken wherever the command line takes an id, and names one node:
// node, children and the tree below a node; views name each view once with its set's table.
TEST(HostNodeIds, TakenByNodeChildrenAndTree)
{
    REQUIRE_NODESETS();
    const std::vector<std::string> di = {nodeset_test::PathOf(kDi)};
    // Finds the node by path first and takes the id from its record. The children listed for that
    // id are what every NodeId form below must give.
    const HostRun byPath = Host(di, "--json node Server");
    ASSERT_EQ(byPath.status, 0) << byPath.out;
    const std::string serverId = nlohmann::json::parse(byPath.out).at("record").at("id");
    const HostRun byId = Host(di, "--json children " + Quoted(serverId));
    ASSERT_EQ(byId.status, 0) << byId.out;
    const nlohmann::json server = nlohmann::json::parse(byId.out);
    // Without children the comparisons below would hold for any node that has none.
    ASSERT_FALSE(server.empty());
    // Three spellings of one node: no namespace, index 0, and the namespace's URI. They are quoted
    // for the shell, where the semicolon would otherwise end the command.
    for (const char* id : {"i=2253", "ns=0;i=2253", "nsu=http://opcfoundation.org/UA/;i=2253"}) {
        SCOPED_TRACE(id);
        const HostRun children = Host(di, std::string("--json children ") + Quoted(id));
        ASSERT_EQ(children.status, 0) << children.out;
        EXPECT_EQ(nlohmann::json::parse(children.out), server);
        // One level below a node is just its children, so the result must equal the children
        // command's JSON exactly.
        const HostRun tree = Host(di, std::string("--json --depth 1 tree ") + Quoted(id));
        ASSERT_EQ(tree.status, 0) << tree.out;
        EXPECT_EQ(nlohmann::json::parse(tree.out), server) << "one level below the node: its children";
        const HostRun node = Host(di, std::string("node ") + Quoted(id));
        ASSERT_EQ(node.status, 0) << node.out;
        // The text output always writes the short form i=2253, whichever spelling was asked for.
        // These checks include the column spacing, so a change of layout has to be made here too.
        EXPECT_NE(node.out.find("  nodeId          i=2253\n"), std::string::npos) << node.out;
        EXPECT_NE(node.out.find("  typeDefinition  ServerType  i=2004  ObjectType  ("), std::string::npos) << node.out;
        EXPECT_NE(node.out.find("  EventNotifier   1  SubscribeToEvents"), std::string::npos) << node.out;
        EXPECT_NE(node.out.find("    -> HasComponent  ServerStatus  i=2256  Variable  ("), std::string::npos)
            << node.out;
    }
    // The set has two namespaces, 0 and 1, so index 7 names none. A well-formed id without a node
    // ends with status 4 and repeats the id.
    const HostRun unknown = Host(di, "children 'ns=7;i=1'");
    EXPECT_EQ(unknown.status, 4) << unknown.out;
    EXPECT_NE(unknown.out.find("no node of the model has the NodeId ns=7;i=1"), std::string::npos) << unknown.out;

    const HostRun views = Host(di, "views");
    ASSERT_EQ(views.status, 0) << views.out;
    EXPECT_NE(views.out.find("\thttp://opcfoundation.org/UA/DI/Objects\t"), std::string::npos) << views.out;
    // The namespace URI already ends in a slash, so the view's name must be joined to it without a
    // second one.
    EXPECT_EQ(views.out.find("//Objects"), std::string::npos) << views.out;
    const HostRun viewsJson = Host(di, "--json views");
    ASSERT_EQ(viewsJson.status, 0) << viewsJson.out;
    const nlohmann::json table = nlohmann::json::parse(viewsJson.out).at(0).at("namespaces");
    // The braces make a JSON array of two strings. Their positions are the indexes used in
    // NodeIds: 0 for the core and 1 for DI.
    EXPECT_EQ(table, (nlohmann::json{"http://opcfoundation.org/UA/", "http://opcfoundation.org/UA/DI/"}));
    // The view's text, as listed by the views command, is taken back by --view.
    const HostRun byView = Host(di, "--json children --view 'http://opcfoundation.org/UA/DI/Objects'");
    EXPECT_EQ(byView.status, 0) << byView.out;
}

// Each search hit carries its NodeId as the node's details write it, in the set's form.
TEST(HostNodeIds, SearchHitsCarryTheirNodeId)
{
    REQUIRE_NODESETS();
    const std::vector<std::string> di = {nodeset_test::PathOf(kDi)};
    // The limit also bounds the loop below, which starts one host for each hit.
    const HostRun found = Host(di, "--json search --limit 20 DeviceSet");
    ASSERT_EQ(found.status, 0) << found.out;
    const nlohmann::json results = nlohmann::json::parse(found.out).at("results");
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.at(0).at("nodeId"), "ns=1;i=5001") << "the DI's own namespace at the set's index 1";
    // Asks for each hit again by its record's id and compares the two NodeIds, so search and node
    // details can't drift apart in how they write them.
    for (const nlohmann::json& hit : results) {
        const std::string id = hit.at("record").at("id");
        const HostRun node = Host(di, "--json node " + Quoted(id));
        ASSERT_EQ(node.status, 0) << node.out;
        EXPECT_EQ(hit.at("nodeId"), nlohmann::json::parse(node.out).at("model").at("nodeId")) << id;
    }
}

}  // namespace
