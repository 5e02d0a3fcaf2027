// The explorer's API as a handler of the HTTP engine:
//
//   GET /api/hierarchy?lcid=N        method 1
//   GET /api/children?id=ID&lcid=N   method 2
//   GET /api/views, /api/search?q=TEXT, /api/node?id=ID, /api/locate?path=PATH|id=ID
//   GET /api/about                   the model, the add-on's path and the model's languages
//   GET /, /index.html, ...          the page, compiled in
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sim/host/explorer/serve.h"
#include "sim/host/http/engine.h"
#include "sim/host/kit/hostkit.h"
#include "sim/plant/plant.h"

namespace host {

class ExplorerApi : public http::Handler {
public:
    // Over a platform and an add-on that the caller has made ready and keeps until the API goes.
    static std::unique_ptr<ExplorerApi> Make(const ServeOptions& options, sim::plant::Platform& platform,
                                             const CAddon& addon);
    // False when the testing option's reference body could not be read.
    virtual bool ReferenceLoaded() const = 0;
    // Where /api/about reads the access log's dropped lines (the engine's count).
    virtual void CountLogDroppedWith(std::function<uint64_t()> count) = 0;
};

}  // namespace host
