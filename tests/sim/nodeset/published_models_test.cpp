// End to end on every model of the package: talvik-host loads the model with what it requires and
// serves its whole first view; the test works out from the XML alone what that view must be.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/nodeset/nodeset_test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- What the model set is: the file, and what it requires, found by URI ----

struct Header {
    std::string uri;
    std::vector<std::string> required;
};

// A string of nothing but whitespace comes out empty: the first erase then takes npos and clears
// it, and npos + 1 wraps to 0 for the second.
std::string Trim(std::string s)
{
    s.erase(0, s.find_first_not_of(" \t\r\n"));
    s.erase(s.find_last_not_of(" \t\r\n") + 1);
    return s;
}

// Only the first Model entry counts when there is one, and NamespaceUris is then ignored. With
// neither, the header stays empty.
Header ReadHeader(const std::string& file)
{
    pugi::xml_document doc;
    doc.load_file(file.c_str());
    const pugi::xml_node root = doc.child("UANodeSet");
    Header header;
    std::vector<std::string> uris;
    for (pugi::xml_node uri : root.child("NamespaceUris").children("Uri")) uris.push_back(Trim(uri.child_value()));
    if (pugi::xml_node model = root.child("Models").child("Model")) {
        header.uri = model.attribute("ModelUri").value();
        for (pugi::xml_node r : model.children("RequiredModel"))
            header.required.push_back(r.attribute("ModelUri").value());
    } else if (!uris.empty()) {
        // Files without a header: their own namespace first, the others are what they require.
        header.uri = uris[0];
        header.required.assign(uris.begin() + 1, uris.end());
    }
    return header;
}

// The files to load, each after what it requires: the model's own folder first, then the package.
std::vector<std::string> ModelSet(const std::string& file)
{
    std::map<std::string, std::string> byUri;
    std::map<std::string, Header> headers;
    // The order of the two folders matters: emplace below keeps the first file seen for a URI, so
    // a model under 1.02 gets its neighbour there before a file of the same URI in the main
    // folder.
    for (const fs::path& folder : {fs::path(file).parent_path(), fs::path(nodeset_test::kDir)}) {
        // A sorted set, as directory_iterator gives no fixed order; without it, two files with one
        // URI could be picked differently from run to run.
        std::set<std::string> inFolder;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".xml") inFolder.insert(entry.path().string());
        }
        for (const std::string& f : inFolder) {
            headers[f] = ReadHeader(f);
            byUri.emplace(headers[f].uri, f);
        }
    }
    std::vector<std::string> order;
    std::set<std::string> placed;
    auto visit = [&](auto& self, const std::string& f) -> void {
        // Marked before its requirements are visited, so models that require each other end the
        // recursion instead of looping.
        if (!placed.insert(f).second) return;
        // The lookup in headers needs the path spelled just as the directory iterator spells it,
        // since the keys are plain strings.
        for (const std::string& uri : headers.at(f).required) {
            // Skipped before the lookup, because byUri may hold another file for this same URI.
            if (uri == headers.at(f).uri) continue;
            auto it = byUri.find(uri);
            if (it == byUri.end()) {
                ADD_FAILURE() << file << " requires " << uri << ", which the package lacks";
                continue;
            }
            self(self, it->second);
        }
        // Added only after everything it requires, so the requested file itself comes last.
        order.push_back(f);
    };
    visit(visit, file);
    return order;
}

// ---- The first view worked out from the XML ----

struct XmlNode {
    std::string element;
    std::string name;
    std::map<int, std::string> texts;  // DisplayName by LCID: 1033 for English locales, 127 for none
};

struct XmlRef {
    // Source and target are the ends as written in the XML; forward tells which one is the parent.
    // All three ids are in the merged form that id() in FromXml returns.
    std::string source, type, target;
    bool forward;
};

struct FirstView {
    std::set<std::pair<std::string, std::string>> english, invariant;  // (path, display path)
};

