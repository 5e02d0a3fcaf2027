// talvik-host: loads the add-on beside the simulated platform and calls its methods, as the
// reporting service does, printing the node records as text, a tree or JSON.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/host/hostkit.h"
#include "sim/host/serve.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/plant/nodeset.h"
#include "sim/plant/plant.h"

namespace {

// Exit statuses; the --help footer lists them.
enum Exit : int {
    kExitOk = 0,
    kExitInternal = 1,
    kExitUsage = 2,
    kExitMalformedId = 3,
    kExitUnknownId = 4,
    kExitAddon = 5,
    kExitRefused = 6,
    kExitError = 7,
    kExitTimeout = 8,
    kExitModel = 9,
};

constexpr const char* kExitHelp =
    "Exit status:\n"
    "  0  success\n"
    "  1  the add-on answered with something that is not an array of node records\n"
    "  2  bad command line\n"
    "  3  the id does not parse (six '.'-separated hexadecimal fields)\n"
    "  4  the platform does not know the id\n"
    "  5  the add-on could not be loaded, created, activated or deactivated\n"
    "  6  the add-on refused the invocation (Invoke returned a failure code)\n"
    "  7  the invocation completed with an error code\n"
    "  8  no answer within the timeout\n"
    "  9  the model files could not be loaded\n"
    " 10  'serve' could not listen on the address and port\n";

constexpr uint32_t kMethodHierarchy = 1;
constexpr uint32_t kMethodChildren = 2;

struct Settings {
    int32_t lcid = 1033;
    bool json = false;
    std::optional<uint32_t> traceLevel;
    double timeoutSeconds = 10;
    std::string addonPath;
    std::vector<std::string> modelFiles;
    unsigned depth = 8;
    std::string id;
    std::vector<std::string> faults;
    bool synchronous = false;
    unsigned threads = 4;
    host::ServeOptions serve;
    bool checkLiveObjects = false;
};

std::string DefaultAddonPath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "libtalvik.so";
    std::string exe(buffer, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/../lib/libtalvik.so";
}

// The faults the testing options plant, one text each:
//   STAGE=CODE                 the call returns CODE (a KO_R_ name or a number)
//   callback=STAGE:CODE        the reply is called back with CODE
//   null-list=STAGE            the reply receives a null list
//   empty-item=STAGE[:INDEX]   GetItem(INDEX, default 0) succeeds without an item
//   twice=STAGE                the reply is called twice
//   never=STAGE                the reply is released without a call
//   batches=STAGE:N            the items come in N callbacks
bool ApplyFault(sim::plant::Faults& faults, const std::string& faultText, std::string& error)
{
    const size_t eq = faultText.find('=');
    if (eq == std::string::npos) {
        error = "fault '" + faultText + "' has no '='";
        return false;
    }
    const std::string left = faultText.substr(0, eq);
    const std::string right = faultText.substr(eq + 1);
    if (const auto stage = sim::plant::StageFromName(left)) {
        int32_t code = 0;
        if (!host::ParseCode(right, code)) {
            error = "fault '" + faultText + "': '" + right + "' is not a result code";
            return false;
        }
        faults.FailCall(*stage, code);
        return true;
    }
    const size_t colon = right.find(':');
    const std::string stageName = right.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : right.substr(colon + 1);
    const auto stage = sim::plant::StageFromName(stageName);
    if (!stage || !sim::plant::IsReadStage(*stage)) {
        error = "fault '" + faultText + "': '" + stageName +
                "' is not a read stage (gethierarchies, readviews, readnodes, getchildren)";
        return false;
    }
    auto number = [&](uint32_t& out, uint32_t fallback) {
        if (value.empty()) {
            out = fallback;
            return true;
        }
        char* end = nullptr;
        const unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (*end != '\0' || n > UINT32_MAX) return false;
        out = static_cast<uint32_t>(n);
        return true;
    };
    if (left == "callback") {
        int32_t code = 0;
        if (!host::ParseCode(value, code)) {
            error = "fault '" + faultText + "': '" + value + "' is not a result code";
            return false;
        }
        faults.FailCallback(*stage, code);
    } else if (left == "null-list") {
        faults.Update(*stage, [](sim::plant::Fault& f) { f.nullList = true; });
    } else if (left == "empty-item") {
        uint32_t index = 0;
        if (!number(index, 0)) {
            error = "fault '" + faultText + "': bad index";
            return false;
        }
        faults.Update(*stage, [&](sim::plant::Fault& f) { f.emptyItemAt = index; });
    } else if (left == "twice") {
        faults.Update(*stage, [](sim::plant::Fault& f) { f.callTwice = true; });
    } else if (left == "never") {
        faults.Update(*stage, [](sim::plant::Fault& f) { f.neverCall = true; });
    } else if (left == "batches") {
        uint32_t n = 0;
        if (!number(n, 0) || n == 0) {
            error = "fault '" + faultText + "': batches needs a count of 1 or more";
            return false;
        }
        faults.Update(*stage, [&](sim::plant::Fault& f) { f.batches = n; });
    } else {
        error = "fault '" + faultText + "': unknown kind '" + left + "'";
        return false;
    }
    return true;
}

// What one invocation came to.
struct Answer {
    int exit = kExitOk;
    std::string message;  // for the user when exit is not 0
    int32_t code = 0;     // Invoke's or the promise's failure code
    std::vector<host::Record> records;
};

class Session {
public:
    Session(const Settings& settings, sim::plant::Platform& platform, host::CAddon& addon)
        : m_settings(settings), m_platform(platform), m_addon(addon)
    {
    }

