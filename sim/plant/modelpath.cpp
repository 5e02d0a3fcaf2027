// Model headers, the model path and the dependency order of a model set.
#include "sim/plant/modelpath.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "sim/plant/nodeset.h"

namespace sim::plant {
namespace {

namespace fs = std::filesystem;

// Drops a namespace prefix, so "ua:Models" and "Models" both match as "Models". The result is a
// view into the node's own name and lasts no longer than the document.
std::string_view LocalName(const pugi::xml_node& n)
{
    std::string_view name = n.name();
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string Trimmed(std::string_view s)
{
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    // Text of nothing but blanks ends here, so the last-character search below is sure to find
    // something. For "  a b \n", b is 2 and the last kept character is at 4, which gives the three
    // characters "a b".
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

pugi::xml_node Child(const pugi::xml_node& parent, std::string_view name)
{
    for (pugi::xml_node c : parent.children()) {
        if (c.type() == pugi::node_element && LocalName(c) == name) return c;
    }
    // An empty node has no children and no attributes, so calls can be nested without a check
    // between them: a missing <Models> makes the search for <Model> inside it come back empty too.
    return {};
}

std::string Describe(const RequiredModel& m)
{
    std::string text = m.uri;
    if (!m.version.empty()) text += " version " + m.version;
    return text;
}

// Older when the version is older, or when the versions tie and the publication date is older.
bool IsOlder(const ModelHeader& found, const RequiredModel& asked)
{
    // A requirement without a version counts as a tie and leaves the decision to the dates. A
    // found model without a version compares as "0", so it is older than a required "1.0".
    const int byVersion = asked.version.empty() ? 0 : CompareVersions(found.version, asked.version);
    if (byVersion != 0) return byVersion < 0;
    // Dates are compared as text, which orders them correctly when both are written year first in
    // the same form. If either side has no date, the model is not taken as older.
    return !asked.publicationDate.empty() && !found.publicationDate.empty() &&
           found.publicationDate < asked.publicationDate;
}

// Walks the requirements of the given models and writes the load order to `out`. It keeps
// references to the folder list and the result, and pointers to the given headers, so all of these
// must outlive it.
class Resolver {
public:
    Resolver(const std::vector<std::string>& folders, ResolvedModels& out) : m_folders(folders), m_out(out) {}

    // Works in two passes: every given model is registered before the first is visited, so one
    // given file can meet another's requirement whatever order they were named in.
    bool Given(const std::vector<ModelHeader>& given, std::string& error)
    {
        for (const ModelHeader& header : given) {
            // A file that names no model can't be required by URI and can't clash with another, so
            // it is left out of the table but still visited below.
            if (header.uri.empty()) continue;
            auto [it, fresh] = m_given.emplace(header.uri, &header);
            if (!fresh) {
                error = it->second->file + " and " + header.file + " both provide the model " + header.uri;
                return false;
            }
        }
        for (const ModelHeader& header : given) {
            if (!Visit(header, error)) return false;
        }
        return true;
    }

private:
    // Depth first: a model's requirements are placed before it; `m_chain` is the way down, so that
    // meeting a model already on it is a cycle.
    bool Visit(const ModelHeader& header, std::string& error)
    {
        // A header without a URI is keyed by its file, so several such files each keep their own
        // place in the order.
        const std::string key = header.uri.empty() ? "file:" + header.file : header.uri;
        if (m_placed.count(key)) return true;
        if (std::find(m_chain.begin(), m_chain.end(), key) != m_chain.end()) {
            std::string chain;
            // Only the part of the chain that repeats is reported. With A, B, C on the way down
            // and B met again, the message reads "B -> C -> B".
            for (auto it = std::find(m_chain.begin(), m_chain.end(), key); it != m_chain.end(); ++it)
                chain += *it + " -> ";
            error = "the required models form a cycle: " + chain + key;
            return false;
        }
        m_chain.push_back(key);
        for (const RequiredModel& required : header.required) {
            // A model that lists itself would otherwise be met on the chain and reported as a
            // cycle.
            if (required.uri == header.uri) continue;
            const ModelHeader* found = Find(required, header, error);
            if (!found || !Visit(*found, error)) return false;
        }
        m_chain.pop_back();
        m_placed.insert(key);
        // Added after the loop over the requirements: if A requires B and B requires C, the files
        // come out as C, B, A.
        m_out.files.push_back(header.file);
        return true;
    }

    // Picks the file for one requirement: a given model first, whatever its age, then the first
    // folder whose model is not older than asked, then the first older one met. For a required
    // 1.05 with 1.04 in the first folder and 1.05 in the second, the second wins; with 1.03 in the
    // second, the 1.04 is used and a warning added.
    const ModelHeader* Find(const RequiredModel& required, const ModelHeader& by, std::string& error)
    {
        if (auto it = m_given.find(required.uri); it != m_given.end()) return Checked(*it->second, required, by);
        const ModelHeader* older = nullptr;
        for (size_t f = 0; f < m_folders.size(); ++f) {
            const ModelHeader* inFolder = nullptr;
            for (const ModelHeader& candidate : Folder(f)) {
                if (candidate.uri != required.uri) continue;
                // Two files for one model within a folder are an error, as nothing ranks one above
                // the other. Across folders there is no clash, because the folder order decides.
                if (inFolder) {
                    error = inFolder->file + " and " + candidate.file + " both provide the model " + required.uri;
                    return nullptr;
                }
                inFolder = &candidate;
            }
            if (!inFolder) continue;
            if (!IsOlder(*inFolder, required)) return inFolder;
            if (!older) older = inFolder;
        }
        // Reached when no folder had a model that is new enough; Checked adds the warning.
        if (older) return Checked(*older, required, by);
        std::string searched;
        for (const std::string& folder : m_folders) searched += (searched.empty() ? "" : ", ") + folder;
        error = "the model " + Describe(required) + " that " + by.file + " requires is not found; searched " +
                (searched.empty() ? std::string("no folder") : searched);
        return nullptr;
    }

    // Age leads to a warning, not a refusal. Find runs for each requirement, even for a model
    // already placed, so every file that asks for something newer gets its own warning.
    const ModelHeader* Checked(const ModelHeader& found, const RequiredModel& required, const ModelHeader& by)
    {
        if (IsOlder(found, required)) {
            m_out.warnings.push_back(
                by.file + " requires " + Describe(required) + "; loading " + found.file + ", which is older (version " +
                (found.version.empty() ? std::string("not given") : found.version) + ", published " +
                (found.publicationDate.empty() ? std::string("not given") : found.publicationDate) + ")");
        }
        return &found;
    }

    // Scans a folder the first time it is asked for and keeps the result, so folders that no
    // requirement reaches are not read. Files that can't be read as models are passed over
    // silently here.
    const std::vector<ModelHeader>& Folder(size_t f)
    {
        auto& slot = m_scanned[f];
        if (!slot) slot = FindModels({m_folders[f]}, nullptr);
        return *slot;
    }

    const std::vector<std::string>& m_folders;
    ResolvedModels& m_out;
    // Points into the caller's vector of headers, which must not grow or move while this is in
    // use.
    std::map<std::string, const ModelHeader*> m_given;
    // An empty optional means not scanned yet, as opposed to scanned with no models found. Map
    // entries stay put when others are added, so header pointers taken from one folder remain
    // valid while further folders are scanned.
    std::map<size_t, std::optional<std::vector<ModelHeader>>> m_scanned;
    std::vector<std::string> m_chain;
    std::set<std::string> m_placed;
};

}  // namespace

bool ReadModelHeader(const std::string& file, ModelHeader& header, std::string& error)
{
    // The header comes before the nodes: read up to the end of <Models>, or of the namespace table
    // for files without one (a file with neither is read whole). pugixml keeps what it parsed of
    // a document that ends early, which is all of the header.
    std::string bytes;
    if (!ReadNodeSetFile(file, bytes, error, "</Models>")) return false;
    const size_t models = bytes.find("</Models>");
    if (models != std::string::npos) {
        // 9 is the length of "</Models>", as 16 below is that of "</NamespaceUris>": the closing
        // tag is kept and everything after it goes unparsed.
        bytes.resize(models + 9);
    } else if (const size_t uris = bytes.find("</NamespaceUris>"); uris != std::string::npos) {
        bytes.resize(uris + 16);
    }
    // Parsing in place leaves the document pointing into `bytes`, so `bytes` is declared first and
    // must not change while the document is in use. Trimmed copies each value that goes into the
    // header.
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_minimal, pugi::encoding_utf8);
    // A file cut after its header lacks the closing root tag, so the parse result reports an error
    // even for a good file. The root element is therefore the test, and the parse result serves
    // only for the message.
    const pugi::xml_node root = doc.document_element();
    if (!root || LocalName(root) != "UANodeSet") {
        error = file + ":1: " +
                (root ? "the root element is <" + std::string(root.name()) + ">, not <UANodeSet>"
                      : std::string("not well-formed XML: ") + parsed.description());
        return false;
    }
    // Written only once the root is accepted, so a failed read leaves the caller's header as it
    // was.
    header = ModelHeader{};
    header.file = file;
    std::vector<std::string> uris;
    for (pugi::xml_node uri : Child(root, "NamespaceUris").children()) {
        if (uri.type() == pugi::node_element && LocalName(uri) == "Uri") uris.push_back(Trimmed(uri.child_value()));
    }
    if (pugi::xml_node model = Child(Child(root, "Models"), "Model")) {
        header.uri = Trimmed(model.attribute("ModelUri").value());
        header.version = Trimmed(model.attribute("Version").value());
        header.publicationDate = Trimmed(model.attribute("PublicationDate").value());
        for (pugi::xml_node r : model.children()) {
            if (r.type() != pugi::node_element || LocalName(r) != "RequiredModel") continue;
            RequiredModel required{Trimmed(r.attribute("ModelUri").value()), Trimmed(r.attribute("Version").value()),
                                   Trimmed(r.attribute("PublicationDate").value())};
            if (!required.uri.empty()) header.required.push_back(std::move(required));
        }
    } else if (!uris.empty()) {
        // Without a <Model>, the namespace table stands in: for the URIs A, B, C the file provides
        // A and requires B and C, with no version or date, so any edition of them will do. With no
        // URIs either, the header keeps an empty URI and the read still succeeds.
        header.uri = uris.front();
        for (size_t i = 1; i < uris.size(); ++i) header.required.push_back({uris[i], {}, {}});
    }
    return true;
}

// Returns -1, 0 or 1, comparing field by field between the dots. "1.10" is newer than "1.9", and
// "1.5" equals "1.05.0".
int CompareVersions(const std::string& a, const std::string& b)
{
    auto fields = [](const std::string& v) {
        std::vector<std::string> out;
        size_t start = 0;
        for (;;) {
            const size_t dot = v.find('.', start);
            out.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return out;
    };
    const std::vector<std::string> fa = fields(a), fb = fields(b);
    for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
        // Missing and empty fields count as "0", so a shorter version ties with one that only adds
        // zeros.
        const std::string x = i < fa.size() && !fa[i].empty() ? fa[i] : "0";
        const std::string y = i < fb.size() && !fb[i].empty() ? fb[i] : "0";
        const bool numeric = !x.empty() && !y.empty() && x.find_first_not_of("0123456789") == std::string::npos &&
                             y.find_first_not_of("0123456789") == std::string::npos;
        if (numeric) {
            // Numbers are compared as digit strings, so no length can overflow: leading zeros go,
            // then the longer one is larger, and equal lengths compare as text. A field of zeros
            // alone becomes empty and equals any other such field.
            const std::string sx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string sy = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
            if (sx != sy) return sx < sy ? -1 : 1;
        } else if (x != y) {
            // If either field holds something other than digits, both are compared as text: "2-rc"
            // comes after "2".
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

std::string PackageModelsFolder()
{
    std::string cache;
    // The first variable that is set and not empty wins; one set to an empty text is treated as
    // unset.
    if (const char* explicitCache = std::getenv("TALVIK_MODEL_CACHE"); explicitCache && *explicitCache) {
        cache = explicitCache;
    } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        cache = std::string(xdg) + "/talvik";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        cache = std::string(home) + "/.cache/talvik";
    } else {
        return {};
    }
    // The macro must be a string literal, since it is joined to its neighbours at compile time.
    return cache + "/" TALVIK_MODELS_PACKAGE "/nodesets";
}

std::vector<ModelHeader> FindModels(const std::vector<std::string>& folders, std::vector<std::string>* skipped)
{
    std::vector<ModelHeader> found;
    for (const std::string& folder : folders) {
        std::vector<std::string> files;
        std::error_code ec;
        // The error-code forms keep a missing or unreadable folder from throwing: the loop ends
        // and the files listed so far are still used.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string ext = it->path().extension().string();
            // The parameter is unsigned char because tolower is undefined for negative values,
            // which a plain char outside ASCII may have.
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            // Kept apart from `ec`, so that one entry whose type can't be read doesn't end the
            // scan of the folder.
            std::error_code typeError;
            if (ext == ".xml" && it->is_regular_file(typeError)) files.push_back(it->path().string());
        }
        if (ec && skipped) skipped->push_back(folder + ": " + ec.message());
        // Directory order is unspecified; sorting makes the result and its messages the same from
        // run to run.
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            ModelHeader header;
            std::string error;
            if (ReadModelHeader(file, header, error)) {
                found.push_back(std::move(header));
            } else if (skipped) {
                skipped->push_back(error);
            }
        }
    }
    return found;
}

bool ResolveModels(const std::vector<std::string>& given, const std::vector<std::string>& folders, ResolvedModels& out,
                   std::string& error)
{
    out = ResolvedModels{};
    // Sized in advance and left alone afterwards, because the resolver keeps pointers to its
    // elements.
    std::vector<ModelHeader> headers(given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        if (!ReadModelHeader(given[i], headers[i], error)) return false;
    }
    Resolver resolver(folders, out);
    if (!resolver.Given(headers, error)) {
        // The walk may have placed some models before it failed; a partial order must not be
        // loaded.
        out.files.clear();
        return false;
    }
    return true;
}

// The order is the order of search: the model path, then the folders of the given files, then the
// package folder. Repeats are dropped by spelling, so the first mention sets the rank.
std::vector<std::string> ModelFolders(const std::vector<std::string>& modelPath, const std::vector<std::string>& files)
{
    std::vector<std::string> folders;
    auto add = [&folders](std::string folder) {
        // A bare file name such as "plant.xml" has an empty parent path, which stands for the
        // current folder.
        if (folder.empty()) folder = ".";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    };
    for (const std::string& folder : modelPath) add(folder);
    for (const std::string& file : files) add(fs::path(file).parent_path().string());
    // Checked before the call, as add would turn an empty result into the current folder.
    if (std::string package = PackageModelsFolder(); !package.empty()) add(std::move(package));
    return folders;
}

bool LoadModelsWithRequired(const std::vector<std::string>& files, const std::vector<std::string>& modelPath,
                            Model& out, std::vector<std::string>& warnings, std::string& error)
{
    ResolvedModels resolved;
    if (!ResolveModels(files, ModelFolders(modelPath, files), resolved, error)) return false;
    // Loaded into a local model, so on failure both `out` and `warnings` keep what they held.
    Model model;
    if (!LoadNodeSets(resolved.files, model, error)) return false;
    warnings = std::move(resolved.warnings);
    if (std::string empty = FirstViewWarning(model); !empty.empty()) warnings.push_back(std::move(empty));
    out = std::move(model);
    return true;
}

std::string FirstViewWarning(const Model& model)
{
    // Looks only at the first view of the first hierarchy; an empty text means there is nothing to
    // warn about.
    if (!model.hierarchies.empty() && !model.hierarchies[0].views.empty() &&
        !model.hierarchies[0].views[0].roots.empty()) {
        return {};
    }
    return "the first view is empty: no node hangs under Objects and no node is at the top of a hierarchy; "
           "loading the core model (Opc.Ua.NodeSet2.xml) or the models the file requires usually helps";
}

std::string ListModels(const std::vector<ModelHeader>& models)
{
    auto orNone = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::string out;
    for (const ModelHeader& m : models) {
        out += orNone(m.uri) + "  version " + orNone(m.version) + "  published " + orNone(m.publicationDate) + "\n";
        out += "  file " + m.file + "\n";
        for (const RequiredModel& r : m.required) {
            out += "  requires " + r.uri + "  version " + orNone(r.version) + "  published " +
                   orNone(r.publicationDate) + "\n";
        }
    }
    return out;
}

}  // namespace sim::plant