// The slash separates path steps, so one inside a name gets a backslash, and so does a backslash:
// I/O becomes I\/O.
std::string Escape(const std::string& name)
{
    std::string out;
    for (char c : name) {
        if (c == '/' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Merges the files into one graph, derives the parent-child edges and the roots from it, then
// walks it to give each reachable node a path. Files may come in any order as far as edges go,
// since references are only evaluated once all files are read.
FirstView FromXml(const std::vector<std::string>& files)
{
    std::vector<std::string> uris{"http://opcfoundation.org/UA/"};
    std::map<std::string, XmlNode> nodes;
    std::vector<std::string> order;
    std::vector<XmlRef> refs;
    for (const std::string& file : files) {
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_file(file.c_str())) << file;
        const pugi::xml_node root = doc.child("UANodeSet");
        // Maps this file's namespace indexes to positions in uris, which all files share. If uris
        // holds the base and B, and the file lists A then B, A is appended at 2 and local becomes
        // {0, 2, 1}.
        std::vector<size_t> local{0};
        for (pugi::xml_node uri : root.child("NamespaceUris").children("Uri")) {
            auto it = std::find(uris.begin(), uris.end(), Trim(uri.child_value()));
            if (it == uris.end()) it = uris.insert(uris.end(), Trim(uri.child_value()));
            local.push_back(static_cast<size_t>(it - uris.begin()));
        }
        std::map<std::string, std::string> aliases;
        for (pugi::xml_node a : root.child("Aliases").children("Alias"))
            aliases[a.attribute("Alias").value()] = Trim(a.child_value());
        // Gives a node the same key whichever file names it. Aliases are resolved first, as their
        // values may carry an ns= prefix too. With the table {0, 2, 1}, "ns=1;i=5" becomes
        // "2|i=5"; an id without a prefix gets "0|".
        auto id = [&](std::string s) {
            s = Trim(s);
            if (aliases.count(s)) s = aliases[s];
            size_t ns = 0;
            if (s.rfind("ns=", 0) == 0) {
                const size_t semi = s.find(';');
                ns = local.at(std::stoul(s.substr(3, semi - 3)));
                s = s.substr(semi + 1);
            }
            return std::to_string(ns) + "|" + s;
        };
        for (pugi::xml_node el : root.children()) {
            const std::string element = el.name();
            if (element.rfind("UA", 0) != 0) continue;
            const std::string self = id(el.attribute("NodeId").value());
            XmlNode& node = nodes[self];
            order.push_back(self);
            node.element = element;
            node.name = el.attribute("BrowseName").value();
            const size_t colon = node.name.find(':');
            // Cuts the prefix only when everything before the first colon is digits: "2:Motor"
            // becomes "Motor", while "3D:Scan" stays whole.
            if (colon != std::string::npos && colon > 0 && node.name.find_first_not_of("0123456789") == colon) {
                node.name = node.name.substr(colon + 1);
            }
            for (pugi::xml_node d : el.children("DisplayName")) {
                const std::string locale = d.attribute("Locale").value();
                int lcid = 127;
                if (locale.rfind("en", 0) == 0) {
                    lcid = 1033;
                } else if (!locale.empty()) {
                    ADD_FAILURE() << "a locale this test does not map: " << locale;
                }
                // emplace keeps the first text per LCID, so with both en-US and en-GB present the
                // one written first counts.
                node.texts.emplace(lcid, d.child_value());
            }
            if (node.texts.empty()) node.texts.emplace(127, node.name);
            for (pugi::xml_node r : el.child("References").children("Reference")) {
                // A missing IsForward reads as an empty string and so counts as forward; only the
                // literal "false" turns the edge round.
                refs.push_back({self, id(r.attribute("ReferenceType").value()), id(r.child_value()),
                                std::string(r.attribute("IsForward").value()) != "false"});
            }
        }
    }
    auto present = [&](const std::string& n) { return nodes.count(n) != 0; };
    auto is = [&](const std::string& n, const char* element) { return present(n) && nodes.at(n).element == element; };

    // Organizes, HasProperty, and HasComponent with every subtype the reference types declare.
    std::set<std::string> hierarchical{"0|i=47"};
    // Repeats until a pass adds nothing, since a subtype may be written before its own supertype
    // has been recognised. A chain written deepest first gains one level per pass.
    for (bool grew = true; grew;) {
        grew = false;
        for (const XmlRef& r : refs) {
            if (r.type != "0|i=45" || !is(r.source, "UAReferenceType")) continue;
            const std::string& super = r.forward ? r.source : r.target;
            const std::string& sub = r.forward ? r.target : r.source;
            if (hierarchical.count(super) && hierarchical.insert(sub).second) grew = true;
        }
    }
    // Added after the loop on purpose: earlier, their subtypes would be pulled in as well.
    hierarchical.insert({"0|i=35", "0|i=46"});

    // Children in the order their edges are first written; object types list their subtypes too.
    std::map<std::string, std::vector<std::string>> kids;
    // The same edge is often written at both ends, forward at the parent and inverse at the child;
    // this lets it into kids once.
    std::set<std::pair<std::string, std::string>> edges;
    // Filled from hierarchical references only. A subtype edge between object types adds to kids
    // but has no say in which nodes become roots.
    std::set<std::string> presentParent, absentParent;
    for (const XmlRef& r : refs) {
        const std::string& parent = r.forward ? r.source : r.target;
        const std::string& child = r.forward ? r.target : r.source;
        if (!present(child)) continue;
        const bool subtype = r.type == "0|i=45" && is(child, "UAObjectType") && is(parent, "UAObjectType");
        if (hierarchical.count(r.type)) {
            (present(parent) ? presentParent : absentParent).insert(child);
        } else if (!subtype) {
            continue;
        }
        if (present(parent) && edges.emplace(parent, child).second) kids[parent].push_back(child);
    }
    // Besides the children of 0|i=85, an instance is a root when it has hierarchical parents but
    // none of them is in the loaded files. A node with no such reference at all is not added.
    std::vector<std::string> roots = kids["0|i=85"];
    for (const std::string& n : order) {
        const std::string& element = nodes.at(n).element;
        const bool instance =
            element == "UAObject" || element == "UAVariable" || element == "UAMethod" || element == "UAView";
        if (instance && absentParent.count(n) && !presentParent.count(n) &&
            std::find(roots.begin(), roots.end(), n) == roots.end()) {
            roots.push_back(n);
        }
    }

    // Breadth first: a node's path goes through the first parent that reaches it.
    auto text = [&](const XmlNode& node, int lcid) {
        if (node.texts.count(lcid)) return node.texts.at(lcid);
        if (node.texts.count(127)) return node.texts.at(127);
        return node.texts.begin()->second;
    };
    struct Placed {
        std::string path, english, invariant;
    };
    std::map<std::string, Placed> placed;
    std::deque<std::string> queue;
    // The parent pointer refers into placed, which is sound while placed grows because std::map
    // does not move its elements.
    auto place = [&](const std::string& n, const Placed* parent) {
        const XmlNode& node = nodes.at(n);
        Placed p{Escape(node.name), Escape(text(node, 1033)), Escape(text(node, 127))};
        if (parent)
            p = {parent->path + "/" + p.path, parent->english + "/" + p.english, parent->invariant + "/" + p.invariant};
        placed.emplace(n, p);
        queue.push_back(n);
    };
    // All roots are placed before the walk starts, so a root that is also a child of another node
    // keeps its one-step path.
    for (const std::string& r : roots) {
        if (!placed.count(r)) place(r, nullptr);
    }
    FirstView view;
    while (!queue.empty()) {
        const std::string n = queue.front();
        queue.pop_front();
        const Placed& p = placed.at(n);
        // Siblings with equal names and texts fall together into one entry; Collect uses the same
        // kind of set, so both sides count alike.
        view.english.emplace(p.path, p.english);
        view.invariant.emplace(p.path, p.invariant);
        for (const std::string& c : kids[n]) {
            if (!placed.count(c)) place(c, &p);
        }
    }
    return view;
}

// ---- The view as the host serves it ----

std::string Quoted(const std::string& s)
{
    // A quote inside the string closes the quoting, adds an escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct Served {
    // Stays -1 when the command could not be started or did not exit normally.
    int status = -1;
    std::string out, err;
};

Served Serve(const std::string& file, int lcid)
{
    // popen hands back only standard output, so standard error goes through a file. The process id
    // in its name keeps test processes running side by side apart.
    const std::string errFile =
        (fs::temp_directory_path() / ("published_models_" + std::to_string(::getpid()) + ".err")).string();
    const std::string cmd = Quoted(TALVIK_HOST) + " --model " + Quoted(file) + " --lcid " + std::to_string(lcid) +
                            " --json tree --depth 1000 2>" + Quoted(errFile);
    Served served;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return served;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) served.out.append(buffer, n);
    const int raw = pclose(pipe);
    served.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream in(errFile);
    std::stringstream err;
    err << in.rdbuf();
    served.err = err.str();
    fs::remove(errFile);
    return served;
}

// Flattens the nested records into the pairs FromXml produces. A record without path or
// displayPath throws; one without children is a leaf.
void Collect(const nlohmann::json& list, std::set<std::pair<std::string, std::string>>& out)
{
    for (const auto& record : list) {
        out.emplace(record.at("path").get<std::string>(), record.at("displayPath").get<std::string>());
        if (record.contains("children")) Collect(record["children"], out);
    }
}

class PublishedModel : public ::testing::TestWithParam<std::string> {};

TEST_P(PublishedModel, TheWholeFirstViewMatchesTheXml)
{
    // Fails and leaves the test here if a model is missing, before ModelSet lists the folders.
    REQUIRE_NODESETS();
    const std::string file = nodeset_test::PathOf(GetParam());
    const FirstView expected = FromXml(ModelSet(file));
    for (const auto& [lcid, want] :
         {std::make_pair(1033, &expected.english), std::make_pair(127, &expected.invariant)}) {
        SCOPED_TRACE("LCID " + std::to_string(lcid));
        const Served served = Serve(file, lcid);
        // Ends the test for this model on failure, so output of a failed run is never parsed as
        // JSON.
        ASSERT_EQ(served.status, 0) << served.err;
        std::set<std::pair<std::string, std::string>> got;
        Collect(nlohmann::json::parse(served.out), got);
        EXPECT_EQ(got.size(), want->size());
        // Caps the messages, not the verdict: the first missing entry is always reported, and the
        // count carries over into the second loop.
        size_t shown = 0;
        for (const auto& entry : *want) {
            if (!got.count(entry) && shown++ < 5)
                ADD_FAILURE() << "not served: " << entry.first << " | " << entry.second;
        }
        for (const auto& entry : got) {
            if (!want->count(entry) && shown++ < 10)
                ADD_FAILURE() << "served, not expected: " << entry.first << " | " << entry.second;
        }
        // The warning has to appear exactly when the XML yields no nodes; a needless warning fails
        // as well.
        const bool warned = served.err.find("warning: the first view is empty") != std::string::npos;
        EXPECT_EQ(warned, want->empty()) << served.err;
    }
}

// GoogleTest allows only letters, digits and underscores in these names and needs them unique:
// "1.02/Opc.Ua.Di.NodeSet2.xml" becomes "1_02_Opc_Ua_Di_NodeSet2_xml". Two files that differ only
// in punctuation would clash.
std::string TestName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Package, PublishedModel, ::testing::ValuesIn(nodeset_test::kPackageModels), TestName);

}  // namespace
