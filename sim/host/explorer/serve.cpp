// talvik-host serve: the explorer's API on the HTTP engine, until SIGINT or SIGTERM.
#include "sim/host/explorer/serve.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>

#include "sim/host/explorer/api.h"
#include "sim/host/http/engine.h"
#include "sim/host/http/guard.h"
#include "sim/host/kit/output.h"
#include "sim/sys/open_files.h"

namespace host {

namespace {

std::string UrlHost(const std::string& address)
{
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

int Serve(const ServeOptions& options, sim::plant::Platform& platform, const CAddon& addon)
{
    const std::unique_ptr<ExplorerApi> explorer = ExplorerApi::Make(options, platform, addon);
    if (!options.referenceBody.empty() && !explorer->ReferenceLoaded()) {
        return Fail("cannot read the reference body " + options.referenceBody, kExitUsage);
    }
    http::ServerOptions engine;
    engine.bind = options.bind;
    engine.port = options.port;
    engine.threads = options.threads;
    engine.maxConnections = options.maxConnections;
    // Each connection is an open file, and the model files, the log, the add-on and the listener
    // want some more: beyond the process's limit a connection could not even be accepted, and the
    // ones waiting would stall until idle ones timed out. The limit is raised where the system
    // allows it, else the connections are bounded by it.
    constexpr uint64_t kOtherFiles = 64;
    const uint64_t wanted = uint64_t{options.maxConnections} + kOtherFiles;
    const uint64_t openFiles = sim::sys::RaiseOpenFileLimit(wanted);
    if (openFiles < wanted) {
        engine.maxConnections = static_cast<unsigned>(
            openFiles > 2 * kOtherFiles ? openFiles - kOtherFiles : std::max<uint64_t>(1, openFiles / 2));
        Warn("--max-connections " + std::to_string(options.maxConnections) + " needs " + std::to_string(wanted) +
             " open files and this process may open " + std::to_string(openFiles) + " (ulimit -n): serving at most " +
             std::to_string(engine.maxConnections) + " connections");
    }
    engine.accessLog = options.accessLog;
    engine.answerTimeout = options.timeout;
    http::Server server(engine, *explorer);
    explorer->CountLogDroppedWith([&server] { return server.logLinesDropped(); });
    std::string error;
    if (!server.OpenLog(error)) return Fail(error, kExitUsage);
    if (!server.Listen(error)) return Fail(error, kExitListen);

    if (!http::IsLoopback(options.bind)) {
        Warn("serving on " + options.bind + ", not on loopback: anyone who can reach this address can read the plant");
    }
    server.Run([&] {
        Say(std::cout, "serving the explorer at http://" +
                           UrlHost(http::IsWildcard(options.bind) ? "127.0.0.1" : options.bind) + ':' +
                           std::to_string(server.port()) + "/ (Ctrl+C stops)");
    });
    if (const uint64_t dropped = server.logLinesDropped()) {
        Warn(std::to_string(dropped) + " access log line" + (dropped == 1 ? " was" : "s were") +
             " dropped: the log did not take them in time");
    }
    Say(std::cerr, "stopped");
    return 0;
}

}  // namespace host
