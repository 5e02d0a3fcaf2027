// What the objects of one simulated platform share: its model, its fault knobs, its counters and
// its callback pool; and how an object is handed out as an item of a list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "sim/plant/dispatcher.h"
#include "sim/plant/plant.h"

namespace sim::plant::detail {

struct Core : std::enable_shared_from_this<Core> {
    Core(Model m, const Options& options)
        : model(Indexed(std::move(m))), dispatcher(options.threads, options.synchronous)
    {
    }

    // Made afresh: the model may have been changed since an index was made for it.
    static Model Indexed(Model m)
    {
        IndexModel(m);
        return m;
    }

    const Model model;
    // Unique among the cores of the process: what a thread keeps of a model is keyed by it, as a
    // core's address may be taken again by a later one.
    const uint64_t id = NextId();
    Faults faults;
    std::array<std::atomic<uint32_t>, kStageCount> calls{};
    std::atomic<uint64_t> droppedReplies{0};
    std::atomic<uint32_t> lastReadLcid{0};
    // Counted by the pool's threads, on a line apart from what the callers count and from the
    // pool's own (which every post and take reads).
    alignas(64) std::atomic<uint64_t> callbacks{0};
    alignas(64) Dispatcher dispatcher;

    static uint64_t NextId()
    {
        static std::atomic<uint64_t> next{0};
        return next.fetch_add(1) + 1;
    }

    // Counts the call and hands back its fault.
    Fault Enter(Stage stage)
    {
        calls[static_cast<size_t>(stage)].fetch_add(1);
        return faults.Get(stage);
    }
};

using CorePtr = std::shared_ptr<Core>;

template <class I> I* GiveAway(sim::Ptr<I> ptr) { return ptr.detach(); }

template <class I, class C> sim::Ptr<IKoUnknown> AsItem(C* object)
{
    // Items are handed out as IKoUnknown* but used as the next stage's interface without a
    // query: the classes below have that interface as their only base, so the two pointers agree.
    return sim::Ptr<IKoUnknown>(static_cast<I*>(object));
}

}  // namespace sim::plant::detail
