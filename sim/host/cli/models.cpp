// models: the headers of the files on the model path; and the lookup of --model words on it.
#include "sim/host/cli/commands.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sim/host/kit/output.h"
#include "sim/models/modelpath.h"

namespace host::commands {

// The folders `models` lists: the model path, and the folders inside the published models'
// folder (the package's older files, 1.02/), each after the folder that holds it.
std::vector<std::string> ListedFolders(const CommonOptions& options)
{
    std::vector<std::string> folders;
    const std::string package = sim::plant::PackageModelsFolder();
    for (const std::string& folder : sim::plant::ModelFolders(options.modelPath, options.modelFiles)) {
        folders.push_back(folder);
        if (folder != package) continue;
        std::vector<std::string> inside;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError)) inside.push_back(it->path().string());
        }
        std::sort(inside.begin(), inside.end());
        folders.insert(folders.end(), inside.begin(), inside.end());
    }
    // Each folder once, where it first comes (--model-path may name one of the inside folders).
    std::vector<std::string> once;
    for (const std::string& folder : folders) {
        std::error_code ec;
        bool seen = false;
        for (const std::string& kept : once) seen = seen || std::filesystem::equivalent(kept, folder, ec);
        if (!seen) once.push_back(folder);
    }
    return once;
}

// Needs no add-on: the headers of the files on the model path.
int RunModels(const CommonOptions& options, const CommandArguments&)
{
    std::vector<std::string> skipped;
    const auto found = sim::plant::FindModels(ListedFolders(options), &skipped);
    for (const std::string& line : skipped) {
        std::cerr << "talvik-host: skipped " << host::cli::MessageEscaped(line) << '\n';
    }
    if (!options.json) {
        // Line by line: the layout's newlines stay, whatever a file's header holds is escaped.
        const std::string text = sim::plant::ListModels(found);
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            Stdout() << host::cli::MessageEscaped(std::string_view(text).substr(at, end - at)) << '\n';
            at = end + 1;
        }
        return host::kExitOk;
    }
    std::string out = found.empty() ? "[]\n" : "[";
    for (size_t i = 0; i < found.size(); ++i) {
        const sim::plant::ModelHeader& m = found[i];
        out += i == 0 ? "\n  {" : ",\n  {";
        auto field = [&out](const char* key, const std::string& value, bool first = false) {
            out += first ? "\n    \"" : ",\n    \"";
            out += key;
            out += "\": ";
            if (value.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, value);
            }
        };
        field("uri", m.uri, true);
        field("version", m.version);
        field("publicationDate", m.publicationDate);
        field("file", m.file);
        out += ",\n    \"required\": [";
        for (size_t r = 0; r < m.required.size(); ++r) {
            out += r == 0 ? "\n      {\"uri\": " : ",\n      {\"uri\": ";
            host::cli::AppendJsonString(out, m.required[r].uri);
            out += ", \"version\": ";
            if (m.required[r].version.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, m.required[r].version);
            }
            out += ", \"publicationDate\": ";
            if (m.required[r].publicationDate.empty()) {
                out += "null";
            } else {
                host::cli::AppendJsonString(out, m.required[r].publicationDate);
            }
            out += "}";
        }
        out += m.required.empty() ? "]" : "\n    ]";
        out += "\n  }";
    }
    if (!found.empty()) out += "\n]\n";
    Stdout() << out;
    return host::kExitOk;
}

int FindModelFiles(CommonOptions& options)
{
    std::vector<std::string> folders;
    for (std::string& file : options.modelFiles) {
        std::error_code ec;
        if (file.find('/') != std::string::npos || std::filesystem::exists(file, ec)) continue;
        if (folders.empty()) {
            CommonOptions lookup;
            lookup.modelPath = options.modelPath;
            folders = ListedFolders(lookup);
        }
        bool found = false;
        for (const std::string& folder : folders) {
            const std::string candidate = folder + "/" + file;
            if (std::filesystem::is_regular_file(candidate, ec)) {
                file = candidate;
                found = true;
                break;
            }
        }
        if (!found) {
            std::string searched;
            for (const std::string& folder : folders) searched += (searched.empty() ? "" : ", ") + folder;
            return host::Fail("--model " + file + ": no such file here, nor on the model path (" +
                                  (searched.empty() ? std::string("no folder") : searched) + ")",
                              host::kExitModel);
        }
    }
    return host::kExitOk;
}

}  // namespace host::commands
