// The simulated platform's objects (sources, lists, hierarchies, views) and its fault knobs; the
// nodes and their texts are nodes.cpp, what the objects share core.h, the callback pool dispatcher.h.
#include "sim/plant/plant.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/plant/core.h"
#include "sim/plant/nodes.h"

namespace sim::plant {

namespace {

constexpr const char* kStageNames[kStageCount] = {
    "gethierarchies", "readviews",     "readnodes",       "getchildren",     "cpm-activate", "cpm-initialize",
    "cpm-deactivate", "view-activate", "view-initialize", "view-deactivate", "create-cpm",   "create-view",
};

}  // namespace

using detail::Core;
using detail::CorePtr;

namespace {

using detail::AsItem;
using detail::CNodeList;
using detail::GiveAway;

class CResultList final : public sim::Object<CResultList, PI::IResultList> {
public:
    static constexpr sim::InterfaceEntry<CResultList> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CResultList, IID_IKoUnknown, PI::IResultList)};

    // A null item stands for the fault "GetItem succeeds but yields nothing".
    explicit CResultList(std::vector<sim::Ptr<IKoUnknown>> items) : m_items(std::move(items)) {}

    int32_t GetCount(uint32_t* pCount) override
    {
        if (!pCount) return KO_R_INVALID_POINTER;
        *pCount = static_cast<uint32_t>(m_items.size());
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        if (!ppItem) return KO_R_INVALID_POINTER;
        *ppItem = nullptr;
        if (index >= m_items.size()) return KO_R_INVALID_ARGUMENTS;
        *ppItem = GiveAway(m_items[index]);
        return KO_R_OK;
    }

private:
    const std::vector<sim::Ptr<IKoUnknown>> m_items;
};

// The common course of the four reads: count, apply the stage's fault, and call the reply back
// on the pool (or at once) with the lists. Returns what the call returns. makeList(begin, end,
// emptyAt) makes the list of items [begin, end), emptyAt (if any) being the index within that
// list whose GetItem yields nothing; it owns what it reads, as it runs after the call. The lists
// of a batched read are made one at a time as the reply is called: a count of batches far above
// the items (each batch beyond them an empty list) costs time, never that many lists at once.
template <class Reply, class Call, class MakeList>
int32_t StartRead(const CorePtr& core, Stage stage, Reply* pReply, std::optional<uint32_t> lcid, size_t itemCount,
                  MakeList makeList, Call call)
{
    const Fault fault = core->Enter(stage);
    if (lcid) core->lastReadLcid.store(*lcid);
    if (!pReply) return KO_R_INVALID_POINTER;
    if (KoFailed(fault.returnCode)) return fault.returnCode;

    sim::Ptr<Reply> reply(pReply);
    if (fault.neverCall) {
        reply.reset();
        core->droppedReplies.fetch_add(1);
        return fault.returnCode;
    }

    const size_t batches =
        !fault.nullList && (stage == Stage::ReadNodes || stage == Stage::GetChildren) && fault.batches > 1
            ? fault.batches
            : 1;
    // The task holds the core by its address: the pool runs every task before its threads end,
    // and the platform holds the core until then; once the pool is shut down a task runs inside
    // the post, whose caller holds the core. So the core's count is not touched here, inside the
    // add-on's lock, nor by the thread that runs the task.
    Core* const at = core.get();
    at->dispatcher.Post([core = at, reply, fault, itemCount, batches, makeList = std::move(makeList), call]() mutable {
        auto callWith = [&](const sim::Ptr<PI::IResultList>& list) {
            (reply.get()->*call)(fault.callbackResult, nullptr, list.get());
            core->callbacks.fetch_add(1);
        };
        auto make = [&](size_t b) {
            if (fault.nullList) return sim::Ptr<PI::IResultList>();
            const size_t perBatch = (itemCount + batches - 1) / batches;
            const size_t begin = std::min(itemCount, b * perBatch);
            const size_t end = std::min(itemCount, begin + perBatch);
            std::optional<size_t> emptyAt;
            if (fault.emptyItemAt && *fault.emptyItemAt >= begin && *fault.emptyItemAt < end) {
                emptyAt = *fault.emptyItemAt - begin;
            }
            return makeList(begin, end, emptyAt);
        };
        if (batches == 1) {
            // Twice means the same list again.
            const sim::Ptr<PI::IResultList> list = make(0);
            callWith(list);
            if (fault.callTwice) callWith(list);
            return;
        }
        // Twice means every batch again, in order, each list made anew.
        for (int pass = fault.callTwice ? 2 : 1; pass > 0; --pass) {
            for (size_t b = 0; b < batches; ++b) callWith(make(b));
        }
    });
    return fault.returnCode;
}

