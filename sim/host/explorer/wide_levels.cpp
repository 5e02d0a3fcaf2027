// The wide levels kept by the explorer, and the answers made of them.
#include "sim/host/explorer/wide_levels.h"

#include <utility>

namespace host::explorer {

// Stores answer bodies by key and builds replies that point straight at the stored bytes. Find and
// Keep reach the map under one mutex; ReplyOf needs none, as no entry is erased or replaced while
// the WideLevels lives.
bool Unfaulted(sim::plant::Platform& platform)
{
    for (size_t i = 0; i < sim::plant::kStageCount; ++i) {
        const sim::plant::Fault f = platform.faults().Get(static_cast<sim::plant::Stage>(i));
        if (f.returnCode != 0 || f.callbackResult != 0 || f.nullList || f.emptyItemAt || f.callTwice || f.neverCall ||
            f.batches > 1)
            return false;
    }
    return true;
}

WideAnswer* WideLevels::Find(const WideKey& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_wide.find(key);
    return found == m_wide.end() ? nullptr : found->second.get();
}

WideAnswer* WideLevels::Keep(const WideKey& key, std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_wide.find(key);
    // When two requests miss the same key, the first body kept wins; the second caller's stays
    // untouched.
    if (found != m_wide.end()) return found->second.get();
    // After a 100 MiB body, counted as 200, a 30 MiB one would make 260, over 256: null, and body
    // is not moved.
    if (m_bytes + 2 * body.size() > kWideBytes) return nullptr;
    m_bytes += 2 * body.size();  // the gzip is counted as large as the JSON, to be safe
    auto answer = std::make_unique<WideAnswer>();
    answer->plain = std::move(body);
    WideAnswer* kept = answer.get();
    m_wide.emplace(key, std::move(answer));
    m_count.fetch_add(1);
    return kept;
}

http::Reply WideLevels::ReplyOf(WideAnswer& wide, bool acceptsGzip)
{
    http::Reply reply;
    reply.vary = true;
    if (acceptsGzip) {
        // Concurrent first takers wait here for a single compression.
        std::call_once(wide.packing, [&wide] {
            if (!http::Gzip(wide.plain, wide.packed, 1)) wide.packed.clear();
        });
    }
    const std::string& body = acceptsGzip && !wide.packed.empty() ? wide.packed : wide.plain;
    // Stays false when packing failed and plain is sent instead.
    reply.gzip = &body == &wide.packed;
    reply.staticBody = reinterpret_cast<const unsigned char*>(body.data());
    reply.staticSize = body.size();
    return reply;
}

}  // namespace host::explorer
