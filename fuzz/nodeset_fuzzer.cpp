// Fuzz target: the NodeSet2 loader from memory, through the one entry point of the model formats.
// The input is one or more documents separated by NUL bytes (which no well-formed document holds),
// loaded together as one model set into a model that already holds the built-in plant.
//
// What must hold whatever the bytes:
// - a failed load leaves the model exactly as it was, and its error reads "NAME:LINE: what" with
//   NAME one of the documents' names and LINE within that document;
// - a load that succeeds leaves what was there untouched and appends one hierarchy of two views,
//   every index in range, the same nodes and paths as loading the same documents into an empty
//   model (indices shifted by the nodes there before).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/models/model.h"
#include "sim/models/modelformat.h"

namespace {

using fuzzing::Fail;
using sim::plant::Model;

bool SameTexts(const sim::plant::Texts& a, const sim::plant::Texts& b) { return a.byLcid == b.byLcid; }

// Node a of one model against node b of another whose indices are `shift` lower.
bool SameNode(const sim::plant::Node& a, const sim::plant::Node& b, uint32_t shift)
{
    const sim::plant::NodeIndex pathParent =
        b.pathParent == sim::plant::kNoNode ? sim::plant::kNoNode : b.pathParent + shift;
    if (a.name != b.name || a.path != b.path || !SameTexts(a.displayName, b.displayName) ||
        !SameTexts(a.displayPath, b.displayPath) || a.pathParent != pathParent ||
        a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.children.size(); ++i) {
        if (a.children[i] != b.children[i] + shift) return false;
    }
    return true;
}

bool SameHierarchy(const sim::plant::Hierarchy& a, const sim::plant::Hierarchy& b, uint32_t shift)
{
    if (a.name != b.name || !SameTexts(a.displayName, b.displayName) || a.views.size() != b.views.size()) return false;
    for (size_t v = 0; v < a.views.size(); ++v) {
        const sim::plant::View& x = a.views[v];
        const sim::plant::View& y = b.views[v];
        if (x.name != y.name || !SameTexts(x.displayName, y.displayName) || x.roots.size() != y.roots.size())
            return false;
        for (size_t r = 0; r < x.roots.size(); ++r) {
            if (x.roots[r] != y.roots[r] + shift) return false;
        }
    }
    return true;
}

// Whether `model` holds `part` from node nodeBase and hierarchy hierarchyBase on, part's indices
// shifted by nodeBase (and, when `exactly`, nothing after it).
bool Holds(const Model& model, size_t nodeBase, size_t hierarchyBase, const Model& part, bool exactly)
{
    const size_t nodes = nodeBase + part.nodes.size(), hierarchies = hierarchyBase + part.hierarchies.size();
    if (model.nodes.size() < nodes || model.hierarchies.size() < hierarchies) return false;
    if (exactly && (model.nodes.size() != nodes || model.hierarchies.size() != hierarchies)) return false;
    const auto shift = static_cast<uint32_t>(nodeBase);
    for (size_t i = 0; i < part.nodes.size(); ++i) {
        if (!SameNode(model.nodes[nodeBase + i], part.nodes[i], shift)) return false;
    }
    for (size_t h = 0; h < part.hierarchies.size(); ++h) {
        if (!SameHierarchy(model.hierarchies[hierarchyBase + h], part.hierarchies[h], shift)) return false;
    }
    return true;
}

const Model& Before()
{
    static const Model* s_model = new Model(sim::plant::BuiltInModel());
    return *s_model;
}

// The error's "NAME:LINE: " names one of the documents and a line it has (0: no place in it).
void CheckError(const std::string& error, const std::vector<sim::plant::ModelSource>& documents)
{
    for (const sim::plant::ModelSource& doc : documents) {
        const std::string prefix = doc.name + ":";
        if (error.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t colon = error.find(": ", prefix.size());
        const std::string line = error.substr(prefix.size(), colon == std::string::npos ? 0 : colon - prefix.size());
        if (line.empty() || line.size() > 9 || line.find_first_not_of("0123456789") != std::string::npos) continue;
        const size_t lines = 1 + static_cast<size_t>(std::count(doc.bytes->begin(), doc.bytes->end(), '\n'));
        if (std::stoul(line) > lines) Fail("error \"%s\" names line %s of %zu", error.c_str(), line.c_str(), lines);
        if (colon + 2 >= error.size()) Fail("error \"%s\" says nothing", error.c_str());
        return;
    }
    Fail("error \"%s\" does not start with a document's name and a line", error.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<sim::plant::ModelSource> documents;
    for (size_t start = 0;;) {
        const size_t end = std::min(input.find('\0', start), input.size());
        documents.push_back(sim::plant::ModelSource::Memory("doc" + std::to_string(documents.size()) + ".xml",
                                                            input.substr(start, end - start)));
        if (end >= input.size() || documents.size() == 4) break;
        start = end + 1;
    }

    const Model& before = Before();
    Model model = before;
    std::string error;
    std::vector<std::string> warnings;
    // As they are: documents in memory have no model path to find what they require on.
    const sim::plant::ModelSet set{documents, false, {}};
    const bool loaded = sim::plant::LoadModels(set, model, warnings, error);

    // The same documents into an empty model: nothing of what was there may shape what is added.
    Model alone;
    std::string aloneError;
    const bool aloneLoaded = sim::plant::LoadModels(set, alone, warnings, aloneError);
    if (loaded != aloneLoaded || error != aloneError)
        Fail("the load depends on the model loaded into: \"%s\" / \"%s\"", error.c_str(), aloneError.c_str());

    if (!loaded) {
        if (!Holds(model, 0, 0, before, true)) Fail("a failed load changed the model (%s)", error.c_str());
        if (!alone.nodes.empty() || !alone.hierarchies.empty()) Fail("a failed load filled an empty model");
        CheckError(error, documents);
        return 0;
    }
    if (!error.empty()) Fail("a load that succeeded set an error: %s", error.c_str());
    // One hierarchy: the instance view and the four type trees, then one view per View node.
    if (alone.hierarchies.size() != 1 || alone.hierarchies[0].views.size() < 5)
        Fail("a load added %zu hierarchies", alone.hierarchies.size());
    if (!Holds(model, 0, 0, before, false)) Fail("a load changed what the model held");
    if (!Holds(model, before.nodes.size(), before.hierarchies.size(), alone, true))
        Fail("what a load adds depends on the model loaded into");
    const std::string problem = sim::plant::CheckModel(model);
    if (!problem.empty()) Fail("loaded model is inconsistent: %s", problem.c_str());
    // Paths made on request from the path parents read the same in both models.
    for (sim::plant::NodeIndex i = 0; i < alone.nodes.size(); ++i) {
        const auto at = static_cast<sim::plant::NodeIndex>(before.nodes.size() + i);
        if (sim::plant::PathOf(model, at) != sim::plant::PathOf(alone, i) ||
            sim::plant::DisplayPathOf(model, at, sim::plant::kLcidGerman) !=
                sim::plant::DisplayPathOf(alone, i, sim::plant::kLcidGerman))
            Fail("node %u has another path beside the built-in plant", static_cast<unsigned>(i));
    }
    return 0;
}
