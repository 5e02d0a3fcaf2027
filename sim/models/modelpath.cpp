// Model headers, the model path and the dependency order of a model set.
#include "sim/models/modelpath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sim/sys/places.h"

namespace sim::plant {
namespace {

namespace fs = std::filesystem;

std::string Describe(const RequiredModel& m)
{
    std::string text = m.uri;
    if (!m.version.empty()) text += " version " + m.version;
    return text;
}

// Older when the version is older, or when the versions tie and the publication date is older.
bool IsOlder(const ModelHeader& found, const RequiredModel& asked)
{
    // A requirement without a version counts as a tie, so the dates decide. A found file without a
    // version compares as 0, so it is older than an asked version above 0. If "1.04" is asked,
    // "1.03" is older and "1.05" is not, whatever their dates.
    const int byVersion = asked.version.empty() ? 0 : CompareVersions(found.version, asked.version);
    if (byVersion != 0) return byVersion < 0;
    // Dates are compared as text, which puts them in order when both are written year first in the
    // same form; when either is missing, the file does not count as older.
    return !asked.publicationDate.empty() && !found.publicationDate.empty() &&
           found.publicationDate < asked.publicationDate;
}

// A file of a folder that is in no format of the table, or could not be read at all.
struct SkippedFile {
    std::string file;
    std::string error;  // "FILE:LINE: what"
    bool unreadable = false;  // it could not be opened
    std::string why;  // when unreadable: the system's reason
};

// The model files of one folder (not below it), by file name; `folderError` gets a line when the
// folder itself cannot be read.
std::vector<ModelHeader> ScanFolder(const std::string& folder, std::vector<SkippedFile>& skipped,
                                    std::vector<std::string>* folderError)
{
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop ends, `ec`
    // holds the reason, and the files listed up to then are still read.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto& formats = ModelFormats();
        const bool known = std::any_of(formats.begin(), formats.end(),
                                       [&ext](const ModelFormat& format) { return format.extension == ext; });
        std::error_code typeError;
        if (known && it->is_regular_file(typeError)) files.push_back(it->path().string());
    }
    if (ec && folderError) {
        std::string line = folder + ": " + ec.message();
        if (folder == PackageModelsFolder())
            line += "; install the Debian package talvik-models for the published models";
        folderError->push_back(std::move(line));
    }
    // A directory is listed in no fixed order; sorting makes the order of the results, and with it
    // the texts built from them, repeatable.
    std::sort(files.begin(), files.end());
    std::vector<ModelHeader> found;
    for (const std::string& file : files) {
        ModelHeader header;
        std::string error;
        if (ReadModelHeader(file, header, error)) {
            found.push_back(std::move(header));
            continue;
        }
        SkippedFile& entry = skipped.emplace_back();
        entry.file = file;
        entry.error = std::move(error);
        // Opening the file once more tells a file the system refuses from one whose header was not
        // understood; only the former is marked `unreadable`, which Find mentions when a model is
        // missing.
        if (std::ifstream probe(file, std::ios::binary); probe) {
            // readable: the header itself was at fault
        } else {
            entry.unreadable = true;
            entry.why = std::strerror(errno);
        }
    }
    return found;
}

// Turns the given headers and their requirements into a load order, each file after the files it
// requires. Given runs first and once; Order and Choices then read what it left. The object keeps
// references to the folder list and the result, and its order points into the headers handed to
// Given and into its own scanned folders, so all of these must outlive the use of Order.
class Resolver {
public:
    Resolver(const std::vector<std::string>& folders, ResolvedModels& out) : m_folders(folders), m_out(out) {}