// A read of ready-made items (hierarchies, views): never batched, so they are handed on once.
template <class Reply, class Call>
int32_t StartObjectRead(const CorePtr& core, Stage stage, Reply* pReply, std::optional<uint32_t> lcid,
                        std::vector<sim::Ptr<IKoUnknown>> items, Call call)
{
    const size_t count = items.size();
    auto makeList = [items = std::move(items)](size_t begin, size_t end, std::optional<size_t> emptyAt) mutable {
        std::vector<sim::Ptr<IKoUnknown>> part(std::make_move_iterator(items.begin() + begin),
                                               std::make_move_iterator(items.begin() + end));
        if (emptyAt) part[*emptyAt].reset();
        return sim::Ptr<PI::IResultList>(new CResultList(std::move(part)));
    };
    return StartRead(core, stage, pReply, lcid, count, std::move(makeList), call);
}

// A read of nodes: the lists name the nodes, which are made as they are read. The indexes are
// the model's (a view's roots, a node's children), which the core keeps.
int32_t StartNodeRead(const CorePtr& core, Stage stage, PI::IViewNodeReadReply* pReply, uint32_t lcid,
                      const std::vector<NodeIndex>& indexes)
{
    const std::vector<NodeIndex>* of = &indexes;
    // The list holds the core (the add-on may keep it): its count is taken as the list is made,
    // on the thread that calls the reply back.
    auto makeList = [core = core.get(), of](size_t begin, size_t end, std::optional<size_t> emptyAt) {
        return sim::Ptr<PI::IResultList>(
            new CNodeList(core->shared_from_this(), of->data() + begin, end - begin, emptyAt));
    };
    return StartRead(core, stage, pReply, lcid, indexes.size(), std::move(makeList),
                     &PI::IViewNodeReadReply::OnReadNodes);
}

class CView final : public sim::Object<CView, PI::IView> {
public:
    static constexpr sim::InterfaceEntry<CView> kInterfaces[] = {SIM_INTERFACE_ENTRY(CView, IID_IKoUnknown, PI::IView)};

    CView(CorePtr core, const View* view) : m_core(std::move(core)), m_view(view) {}

    int32_t ViewReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved5() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ReadNodes(uint32_t lcid, PI::IViewNodeReadReply* pReply) override
    {
        return StartNodeRead(m_core, Stage::ReadNodes, pReply, lcid, m_view->roots);
    }

private:
    CorePtr m_core;
    const View* m_view;  // in m_core's model
};

class CHierarchy final : public sim::Object<CHierarchy, PI::ICpmHierarchy> {
public:
    static constexpr sim::InterfaceEntry<CHierarchy> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CHierarchy, IID_IKoUnknown, PI::ICpmHierarchy)};

    CHierarchy(CorePtr core, const Hierarchy* hierarchy) : m_core(std::move(core)), m_hierarchy(hierarchy) {}

    int32_t CpmHierarchyReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t CpmHierarchyReserved5() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t CpmHierarchyReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ReadViews(uint32_t lcid, PI::IViewReadReply* pReply) override
    {
        std::vector<sim::Ptr<IKoUnknown>> items;
        for (const View& view : m_hierarchy->views) items.push_back(AsItem<PI::IView>(new CView(m_core, &view)));
        return StartObjectRead(m_core, Stage::ReadViews, pReply, lcid, std::move(items), &PI::IViewReadReply::OnRead);
    }

