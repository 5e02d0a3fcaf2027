// talvik-host serve: the explorer page and a JSON API over the add-on's two methods, served over
// HTTP until SIGINT or SIGTERM.
//
//   GET /api/hierarchy?lcid=N        method 1
//   GET /api/children?id=ID&lcid=N   method 2
//   GET /api/about                   the model, the add-on's path and the model's languages
//
// Every request is its own invocation, with its own argument list, promise and timeout, made
// from a bounded pool of worker threads. The caller has loaded, created and activated the
// add-on, and deactivates and unloads it once Serve returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/host/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

struct ServeOptions {
    std::string bind = "127.0.0.1";  // loopback unless the user names another address
    int port = 8080;  // 0 picks a free port
    unsigned workers = 16;  // worker threads answering requests
    int32_t lcid = 1033;  // the language of a request that names none
    std::chrono::milliseconds timeout{10000};
    std::string addonPath;
    std::vector<std::string> modelFiles;  // empty: the built-in plant
    // Testing: /api/children answers this file's bytes without invoking the add-on, so that a
    // benchmark can measure the server alone.
    std::string referenceBody;
    // Testing: the platform's faults hold for this many children requests and are cleared after
    // the last of them is made (0: they hold for good), so that a retry can succeed.
    uint64_t faultedChildrenRequests = 0;
};

// Serves until SIGINT or SIGTERM, then stops taking connections and lets the running requests
// finish. 0 when it served and stopped cleanly; otherwise the host's exit status for the failure
// (with a message on standard error).
int Serve(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon);

// The live objects that a counted test build of the add-on reports after its module exit, or -1
// when the loaded library does not count. Called between the module's exit and its unload.
int64_t LiveObjectsOf(const CAddonLibrary& library);

}  // namespace host
