// Tests of the model path: headers, versions, the order a model set loads in, and its errors.
#include "sim/models/modelpath.h"
#include "sim/models/nodeset.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/scratch_folder.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

namespace fs = std::filesystem;
using sim::plant::ModelHeader;
using sim::plant::ResolvedModels;
using sim::plant::ResolveModels;

namespace {

class TempDir : public testcommon::ScratchFolder {
public:
    TempDir() : ScratchFolder("modelpath_test") {}
};

struct Req {
    std::string uri, version;
};

// A NodeSet2 file providing `uri` at `version` and requiring `required`; written into `folder`.
std::string WriteModel(const std::string& folder, const std::string& name, const std::string& uri,
                       const std::string& version, const std::vector<Req>& required)
{
    std::string text =
        "<?xml version=\"1.0\"?>\n<UANodeSet xmlns=\"http://opcfoundation.org/UA/2011/03/UANodeSet.xsd\">\n"
        "  <NamespaceUris><Uri>" +
        uri +
        "</Uri></NamespaceUris>\n  <Models>\n"
        "    <Model ModelUri=\"" +
        uri + "\" Version=\"" + version + "\" PublicationDate=\"2024-01-01T00:00:00Z\">\n";
    for (const Req& r : required) {
        text += "      <RequiredModel ModelUri=\"" + r.uri + "\"" +
                (r.version.empty() ? "" : " Version=\"" + r.version + "\"") + "/>\n";
    }
    text += "    </Model>\n  </Models>\n  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:X\"/>\n</UANodeSet>\n";
    const std::string file = folder + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::string ReadAllText(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Names(const std::vector<std::string>& files)
{
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(fs::path(f).filename().string());
    return names;
}

TEST(ModelVersions, NumericFieldsCompareAsNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"1.04.10", "1.04.7", 1}, {"1.05.02", "1.05.02", 0}, {"1.0", "1.00.0", 0}, {"1.02", "1.01.4", 1},
        {"", "1.0", -1},          {"2.0", "10.0", -1},       {"1.0b", "1.0a", 1},  {"1.05", "1.05.1", -1},
    };
    for (const Case& c : cases) {
        const int got = sim::plant::CompareVersions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        const int back = sim::plant::CompareVersions(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// What a model requires comes first, each once, however many models require it; the given file
// last; the first folder of the path wins unless only a later one has a version new enough.
TEST(ModelPath, RequiredModelsLoadFirstEachOnceInDependencyOrder)
{
    TempDir dir;
    const std::string path1 = dir.Folder("path1"), path2 = dir.Folder("path2"), own = dir.Folder("own");
    WriteModel(path2, "core.xml", "urn:core", "1.05", {});
    WriteModel(path1, "base.xml", "urn:base", "1.0", {{"urn:core", "1.04"}});
    WriteModel(path1, "left.xml", "urn:left", "2.0", {{"urn:base", "1.0"}, {"urn:core", ""}});
    WriteModel(own, "right.xml", "urn:right", "1.0", {{"urn:base", ""}});
    // An older copy first on the path, the version asked for later on.
    WriteModel(path1, "dev-old.xml", "urn:dev", "1.01", {});
    WriteModel(path2, "dev-new.xml", "urn:dev", "1.04.0", {});
    const std::string top =
        WriteModel(own, "top.xml", "urn:top", "1.0", {{"urn:left", "2.0"}, {"urn:right", "1.0"}, {"urn:dev", "1.03"}});

    ResolvedModels resolved;
    std::string error;
    ASSERT_TRUE(ResolveModels({top}, {path1, own, path2}, resolved, error)) << error;
    EXPECT_EQ(Names(resolved.files),
              (std::vector<std::string>{"core.xml", "base.xml", "left.xml", "right.xml", "dev-new.xml", "top.xml"}));
    EXPECT_TRUE(resolved.warnings.empty()) << resolved.warnings.front();

    // Given files are used before anything on the path, and stay in their order.
    const std::string mine = WriteModel(dir.Folder("mine"), "my-base.xml", "urn:base", "1.0", {{"urn:core", ""}});
    ASSERT_TRUE(ResolveModels({top, mine}, {path1, own, path2}, resolved, error)) << error;
    EXPECT_EQ(Names(resolved.files),
              (std::vector<std::string>{"core.xml", "my-base.xml", "left.xml", "right.xml", "dev-new.xml", "top.xml"}));
}

TEST(ModelPath, AnOlderVersionLoadsWithAWarning)
{
    TempDir dir;
    const std::string folder = dir.Folder("m");
    WriteModel(folder, "dev.xml", "urn:dev", "1.01", {});
    const std::string top = WriteModel(folder, "top.xml", "urn:top", "1.0", {{"urn:dev", "1.04.0"}});
    ResolvedModels resolved;
    std::string error;
    ASSERT_TRUE(ResolveModels({top}, {folder}, resolved, error)) << error;
    EXPECT_EQ(Names(resolved.files), (std::vector<std::string>{"dev.xml", "top.xml"}));
    ASSERT_EQ(resolved.warnings.size(), 1u);
    EXPECT_NE(resolved.warnings[0].find(top + " requires urn:dev version 1.04.0"), std::string::npos)
        << resolved.warnings[0];
    EXPECT_NE(resolved.warnings[0].find("older (version 1.01"), std::string::npos) << resolved.warnings[0];

    // With only older copies on the path, the first folder's is the one loaded, as with new enough ones.
    const std::string later = dir.Folder("later"), last = dir.Folder("last");
    WriteModel(later, "dev-later.xml", "urn:dev", "1.02", {});
    WriteModel(last, "dev-last.xml", "urn:dev", "1.03", {});
    resolved = {};
    ASSERT_TRUE(ResolveModels({top}, {folder, later, last}, resolved, error)) << error;
    EXPECT_EQ(Names(resolved.files), (std::vector<std::string>{"dev.xml", "top.xml"}));
    ASSERT_EQ(resolved.warnings.size(), 1u);
    EXPECT_NE(resolved.warnings[0].find("loading " + folder + "/dev.xml, which is older (version 1.01"),
              std::string::npos)
        << resolved.warnings[0];
}

TEST(ModelPath, ErrorsNameWhatIsMissingBothFilesOrTheChain)
{
    TempDir dir;
    const std::string a = dir.Folder("a"), b = dir.Folder("b"), twice = dir.Folder("twice"), ring = dir.Folder("ring");
    const std::string needsGhost = WriteModel(a, "needs-ghost.xml", "urn:n", "1.0", {{"urn:ghost", "3.1"}});
    const std::string one = WriteModel(a, "one.xml", "urn:same", "1.0", {});
    const std::string other = WriteModel(b, "other.xml", "urn:same", "1.0", {});
    const std::string dupA = WriteModel(twice, "dup-a.xml", "urn:dup", "1.0", {});
    const std::string dupB = WriteModel(twice, "dup-b.xml", "urn:dup", "1.0", {});
    const std::string needsDup = WriteModel(b, "needs-dup.xml", "urn:nd", "1.0", {{"urn:dup", ""}});
    const std::string x = WriteModel(ring, "x.xml", "urn:x", "1.0", {{"urn:y", ""}});
    WriteModel(ring, "y.xml", "urn:y", "1.0", {{"urn:z", ""}});
    WriteModel(ring, "z.xml", "urn:z", "1.0", {{"urn:x", ""}});
    const std::string self = WriteModel(dir.Folder("self"), "self.xml", "urn:self", "1.0", {{"urn:self", ""}});
    struct Case {
        const char* label;
        std::vector<std::string> given, folders;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"not found", {needsGhost}, {a, b}, {"urn:ghost version 3.1", needsGhost, "searched " + a + ", " + b}},
        {"two given files", {one, other}, {}, {one + " and " + other + " both provide the model urn:same"}},
        {"two files of a folder", {needsDup}, {b, twice}, {dupA + " and " + dupB + " both provide the model urn:dup"}},
        {"cycle", {x}, {ring}, {"cycle: urn:x -> urn:y -> urn:z -> urn:x"}},
        {"a model requiring itself", {self}, {}, {"cycle: urn:self -> urn:self", self + " requires its own model"}},
        {"a given file missing", {a + "/absent.xml"}, {a}, {a + "/absent.xml:0: cannot open the file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResolvedModels resolved;
        std::string error;
        EXPECT_FALSE(ResolveModels(c.given, c.folders, resolved, error));
        for (const std::string& part : c.parts) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_TRUE(resolved.files.empty());
    }
}

// A model file with a publication date of its own, requiring models by version and date.
struct DatedReq {
    std::string uri, version, date;
};
std::string WriteDated(const std::string& folder, const std::string& name, const std::string& uri,
                       const std::string& version, const std::string& date, const std::vector<DatedReq>& required = {})
{
    std::string text =
        "<?xml version=\"1.0\"?>\n<UANodeSet xmlns=\"http://opcfoundation.org/UA/2011/03/UANodeSet.xsd\">\n"
        "  <NamespaceUris><Uri>" +
        uri + "</Uri></NamespaceUris>\n  <Models>\n    <Model ModelUri=\"" + uri + "\" Version=\"" + version +
        "\" PublicationDate=\"" + date + "\">\n";
    for (const DatedReq& r : required) {
        text += "      <RequiredModel ModelUri=\"" + r.uri + "\" Version=\"" + r.version + "\"" +
                (r.date.empty() ? "" : " PublicationDate=\"" + r.date + "\"") + "/>\n";
    }
    text += "    </Model>\n  </Models>\n  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:X\"/>\n</UANodeSet>\n";
    const std::string file = folder + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// Two files of one folder providing one model: the one that best meets the requirement's version
// and date is taken, with a warning naming both and the reason listed with the choice; only files
// that nothing tells apart are refused.
TEST(ModelPath, OfTwoFilesProvidingOneModelTheOneThatBestMeetsTheRequirementIsTaken)
{
    const std::string d1 = "2020-01-01T00:00:00Z", d2 = "2022-06-01T00:00:00Z";
    struct File {
        const char* name;
        const char* version;
        std::string date;
    };
    struct Case {
        const char* label;
        DatedReq required;
        std::vector<File> files;
        const char* taken;  // null: refused
        const char* reason;  // in the warning naming both, and in the choice's why
    };
    const Case cases[] = {
        {"the version and date asked for",
         {"urn:dev", "1.0", d1},
         {{"a.xml", "1.1", d2}, {"b.xml", "1.0", d1}},
         "b.xml",
         "it has the version and publication date required"},
        {"the date asked for among one version",
         {"urn:dev", "1.0", d2},
         {{"a.xml", "1.0", d1}, {"b.xml", "1.0", d2}},
         "b.xml",
         "the other is older than required"},
        {"the version asked for",
         {"urn:dev", "1.0", ""},
         {{"a.xml", "1.0", d1}, {"b.xml", "1.1", d2}},
         "a.xml",
         "it has the version required"},
        {"the newest that meets it",
         {"urn:dev", "1.0", ""},
         {{"a.xml", "1.2", d1}, {"b.xml", "1.1", d2}},
         "a.xml",
         "it is the newer version"},
        {"one not older than asked",
         {"urn:dev", "1.1", ""},
         {{"a.xml", "1.0", d2}, {"b.xml", "1.2", d1}},
         "b.xml",
         "the other is older than required"},
        {"nothing tells them apart",
         {"urn:dev", "1.0", ""},
         {{"a.xml", "1.0", d1}, {"b.xml", "1.0", d1}},
         nullptr,
         "nothing tells them apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string folder = dir.Folder("m");
        for (const File& f : c.files) WriteDated(folder, f.name, "urn:dev", f.version, f.date);
        const std::string top = WriteDated(dir.Folder("top"), "top.xml", "urn:top", "1.0", d1, {c.required});
        ResolvedModels resolved;
        std::string error;
        const bool ok = ResolveModels({top}, {folder}, resolved, error);
        if (!c.taken) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(folder + "/a.xml and " + folder + "/b.xml both provide the model urn:dev"),
                      std::string::npos)
                << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(Names(resolved.files), (std::vector<std::string>{c.taken, "top.xml"}));
        ASSERT_FALSE(resolved.warnings.empty());
        const std::string& warning = resolved.warnings[0];
        EXPECT_NE(warning.find(folder + "/a.xml and " + folder + "/b.xml"), std::string::npos) << warning;
        EXPECT_NE(warning.find("loading " + folder + "/" + c.taken + " (" + c.reason + ")"), std::string::npos)
            << warning;
        ASSERT_EQ(resolved.choices.size(), 2u);
        EXPECT_EQ(resolved.choices[0].uri, "urn:dev");
        EXPECT_EQ(resolved.choices[0].file, folder + "/" + c.taken);
        EXPECT_NE(resolved.choices[0].why.find("required by " + top), std::string::npos) << resolved.choices[0].why;
        EXPECT_NE(resolved.choices[0].why.find(c.reason), std::string::npos) << resolved.choices[0].why;
        EXPECT_EQ(resolved.choices[1].why, "given");
    }
}

// The version asked for, but another publication of it than the one asked for: loaded, with a
// warning; a newer version, published later as versions are, is no news.
TEST(ModelPath, ARequirementMetByAnotherPublicationIsWarnedAbout)
{
    const std::string d1 = "2020-01-01T00:00:00Z", d2 = "2022-06-01T00:00:00Z";
    TempDir dir;
    const std::string folder = dir.Folder("m");
    WriteDated(folder, "dev.xml", "urn:dev", "1.0", d2);
    WriteDated(folder, "newer.xml", "urn:newer", "2.0", d2);
    const std::string top = WriteDated(dir.Folder("top"), "top.xml", "urn:top", "1.0", d1,
                                       {{"urn:dev", "1.0", d1}, {"urn:newer", "1.0", d1}});
    ResolvedModels resolved;
    std::string error;
    ASSERT_TRUE(ResolveModels({top}, {folder}, resolved, error)) << error;
    ASSERT_EQ(resolved.warnings.size(), 1u);
    EXPECT_NE(resolved.warnings[0].find(top + " requires urn:dev version 1.0 published " + d1 + "; loading " + folder +
                                        "/dev.xml, published " + d2),
              std::string::npos)
        << resolved.warnings[0];
}

// A file without <Models> provides the namespaces its own nodes are defined in and requires the
// rest of its table: one whose nodes all live in its second namespace loads with the first.
TEST(ModelPath, AFileWithoutAHeaderProvidesTheNamespacesOfItsNodes)
{
    TempDir dir;
    const std::string folder = dir.Folder("m");
    WriteDated(folder, "a.xml", "urn:a", "1.0", "2020-01-01T00:00:00Z");
    const std::string b = folder + "/b.xml";
    std::ofstream(b, std::ios::binary) << R"(<?xml version="1.0"?>
<UANodeSet xmlns="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd">
  <NamespaceUris><Uri>urn:a</Uri><Uri>urn:b</Uri><Uri>urn:c</Uri></NamespaceUris>
  <UAObject NodeId="ns=2;i=1" BrowseName="2:B"><References>
    <Reference ReferenceType="i=47">ns=1;i=1</Reference></References></UAObject>
  <ua:UAVariable xmlns:ua="http://opcfoundation.org/UA/2011/03/UANodeSet.xsd" NodeId="nsu=urn:c;s=V" BrowseName="3:V"/>
</UANodeSet>
)";
    ModelHeader header;
    std::string error;
    ASSERT_TRUE(sim::plant::ReadModelHeader(b, header, error)) << error;
    EXPECT_EQ(header.uri, "urn:b");
    EXPECT_EQ(header.provides, (std::vector<std::string>{"urn:b", "urn:c"}));
    ASSERT_EQ(header.required.size(), 1u);
    EXPECT_EQ(header.required[0].uri, "urn:a");
    const std::string listed = sim::plant::ListModels({header});
    EXPECT_NE(listed.find("urn:b  version -"), std::string::npos) << listed;
    EXPECT_NE(listed.find("  also provides urn:c\n  requires urn:a"), std::string::npos) << listed;

    // A model requiring either of what it provides finds it; the set loads in order.
    const std::string top = WriteDated(dir.Folder("top"), "top.xml", "urn:top", "1.0", "2020-01-01T00:00:00Z",
                                       {{"urn:c", "", ""}, {"urn:b", "", ""}});
    ResolvedModels resolved;
    ASSERT_TRUE(ResolveModels({top}, {folder}, resolved, error)) << error;
    EXPECT_EQ(Names(resolved.files), (std::vector<std::string>{"a.xml", "b.xml", "top.xml"}));
}

// Published files without a <Models> header name their model by their first namespace URI and
// require the models of the others, so the older device models load with their own folder.
TEST(ModelPath, PublishedModelsResolveWithThePackageFolders)
{
    REQUIRE_NODESETS();
    const std::string dir = nodeset_test::kDir;
    struct Case {
        std::string file;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"Opc.Ua.Robotics.NodeSet2.xml",
         {"Opc.Ua.NodeSet2.xml", "Opc.Ua.Di.NodeSet2.xml", "Opc.Ua.IA.NodeSet2.xml", "Opc.Ua.Robotics.NodeSet2.xml"}},
        {"1.02/FTNIR.NodeSet2.xml",
         {"1.02/Opc.Ua.Di.NodeSet2.xml", "1.02/Opc.Ua.Adi.NodeSet2.xml", "1.02/FTNIR.NodeSet2.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = dir + "/" + c.file;
        ResolvedModels resolved;
        std::string error;
        ASSERT_TRUE(ResolveModels({file}, {fs::path(file).parent_path().string(), dir}, resolved, error)) << error;
        std::vector<std::string> order;
        for (const auto& f : resolved.files) order.push_back(fs::relative(f, dir).string());
        EXPECT_EQ(order, c.order);
    }
    ModelHeader header;
    std::string error;
    ASSERT_TRUE(sim::plant::ReadModelHeader(dir + "/1.02/FTNIR.NodeSet2.xml", header, error)) << error;
    EXPECT_EQ(header.uri, "http://opcfoundation.org/UA/FTNIR/");
    ASSERT_TRUE(sim::plant::ReadModelHeader(dir + "/Opc.Ua.Di.NodeSet2.xml", header, error)) << error;
    EXPECT_EQ(header.version, "1.05.0");
    EXPECT_EQ(header.publicationDate, "2025-11-15T00:00:00Z");
    ASSERT_EQ(header.required.size(), 1u);
    EXPECT_EQ(header.required[0].uri, "http://opcfoundation.org/UA/");
    EXPECT_EQ(header.required[0].version, "1.05.04");
}

}  // namespace

namespace {

// A chain of 20,000 models, each requiring the next, in one folder: the walk down the chain needs
// no stack of its own depth and looks each model up by its URI (its time is printed), and the set
// loads from the far end of the chain up; closed into a ring, it is a cycle that names the chain.
TEST(ModelPath, AChainTwentyThousandDeepResolvesAndARingOfItIsACycle)
{
    const int depth = 20000;
    TempDir dir;
    const std::string chain = dir.Folder("chain"), ring = dir.Folder("ring");
    auto uri = [](int i) { return "urn:chain:" + std::to_string(i); };
    for (int i = 0; i < depth; ++i) {
        const std::string name = "m" + std::to_string(i) + ".xml";
        WriteModel(chain, name, uri(i), "1.0", i + 1 < depth ? std::vector<Req>{{uri(i + 1), ""}} : std::vector<Req>{});
        WriteModel(ring, name, uri(i), "1.0", {{uri((i + 1) % depth), ""}});
    }
    ResolvedModels resolved;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ResolveModels({chain + "/m0.xml"}, {chain}, resolved, error)) << error;
    std::printf("resolving a chain of %d models took %.3f s\n", depth,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(resolved.files.size(), static_cast<size_t>(depth));
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(fs::path(resolved.files[static_cast<size_t>(i)]).filename(),
                  "m" + std::to_string(depth - 1 - i) + ".xml");
    }

    EXPECT_FALSE(ResolveModels({ring + "/m0.xml"}, {ring}, resolved, error));
    EXPECT_EQ(error.rfind("the required models form a cycle: urn:chain:0 -> urn:chain:1 -> urn:chain:2 -> ", 0), 0u)
        << error.substr(0, 200);
    const std::string end = " -> urn:chain:" + std::to_string(depth - 1) + " -> urn:chain:0";
    ASSERT_GE(error.size(), end.size());
    EXPECT_EQ(error.substr(error.size() - end.size()), end);
    EXPECT_TRUE(resolved.files.empty());
}

}  // namespace

namespace {

// A required model that exists only in a file that cannot be read is not simply "not found": the
// error names the file and why it could not be read. Root reads any file, so when the test runs as
// root the resolving is done in a child process that has given up root first.
TEST(ModelPath, ARequiredModelOnlyInAnUnreadableFileSaysSo)
{
    TempDir dir;
    const std::string folder = dir.Folder("models");
    const std::string top = WriteModel(folder, "top.xml", "urn:top", "1.0", {{"urn:locked", ""}});
    const std::string locked = WriteModel(folder, "locked.xml", "urn:locked", "1.0", {});
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(top, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(locked, fs::perms::none);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ResolvedModels resolved;
        std::string error;
        const bool ok = ResolveModels({top}, {folder}, resolved, error);
        const std::string answer = (ok ? "resolved" : error);
        if (::write(pipeFds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not give up root: " << status;
    EXPECT_NE(answer.find("the model urn:locked that " + top + " requires is not found; searched " + folder),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("could not read " + locked + " (Permission denied)"), std::string::npos) << answer;
}

}  // namespace

namespace {

// The header is looked for only so far: a file whose <Models> or <NamespaceUris> does not end
// within the bound, and that goes on beyond it, is refused without being read whole or parsed (a
// file of spaces); one that ends within the bound is read as before, as is one whose namespace
// table ends within it.
TEST(ModelHeaders, AHeaderIsLookedForOnlyWithinABound)
{
    TempDir dir;
    const size_t bound = 64 << 10;  // one read
    const std::string filler(4 * bound, ' ');
    const std::string node = "  <UAObject NodeId=\"ns=1;i=1\" BrowseName=\"1:X\"/>\n";
    const std::string noHeaderLong =
        dir.Write("long.xml", "<?xml version=\"1.0\"?>\n<UANodeSet>" + filler + node + "</UANodeSet>\n");
    const std::string spaces = dir.Write("spaces.xml", filler + filler);
    const std::string noHeaderShort =
        dir.Write("short.xml", "<?xml version=\"1.0\"?>\n<UANodeSet>\n" + node + "</UANodeSet>\n");
    const std::string tableThenNodes =
        dir.Write("table.xml", "<UANodeSet><NamespaceUris><Uri>urn:t</Uri><Uri>urn:u</Uri></NamespaceUris>" + filler +
                                   node + "</UANodeSet>\n");
    const std::string modelsLate = WriteModel(dir.Path().string(), "late.xml", "urn:late", "1.0", {});
    {
        // <Models> past the bound: the namespace table is what counts.
        std::string text = ReadAllText(modelsLate);
        text.insert(text.find("<Models>"), filler);
        std::ofstream(modelsLate, std::ios::binary) << text;
    }
    struct Case {
        std::string file;
        bool read;
        std::string uri;  // when read
    };
    const Case cases[] = {
        {noHeaderLong, false, ""},      {spaces, false, ""}, {noHeaderShort, true, ""}, {tableThenNodes, true, "urn:t"},
        {modelsLate, true, "urn:late"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const bool inMemory : {false, true}) {
            const std::string text = ReadAllText(c.file);
            const sim::plant::ModelSource source =
                inMemory ? sim::plant::ModelSource::Memory(c.file, text) : sim::plant::ModelSource::File(c.file);
            ModelHeader header;
            std::string error;
            EXPECT_EQ(sim::plant::ReadNodeSetHeaderWithin(source, header, error, bound), c.read) << error;
            if (c.read) {
                EXPECT_EQ(header.uri, c.uri);
            } else {
                EXPECT_EQ(error.rfind(c.file + ":0: no model header in the first ", 0), 0u) << error;
                EXPECT_NE(error.find("neither <Models> nor <NamespaceUris> ends there"), std::string::npos) << error;
            }
        }
    }
}

}  // namespace
