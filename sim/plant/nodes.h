// The node objects of the simulated platform: the lists of nodes, and the nodes made from them as
// they are read (nodes.cpp, with what each thread keeps for them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "sim/plant/core.h"
#include "sim/plant/plant.h"

namespace sim::plant::detail {

// A list of nodes: a range of node indexes in the model, whose node objects are made when the
// reader asks for them, on the reader's thread. A read of a hundred thousand children thus costs
// the source call nothing per node, and only the node being read is alive at a time.
class CNodeList final : public sim::Object<CNodeList, PI::IResultList> {
public:
    static constexpr sim::InterfaceEntry<CNodeList> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CNodeList, IID_IKoUnknown, PI::IResultList)};

    // indexes[0..count) live in core's model. emptyAt: the index whose GetItem yields nothing.
    CNodeList(CorePtr core, const NodeIndex* indexes, size_t count, std::optional<size_t> emptyAt)
        : m_core(std::move(core)), m_indexes(indexes), m_count(count), m_emptyAt(emptyAt)
    {
    }

    int32_t GetCount(uint32_t* pCount) override
    {
        if (!pCount) return KO_R_INVALID_POINTER;
        *pCount = static_cast<uint32_t>(m_count);
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override;

    const Model& model() const noexcept { return m_core->model; }
    const Core& core() const noexcept { return *m_core; }

private:
    CorePtr m_core;
    const NodeIndex* m_indexes;
    size_t m_count;
    std::optional<size_t> m_emptyAt;
};

}  // namespace sim::plant::detail