    Answer Invoke(uint32_t method, const sim::Ptr<host::CArguments>& arguments)
    {
        // Counted: an answer after a timeout lands on a promise the add-on still holds.
        sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
        Answer answer;
        const int32_t invoked = m_addon.Invoke(method, arguments.get(), promise.get());
        if (KoFailed(invoked)) {
            answer.exit = kExitRefused;
            answer.code = invoked;
            answer.message = "method " + std::to_string(method) + " failed: " + host::DescribeCode(invoked);
            return answer;
        }
        const auto timeout = std::chrono::milliseconds(static_cast<long long>(m_settings.timeoutSeconds * 1000));
        host::CPromise::Outcome outcome = promise->Wait(timeout);
        if (outcome.state == host::CPromise::State::Pending) {
            answer.exit = kExitTimeout;
            answer.message = "method " + std::to_string(method) + " gave no answer within " +
                             FormatSeconds(m_settings.timeoutSeconds) + " s (timed out)";
            return answer;
        }
        // A platform may call a reply more than once: read what the last completion left.
        m_platform.WaitIdle();
        outcome = promise->Current();
        if (outcome.state == host::CPromise::State::Error) {
            answer.exit = kExitError;
            answer.code = outcome.code;
            answer.message = "method " + std::to_string(method) + " completed with an error: " +
                             host::DescribeCode(outcome.code);
            return answer;
        }
        std::string error;
        if (!host::ReadRecords(outcome.result.get(), answer.records, error)) {
            answer.exit = kExitInternal;
            answer.message = "method " + std::to_string(method) + ": " + error;
        }
        return answer;
    }

    Answer Hierarchy()
    {
        sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
        arguments->AddInt32(m_settings.lcid);
        return Invoke(kMethodHierarchy, arguments);
    }

    Answer Children(const KoRefBlock* parent)
    {
        sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
        arguments->AddRefValue(parent);
        arguments->AddInt32(m_settings.lcid);
        Answer answer = Invoke(kMethodChildren, arguments);
        if (answer.exit == kExitRefused && parent && !sim::plant::FindNode(m_platform.model(), parent)) {
            answer.exit = kExitUnknownId;
            answer.message = "the platform does not know the id " + KoSimRefToText(parent) + " (" + answer.message + ")";
        }
        return answer;
    }

    static std::string FormatSeconds(double s)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", s);
        return text;
    }

private:
    const Settings& m_settings;
    sim::plant::Platform& m_platform;
    host::CAddon& m_addon;
};

nlohmann::json ToJson(const host::Record& r)
{
    nlohmann::json j;
    j["name"] = host::Utf8(r.name);
    j["displayName"] = host::Utf8(r.displayName);
    j["id"] = r.id ? nlohmann::json(r.idText) : nlohmann::json(nullptr);
    j["path"] = host::Utf8(r.path);
    j["displayPath"] = host::Utf8(r.displayPath);
    j["hasChildren"] = r.hasChildren;
    return j;
}

void PrintJson(const nlohmann::json& j)
{
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void PrintRecords(const Settings& settings, const std::vector<host::Record>& records)
{
    if (settings.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : records) list.push_back(ToJson(r));
        PrintJson(list);
        return;
    }
    std::cout << "ID\tNAME\tDISPLAY NAME\tPATH\tDISPLAY PATH\n";
    for (const auto& r : records) {
        std::cout << (r.id ? r.idText : "-") << '\t' << host::Utf8(r.name) << '\t' << host::Utf8(r.displayName) << '\t'
                  << host::Utf8(r.path) << '\t' << host::Utf8(r.displayPath) << '\n';
    }
}

