// The phases of a host run and the invocation of the add-on's two methods.
#include "sim/host/cli/session.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/host/cli/cli_output.h"
#include "sim/models/modelformat.h"
#include "sim/models/modelpath.h"
#include "sim/sys/places.h"

namespace host {

// Takes a command through its phases: load and check the model, start the platform, load and
// activate the add-on, run the command's work with a Session, then take things down again. A phase
// that fails reports it and gives the exit status; later failures are still printed but do not
// replace an earlier one. Session wraps the two methods of the add-on and turns each outcome into
// an Answer with an exit status. The order of the shutdown matters, because the platform may still
// have callbacks to run in the add-on's code.
const ExitMeaning kExitStatuses[11] = {
    {kExitOk,
     "success; also when the platform answers a children read with a failure code: the add-on completes method 2 "
     "with the nodes that came, an empty array when none did, so that such a read looks like a node without "
     "children"},
    {kExitInternal,
     "the add-on answered with something that is not an array of node records, or standard output could not be "
     "written"},
    {kExitUsage, "bad command line"},
    {kExitMalformedId, "the id does not parse (six '.'-separated hexadecimal fields)"},
    {kExitUnknownId,
     "method 2 was refused for an id the platform does not know (the all-zero id is known: it lists the roots)"},
    {kExitAddon,
     "the add-on could not be loaded, initialised, created or activated, or its Deactivate returned a failure code "
     "(it answers success even when a source's deactivation fails; that shows in the trace only)"},
    {kExitRefused, "the add-on refused the invocation (Invoke returned a failure code)"},
    {kExitError, "the invocation completed with an error code"},
    {kExitTimeout, "no answer within the timeout"},
    {kExitModel, "the model files could not be loaded"},
    {kExitListen, "'serve' could not listen on the address and port"},
};

namespace {

// A program path without a folder, such as "talvik-host", has an empty parent path. The "." keeps
// the callers' folder + "/" relative to the working folder; an empty string would make it start at
// the root.
std::string ProgramFolder()
{
    const std::string folder = std::filesystem::path(sim::sys::ProgramFile()).parent_path().string();
    return folder.empty() ? std::string(".") : folder;
}

}  // namespace

// The order is the order of preference. The build tree's place is added in every build, so the
// list is never empty, which DefaultAddonPath relies on when it calls back().
std::vector<std::string> DefaultAddonPlaces()
{
    const std::string folder = ProgramFolder();
    std::vector<std::string> places;
#ifdef TALVIK_INSTALLED_ADDON
    // The module folder is the more particular of the two: a lib/libtalvik.so beside an installed
    // host may be anything.
    places.push_back(folder + "/" TALVIK_INSTALLED_ADDON);
#endif
    places.push_back(folder + "/" TALVIK_BUILD_ADDON);
    return places;
}

std::string DefaultAddonPath()
{
    const std::vector<std::string> places = DefaultAddonPlaces();
    for (const std::string& place : places) {
        // With the error code, a place that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::exists(place, ec)) return place;
    }
    // Nothing was found: the build tree's path is returned all the same, so that the load has a
    // path to try and to fail on.
    return places.back();
}

// ---- Session ----

int ExitOf(CallOutcome::Kind kind)
{
    // Without a default case a compiler can warn when a new kind has no status here. The return
    // below the switch covers a value outside the enumeration.
    switch (kind) {
        case CallOutcome::Kind::Refused:
            return kExitRefused;
        case CallOutcome::Kind::UnknownId:
            return kExitUnknownId;
        case CallOutcome::Kind::TimedOut:
            return kExitTimeout;
        case CallOutcome::Kind::Failed:
            return kExitError;
        case CallOutcome::Kind::Records:
            return kExitOk;
        case CallOutcome::Kind::Malformed:
            return kExitInternal;
    }
    return kExitInternal;
}

Answer Session::Invoke(CallRequest request)
{
    // Read before the request is moved into Call, since the Malformed outcome below still needs
    // it.
    const uint32_t method = request.method;
    CallOutcome outcome = Call(m_addon, std::move(request), TimeoutDuration(m_options.timeoutSeconds));
    Answer answer;
    std::string error;
    // An invocation that completed counts as a success only once its array reads as records.
    // Otherwise the whole outcome is replaced by Malformed, so the exit status becomes
    // kExitInternal and the message tells what was wrong with the array.
    if (outcome.kind == CallOutcome::Kind::Records && !ReadRecords(outcome.result.get(), answer.records, error)) {
        outcome = CallOutcome::Malformed(method, error);
    }
    answer.exit = ExitOf(outcome.kind);
    answer.code = outcome.code;
    answer.message = std::move(outcome.message);
    answer.result = std::move(outcome.result);
    return answer;
}

Answer Session::Hierarchy()
{
    CallRequest request;
    request.method = kMethodHierarchy;
    request.arguments = sim::Make<CArguments>();
    request.arguments->AddInt32(m_options.lcid);
    return Invoke(std::move(request));
}

// The arguments go in the method's order, the reference first and the LCID second.
Answer Session::Children(const KoRefBlock* parent)
{
    CallRequest request;
    request.method = kMethodChildren;
    request.arguments = sim::Make<CArguments>();
    request.arguments->AddRefValue(parent);
    request.arguments->AddInt32(m_options.lcid);
    // The parent is given again outside the arguments, with a test against the platform's model,
    // so that a refusal for an unknown id (status 4) can be told from another refusal (status 6).
    // The lambda refers to the model in the platform and is valid only while that lives.
    request.parent = parent;
    const sim::plant::Model& model = m_platform.model();
    request.knowsParent = [&model](const KoRefBlock* ref) { return sim::plant::KnowsParent(model, ref); };
    return Invoke(std::move(request));
}

// ---- the phases of a run ----

namespace {

// The package's older files (its 1.02/ folder) name no models they require, so nothing brings in
// the core model that their folders and types hang under: say so, and what to add.
void WarnWithoutCoreModel(const CommonOptions& options, std::vector<std::string>& warnings)
{
    std::string older;
    for (const std::string& file : options.modelFiles) {
        const std::filesystem::path path(file);
        // Only the folder directly above the file counts: "sets/1.02/A.xml" matches,
        // "1.02/sub/A.xml" does not. With several such files the last one is named in the warning.
        if (path.parent_path().filename() == "1.02") older = file;
    }
    if (older.empty()) return;
    sim::plant::ResolvedModels resolved;
    std::string error;
    // This is advice on a model that has already loaded, so a failure to resolve the files again
    // ends it without a message.
    if (!sim::plant::ResolveModels(options.modelFiles, sim::plant::ModelFolders(options.modelPath, options.modelFiles),
                                   resolved, error)) {
        return;
    }
    for (const std::string& file : resolved.files) {
        sim::plant::ModelHeader header;
        if (sim::plant::ReadModelHeader(file, header, error) && header.uri == "http://opcfoundation.org/UA/") return;
    }
    warnings.push_back(older +
                       " names no models it requires (an older file without a <Models> header), and the core "
                       "model http://opcfoundation.org/UA/ is not loaded: add --model Opc.Ua.NodeSet2.xml");
}

// Fills model and returns kExitOk, or reports the reason and returns kExitModel. The built-in
// model returns early, without the warnings and the consistency check that files go through.
int LoadModel(const CommonOptions& options, sim::plant::Model& model)
{
    if (options.modelFiles.empty()) {
        model = sim::plant::BuiltInModel();
        return kExitOk;
    }
    std::string error;
    std::vector<std::string> warnings;
    {
        const auto start = std::chrono::steady_clock::now();
        // The progress object lives only in this block, so it is gone before the warnings below
        // are written.
        cli::Progress progress(options.progress, options.progressAfter, [start] {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
            return "loading the model (" + std::to_string(seconds) + " s)";
        });
        sim::plant::ModelSet set;
        for (const std::string& file : options.modelFiles) set.sources.push_back(sim::plant::ModelSource::File(file));
        set.modelPath = options.modelPath;
        if (!sim::plant::LoadModels(set, model, warnings, error)) {
            // Stopped by hand, because Fail writes its message while the object is still in scope.
            progress.Stop();
            return Fail("cannot load the model: " + error, kExitModel);
        }
    }
    // Adds to the loader's own warnings. They are printed before CheckModel, so the user sees them
    // even when the model is then refused.
    WarnWithoutCoreModel(options, warnings);
    for (const std::string& warning : warnings) Warn(warning);
    const std::string wrong = sim::plant::CheckModel(model);
    if (!wrong.empty()) return Fail("the model is inconsistent: " + wrong, kExitModel);
    return kExitOk;
}

// Activates the add-on, runs work, deactivates it again. The platform must still be up.
int RunActivated(const CommonOptions& options, sim::plant::Platform& platform, CAddon& addon,
                 const std::function<int(Session&)>& work)
{
    // An add-on that did not activate is not deactivated either; the caller still closes it.
    const int32_t activated = addon.Activate();
    if (KoFailed(activated)) return Fail("the add-on could not be activated: " + DescribeCode(activated), kExitAddon);

    Session session(options, platform, addon);
    int status = work(session);
    // Answers that came after a timeout have run before the add-on is deactivated.
    platform.WaitIdle();
    const int32_t deactivated = addon.Deactivate();
    if (KoFailed(deactivated)) {
        const int s = Fail("the add-on could not be deactivated: " + DescribeCode(deactivated), kExitAddon);
        // The failed deactivation is always printed but becomes the status only after successful
        // work: a timeout in work stays kExitTimeout.
        if (status == kExitOk) status = s;
    }
    return status;
}

// Between the module's exit and its unload: a counting build of the add-on must report none.
int CheckNoLiveObjects(const CAddonLibrary& library)
{
    // A negative count means that this build does not count at all. That fails too, since the
    // check was asked for and cannot be made.
    const int64_t live = library.LiveObjects();
    if (live == 0) return kExitOk;
    return Fail(live < 0 ? std::string("the add-on does not count its live objects")
                         : std::to_string(live) + " objects of the add-on are still alive after its exit",
                kExitInternal);
}

}  // namespace

int RunWithAddon(const CommonOptions& options, const std::function<int(Session&)>& work)
{
    sim::plant::Model model;
    if (const int status = LoadModel(options, model); status != kExitOk) return status;

    if (options.traceLevel) sim::trace::SetDefaultLevel(*options.traceLevel);
    sim::plant::Platform platform(std::move(model), {options.threads, options.synchronous});
    // The faults are set before the platform is registered and the add-on loaded, so they already
    // hold for the first call.
    for (const PlatformFault& fault : options.faults) ApplyFault(platform.faults(), fault);
    platform.Register();

    std::string error;
    std::unique_ptr<CAddon> addon =
        CAddon::Load(options.addonPath.empty() ? DefaultAddonPath() : options.addonPath, error);
    if (!addon) return Fail(error, kExitAddon);

    int status = RunActivated(options, platform, *addon, work);
    // Close ends the module but leaves its library loaded; the library is still needed for the
    // callbacks that Shutdown waits for and for the count of live objects.
    addon->Close();
    // Every callback into the add-on has run, and every reply is released, before it unloads.
    platform.Shutdown();
    if (options.checkLiveObjects) {
        const int live = CheckNoLiveObjects(addon->library());
        if (status == kExitOk) status = live;
    }
    // The unload comes last: nothing after this line may use the add-on or its library.
    addon.reset();
    return status;
}

int RunWithModel(const CommonOptions& options, const std::function<int(const sim::plant::Model&)>& work)
{
    sim::plant::Model model;
    if (const int status = LoadModel(options, model); status != kExitOk) return status;
    // No platform is started here to index the model, so it is done before work reads it.
    sim::plant::IndexModel(model);
    return work(model);
}

}  // namespace host
