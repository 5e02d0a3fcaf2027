// talvik-host serve: the explorer page and a JSON API over the add-on's two methods, served over
// HTTP until SIGINT or SIGTERM.
//
//   GET /api/hierarchy?lcid=N        method 1
//   GET /api/children?id=ID&lcid=N   method 2
//   GET /api/about                   the model, the add-on's path and the model's languages
//
// Every request is its own invocation, with its own argument list, promise and timeout. The
// server is asynchronous end to end: a few I/O threads read requests and start invocations; the
// answer is written once the invocation is final, from a completion posted to the connection's
// thread, so no thread waits on the platform. The caller has loaded, created and activated the
// add-on, and deactivates and unloads it once Serve returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/host/kit/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

struct ServeOptions {
    std::string bind = "127.0.0.1";  // loopback unless the user names another address
    int port = 8080;  // 0 picks a free port
    unsigned threads = 0;  // I/O threads; 0: the number of cores, at most 8
    unsigned maxConnections = 512;  // beyond it the oldest idle ones are closed, then new ones refused
    unsigned maxInvocations = 1024;  // invocations in flight; beyond it 503 at once
    std::string accessLog;  // a file, "-" for standard error, empty for none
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

// Serves until SIGINT or SIGTERM, then stops taking connections, closes the idle ones and lets
// the running invocations finish (each bounded by the timeout). 0 when it served and stopped
// cleanly; otherwise the host's exit status for the failure (with a message on standard error).
int Serve(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon);

}  // namespace host