    bool Given(const std::vector<ModelHeader>& given, std::string& error)
    {
        // All given files are registered before the first is visited, because Find prefers a given
        // file to one in a folder; visiting in the same loop could take a folder's file for a
        // model that a later given file provides. Addresses are compared so that a file listing
        // one URI twice does not clash with itself.
        for (const ModelHeader& header : given) {
            for (const std::string& uri : Provided(header)) {
                auto [it, fresh] = m_given.emplace(uri, &header);
                if (!fresh && it->second != &header) {
                    error = it->second->file + " and " + header.file + " both provide the model " + uri;
                    return false;
                }
            }
            // Stored before the visits: emplace keeps the first entry, so a given file that
            // another one requires still reads "given".
            m_why.emplace(&header, "given");
        }
        for (const ModelHeader& header : given) {
            if (!Visit(header, error)) return false;
        }
        return true;
    }

    // Which file was taken for each model of the order, and why.
    std::vector<ModelChoice> Choices() const
    {
        std::vector<ModelChoice> choices;
        for (const ModelHeader* header : m_order) {
            const auto why = m_why.find(header);
            for (const std::string& uri : Provided(*header)) {
                choices.push_back({uri, header->file, header->version, header->publicationDate,
                                   why == m_why.end() ? std::string() : why->second});
            }
            if (Provided(*header).empty())
                choices.push_back({{}, header->file, {}, {}, why == m_why.end() ? std::string() : why->second});
        }
        return choices;
    }

    // The models in the order to load them; the given ones point into what Given was handed.
    const std::vector<const ModelHeader*>& Order() const { return m_order; }

private:
    // Depth first, with a stack of its own so that any depth of requirements is fine: a model's
    // requirements are placed before it; the stack is the way down, so that meeting a model
    // already on it is a cycle.
    bool Visit(const ModelHeader& top, std::string& error)
    {
        struct Step {
            const ModelHeader* header;
            std::string key;
            size_t next = 0;  // the requirement to look at next
        };
        std::vector<Step> stack;
        // Puts a model on the way down. True with the stack unchanged means it was placed earlier,
        // as when two models require the same third one. A file without a URI is keyed by its
        // path, so that two such files are not mistaken for one model.
        auto enter = [&](const ModelHeader& header) {
            std::string key = header.uri.empty() ? "file:" + header.file : header.uri;
            if (m_placed.count(key)) return true;
            if (auto on = m_onChain.find(key); on != m_onChain.end()) {
                std::string chain;
                // The cycle starts at the recorded depth, not at the bottom of the stack: with A,
                // B, C on it and C requiring B, B has depth 1 and the message reads "B -> C -> B",
                // leaving out A.
                for (size_t i = on->second; i < stack.size(); ++i) chain += stack[i].key + " -> ";
                error = "the required models form a cycle: " + chain + key;
                return false;
            }
            m_onChain.emplace(key, stack.size());
            stack.push_back({&header, std::move(key)});
            return true;
        };
        if (!enter(top)) return false;
        while (!stack.empty()) {
            Step& step = stack.back();
            const std::vector<RequiredModel>& required = step.header->required;
            if (step.next < required.size()) {
                // `next` moves on before the descent, so that this step continues with the
                // following requirement when it is on top again.
                const RequiredModel& wanted = required[step.next++];
                const std::vector<std::string> own = Provided(*step.header);
                if (std::find(own.begin(), own.end(), wanted.uri) != own.end()) {
                    // One model of a file may require another model of the same file; a file of
                    // one model that requires it is the shortest cycle.
                    if (own.size() > 1) continue;
                    error = "the required models form a cycle: " + step.key + " -> " + step.key + " (" +
                            step.header->file + " requires its own model)";
                    return false;
                }
                const ModelHeader* found = Find(wanted, *step.header, error);
                // enter may grow the stack and so leave `step` dangling; nothing may use it after
                // this call in the same round.
                if (!found || !enter(*found)) return false;
                continue;
            }
            // No requirement is left, so the model is placed after everything it needs. The key
            // leaves the chain first, since it is then moved into m_placed; both must happen
            // before pop_back destroys the step.
            m_onChain.erase(step.key);
            m_order.push_back(step.header);
            m_placed.insert(std::move(step.key));
            stack.pop_back();
        }
        return true;
    }

