// The node objects: a node and its texts in one block, the blocks each thread keeps for the next
// nodes it makes, and the paths made for nodes whose model stores none.
#include "sim/plant/nodes.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sim/kocore/kocore_sim.h"
#include "sim/plant/core.h"

namespace sim::plant {

// Here, beside the nodes whose GetId makes it on every read, so that it is made inline there.
UniqueRef MakeNodeRef(NodeIndex index)
{
    UniqueRef ref(KoCreateREF());
    if (ref) {
        ref.get()->m_fields[0] = kRefMagic;
        ref.get()->m_fields[1] = index + 1;
    }
    return ref;
}

namespace detail {

namespace {

// The first unit of name[at, size) that a path escapes (the separator or the escape), or size.
size_t NextToEscape(const char16_t* name, size_t at, size_t size)
{
#if defined(__SSE2__)
    // Eight units at a time; the last one to seven of a name of eight or more are looked at as the
    // eight that end it, those before `at` left out.
    const __m128i separator = _mm_set1_epi16(static_cast<short>(kPathSeparator));
    const __m128i escape = _mm_set1_epi16(static_cast<short>(kPathEscape));
    if (size >= 8) {
        while (at < size) {
            const size_t from = size - at >= 8 ? at : size - 8;
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(name + from));
            const auto hits = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, separator), _mm_cmpeq_epi16(units, escape))));
            const unsigned mine = hits >> (2 * (at - from));
            if (mine != 0) return at + static_cast<size_t>(__builtin_ctz(mine)) / 2;
            at = from + 8;
        }
        return size;
    }
#endif
    while (at < size && name[at] != kPathSeparator && name[at] != kPathEscape) ++at;
    return at;
}

// A node's path (lcid empty) or display path (for lcid), for a node whose model stores none: its
// path parent's, the separator and its own name escaped. The parent's, with the separator, is
// kept per thread for as long as the nodes asked for share it, as the children of one node do:
// their read walks the parent's chain once, not once per child, and each child's path is the
// kept one with the child's name put after it. What a thread keeps is two paths, whatever the
// model's size. The view is valid until the thread's next call.
std::u16string_view MadePath(const Core& core, NodeIndex index, std::optional<uint32_t> lcid)
{
    struct Parent {
        uint64_t core = 0;  // no core's: their ids start at 1
        NodeIndex node = kNoNode;
        uint32_t lcid = 0;
        std::u16string path;  // the parent's path and the separator, then the latest child's name
        size_t prefix = 0;  // the parent's path and the separator
        NodeIndex made = kNoNode;  // the latest child, whose name ends `path`
    };
    thread_local Parent parents[2];  // of a path, of a display path
    thread_local std::u16string scratch;
    const Model& model = core.model;
    const Node& node = model.nodes[index];
    Parent& parent = parents[lcid ? 1 : 0];
    if (parent.core != core.id || parent.node != node.pathParent || (lcid && parent.lcid != *lcid)) {
        // (A view's root has no parent: its path is its name.)
        if (node.pathParent == kNoNode) {
            parent.path.clear();
        } else {
            parent.path = lcid ? DisplayPathInto(model, node.pathParent, *lcid, scratch)
                               : PathInto(model, node.pathParent, scratch);
            parent.path += kPathSeparator;
        }
        parent.prefix = parent.path.size();
        parent.core = core.id;
        parent.node = node.pathParent;
        parent.lcid = lcid.value_or(0);
    }
    const std::u16string& name = lcid ? node.displayName.Resolve(*lcid) : node.name;
    // A display path whose pieces are the names (a node shown by its name under a parent shown
    // by its path) is the node's path, which the thread has just made when asked for the path
    // first.
    if (lcid) {
        const Parent& plain = parents[0];
        if (plain.made == index && plain.core == core.id && plain.prefix == parent.prefix &&
            name.size() == node.name.size() &&
            std::memcmp(name.data(), node.name.data(), name.size() * sizeof(char16_t)) == 0 &&
            std::memcmp(plain.path.data(), parent.path.data(), parent.prefix * sizeof(char16_t)) == 0) {
            return plain.path;
        }
    }
    std::u16string& made = parent.path;
    made.resize(parent.prefix);
    parent.made = index;
    // The name escaped as the model escapes a piece of a path: the run before the first unit to
    // escape (most often the whole name) in one copy.
    const char16_t* units = name.data();
    const size_t size = name.size();
    size_t at = 0;
    for (;;) {
        const size_t clean = NextToEscape(units, at, size);
        made.append(units + at, clean - at);
        if (clean == size) break;
        made += kPathEscape;
        made += units[clean];
        at = clean + 1;
    }
    return made;
}