private:
    CorePtr m_core;
    const Hierarchy* m_hierarchy;  // in m_core's model
};

int32_t Lifecycle(Core& core, Stage stage) { return core.Enter(stage).returnCode; }

class CCpmSource final : public sim::Object<CCpmSource, PI::ICpmSource> {
public:
    static constexpr sim::InterfaceEntry<CCpmSource> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CCpmSource, IID_IKoUnknown, PI::ICpmSource),
        SIM_INTERFACE_ENTRY(CCpmSource, PI::IID_ICpmSource, PI::ICpmSource)};

    explicit CCpmSource(CorePtr core) : m_core(std::move(core)) {}

    int32_t Activate() override { return Lifecycle(*m_core, Stage::CpmActivate); }
    int32_t Deactivate() override { return Lifecycle(*m_core, Stage::CpmDeactivate); }
    int32_t Initialize(void*) override { return Lifecycle(*m_core, Stage::CpmInitialize); }
    int32_t GetHierarchies(PI::ICpmHierarchyReadReply* pReply) override
    {
        std::vector<sim::Ptr<IKoUnknown>> items;
        for (const Hierarchy& hierarchy : m_core->model.hierarchies) {
            items.push_back(AsItem<PI::ICpmHierarchy>(new CHierarchy(m_core, &hierarchy)));
        }
        return StartObjectRead(m_core, Stage::GetHierarchies, pReply, std::nullopt, std::move(items),
                               &PI::ICpmHierarchyReadReply::OnGetHierarchies);
    }

private:
    CorePtr m_core;
};

class CViewSource final : public sim::Object<CViewSource, PI::IViewSource> {
public:
    static constexpr sim::InterfaceEntry<CViewSource> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CViewSource, IID_IKoUnknown, PI::IViewSource),
        SIM_INTERFACE_ENTRY(CViewSource, PI::IID_IViewSource, PI::IViewSource)};

    explicit CViewSource(CorePtr core) : m_core(std::move(core)) {}

    int32_t Activate() override { return Lifecycle(*m_core, Stage::ViewActivate); }
    int32_t Deactivate() override { return Lifecycle(*m_core, Stage::ViewDeactivate); }
    int32_t Initialize(void*) override { return Lifecycle(*m_core, Stage::ViewInitialize); }
    int32_t ViewSourceReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved8() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved9() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved10() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved11() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved12() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved13() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved14() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved16() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ViewSourceReserved17() override { return KO_R_NOT_IMPLEMENTED; }

    // parent is the caller's and valid for this call only: nothing below keeps it.
    int32_t GetChildren(REF parent, void*, int32_t, void*, uint32_t lcid, PI::IViewNodeReadReply* pReply) override
    {
        const Model& model = m_core->model;
        const std::vector<NodeIndex>* children = nullptr;
        static const std::vector<NodeIndex> kNone;
        if (!parent || IsEmptyRef(*parent)) {
            children = &kNone;
            if (!model.hierarchies.empty() && !model.hierarchies.front().views.empty()) {
                children = &model.hierarchies.front().views.front().roots;
            }
        } else if (const std::optional<NodeIndex> index = FindNode(model, parent)) {
            children = &model.nodes[*index].children;
        } else if (const std::optional<ViewPlace> view = FindView(model, parent)) {
            children = &model.hierarchies[view->hierarchy].views[view->view].roots;
        } else {
            // Counted, and the fault still wins, so that tests see the call either way.
            const Fault fault = m_core->Enter(Stage::GetChildren);
            m_core->lastReadLcid.store(lcid);
            return KoFailed(fault.returnCode) ? fault.returnCode : KO_R_INVALID_ARGUMENTS;
        }
        return StartNodeRead(m_core, Stage::GetChildren, pReply, lcid, *children);
    }

