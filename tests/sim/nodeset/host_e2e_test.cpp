// End to end: talvik-host serves each published model through the add-on, the whole first view.
#include "sim/plant/nodeset.h"
#include "tests/sim/nodeset/nodeset_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
using nodeset_test::kIrdi;
using nodeset_test::kDi;
using nodeset_test::Utf8;

constexpr int kDepth = 12;

std::string Quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct HostRun {
    int status;
    std::string out;
};

struct PipeCloser {
    int* status;
    void operator()(FILE* f) const { *status = pclose(f); }
};

HostRun Host(const std::vector<std::string>& files, const std::string& args) {
    std::string cmd = Quoted(TALVIK_HOST);
    for (const auto& f : files) cmd += " --model " + Quoted(f);
    cmd += " " + args + " 2>&1";
    int raw = -1;
    std::string out;
    {
        std::unique_ptr<FILE, PipeCloser> pipe(popen(cmd.c_str(), "r"), PipeCloser{&raw});
        if (!pipe) return {-1, "popen failed"};
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// (path, display path, name) of every entry at each depth, a node listed once per parent.
using Entries = std::vector<std::multiset<std::tuple<std::string, std::string, std::string>>>;

void FromJson(const nlohmann::json& list, size_t depth, Entries& entries) {
    if (list.empty()) return;
    if (entries.size() <= depth) entries.resize(depth + 1);
    for (const auto& record : list) {
        entries[depth].emplace(record.at("path"), record.at("displayPath"), record.at("name"));
        if (record.contains("children")) FromJson(record["children"], depth + 1, entries);
    }
}

Entries FromModel(const sim::plant::Model& model, uint32_t lcid) {
    Entries entries;
    std::vector<sim::plant::NodeIndex> level = model.hierarchies.at(0).views.at(0).roots;
    for (int depth = 0; depth < kDepth && !level.empty(); ++depth) {
        entries.emplace_back();
        std::vector<sim::plant::NodeIndex> next;
        for (auto n : level) {
            const auto& node = model.nodes.at(n);
            const std::u16string* displayPath = nullptr;
            for (const auto& [id, text] : node.displayPath.byLcid) {
                if (id == lcid) displayPath = &text;
            }
            for (const auto& [id, text] : node.displayPath.byLcid) {
                if (!displayPath && id == sim::plant::kLcidInvariant) displayPath = &text;
            }
            if (!displayPath) displayPath = &node.displayPath.byLcid.at(0).second;
            entries.back().emplace(Utf8(node.path), Utf8(*displayPath), Utf8(node.name));
            next.insert(next.end(), node.children.begin(), node.children.end());
        }
        level = std::move(next);
    }
    return entries;
}

class HostServesModels : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(HostServesModels, TheWholeFirstViewComesThroughTheAddOn) {
    REQUIRE_NODESETS();
    std::vector<std::string> files;
    for (const auto& f : GetParam()) files.push_back(nodeset_test::PathOf(f));
    sim::plant::Model model;
    std::string error;
    ASSERT_TRUE(sim::plant::LoadNodeSets(files, model, error)) << error;

    const HostRun run = Host(files, "--lcid 1033 --json tree --depth " + std::to_string(kDepth));
    ASSERT_EQ(run.status, 0) << run.out.substr(0, 2000);
    Entries served;
    FromJson(nlohmann::json::parse(run.out), 0, served);
    const Entries expected = FromModel(model, 1033);
    ASSERT_EQ(served.size(), expected.size());
    for (size_t d = 0; d < expected.size(); ++d) {
        EXPECT_EQ(served[d].size(), expected[d].size()) << "depth " << d;
        EXPECT_TRUE(served[d] == expected[d]) << "entries differ at depth " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, HostServesModels,
                         ::testing::Values(std::vector<std::string>{kCore}, std::vector<std::string>{kIrdi},
                                           std::vector<std::string>{kDi},
                                           std::vector<std::string>{kCore, kIrdi, kDi}));

TEST(HostServesModels, ABrokenFileIsReportedWithItsLineAndServesNothing) {
    REQUIRE_NODESETS();
    const fs::path dir = fs::temp_directory_path() / ("nodeset_host_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string bad = (dir / "bad.xml").string();
    std::ofstream(bad) << "<?xml version=\"1.0\"?>\n<UANodeSet>\n<UAObject NodeId=\"ns=4;i=1\" BrowseName=\"X\"/>\n</UANodeSet>\n";
    const HostRun run = Host({nodeset_test::PathOf(kIrdi), bad}, "hierarchy");
    fs::remove_all(dir);
    EXPECT_EQ(run.status, 9) << run.out;
    EXPECT_NE(run.out.find(bad + ":3: malformed NodeId 'ns=4;i=1'"), std::string::npos) << run.out;
}

}  // namespace
