// models: the headers of the files on the model path; and the lookup of --model words on it.
#include "sim/host/cli/commands.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sim/host/kit/output.h"
#include "sim/models/modelpath.h"

namespace host::commands {

namespace {

// A folder `models` lists, and where it comes from, for the user.
struct ListedFolder {
    std::string folder;
    std::string from;
};

// The folders `models` lists: the model path, and the folders inside the published models'
// folders (the package's older files, 1.02/), each after the folder that holds it.
std::vector<ListedFolder> ListedFolders(const CommonOptions& options)
{
    std::vector<ListedFolder> folders;
    const std::vector<sim::plant::PublishedFolder> published = sim::plant::PublishedModelFolders();
    for (const std::string& folder : sim::plant::ModelFolders(options.modelPath, options.modelFiles)) {
        std::string from = "beside a --model file";
        if (std::find(options.modelPath.begin(), options.modelPath.end(), folder) != options.modelPath.end()) {
            from = "--model-path";
        }
        const sim::plant::PublishedFolder* own = nullptr;
        for (const sim::plant::PublishedFolder& p : published) {
            if (p.folder == folder) own = &p;
        }
        if (own && from != "--model-path") from = own->cache ? "the models cache" : "the talvik-models package";
        folders.push_back({folder, from});
        if (!own) continue;
        std::vector<std::string> inside;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError)) inside.push_back(it->path().string());
        }
        std::sort(inside.begin(), inside.end());
        for (std::string& in : inside) folders.push_back({std::move(in), from});
    }
    // Each folder once, where it first comes (--model-path may name one of the inside folders).
    std::vector<ListedFolder> once;
    for (ListedFolder& folder : folders) {
        std::error_code ec;
        bool seen = false;
        for (const ListedFolder& kept : once)
            seen = seen || std::filesystem::equivalent(kept.folder, folder.folder, ec);
        if (!seen) once.push_back(std::move(folder));
    }
    return once;
}

}  // namespace

// Needs no add-on: the headers of the files on the model path.
int RunModels(const CommonOptions& options, const CommandArguments&)
{
    std::vector<std::string> skipped;
    const std::vector<ListedFolder> listed = ListedFolders(options);
    std::vector<std::string> folders;
    for (const ListedFolder& folder : listed) folders.push_back(folder.folder);
    const auto found = sim::plant::FindModels(folders, &skipped);
    for (const std::string& line : skipped) {
        std::cerr << "talvik-host: skipped " << host::cli::MessageEscaped(line) << '\n';
    }
    // Where a file is from: the folder that holds it.
    auto fromOf = [&listed](const std::string& file) {
        const std::string folder = std::filesystem::path(file).parent_path().string();
        for (const ListedFolder& l : listed) {
            if (l.folder == folder || (l.folder == "." && folder.empty())) return l.from;
        }
        return std::string();
    };
    if (!options.json) {
        // Line by line: the layout's newlines stay, whatever a file's header holds is escaped.
        // Each model's block ends with where its file is from.
        const std::string text = sim::plant::ListModels(found);
        std::string from;  // the last line of the block being written
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string_view line = std::string_view(text).substr(at, end - at);
            if (!line.empty() && line[0] != ' ' && !from.empty()) {
                Stdout() << "  from " << from << '\n';
                from.clear();
            }
            Stdout() << host::cli::MessageEscaped(line) << '\n';
            if (line.rfind("  file ", 0) == 0) from = fromOf(std::string(line.substr(7)));
            at = end + 1;
        }
        if (!from.empty()) Stdout() << "  from " << from << '\n';
        return host::kExitOk;
    }
    // With --model, the set those files make: which file was taken for each model, and why.
    std::vector<sim::plant::ModelChoice> choices;
    if (!options.modelFiles.empty()) {
        sim::plant::ResolvedModels resolved;
        std::string error;
        if (sim::plant::ResolveModels(
                options.modelFiles, sim::plant::ModelFolders(options.modelPath, options.modelFiles), resolved, error)) {
            choices = std::move(resolved.choices);
            for (const std::string& warning : resolved.warnings) {
                std::cerr << "talvik-host: warning: " << host::cli::MessageEscaped(warning) << '\n';
            }
        } else {
            std::cerr << "talvik-host: the set of --model cannot be resolved: " << host::cli::MessageEscaped(error)
                      << '\n';
        }
    }
    auto whyChosen = [&choices](const std::string& file) {
        for (const sim::plant::ModelChoice& c : choices) {
            std::error_code ec;
            if (c.file == file || std::filesystem::equivalent(c.file, file, ec)) return c.why;
        }
        return std::string();
    };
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
        field("from", fromOf(m.file));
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
        out += ",\n    \"provides\": [";
        for (size_t p = 0; p < m.provides.size(); ++p) {
            if (p != 0) out += ", ";
            host::cli::AppendJsonString(out, m.provides[p]);
        }
        out += "]";
        // Whether the set of --model takes this file, and why; null when it does not (or there is none).
        field("chosen", whyChosen(m.file));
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
            for (ListedFolder& listed : ListedFolders(lookup)) folders.push_back(std::move(listed.folder));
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