    // Looks among the given files first, then through the folders in their order, and stops at the
    // first folder whose best file is not older than asked. An older file is only a fallback, the
    // one from the earliest folder: asked for 1.04, with 1.02 in the first folder and 1.05 in the
    // second, the second wins; with 1.02 and 1.03 the first does. A given file is taken even when
    // it is older, with a warning from Checked.
    const ModelHeader* Find(const RequiredModel& required, const ModelHeader& by, std::string& error)
    {
        if (auto it = m_given.find(required.uri); it != m_given.end()) return Checked(*it->second, required, by, {});
        const ModelHeader* older = nullptr;
        std::string olderWhy;
        for (size_t f = 0; f < m_folders.size(); ++f) {
            const FolderModels& folder = Folder(f);
            const auto it = folder.byUri.find(required.uri);
            if (it == folder.byUri.end()) continue;
            std::string why;
            const ModelHeader* best = Choose(it->second, required, m_folders[f], why, error);
            if (!best) return nullptr;
            if (!IsOlder(*best, required)) return Checked(*best, required, by, why);
            if (!older) {
                older = best;
                olderWhy = why;
            }
        }
        if (older) return Checked(*older, required, by, olderWhy);
        std::string searched, unreadable;
        for (size_t f = 0; f < m_folders.size(); ++f) {
            searched += (searched.empty() ? "" : ", ") + m_folders[f];
            for (const std::string& file : Folder(f).unreadable) unreadable += (unreadable.empty() ? "" : ", ") + file;
        }
        error = "the model " + Describe(required) + " that " + by.file + " requires is not found; searched " +
                (searched.empty() ? std::string("no folder") : searched);
        // A file that could not be read may be the one: say so, and why.
        if (!unreadable.empty()) error += "; could not read " + unreadable;
        return nullptr;
    }

    // Of the files of one folder that provide the model, the one that best meets the requirement:
    // one not older than asked before an older one; then the version and the date asked for, the
    // version asked for, the newest; then one whose <Models> names the model over one that only
    // lists its namespace. Null with `error` where two files tie on all of that. `why` says how it
    // was chosen, and a warning names the files it was chosen from.
    const ModelHeader* Choose(const std::vector<const ModelHeader*>& files, const RequiredModel& required,
                              const std::string& folder, std::string& why, std::string& error)
    {
        if (files.size() == 1) return files.front();
        auto exactVersion = [&](const ModelHeader& h) {
            return !required.version.empty() && CompareVersions(h.version, required.version) == 0;
        };
        auto exactDate = [&](const ModelHeader& h) {
            return !required.publicationDate.empty() && h.publicationDate == required.publicationDate;
        };
        // Negative when a is better than b, 0 when nothing tells them apart; `reason` says what did.
        auto compare = [&](const ModelHeader& a, const ModelHeader& b, std::string& reason) {
            // Each test decides only when the two files differ on it, so the order of the tests is
            // their order of importance. Asked for 1.04 without a date, with files of 1.03, 1.04
            // and 1.05, 1.03 falls at the first test and 1.04 beats 1.05 as the version required;
            // without the 1.04 file, 1.05 is taken.
            const bool meetsA = !IsOlder(a, required), meetsB = !IsOlder(b, required);
            if (meetsA != meetsB) {
                reason = "the other is older than required";
                return meetsA ? -1 : 1;
            }
            const bool bothA = exactVersion(a) && exactDate(a), bothB = exactVersion(b) && exactDate(b);
            if (bothA != bothB) {
                reason = "it has the version and publication date required";
                return bothA ? -1 : 1;
            }
            if (exactVersion(a) != exactVersion(b)) {
                reason = "it has the version required";
                return exactVersion(a) ? -1 : 1;
            }
            if (const int v = CompareVersions(a.version, b.version); v != 0) {
                reason = "it is the newer version";
                return v > 0 ? -1 : 1;
            }
            if (a.publicationDate != b.publicationDate) {
                reason = "it is the later publication";
                return a.publicationDate > b.publicationDate ? -1 : 1;
            }
            if (a.declared != b.declared) {
                reason = "its <Models> names the model";
                return a.declared ? -1 : 1;
            }
            return 0;
        };
        const ModelHeader* best = files.front();
        std::string reason;
        // Only a strictly better file replaces the best one, so on a tie the earlier in name order
        // stays for now. `reason` remains empty when the first file is never replaced; the second
        // pass fills it then.
        for (size_t i = 1; i < files.size(); ++i) {
            std::string r;
            const int c = compare(*files[i], *best, r);
            if (c < 0) {
                best = files[i];
                reason = r;
            }
        }
        // The chosen one must beat every other, or the choice is not the files' to make.
        std::string names;
        for (const ModelHeader* other : files) {
            names += (names.empty() ? "" : " and ") + other->file;
            if (other == best) continue;
            std::string r;
            if (compare(*best, *other, r) == 0) {
                error = best->file + " and " + other->file + " both provide the model " + required.uri + " (version " +
                        (best->version.empty() ? std::string("not given") : best->version) + ", published " +
                        (best->publicationDate.empty() ? std::string("not given") : best->publicationDate) +
                        ") and nothing tells them apart; give the one to load";
                return nullptr;
            }
            if (reason.empty()) reason = r;
        }
        why = "chosen of " + names + " in " + folder + ": " + reason;
        const std::string warning = folder + " holds " + names + ", each providing the model " + required.uri +
                                    "; loading " + best->file + " (" + reason + ")";
        if (m_warned.insert(warning).second) m_out.warnings.push_back(warning);
        return best;
    }

