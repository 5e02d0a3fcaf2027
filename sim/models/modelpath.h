// The model path: where the model files that a model requires are looked up by model URI, and
// the order in which a model set is loaded so that every model comes after what it requires.
#pragma once

#include <string>
#include <vector>

#include "sim/models/model.h"
#include "sim/models/modelformat.h"

namespace sim::plant {

// Compares two model versions ("1.04.10" after "1.04.7"): numeric fields as numbers, others as
// text; a missing or empty field counts as 0 (so a file
// that gives no version is older than any version asked for). Negative, zero or positive as a is older, equal or newer.
int CompareVersions(const std::string& a, const std::string& b);

// The folders of the published models, in the order they are searched: the one in the package's
// cache (TALVIK_MODEL_CACHE, else $XDG_CACHE_HOME/talvik, else $HOME/.cache/talvik, then the
// package's folder and "nodesets") when it exists, then the talvik-models package's folder beside
// an installed program when that exists, so that a cache holding some of the models, or none,
// leaves the others to the package. When neither exists, the cache's folder alone, to be named.
// Empty when there is no cache folder to name and no package.
struct PublishedFolder {
    std::string folder;
    bool cache;  // the models cache; else the talvik-models package
};
std::vector<PublishedFolder> PublishedModelFolders();
// The first of them (the one a missing folder's message names), or empty.
std::string PackageModelsFolder();

// The model files found in `folders` (each read on its own, not below it, the files with the
// extension of a format of the table), in folder order and by file name within a folder. Files
// that are in no format of the table are left out, each with a line in `skipped`.
std::vector<ModelHeader> FindModels(const std::vector<std::string>& folders, std::vector<std::string>* skipped);

struct ResolvedModels {
    std::vector<std::string> files;  // to load together, each after the models it requires
    std::vector<ModelSource> sources;  // the same, as sources: the given ones as given
    std::vector<std::string> warnings;  // e.g. a required model found only in an older version
    std::vector<ModelChoice> choices;  // per model of `files`, in their order: the file taken and why
};

// Adds to `given` the models they require, looked up by URI in `folders` in order (the first
// folder holding a model wins, unless only a later one holds a version as new as the one
// asked for), and orders the whole set so that each model follows what it requires; the
// given files keep their order among themselves where their requirements allow. Where several
// files of one folder provide the model, the one that best meets the requirement's version and
// publication date is taken, with a warning naming them all; a requirement met by another
// publication date than it asks for is warned about. False with `error` when a required model is
// found nowhere (naming its URI, version, the folders searched and the files in them that could
// not be read, with why), when two given files provide the same URI, or two files of one folder
// that nothing tells apart do (naming both), or when the requirements form a cycle (naming the
// chain).
bool ResolveModels(const std::vector<ModelSource>& given, const std::vector<std::string>& folders, ResolvedModels& out,
                   std::string& error);
bool ResolveModels(const std::vector<std::string>& given, const std::vector<std::string>& folders, ResolvedModels& out,
                   std::string& error);

// The model path for `files`: the folders of `modelPath` in order, then the folder of each of
// `files`, then the published models' folders; each folder once.
std::vector<std::string> ModelFolders(const std::vector<std::string>& modelPath, const std::vector<std::string>& files);

// Empty when the first view of the first hierarchy has nodes; otherwise a warning saying so and
// what usually helps.
std::string FirstViewWarning(const Model& model);
// The warning itself.
std::string EmptyFirstViewWarning();

// The models found on the model path, one block each: URI, version, publication date, file, the
// further URIs it provides, and the models it requires.
std::string ListModels(const std::vector<ModelHeader>& models);

}  // namespace sim::plant