private:
    CorePtr m_core;
};

}  // namespace

// ---- free helpers ----

const char* StageName(Stage stage)
{
    const size_t i = static_cast<size_t>(stage);
    return i < kStageCount ? kStageNames[i] : "?";
}

std::optional<Stage> StageFromName(std::string_view name)
{
    for (size_t i = 0; i < kStageCount; ++i) {
        if (name == kStageNames[i]) return static_cast<Stage>(i);
    }
    return std::nullopt;
}

UniqueRef MakeViewRef(size_t hierarchy, size_t view)
{
    const KoRefBlock block = ViewRefBlock(hierarchy, view);
    return UniqueRef(KoSimMakeREF(block.m_fields));
}

// ---- Faults ----

void Faults::Set(Stage stage, const Fault& fault)
{
    Update(stage, [&](Fault& f) { f = fault; });
}

Fault Faults::Get(Stage stage) const
{
    if (!m_set.load(std::memory_order_acquire)) return Fault{};
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults[static_cast<size_t>(stage)];
}

void Faults::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.fill(Fault{});
    m_set.store(false, std::memory_order_release);
}

// ---- Platform ----

struct Platform::Sources {
    sim::Ptr<PI::ICpmSource> cpm;
    sim::Ptr<PI::IViewSource> view;
};

Platform::Platform(Model model, Options options)
    : m_core(std::make_shared<Core>(std::move(model), options)), m_sources(std::make_unique<Sources>())
{
    m_sources->cpm = new CCpmSource(m_core);
    m_sources->view = new CViewSource(m_core);
}

Platform::~Platform()
{
    Unregister();
    Shutdown();
}

namespace {

template <class I> sim::foundation::PluginFactory MakeFactory(const CorePtr& core, Stage stage, sim::Ptr<I> source)
{
    return [core, stage, source](IKoUnknown** ppPlugin) -> int32_t {
        const Fault fault = core->Enter(stage);
        if (!ppPlugin) return KO_R_INVALID_POINTER;
        *ppPlugin = nullptr;
        if (KoFailed(fault.returnCode)) return fault.returnCode;
        *ppPlugin = GiveAway(sim::Ptr<IKoUnknown>(source.get()));
        return fault.returnCode;
    };
}

constexpr const char* kCpmKey = "PICpmSource";
constexpr const char* kViewKey = "PIViewSource";

}  // namespace

void Platform::Register()
{
    sim::foundation::RegisterPlugin(kCpmKey, MakeFactory(m_core, Stage::CreateCpmSource, m_sources->cpm));
    sim::foundation::RegisterPlugin(kViewKey, MakeFactory(m_core, Stage::CreateViewSource, m_sources->view));
    m_registered = true;
}

void Platform::Unregister()
{
    if (!m_registered) return;
    sim::foundation::UnregisterPlugin(kCpmKey);
    sim::foundation::UnregisterPlugin(kViewKey);
    m_registered = false;
}

sim::Ptr<PI::ICpmSource> Platform::CpmSource() const { return m_sources->cpm; }
sim::Ptr<PI::IViewSource> Platform::ViewSource() const { return m_sources->view; }

Faults& Platform::faults() { return m_core->faults; }
const Model& Platform::model() const { return m_core->model; }

Counters Platform::counters() const
{
    Counters counters;
    for (size_t i = 0; i < kStageCount; ++i) counters.calls[i] = m_core->calls[i].load();
    counters.callbacks = m_core->callbacks.load();
    counters.droppedReplies = m_core->droppedReplies.load();
    counters.lastReadLcid = m_core->lastReadLcid.load();
    return counters;
}

void Platform::WaitIdle() { m_core->dispatcher.WaitIdle(); }
void Platform::Shutdown() { m_core->dispatcher.Shutdown(); }

}  // namespace sim::plant
