// The formats plant models are read in, and the one way to load a model set whatever its format:
// the host, the benchmarks and the fuzz target all come in through LoadModels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/models/model.h"

namespace sim::plant {

// A model a file requires, as its header names it.
struct RequiredModel {
    std::string uri;
    std::string version;  // empty when the file names none
    std::string publicationDate;  // likewise
};

// What a model file's header says about the model it provides and the models it requires.
struct ModelHeader {
    std::string file;
    std::string uri;  // empty when the file names no model at all
    std::string version;
    std::string publicationDate;
    std::vector<RequiredModel> required;
    // Every model URI the file provides, `uri` first: for a file with <Models> each <Model>'s, for
    // one without, each namespace its own nodes are defined in.
    std::vector<std::string> provides;
    bool declared = false;  // whether <Models> names the model (not only the namespace table)
};

// A document to load: a file by its path, or bytes already in memory under a name.
struct ModelSource {
    std::string name;  // the file's path; for bytes in memory, the name their errors give them
    std::optional<std::string_view> bytes;  // set for bytes in memory, which are only read during the load

    static ModelSource File(std::string path) { return {std::move(path), std::nullopt}; }
    static ModelSource Memory(std::string name, std::string_view bytes) { return {std::move(name), bytes}; }
};

// One format a model can be written in: a row of the format table.
struct ModelFormat {
    std::string_view name;
    std::string_view extension;  // of its files, in lower case, as a folder of the model path is read
    // Whether a document whose first bytes (up to kHeadBytes) are `head` is in this format; when
    // not, `why` says what is wrong ("NAME:LINE: what").
    bool (*recognises)(const std::string& name, std::string_view head, std::string& why);
    // What the document's header says about its model, without reading its nodes.
    bool (*readHeader)(const ModelSource& source, ModelHeader& header, std::string& error);
    // Loads the documents together as one model set and appends its hierarchy and nodes to
    // `out`; on failure leaves `out` exactly as it was.
    bool (*load)(const std::vector<ModelSource>& sources, Model& out, std::string& error);
};

// How much of a document is looked at to tell its format.
constexpr size_t kHeadBytes = 1 << 16;

// The format table, in the order formats are tried.
const std::vector<ModelFormat>& ModelFormats();

// The format of `source`, from its first bytes; null with `error` when the source cannot be read
// or no format takes it.
const ModelFormat* FormatOf(const ModelSource& source, std::string& error);

// Reads the header of `source` in its format. False with `error` ("FILE:LINE: what") when it
// cannot be read or is in no format of the table.
bool ReadModelHeader(const ModelSource& source, ModelHeader& header, std::string& error);
inline bool ReadModelHeader(const std::string& file, ModelHeader& header, std::string& error)
{
    return ReadModelHeader(ModelSource::File(file), header, error);
}

// What to load as one model set.
struct ModelSet {
    std::vector<ModelSource> sources;  // in the order given
    // Whether the models the sources require are looked up on the model path (ModelFolders of
    // `modelPath` and the files given) and loaded before them; without it the sources are loaded
    // as they are, in their order.
    bool findRequired = true;
    std::vector<std::string> modelPath;
};

// Loads `set` and appends its hierarchy and nodes to `out`; on failure leaves `out` exactly as it
// was and sets `error` ("FILE:LINE: what is wrong"). `warnings` gets what the user should know
// (an older version of a required model loaded, an empty first view).
bool LoadModels(const ModelSet& set, Model& out, std::vector<std::string>& warnings, std::string& error);
// The same, with which file was taken for each model and why (ResolvedModels::choices); empty when
// `set` does not look requirements up. The model keeps them too (Model::chosen).
bool LoadModels(const ModelSet& set, Model& out, std::vector<std::string>& warnings, std::vector<ModelChoice>& choices,
                std::string& error);

}  // namespace sim::plant
