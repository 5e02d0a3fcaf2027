// talvik-host serve: the explorer's API on the HTTP engine, until SIGINT or SIGTERM.
#include "sim/host/explorer/serve.h"

#include <iostream>
#include <memory>

#include "sim/host/explorer/api.h"
#include "sim/host/http/engine.h"
#include "sim/host/http/guard.h"
#include "sim/host/kit/output.h"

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
    engine.accessLog = options.accessLog;
    engine.answerTimeout = options.timeout;
    http::Server server(engine, *explorer);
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
    Say(std::cerr, "stopped");
    return 0;
}

}  // namespace host