    // The way out of Find for a file that was found: it adds the warning, if one is due, and
    // records why the file was taken. `found` is returned even when it is older than asked, so an
    // older version does not fail the load.
    const ModelHeader* Checked(const ModelHeader& found, const RequiredModel& required, const ModelHeader& by,
                               const std::string& how)
    {
        auto orNotGiven = [](const std::string& s) { return s.empty() ? std::string("not given") : s; };
        std::string warning;
        if (IsOlder(found, required)) {
            warning = by.file + " requires " + Describe(required) + "; loading " + found.file +
                      ", which is older (version " + orNotGiven(found.version) + ", published " +
                      orNotGiven(found.publicationDate) + ")";
        } else if (!required.publicationDate.empty() && !found.publicationDate.empty() &&
                   found.publicationDate != required.publicationDate &&
                   (required.version.empty() || CompareVersions(found.version, required.version) == 0)) {
            // The version asked for (or none), but another publication of it than the one asked
            // for: the user should know. A newer version is published later as a matter of course.
            warning = by.file + " requires " + Describe(required) + " published " + required.publicationDate +
                      "; loading " + found.file + ", published " + found.publicationDate + " (version " +
                      orNotGiven(found.version) + ")";
        }
        if (!warning.empty() && m_warned.insert(warning).second) m_out.warnings.push_back(warning);
        std::string why = "required by " + by.file;
        if (!how.empty()) why += "; " + how;
        m_why.emplace(&found, std::move(why));
        return &found;
    }

    // The URIs a header stands for: its list, else its single URI, else none. Registering,
    // searching and the test for a file requiring its own model go through this, so they agree on
    // what a file provides.
    static std::vector<std::string> Provided(const ModelHeader& header)
    {
        if (!header.provides.empty()) return header.provides;
        if (!header.uri.empty()) return {header.uri};
        return {};
    }

    // A folder's models, by URI: every file that provides it, in file name order.
    struct FolderModels {
        std::vector<ModelHeader> models;
        std::unordered_map<std::string, std::vector<const ModelHeader*>> byUri;
        std::vector<std::string> unreadable;  // "FILE (why)"
    };

