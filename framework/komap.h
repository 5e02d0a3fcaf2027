// The string-to-variant map: a local builder in key order and the counted snapshot handed to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <vector>

#include "framework/kobject.h"
#include "framework/koowned.h"
#include "framework/kopool.h"
#include "framework/kostringholder.h"
#include "platform/koarray.h"
#include "platform/kotypes.h"

namespace KoInternal {

// Key order of the map: the core library's string comparison; a null handle (or an empty holder)
// compares as a null string.
struct CKoStringKeyLess {
    bool operator()(const CKoStringHandle& a, const CKoStringHandle& b) const noexcept;
};

}  // namespace KoInternal

// Collects (key, value) pairs in key order on one thread; not counted, lives on the stack.
//
//   CKoMapStringToVariant builder;
//   builder.SetValue(s_keyName, varName);   // shares the key, copies the variant
//   CKoPtr<IKoMapStringToVariant> ptrRecord = CKoMapStringToVariant::CKoStringToVariantEnum::Make(builder);
class CKoMapStringToVariant {
public:
    class CKoStringToVariantEnum;

    CKoMapStringToVariant() noexcept : m_arena(m_arenaBuffer, sizeof m_arenaBuffer), m_entries(&m_arena) {}
    CKoMapStringToVariant(const CKoMapStringToVariant&) = delete;
    CKoMapStringToVariant& operator=(const CKoMapStringToVariant&) = delete;

    // Insert or replace. A new entry shares the key handle; an equal key already stored stays and
    // only its variant is replaced by a copy. The caller keeps its key and variant. Throws
    // std::bad_alloc when the heap is exhausted; a new key is then not kept.
    void SetValue(const CKoStringHandle& key, const KOVARIANT& value);
    size_t Size() const noexcept { return m_entries.size(); }

private:
    // Hands out the buffer on the stack front to back and never reuses it; beyond it, the heap.
    // What the general monotonic resource does too, without its bookkeeping for growing buffers,
    // which is most of the cost of a map node's allocation.
    class CStackArena final : public std::pmr::memory_resource {
    public:
        CStackArena(unsigned char* buffer, std::size_t size) noexcept
            : m_begin(buffer), m_next(buffer), m_end(buffer + size)
        {
        }
        CStackArena(const CStackArena&) = delete;
        CStackArena& operator=(const CStackArena&) = delete;

    private:
        void* do_allocate(std::size_t bytes, std::size_t alignment) override
        {
            const auto address = reinterpret_cast<std::uintptr_t>(m_next);
            const std::uintptr_t aligned = (address + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
            if (aligned <= reinterpret_cast<std::uintptr_t>(m_end) &&
                bytes <= reinterpret_cast<std::uintptr_t>(m_end) - aligned) {
                m_next = reinterpret_cast<unsigned char*>(aligned + bytes);
                return reinterpret_cast<void*>(aligned);
            }
            return std::pmr::new_delete_resource()->allocate(bytes, alignment);
        }
        void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override
        {
            if (!Owns(p)) std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
        }
        bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
        bool Owns(const void* p) const noexcept
        {
            const auto address = reinterpret_cast<std::uintptr_t>(p);
            return address >= reinterpret_cast<std::uintptr_t>(m_begin) &&
                   address < reinterpret_cast<std::uintptr_t>(m_end);
        }

        unsigned char* const m_begin;
        unsigned char* m_next;
        unsigned char* const m_end;
    };

    // A record has a handful of entries: their map nodes come from this buffer on the stack, so
    // filling a builder does not reach the heap (larger maps overflow to it).
    alignas(std::max_align_t) unsigned char m_arenaBuffer[512];
    CStackArena m_arena;
    // In a map node the value is destroyed before its key, so a variant is always cleared before
    // the key handle is released.
    std::pmr::map<CKoStringHandle, CKoOwnedVariant, KoInternal::CKoStringKeyLess> m_entries;
};

// Immutable snapshot of a builder: an IKoMapStringToVariant and, through its base, an array of
// its values in key order. Safe to read from any thread; keys are shared through atomic counts.
// One snapshot per node record, freed in bulk when the host drops a result: recycled blocks.
class CKoMapStringToVariant::CKoStringToVariantEnum final
    : public CKoObject<CKoMapStringToVariant::CKoStringToVariantEnum, IKoMapStringToVariant>,
      public KoInternal::CKoPooled {
public:
    static constexpr KoInternal::KoInterfaceEntry<CKoStringToVariantEnum> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CKoStringToVariantEnum, IID_IKoUnknown, IKoMapStringToVariant),
        KO_INTERFACE_ENTRY(CKoStringToVariantEnum, IID_IKoMapStringToVariant, IKoMapStringToVariant),
        KO_INTERFACE_ENTRY(CKoStringToVariantEnum, IID_IKoArrayVariant, IKoMapStringToVariant)};

    // A snapshot of the builder's entries in key order: keys shared, variants copied. The builder
    // may be destroyed afterwards. The returned pointer holds the first reference. Throws
    // std::bad_alloc when the heap is exhausted, having freed what it copied.
    static CKoPtr<IKoMapStringToVariant> Make(const CKoMapStringToVariant& builder);

    // Failures give KO_R_FAIL and leave the out argument untouched.
    int32_t GetSize(uint32_t* pSize) noexcept override;
    // Clears *pValue before storing the copy; the caller owns the copy.
    int32_t GetAt(uint32_t index, KOVARIANT* pValue) noexcept override;
    // The stored variant itself, borrowed for as long as the caller holds a reference.
    int32_t GetAtPtr(uint32_t index, KOVARIANT** ppValue) noexcept override;
    int32_t ContainsKey(KOSTR key, bool* pFound) noexcept override;
    // *pKey is a new string that the caller destroys with KoDestroyString.
    int32_t GetKeyAt(uint32_t index, KOSTR* pKey) noexcept override;
    int32_t GetValue(KOSTR key, KOVARIANT* pValue) noexcept override;

private:
    friend uint32_t KoInternal::KoReleaseCounted<CKoStringToVariantEnum>(CKoStringToVariantEnum*,
                                                                         CKoAtomicRefCount&) noexcept;
    template <class T, class... Args> friend CKoPtr<T> KoMake(Args&&... args);

    // One count of the key's holder and a copy of the value. Members go in reverse order, so the
    // variant is cleared first and the key released after it.
    struct CEntry {
        CEntry(const CKoStringHandle& key, const KOVARIANT& value) noexcept : m_key(key), m_value(kKoCopy, value) {}
        CKoStringHandle m_key;
        CKoOwnedVariant m_value;
    };

    CKoStringToVariantEnum() noexcept = default;
    // Starts fetching what the entries own before they are destroyed one by one.
    virtual ~CKoStringToVariantEnum();

    // Lower bound in key order, then an equality check; null when the key is absent.
    const CEntry* Find(KOSTR key) const noexcept;
    int32_t CopyOut(const CEntry& entry, KOVARIANT* pValue) const noexcept;

    // Sorted by key, no two equal keys; never changed after making.
    std::vector<CEntry, KoInternal::CKoPoolAllocator<CEntry>> m_entries;
};
