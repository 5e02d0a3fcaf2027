// One run of the host against the add-on: the options every command shares, the exit statuses,
// and the phases a command that calls the add-on goes through (model, platform, add-on, the
// command's own work, shutdown).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/host/cli/cli_parse.h"
#include "sim/host/kit/hostcall.h"
#include "sim/host/kit/hostkit.h"
#include "sim/host/kit/output.h"
#include "sim/models/model.h"
#include "sim/plant/plant.h"

namespace host {

// The exit statuses (kit/output.h) and what each means, as --help lists them.
struct ExitMeaning {
    Exit status;
    const char* text;
};
extern const ExitMeaning kExitStatuses[11];

// The options of every command, registered in one place (RegisterCommonOptions in main.cpp).
struct CommonOptions {
    int32_t lcid = 1033;
    bool json = false;
    std::optional<uint32_t> traceLevel;
    double timeoutSeconds = 10;
    std::string addonPath;  // empty: the add-on where DefaultAddonPath finds it
    std::vector<std::string> modelFiles;
    std::vector<std::string> modelPath;  // --model-path: where required models are looked up first
    unsigned depth = 8;
    // Testing
    std::vector<PlatformFault> faults;
    bool synchronous = false;
    unsigned threads = 4;
    // Fail unless a counting build of the add-on reports no live objects after its exit.
    bool checkLiveObjects = false;
    // A line on standard error (a terminal only) while a model loads for longer than progressAfter.
    bool progress = false;
    std::chrono::milliseconds progressAfter{1000};
};

// The add-on beside this program: the installed module folder (TALVIK_INSTALLED_ADDON, relative
// to the program's folder) when it has the add-on, else lib/libtalvik.so of the build tree.
std::string DefaultAddonPath();
// The places DefaultAddonPath looks at, in its order.
std::vector<std::string> DefaultAddonPlaces();

// The exit status of a call's outcome (Records: 0).
int ExitOf(CallOutcome::Kind kind);

// What one invocation came to.
struct Answer {
    int exit = kExitOk;
    std::string message;  // for the user when exit is not 0
    int32_t code = 0;  // Invoke's or the promise's failure code
    sim::Ptr<IKoArrayVariant> result;  // the add-on's array, when exit is 0
    std::vector<Record> records;  // read from it
};

// The methods of an activated add-on, invoked with the options' LCID and timeout.
class Session {
public:
    Session(const CommonOptions& options, sim::plant::Platform& platform, const CAddon& addon)
        : m_options(options), m_platform(platform), m_addon(addon)
    {
    }

    Answer Hierarchy();
    // Method 2; a null parent is passed as a REF variant holding null.
    Answer Children(const KoRefBlock* parent);

    const CommonOptions& options() const { return m_options; }
    sim::plant::Platform& platform() const { return m_platform; }
    const CAddon& addon() const { return m_addon; }

private:
    Answer Invoke(CallRequest request);

    const CommonOptions& m_options;
    sim::plant::Platform& m_platform;
    const CAddon& m_addon;
};

// The phases of a command that calls the add-on: loads the model (--model or the built-in one),
// starts the platform with the options' faults, loads and activates the add-on, runs work with a
// session, then deactivates the add-on and shuts everything down in the order the platform
// needs. Returns work's status, or the status of the phase that failed.
int RunWithAddon(const CommonOptions& options, const std::function<int(Session&)>& work);
// For the commands that read the model without the add-on (its views, a search): loads the model
// as RunWithAddon does, indexed as the platform indexes it, and runs work on it.
int RunWithModel(const CommonOptions& options, const std::function<int(const sim::plant::Model&)>& work);

}  // namespace host
