// The room a connection keeps for the post of a later answer, and the allocator that hands it to
// Asio's post.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace host::http::detail {

// Room for the post of a later answer to its connection's thread, which would otherwise take an
// allocation on the handler's thread and a free on the connection's. A connection has one later
// answer on its way at a time; a second post meanwhile (a handler that answers twice) takes the
// heap.
class PostRoom {
public:
    void* Take(size_t size)
    {
        if (size <= sizeof m_room && !m_busy.exchange(true, std::memory_order_acquire)) return m_room;
        return ::operator new(size);
    }
    void Give(void* p) noexcept
    {
        if (p == m_room)
            m_busy.store(false, std::memory_order_release);
        else
            ::operator delete(p);
    }

private:
    alignas(std::max_align_t) unsigned char m_room[384];
    std::atomic<bool> m_busy{false};
};

template <class T> struct PostAllocator {
    using value_type = T;
    explicit PostAllocator(PostRoom& r) noexcept : room(&r) {}
    template <class U> PostAllocator(const PostAllocator<U>& other) noexcept : room(other.room) {}
    T* allocate(size_t n) { return static_cast<T*>(room->Take(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { room->Give(p); }
    template <class U> bool operator==(const PostAllocator<U>& other) const noexcept { return room == other.room; }
    template <class U> bool operator!=(const PostAllocator<U>& other) const noexcept { return room != other.room; }
    PostRoom* room;
};

}  // namespace host::http::detail
