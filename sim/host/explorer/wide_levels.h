// The wide levels of the explorer: a level of kWideRecords children or more is kept once the add-on
// has answered it, by parent and LCID, with its gzip made when a client first takes it: the next
// request for it is answered from these bytes, without the add-on. They are kept while the server
// runs (its platform's model does not change meanwhile, and nothing is dropped while a reply may
// still point at it), up to kWideBytes in all; not while the platform has any fault set, as a
// faulted platform may answer differently from one call to the next.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/host/http/engine.h"
#include "sim/plant/plant.h"

namespace host::explorer {

inline constexpr uint32_t kWideRecords = 10000;
inline constexpr size_t kWideBytes = size_t{256} << 20;

struct WideKey {
    std::array<uint32_t, 6> parent;
    int32_t lcid;
    static WideKey Of(const KoRefBlock* ref, int32_t lcid)
    {
        WideKey key{{}, lcid};
        if (ref) std::copy(std::begin(ref->m_fields), std::end(ref->m_fields), key.parent.begin());
        return key;
    }
    bool operator<(const WideKey& other) const
    {
        return parent != other.parent ? parent < other.parent : lcid < other.lcid;
    }
};

struct WideAnswer {
    std::string plain;
    std::once_flag packing;
    std::string packed;  // empty when zlib failed
};

// False while the platform has any fault set.
bool Unfaulted(sim::plant::Platform& platform);

class WideLevels {
public:
    bool Any() const { return m_count.load() != 0; }
    WideAnswer* Find(const WideKey& key);
    // Keeps body (taking it over) unless the room is used up; the answer kept for key.
    WideAnswer* Keep(const WideKey& key, std::string& body);
    static http::Reply ReplyOf(WideAnswer& wide, bool acceptsGzip);

private:
    std::mutex m_mutex;
    std::map<WideKey, std::unique_ptr<WideAnswer>> m_wide;
    std::atomic<size_t> m_count{0};
    size_t m_bytes = 0;
};

}  // namespace host::explorer
