// The simulated platform: the plant model served through the hierarchy and view sources, with
// callbacks on the platform's own threads and fault knobs for tests.
//
//   sim::plant::Platform platform(sim::plant::BuiltInModel());
//   platform.Register();              // "PICpmSource" and "PIViewSource" with the foundation
//   ... load the add-on, invoke ...
//   platform.WaitIdle();              // every queued callback has run
//
// A null parent of GetChildren, and the empty REF (all six fields 0), list the roots of the first
// view of the first hierarchy, which is what method 1 lists. Every view has a REF of its own
// (MakeViewRef): GetChildren with a view's REF lists that view's roots, so the REF of the first
// view of the first hierarchy answers what method 1 lists. A parent the model does not know
// makes GetChildren return KO_R_INVALID_ARGUMENTS without a callback; a known node without
// children is answered with an empty list.
//
// Beside the sources, what the host shows of the model besides the add-on's records, from
// sim/models and included here for the platform's users: the views with their sizes (ListViews),
// search over every node (Search), where a node sits in its view (PlacesAbove, ResolvePath) and
// what the model knows of a node (Describe).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/pi_interfaces.h"
#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/models/describe.h"
#include "sim/models/model.h"
#include "sim/models/refs.h"
#include "sim/models/search.h"
#include "sim/models/views.h"

namespace sim::plant {

// Every platform call that a fault can be set on.
enum class Stage : unsigned {
    GetHierarchies,
    ReadViews,
    ReadNodes,
    GetChildren,
    CpmActivate,
    CpmInitialize,
    CpmDeactivate,
    ViewActivate,
    ViewInitialize,
    ViewDeactivate,
    CreateCpmSource,  // CreateMainPluginByKey("PICpmSource")
    CreateViewSource,  // CreateMainPluginByKey("PIViewSource")
};
constexpr size_t kStageCount = 12;

// "gethierarchies", "readviews", "readnodes", "getchildren", "cpm-activate", "cpm-initialize",
// "cpm-deactivate", "view-activate", "view-initialize", "view-deactivate", "create-cpm",
// "create-view".
const char* StageName(Stage stage);
std::optional<Stage> StageFromName(std::string_view name);
// The four stages that answer through a reply.
constexpr bool IsReadStage(Stage stage) { return stage <= Stage::GetChildren; }

// What goes wrong at one stage. The parts combine; a default Fault is no fault.
struct Fault {
    // Returned by the call instead of 0. A negative code also stops the call: nothing is read and
    // the reply is not kept. A positive code is returned and the read goes on.
    int32_t returnCode = 0;
    // Read stages only, from here on.
    int32_t callbackResult = 0;  // the result code handed to the reply
    bool nullList = false;  // the reply receives a null list
    std::optional<uint32_t> emptyItemAt;  // GetItem(index) succeeds but yields no item
    bool callTwice = false;  // the reply is called twice with the same list
    bool neverCall = false;  // the reply is released without a call
    uint32_t batches = 1;  // ReadNodes, GetChildren: items spread over this many calls
};

// Thread-safe: tests and the host set faults while platform threads read them. A call reads its
// stage's fault once, when it starts.
class Faults {
public:
    void Set(Stage stage, const Fault& fault);
    Fault Get(Stage stage) const;
    void Clear();

    void FailCall(Stage stage, int32_t code)
    {
        Update(stage, [&](Fault& f) { f.returnCode = code; });
    }
    void FailCallback(Stage stage, int32_t code)
    {
        Update(stage, [&](Fault& f) { f.callbackResult = code; });
    }

    template <class F> void Update(Stage stage, F&& change)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change(m_faults[static_cast<size_t>(stage)]);
        m_set.store(true, std::memory_order_release);
    }

private:
    mutable std::mutex m_mutex;
    std::array<Fault, kStageCount> m_faults{};
    // Whether a fault may have been set since the platform was made or last cleared: until one
    // is, a call reads none without the lock (every call of every read takes this path).
    std::atomic<bool> m_set{false};
};

// A snapshot of what the platform has seen.
struct Counters {
    std::array<uint32_t, kStageCount> calls{};  // calls per stage, failed ones included
    uint64_t callbacks = 0;  // reply callbacks made
    uint64_t droppedReplies = 0;  // replies released without a callback
    uint32_t lastReadLcid = 0;  // the LCID of the latest read call

    uint32_t Calls(Stage stage) const { return calls[static_cast<size_t>(stage)]; }
};

struct Options {
    unsigned threads = 4;  // size of the callback pool; 0 counts as 1, more than 64 as 64
    bool synchronous = false;  // call replies back during the call itself, on the caller's thread
};

// Owns a REF made by the core library.
using UniqueRef = sim::Ref;
// The REF of a node ({kRefMagic, index + 1, 0, 0, 0, 0}, NodeRefBlock) and of a view
// (ViewRefBlock), made by the core library.
UniqueRef MakeNodeRef(NodeIndex index);
UniqueRef MakeViewRef(size_t hierarchy, size_t view);

namespace detail {
struct Core;
}

// The platform. Its objects may outlive it (the add-on may hold them); they keep the model alive,
// and once the platform is shut down their callbacks run during the call.
class Platform {
public:
    explicit Platform(Model model, Options options = {});
    ~Platform();  // Unregister(), then Shutdown()
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // Registers the two sources with the stand-in foundation; Unregister removes both keys.
    void Register();
    void Unregister();

    // The two source objects (one each per platform), with a reference for the caller.
    sim::Ptr<PI::ICpmSource> CpmSource() const;
    sim::Ptr<PI::IViewSource> ViewSource() const;

    Faults& faults();
    const Model& model() const;
    Counters counters() const;

    // Blocks until no callback is queued or running, including callbacks queued by callbacks.
    void WaitIdle();
    // Runs every pending callback, then joins the threads. Idempotent.
    void Shutdown();

private:
    struct Sources;
    std::shared_ptr<detail::Core> m_core;
    std::unique_ptr<Sources> m_sources;
    bool m_registered = false;
};

}  // namespace sim::plant
