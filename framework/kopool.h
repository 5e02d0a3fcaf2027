// Recycling of the small blocks that every node record makes and the host frees again in bulk
// (string holders, map snapshots and their entries): sharded free lists in front of the heap.
#pragma once

#include <cstddef>
#include <new>

namespace KoInternal {

// A block of at least `size` bytes; KoPoolFree must be given the same size. Blocks of up to 256
// bytes are recycled, larger ones go to the heap directly. Throws std::bad_alloc like new.
void* KoPoolAllocate(std::size_t size);
void KoPoolFree(void* block, std::size_t size) noexcept;
// False in sanitizer builds, where every block goes to the heap so that misuse still shows.
bool KoPoolRecycles() noexcept;

#ifdef TALVIK_COUNT_LIVE_OBJECTS
// The test variant of the add-on only (the add-on itself pays nothing): the nth KoPoolAllocate
// from now on the calling thread throws std::bad_alloc, as an exhausted heap would; 0 disarms.
void KoPoolFailAllocation(unsigned nth) noexcept;
// Whether the calling thread's armed fault has not fired yet.
bool KoPoolAllocationFaultPending() noexcept;
#endif

// Class-level operator new/delete that take their memory from the pool: a class that is made and
// freed once per node record derives from it.
struct CKoPooled {
    static void* operator new(std::size_t size) { return KoPoolAllocate(size); }
    static void operator delete(void* block, std::size_t size) noexcept { KoPoolFree(block, size); }
};

// An allocator for standard containers over the pool.
template <class T> struct CKoPoolAllocator {
    using value_type = T;
    CKoPoolAllocator() noexcept = default;
    template <class U> CKoPoolAllocator(const CKoPoolAllocator<U>&) noexcept  // NOLINT(google-explicit-constructor)
    {
    }
    T* allocate(std::size_t n) { return static_cast<T*>(KoPoolAllocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { KoPoolFree(p, n * sizeof(T)); }
    template <class U> bool operator==(const CKoPoolAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const CKoPoolAllocator<U>&) const noexcept { return false; }
};

}  // namespace KoInternal
