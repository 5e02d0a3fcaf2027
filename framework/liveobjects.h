// Live-object accounting: every counted class of the system registers its instances here, so
// that tests can check that every object they made has gone again.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>

namespace KoInternal {

// Running total of all counted objects alive in this library, and a per-class total.
std::atomic<int64_t>& KoLiveObjectTotal() noexcept;

template <class T>
struct CKoLiveCounter {
    static std::atomic<int64_t>& Count() noexcept
    {
        static std::atomic<int64_t> s_count{0};
        return s_count;
    }
};

template <class T>
class CKoLiveObject {
public:
    CKoLiveObject() noexcept
    {
        CKoLiveCounter<T>::Count().fetch_add(1, std::memory_order_relaxed);
        KoLiveObjectTotal().fetch_add(1, std::memory_order_relaxed);
    }
    CKoLiveObject(const CKoLiveObject&) = delete;
    CKoLiveObject& operator=(const CKoLiveObject&) = delete;
    ~CKoLiveObject()
    {
        CKoLiveCounter<T>::Count().fetch_sub(1, std::memory_order_relaxed);
        KoLiveObjectTotal().fetch_sub(1, std::memory_order_relaxed);
    }
};

}  // namespace KoInternal
