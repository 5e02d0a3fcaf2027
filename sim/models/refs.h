// The REFs of a model's nodes and views: a node is {kRefMagic, index + 1, 0, 0, 0, 0}, a view
// {kRefMagic, 0, hierarchy + 1, view + 1, 0, 0}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/kocore.h"
#include "sim/models/model.h"

namespace sim::plant {

constexpr uint32_t kRefMagic = 0x54564B31;
// The node a REF names, if the model has it. Null and foreign REFs give nothing.
std::optional<NodeIndex> FindNode(const Model& model, const KoRefBlock* ref);
// Whether GetChildren answers this parent: null, the empty REF (the roots), a view's REF or a node
// of the model.
bool KnowsParent(const Model& model, const KoRefBlock* parent);

// The REF of a node as a value: {kRefMagic, index + 1, 0, 0, 0, 0}.
KoRefBlock NodeRefBlock(NodeIndex index);
// The REF of a view, counted from 0 in the model's order: {kRefMagic, 0, hierarchy + 1, view + 1,
// 0, 0}. It names no node (FindNode gives nothing for it).
KoRefBlock ViewRefBlock(size_t hierarchy, size_t view);
struct ViewPlace {
    size_t hierarchy = 0;
    size_t view = 0;
};
// The view a REF names, if the model has it.
std::optional<ViewPlace> FindView(const Model& model, const KoRefBlock* ref);

// Whether a REF is the empty one (all six fields 0), which names the roots.
bool IsEmptyRef(const KoRefBlock& ref);

}  // namespace sim::plant
