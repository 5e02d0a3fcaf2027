// The explorer page's files, compiled into the host (generated from sim/host/explorer/page/), so that
// the server never maps a request onto the file system.
#pragma once

#include <cstddef>

namespace host {

struct ExplorerAsset {
    const char* path;  // the request path, e.g. "/app.js"
    const char* type;  // its content type
    const unsigned char* data;
    std::size_t size;
};

extern const ExplorerAsset kExplorerAssets[];
extern const std::size_t kExplorerAssetCount;

}  // namespace host
