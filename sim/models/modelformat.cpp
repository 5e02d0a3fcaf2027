// The format table and the one way to load a model set.
#include "sim/models/modelformat.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sim/models/modelpath.h"
#include "sim/models/nodeset.h"

namespace sim::plant {
namespace {

// The first kHeadBytes of a file (fewer when it is shorter).
bool ReadHead(const std::string& path, std::string& head, std::string& error)
{
    auto fail = [&](const std::string& what) {
        error = path + ":0: " + what;
        return false;
    };
    std::error_code ec;
    // The type is checked before opening, because opening a directory can succeed and opening a
    // pipe can block.
    const auto status = std::filesystem::status(path, ec);
    if (ec) return fail("cannot open the file: " + ec.message());
    if (!std::filesystem::is_regular_file(status)) return fail("cannot open the file: not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::string("cannot open the file: ") + std::strerror(errno));
    head.resize(kHeadBytes);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the buffer sets the end and fail bits but not the bad bit, so testing
    // bad() lets it through; gcount() then cuts the buffer to what was read, down to nothing for
    // an empty file.
    if (in.bad()) return fail("cannot read the file");
    head.resize(static_cast<size_t>(in.gcount()));
    return true;
}

}  // namespace

const std::vector<ModelFormat>& ModelFormats()
{
    // Built once, on the first call, and not changed after, so a pointer to a row stays valid and
    // two rows can be told apart by address, as LoadModels does.
    static const std::vector<ModelFormat> kFormats = {
        {"NodeSet2", ".xml", RecognisesNodeSet, ReadNodeSetHeader, LoadNodeSetSources},
    };
    return kFormats;
}

const ModelFormat* FormatOf(const ModelSource& source, std::string& error)
{
    // Owns the bytes that `head` looks at when the source is a file, so it has to live as long as
    // the loop below.
    std::string read;
    std::string_view head;
    if (source.bytes) {
        head = source.bytes->substr(0, kHeadBytes);
    } else {
        if (!ReadHead(source.name, read, error)) return nullptr;
        head = read;
    }
    std::string why;
    error.clear();
    for (const ModelFormat& format : ModelFormats()) {
        if (format.recognises(source.name, head, why)) return &format;
        error += (error.empty() ? "" : "; ") + why;
    }
    return nullptr;
}

bool ReadModelHeader(const ModelSource& source, ModelHeader& header, std::string& error)
{
    const ModelFormat* format = FormatOf(source, error);
    return format && format->readHeader(source, header, error);
}

bool LoadModels(const ModelSet& set, Model& out, std::vector<std::string>& warnings, std::string& error)
{
    std::vector<ModelChoice> choices;
    return LoadModels(set, out, warnings, choices, error);
}

bool LoadModels(const ModelSet& set, Model& out, std::vector<std::string>& warnings, std::vector<ModelChoice>& choices,
                std::string& error)
{
    warnings.clear();
    choices.clear();
    std::vector<ModelSource> sources;
    if (set.findRequired) {
        std::vector<std::string> files;
        for (const ModelSource& source : set.sources) {
            // Bytes in memory have a name but no folder, so only files on disk add their folder to
            // the search.
            if (!source.bytes) files.push_back(source.name);
        }
        ResolvedModels resolved;
        if (!ResolveModels(set.sources, ModelFolders(set.modelPath, files), resolved, error)) return false;
        sources = std::move(resolved.sources);
        warnings = std::move(resolved.warnings);
        choices = std::move(resolved.choices);
    } else {
        sources = set.sources;
    }
    if (sources.empty()) {
        error = "no model file given";
        return false;
    }
    // A model set is read by one format's reader: namespaces and references hold across its files.
    const ModelFormat* format = nullptr;
    for (const ModelSource& source : sources) {
        const ModelFormat* mine = FormatOf(source, error);
        if (!mine) return false;
        if (format && mine != format) {
            error = source.name + ":0: a " + std::string(mine->name) + " file cannot be loaded with " +
                    std::string(format->name) + " files (" + sources.front().name + ")";
            return false;
        }
        format = mine;
    }
    const size_t hierarchies = out.hierarchies.size();
    // The choices go into the model only after the load has succeeded, since a failure must leave
    // `out` as it was. The lists filled while resolving are emptied then, so a failed load reports
    // just `error`.
    if (!format->load(sources, out, error)) {
        warnings.clear();
        choices.clear();
        return false;
    }
    out.chosen.insert(out.chosen.end(), choices.begin(), choices.end());
    // `out` may already hold hierarchies from earlier loads, so the count taken before tells
    // whether this load added one; if so, it is the last.
    const Hierarchy* added = out.hierarchies.size() > hierarchies ? &out.hierarchies.back() : nullptr;
    if (!added || added->views.empty() || added->views[0].roots.empty()) warnings.push_back(EmptyFirstViewWarning());
    return true;
}

}  // namespace sim::plant