    const FolderModels& Folder(size_t f)
    {
        auto& slot = m_scanned[f];
        if (!slot) {
            slot = std::make_unique<FolderModels>();
            std::vector<SkippedFile> skipped;
            slot->models = ScanFolder(m_folders[f], skipped, nullptr);
            // byUri points into `models`, so that vector must not change once this loop has run.
            for (const ModelHeader& header : slot->models) {
                for (const std::string& uri : Provided(header)) slot->byUri[uri].push_back(&header);
            }
            for (const SkippedFile& file : skipped) {
                if (file.unreadable) slot->unreadable.push_back(file.file + " (" + file.why + ")");
            }
        }
        return *slot;
    }

    const std::vector<std::string>& m_folders;
    ResolvedModels& m_out;
    std::unordered_map<std::string, const ModelHeader*> m_given;
    std::unordered_map<size_t, std::unique_ptr<FolderModels>> m_scanned;
    std::unordered_map<std::string, size_t> m_onChain;  // the models on the way down, by key: their depth
    std::unordered_set<std::string> m_placed;
    std::vector<const ModelHeader*> m_order;
    std::unordered_map<const ModelHeader*, std::string> m_why;  // the first reason each file was taken
    std::unordered_set<std::string> m_warned;
};

}  // namespace

// Compares versions field by field between the dots, a missing or empty field counting as 0:
// "1.05" equals "1.5" and "1.5.0", and "1.10" is newer than "1.9". The result is -1, 0 or 1 as `a`
// is older, equal or newer.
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
        const std::string x = i < fa.size() && !fa[i].empty() ? fa[i] : "0";
        const std::string y = i < fb.size() && !fb[i].empty() ? fb[i] : "0";
        const bool numeric = !x.empty() && !y.empty() && x.find_first_not_of("0123456789") == std::string::npos &&
                             y.find_first_not_of("0123456789") == std::string::npos;
        // Digits are compared as text with leading zeros cut off: the longer number is the larger,
        // and equal lengths compare like numbers. Nothing is converted, so a long field cannot
        // overflow. A field of zeros becomes empty: find_first_not_of returns npos there, and
        // min() turns that into the field's length, which substr accepts.
        if (numeric) {
            const std::string sx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            const std::string sy = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            if (sx.size() != sy.size()) return sx.size() < sy.size() ? -1 : 1;
            if (sx != sy) return sx < sy ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Lists the user's cache before the installed folder, and the order counts: Find takes the first
// folder with a file that is not older than asked, and PackageModelsFolder returns the first
// entry.
std::vector<PublishedFolder> PublishedModelFolders()
{
    std::string cache;
    if (const char* explicitCache = std::getenv("TALVIK_MODEL_CACHE"); explicitCache && *explicitCache) {
        cache = explicitCache;
    } else if (const std::string user = sys::CacheFolder(); !user.empty()) {
        cache = user + "/talvik";
    }
    if (!cache.empty()) cache += "/" TALVIK_MODELS_PACKAGE "/nodesets";
    std::vector<PublishedFolder> folders;
    std::error_code ec;
    if (!cache.empty() && fs::is_directory(cache, ec)) folders.push_back({cache, true});
#ifdef TALVIK_INSTALLED_MODELS
    // The talvik-models package's folder, seen from the installed program's own.
    const fs::path program = sys::ProgramFile();
    if (!program.empty()) {
        // The path is built from the program's own folder, so it holds wherever the installation
        // lies; lexically_normal removes ".." without asking the disk.
        const std::string installed = (program.parent_path() / TALVIK_INSTALLED_MODELS).lexically_normal().string();
        if (fs::is_directory(installed, ec)) folders.push_back({installed, false});
    }
#endif
    // With neither folder there, the cache is listed all the same, so that messages about a search
    // can name a place where published models are looked for.
    if (folders.empty() && !cache.empty()) folders.push_back({cache, true});
    return folders;
}

std::string PackageModelsFolder()
{
    const std::vector<PublishedFolder> folders = PublishedModelFolders();
    return folders.empty() ? std::string() : folders.front().folder;
}

// Lists the headers without choosing among them: a model found in two folders appears twice. With
// `skipped` null, folders and files that cannot be read are passed over silently.
std::vector<ModelHeader> FindModels(const std::vector<std::string>& folders, std::vector<std::string>* skipped)
{
    std::vector<ModelHeader> found;
    for (const std::string& folder : folders) {
        std::vector<SkippedFile> skippedFiles;
        std::vector<ModelHeader> models = ScanFolder(folder, skippedFiles, skipped);
        std::move(models.begin(), models.end(), std::back_inserter(found));
        if (skipped) {
            for (const SkippedFile& file : skippedFiles) skipped->push_back(file.error);
        }
    }
    return found;
}

bool ResolveModels(const std::vector<ModelSource>& given, const std::vector<std::string>& folders, ResolvedModels& out,
                   std::string& error)
{
    out = ResolvedModels{};
    // Sized up front and not resized: the resolver holds pointers to these elements, and an
    // element's position is the position of its source in `given`.
    std::vector<ModelHeader> headers(given.size());
    for (size_t i = 0; i < given.size(); ++i) {
        if (!ReadModelHeader(given[i], headers[i], error)) return false;
    }
    Resolver resolver(folders, out);
    if (!resolver.Given(headers, error)) return false;
    for (const ModelHeader* header : resolver.Order()) {
        // A header inside this vector belongs to a given source, and its offset picks that source;
        // this keeps the bytes of a source in memory, which its name alone would lose. Other
        // headers came from a folder scan and are loaded by their path.
        const bool isGiven = header >= headers.data() && header < headers.data() + headers.size();
        out.sources.push_back(isGiven ? given[static_cast<size_t>(header - headers.data())]
                                      : ModelSource::File(header->file));
        out.files.push_back(header->file);
    }
    out.choices = resolver.Choices();
    return true;
}

bool ResolveModels(const std::vector<std::string>& given, const std::vector<std::string>& folders, ResolvedModels& out,
                   std::string& error)
{
    std::vector<ModelSource> sources;
    for (const std::string& file : given) sources.push_back(ModelSource::File(file));
    return ResolveModels(sources, folders, out, error);
}

std::vector<std::string> ModelFolders(const std::vector<std::string>& modelPath, const std::vector<std::string>& files)
{
    std::vector<std::string> folders;
    // The first mention of a folder fixes its place in the search. Folders are compared as
    // written, so "models" and "./models" are two entries. An empty one becomes ".": the parent of
    // a bare "plant.xml" is an empty path.
    auto add = [&folders](std::string folder) {
        if (folder.empty()) folder = ".";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    };
    // This is the order of precedence in a search: the model path, the folders of the files given,
    // then the published models.
    for (const std::string& folder : modelPath) add(folder);
    for (const std::string& file : files) add(fs::path(file).parent_path().string());
    for (PublishedFolder& published : PublishedModelFolders()) add(std::move(published.folder));
    return folders;
}

std::string FirstViewWarning(const Model& model)
{
    // Each test guards the index in the next: a model without hierarchies, or a first hierarchy
    // without views, gets the warning too. An empty result means there is nothing to warn about.
    if (!model.hierarchies.empty() && !model.hierarchies[0].views.empty() &&
        !model.hierarchies[0].views[0].roots.empty()) {
        return {};
    }
    return EmptyFirstViewWarning();
}

std::string EmptyFirstViewWarning()
{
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
        // Starts at 1 because the first entry is `uri`, which the first line of the model already
        // shows.
        for (size_t i = 1; i < m.provides.size(); ++i) out += "  also provides " + m.provides[i] + "\n";
        for (const RequiredModel& r : m.required) {
            out += "  requires " + r.uri + "  version " + orNone(r.version) + "  published " +
                   orNone(r.publicationDate) + "\n";
        }
    }
    return out;
}

}  // namespace sim::plant