// Walks the tree below the records down to the depth limit. Stops at the first failure.
struct TreeWalker {
    Session& session;
    const Settings& settings;
    Answer failure;

    nlohmann::json Walk(std::vector<host::Record>& records, unsigned level)
    {
        nlohmann::json list = nlohmann::json::array();
        for (auto& record : records) {
            nlohmann::json node = ToJson(record);
            if (!settings.json) {
                std::cout << std::string(2 * (level - 1), ' ') << host::Utf8(record.displayName) << "  ("
                          << (record.id ? record.idText : "-") << ")\n";
            }
            // "hasChildren" is always set, so only an empty answer ends a branch.
            if (level < settings.depth && record.id && failure.exit == kExitOk) {
                Answer children = session.Children(record.id.get());
                if (children.exit != kExitOk) {
                    failure = std::move(children);
                } else {
                    node["children"] = Walk(children.records, level + 1);
                }
            }
            list.push_back(std::move(node));
            if (failure.exit != kExitOk) break;
        }
        return list;
    }
};

int Fail(const std::string& message, int status)
{
    std::cerr << "talvik-host: " << message << '\n';
    return status;
}

int Run(const Settings& settings, const std::string& command)
{
    sim::plant::Model model;
    if (!settings.modelFiles.empty()) {
        std::string error;
        if (!sim::plant::LoadNodeSets(settings.modelFiles, model, error)) {
            return Fail("cannot load the model: " + error, kExitModel);
        }
        bool anyPath = false;
        for (const auto& node : model.nodes) anyPath = anyPath || !node.path.empty();
        if (!anyPath) sim::plant::FillPaths(model);
        const std::string wrong = sim::plant::CheckModel(model);
        if (!wrong.empty()) return Fail("the model is inconsistent: " + wrong, kExitModel);
    } else {
        model = sim::plant::BuiltInModel();
    }

    // Checked before anything is loaded: a bad id is the user's, not the add-on's.
    sim::plant::UniqueRef parent;
    if (command == "children") {
        REF ref = nullptr;
        if (!KoSimRefFromText(settings.id, &ref)) {
            return Fail("the id '" + settings.id +
                            "' does not parse: an id is six '.'-separated hexadecimal fields, as printed by "
                            "the hierarchy command",
                        kExitMalformedId);
        }
        parent.reset(ref);
    }

    if (settings.traceLevel) sim::trace::SetDefaultLevel(*settings.traceLevel);

    sim::plant::Platform platform(std::move(model), {settings.threads, settings.synchronous});
    for (const std::string& faultText : settings.faults) {
        std::string error;
        if (!ApplyFault(platform.faults(), faultText, error)) return Fail(error, kExitUsage);
    }
    platform.Register();

    std::string error;
    std::unique_ptr<host::CAddon> addon =
        host::CAddon::Load(settings.addonPath.empty() ? DefaultAddonPath() : settings.addonPath, error);
    if (!addon) return Fail(error, kExitAddon);

    int status = kExitOk;
    const int32_t activated = addon->Activate();
    if (KoFailed(activated)) {
        status = Fail("the add-on could not be activated: " + host::DescribeCode(activated), kExitAddon);
    } else {
        Session session(settings, platform, *addon);
        if (command == "serve") {
            host::ServeOptions options = settings.serve;
            options.lcid = settings.lcid;
            options.timeout = std::chrono::milliseconds(static_cast<long long>(settings.timeoutSeconds * 1000));
            options.addonPath = settings.addonPath.empty() ? DefaultAddonPath() : settings.addonPath;
            options.modelFiles = settings.modelFiles;
            status = host::Serve(options, platform, *addon);
        } else if (command == "tree") {
            Answer roots = session.Hierarchy();
            if (roots.exit != kExitOk) {
                status = Fail(roots.message, roots.exit);
            } else {
                TreeWalker walker{session, settings, {}};
                nlohmann::json tree = walker.Walk(roots.records, 1);
                // Text lines are out already; JSON is printed whole or not at all.
                if (walker.failure.exit != kExitOk) {
                    status = Fail(walker.failure.message, walker.failure.exit);
                } else if (settings.json) {
                    PrintJson(tree);
                }
            }
        } else {
            Answer answer = command == "hierarchy" ? session.Hierarchy() : session.Children(parent.get());
            if (answer.exit != kExitOk) {
                status = Fail(answer.message, answer.exit);
            } else {
                PrintRecords(settings, answer.records);
            }
        }
        // Answers that came after a timeout have run before the add-on is deactivated.
        platform.WaitIdle();
        const int32_t deactivated = addon->Deactivate();
        if (KoFailed(deactivated)) {
            const int s = Fail("the add-on could not be deactivated: " + host::DescribeCode(deactivated), kExitAddon);
            if (status == kExitOk) status = s;
        }
    }
    addon->Close();
    // Every callback into the add-on has run, and every reply is released, before it unloads.
    platform.Shutdown();
    if (settings.checkLiveObjects) {
        const int64_t live = host::LiveObjectsOf(addon->library());
        if (live != 0) {
            const int s = Fail(live < 0 ? std::string("the add-on does not count its live objects")
                                        : std::to_string(live) + " objects of the add-on are still alive after its exit",
                               kExitInternal);
            if (status == kExitOk) status = s;
        }
    }
    addon.reset();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    CLI::App app{"Loads the reporting add-on beside a simulated plant and calls its methods, as the "
                 "reporting service does."};
    app.footer(kExitHelp);
    app.require_subcommand(1);
    app.fallthrough();

    app.add_option("--lcid", settings.lcid, "Locale id of the request (1033 English, 1031 German, 127 invariant)")
        ->check(CLI::Range(0, INT32_MAX))
        ->capture_default_str();
    app.add_flag("--json", settings.json, "Print the records as JSON (a nested tree for 'tree')");
    app.add_option("--trace-level", settings.traceLevel, "Default level of the trace library, 0 to 7")
        ->check(CLI::Range(0, 7));
    app.add_option("--timeout", settings.timeoutSeconds, "Seconds to wait for each answer")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--addon", settings.addonPath, "The add-on library (default: ../lib/libtalvik.so beside this program)");
    app.add_option("--model", settings.modelFiles, "NodeSet2 XML files to serve instead of the built-in plant")
        ->check(CLI::ExistingFile);

    const char* testing = "Testing";
    app.add_option("--fault", settings.faults,
                   "Make the platform misbehave (repeatable): STAGE=CODE (the call returns CODE), "
                   "callback=STAGE:CODE, null-list=STAGE, empty-item=STAGE[:INDEX], twice=STAGE, never=STAGE, "
                   "batches=STAGE:N. Stages: gethierarchies, readviews, readnodes, getchildren, cpm-activate, "
                   "cpm-initialize, cpm-deactivate, view-activate, view-initialize, view-deactivate, create-cpm, "
                   "create-view. Codes: a KO_R_ name or a number.")
        ->group(testing);
    app.add_flag("--sync", settings.synchronous, "The platform calls back during the call, on the calling thread")
        ->group(testing);
    app.add_option("--threads", settings.threads, "Number of platform callback threads")
        ->check(CLI::Range(1, 64))
        ->capture_default_str()
        ->group(testing);

    CLI::App* hierarchy = app.add_subcommand("hierarchy", "Method 1: the nodes of the first view of the first hierarchy");
    CLI::App* children = app.add_subcommand("children", "Method 2: the children of a node");
    children->add_option("ID", settings.id,
                         "The node's id as printed by 'hierarchy' (e.g. 54564b31.1.0.0.0.0); the empty id "
                         "0.0.0.0.0.0 lists the roots of the first view")
        ->required();
    CLI::App* tree = app.add_subcommand("tree", "Method 1, then method 2 below every node: an indented tree");
    tree->add_option("--depth", settings.depth, "Levels to show")->check(CLI::Range(1, 1000))->capture_default_str();
    CLI::App* serve = app.add_subcommand("serve", "Serve the explorer page and its JSON API over HTTP until SIGINT or SIGTERM");
    serve->add_option("--port", settings.serve.port, "TCP port; 0 picks a free one (printed)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    serve->add_option("--bind", settings.serve.bind, "Address to listen on; anything but loopback lets others read the plant")
        ->capture_default_str();
    serve->add_option("--workers", settings.serve.workers, "Worker threads answering requests")
        ->check(CLI::Range(1, 256))
        ->capture_default_str()
        ->group(testing);
    serve->add_option("--reference-body", settings.serve.referenceBody,
                      "Answer /api/children with this file's bytes, without the add-on (for benchmarks)")
        ->check(CLI::ExistingFile)
        ->group("");
    app.add_flag("--check-live-objects", settings.checkLiveObjects,
                 "Fail unless a counting build of the add-on reports no live objects after its exit")
        ->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    const std::string command = hierarchy->parsed() ? "hierarchy"
                                : children->parsed() ? "children"
                                : serve->parsed()    ? "serve"
                                                     : "tree";
    (void)tree;
    return Run(settings, command);
}