// The blocks of node objects: a read makes one per node and lets it go soon after, on the
// reader's thread, so each thread keeps up to kKept blocks it let go of for the next nodes it
// makes. A thread's blocks are freed when it ends; a block let go of after that goes back at once.
#ifdef _WIN32
// On Windows the C++ runtime of an executable may free a thread's thread_local storage before the
// destructors of its thread_local objects run, so a thread's kept blocks could not be handed back
// safely when it ends: there, every block goes to the allocator and comes from it.
class NodeBlocks {
public:
    static void* Take(size_t size) { return ::operator new(size); }
    static void Give(void* block, size_t) noexcept { ::operator delete(block); }
};
#else
class NodeBlocks {
public:
    static void* Take(size_t size)
    {
        Kept& kept = Mine();
        if (!t_ended && size == kept.size && kept.count != 0) return kept.blocks[--kept.count];
        return ::operator new(size);
    }
    static void Give(void* block, size_t size) noexcept
    {
        if (!t_ended) {
            Kept& kept = Mine();
            if (kept.size == 0) kept.size = size;
            if (size == kept.size && kept.count < kKept) {
                kept.blocks[kept.count++] = block;
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static constexpr size_t kKept = 256;
    struct Kept {
        size_t size = 0;  // of the one kind of block kept
        size_t count = 0;
        void* blocks[kKept];
        ~Kept()
        {
            t_ended = true;
            while (count != 0) ::operator delete(blocks[--count]);
        }
    };
    static Kept& Mine()
    {
        thread_local Kept kept;
        return kept;
    }
    // Set once the thread's blocks are gone; a plain flag outlives them.
    static inline thread_local bool t_ended = false;
};
#endif

// A node and its two text objects in one block, so that handing a text out costs no allocation.
// A text has its own count and holds one reference on the node while it is referenced, so it
// keeps the node (and through it the list and the model) alive.
class CViewNode final : public sim::Object<CViewNode, PI::IViewNode> {
public:
    static constexpr sim::InterfaceEntry<CViewNode> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CViewNode, IID_IKoUnknown, PI::IViewNode)};

    static void* operator new(size_t size) { return NodeBlocks::Take(size); }
    static void operator delete(void* block, size_t size) noexcept { NodeBlocks::Give(block, size); }

    CViewNode(CNodeList* list, NodeIndex index)
        : m_list(list),
          m_index(index),
          m_displayName(this, &Node().displayName),
          m_displayPath(this, &Node().displayPath, Node().displayPath.byLcid.empty() ? &m_list->core() : nullptr, index)
    {
    }

    int32_t ViewNodeReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewNodeReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetId(REF* pId) override
    {
        if (!pId) return KO_R_INVALID_POINTER;
        *pId = MakeNodeRef(m_index).release();
        return *pId ? KO_R_OK : KO_R_FAIL;
    }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppDisplayName) override
    {
        return GiveTexts(Node().name, m_displayName, pName, ppDisplayName);
    }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppDisplayPath) override
    {
        if (!Node().path.empty()) return GiveTexts(Node().path, m_displayPath, pPath, ppDisplayPath);
        return GiveTexts(MadePath(m_list->core(), m_index, std::nullopt), m_displayPath, pPath, ppDisplayPath);
    }

private:
    // One of the node's texts by LCID: an object of its own, living in the node's block.
    class CText final : public PI::IMultilingualText {
    public:
        CText(CViewNode* node, const Texts* texts) noexcept : m_node(node), m_texts(texts) {}
        // A display path made when asked for (DisplayPathOf), for a node whose model stores none.
        CText(CViewNode* node, const Texts* texts, const Core* linked, NodeIndex index) noexcept
            : m_node(node), m_texts(texts), m_linked(linked), m_index(index)
        {
        }
        uint32_t AddRef() noexcept override
        {
            const uint32_t count = m_count.fetch_add(1) + 1;
            if (count == 1) m_node->AddRef();
            return count;
        }
        // The last release of the text may destroy the node, and this text with it.
        uint32_t Release() noexcept override
        {
            const uint32_t count = m_count.fetch_sub(1) - 1;
            if (count == 0) m_node->Release();
            return count;
        }
        int32_t QueryInterface(const UUID& iid, void** ppv) noexcept override
        {
            if (!ppv) return KO_R_INVALID_POINTER;
            if (KoIsEqualUUID(iid, IID_IKoUnknown)) {
                *ppv = static_cast<PI::IMultilingualText*>(this);
                AddRef();
                return KO_R_OK;
            }
            *ppv = nullptr;
            return KO_R_NO_INTERFACE;
        }
        int32_t MultilingualTextReserved4() override { return KO_R_NOT_IMPLEMENTED; }
        int32_t GetText(uint32_t lcid, KOSTR* pText) override
        {
            if (!pText) return KO_R_INVALID_POINTER;
            if (m_linked) {
                const std::u16string_view text = MadePath(*m_linked, m_index, lcid);
                *pText = KoSimCreateStringN(text.data(), text.size());
            } else {
                const std::u16string& text = m_texts->Resolve(lcid);
                *pText = KoSimCreateStringN(text.data(), text.size());
            }
            return *pText ? KO_R_OK : KO_R_FAIL;
        }

    private:
        CViewNode* m_node;
        const Texts* m_texts;  // in the model
        const Core* m_linked = nullptr;
        NodeIndex m_index = 0;
        std::atomic<uint32_t> m_count{0};
    };

    const sim::plant::Node& Node() const { return m_list->model().nodes[m_index]; }

    // The string and, when asked for, the text object: both belong to the caller.
    static int32_t GiveTexts(std::u16string_view text, CText& texts, KOSTR* pText, PI::IMultilingualText** ppTexts)
    {
        if (!pText) return KO_R_INVALID_POINTER;
        *pText = KoSimCreateStringN(text.data(), text.size());
        if (ppTexts) {
            texts.AddRef();
            *ppTexts = &texts;
        }
        return *pText ? KO_R_OK : KO_R_FAIL;
    }

    sim::Ptr<CNodeList> m_list;
    NodeIndex m_index;
    CText m_displayName;
    CText m_displayPath;
};

}  // namespace

int32_t CNodeList::GetItem(uint32_t index, IKoUnknown** ppItem)
{
    if (!ppItem) return KO_R_INVALID_POINTER;
    *ppItem = nullptr;
    if (index >= m_count) return KO_R_INVALID_ARGUMENTS;
    if (m_emptyAt && *m_emptyAt == index) return KO_R_OK;
    *ppItem = GiveAway(AsItem<PI::IViewNode>(new CViewNode(this, m_indexes[index])));
    return KO_R_OK;
}

}  // namespace detail

}  // namespace sim::plant
