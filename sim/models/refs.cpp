// The REFs of a model's nodes and views, as values.
#include "sim/models/refs.h"

namespace sim::plant {

KoRefBlock NodeRefBlock(NodeIndex index)
{
    // The value-initialised block leaves the other fields zero, which FindNode insists on; the
    // added 1 keeps node 0 apart from a view's REF, whose field 1 is zero.
    KoRefBlock ref{};
    ref.m_fields[0] = kRefMagic;
    ref.m_fields[1] = index + 1;
    return ref;
}

KoRefBlock ViewRefBlock(size_t hierarchy, size_t view)
{
    KoRefBlock ref{};
    ref.m_fields[0] = kRefMagic;
    ref.m_fields[2] = static_cast<uint32_t>(hierarchy + 1);
    ref.m_fields[3] = static_cast<uint32_t>(view + 1);
    return ref;
}

std::optional<NodeIndex> FindNode(const Model& model, const KoRefBlock* ref)
{
    if (!ref || ref->m_fields[0] != kRefMagic) return std::nullopt;
    // A view's REF is turned away here, since its field 2 is at least 1.
    for (size_t i = 2; i < 6; ++i) {
        if (ref->m_fields[i] != 0) return std::nullopt;
    }
    const uint32_t number = ref->m_fields[1];
    // Numbers count from 1, so the size itself is valid: with 3 nodes, 3 gives index 2 and 4 gives
    // nothing.
    if (number == 0 || number > model.nodes.size()) return std::nullopt;
    return number - 1;
}

std::optional<ViewPlace> FindView(const Model& model, const KoRefBlock* ref)
{
    if (!ref || ref->m_fields[0] != kRefMagic || ref->m_fields[1] != 0 || ref->m_fields[4] != 0 ||
        ref->m_fields[5] != 0) {
        return std::nullopt;
    }
    const uint32_t h = ref->m_fields[2];
    const uint32_t v = ref->m_fields[3];
    // The hierarchy must be proved in range before the next line indexes with it.
    if (h == 0 || h > model.hierarchies.size()) return std::nullopt;
    if (v == 0 || v > model.hierarchies[h - 1].views.size()) return std::nullopt;
    return ViewPlace{h - 1, v - 1};
}

bool IsEmptyRef(const KoRefBlock& ref)
{
    for (uint32_t field : ref.m_fields) {
        if (field != 0) return false;
    }
    return true;
}

bool KnowsParent(const Model& model, const KoRefBlock* parent)
{
    // Null is tested first because IsEmptyRef takes a reference; the empty REF needs its own test,
    // as both lookups demand kRefMagic.
    return !parent || IsEmptyRef(*parent) || FindNode(model, parent).has_value() || FindView(model, parent).has_value();
}

}  // namespace sim::plant
