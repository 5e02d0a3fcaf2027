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
// Beside the sources, what the host shows of the model besides the add-on's records: the views
// with their sizes (ListViews), search over every node (Search), where a node sits in its view
// (PlacesAbove, ResolvePath) and what the model knows of a node (Describe).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pi/pi_interfaces.h"
#include "platform/kocore.h"
#include "sim/common/simobject.h"
#include "sim/plant/model.h"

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
    }

private:
    mutable std::mutex m_mutex;
    std::array<Fault, kStageCount> m_faults{};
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
    unsigned threads = 4;  // size of the callback pool; 0 counts as 1
    bool synchronous = false;  // call replies back during the call itself, on the caller's thread
};

// Owns a REF made by the core library.
using UniqueRef = sim::Ref;

constexpr uint32_t kRefMagic = 0x54564B31;
// The REF of a node: {kRefMagic, index + 1, 0, 0, 0, 0}, unique within the model.
UniqueRef MakeNodeRef(NodeIndex index);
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
UniqueRef MakeViewRef(size_t hierarchy, size_t view);
struct ViewPlace {
    size_t hierarchy = 0;
    size_t view = 0;
};
// The view a REF names, if the model has it.
std::optional<ViewPlace> FindView(const Model& model, const KoRefBlock* ref);

// ---- Views ----

struct ViewInfo {
    std::string name;  // UTF-8, as every text below
    std::string displayName;  // in the LCID asked for (Texts::Resolve)
    KoRefBlock ref{};  // its text form is the host's (KoSimRefToText)
    size_t nodes = 0;  // the distinct nodes the view reaches from its roots, the roots included
};
struct HierarchyInfo {
    std::string name;
    std::string displayName;
    std::vector<ViewInfo> views;
    Hierarchy::Loaded loaded;  // for a hierarchy loaded from files (model.h)
};
struct ViewList {
    std::vector<HierarchyInfo> hierarchies;
    size_t nodes = 0;  // the model's nodes
    // The nodes that no view reaches: those of the model, and those of the loaded files that were
    // left out of it for that reason.
    size_t unreached = 0;
};
ViewList ListViews(const Model& model, uint32_t lcid);

// ---- Where a node is ----

// A node's place in its view: the view where the node's path begins, and the nodes above it from
// that view's root down to its parent (empty for a root). The chain is the one the node's path
// names (the first place where the node is met walking the views in order).
struct Placement {
    KoRefBlock view{};
    std::vector<KoRefBlock> above;
};
// Nothing for a REF that names no node, and for a node that no view reaches.
std::optional<Placement> PlacesAbove(const Model& model, const KoRefBlock* node);
// The node that a path names ("RiversideWaterWorks/Storage/T301": names from a view's root down,
// "\/" for a '/' inside a name, "\\" for a '\'), trying the views in order and, where several
// siblings share a name, every one of them; the first node found in view order.
std::optional<KoRefBlock> ResolvePath(const Model& model, std::string_view utf8Path);

// ---- Search ----

struct SearchHit {
    KoRefBlock ref{};
    std::string name;
    std::string displayName;
    std::string path;
    std::string displayPath;
    std::optional<Placement> placement;  // the node's view and the places above it; none when no
        // view reaches the node
    // 0 the name, display name or id is the text, 1 the name or display name begins with it,
    // 2 holds it, 3 only the path holds it (a node below a match).
    int rank = 0;
};
struct SearchResult {
    size_t total = 0;  // every node that matches
    std::vector<SearchHit> hits;  // at most `limit`, best first
    bool more = false;  // the answer's size ended the hits before `limit` or `total` did
};
constexpr size_t kDefaultSearchLimit = 100;
// The most hits an answer may ask for, and the most bytes its hits' texts and REFs may take
// (SearchHitBytes): a hit deep in a chain of places carries every place above it, so the count
// alone does not bound an answer.
constexpr size_t kMaxSearchLimit = 10000;
constexpr size_t kMaxSearchBytes = size_t{8} << 20;
// Every node of the model (every view) whose name, display name for `lcid`, path or id (the REF
// in the host's text form, whole, or for a loaded node its NodeId as a file writes it, whole:
// "ns=1;i=5", read with each file's namespace table) holds the text, compared after simple Unicode case folding
// ("ä" finds "Ä"; "ss" does not find "ß"). Best first: the name or display name is the text, then
// begins with it, then holds it, then only the path holds it; within each, in model order. An
// empty text (after trimming nothing) matches nothing.
// The hits end at `limit`, or before the hit that would take them past `maxBytes` (`more` says
// so); the first hit is always there.
SearchResult Search(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit = kDefaultSearchLimit,
                    size_t maxBytes = kMaxSearchBytes);

// One hit as SearchEach hands it over: the model's texts, and the paths and places written from
// the node's chain of parents into buffers that the next hit reuses. Valid during the call only.
struct SearchHitView {
    KoRefBlock ref{};
    int rank = 0;  // as SearchHit's
    std::u16string_view name;
    std::u16string_view displayName;  // for the LCID asked for
    std::u16string_view path;
    std::u16string_view displayPath;
    bool placed = false;  // a view reaches the node: `view` and `above` say where
    KoRefBlock view{};
    std::vector<KoRefBlock> above;  // root first
};
// Search's hits one at a time, best first, at most `limit`, until `take` returns false; returns
// the total. Nothing of a hit outlives its call, so an answer written straight from the views
// costs what is written and no more.
size_t SearchEach(const Model& model, std::string_view utf8Text, uint32_t lcid, size_t limit,
                  const std::function<bool(const SearchHitView&)>& take);
// What a hit counts against a byte ceiling: the UTF-8 of its four texts and the text forms of
// its REF, its view's and those of the places above it.
size_t SearchHitBytes(const SearchHitView& hit);

// Builds what Search, PlacesAbove and ListViews keep of a model (folded names in one block, the
// views' sizes), once; the platform does it for its model. A model without it (or changed since)
// gets a temporary one per call.
void IndexModel(Model& model);

// ---- What the model knows of a node ----

struct NodeReference {
    bool forward = true;
    std::string type;  // the reference type's name ("HasComponent"), or its NodeId when unnamed
    std::optional<KoRefBlock> target;  // when the target is a node of the model
    std::string targetText;  // the target's NodeId as the file writes it, or its path
};
struct NodeDetails {
    std::string name;
    std::vector<std::pair<uint32_t, std::string>> displayNames;  // every text, by LCID
    std::string displayName;  // for the LCID asked for
    std::string path;
    std::string displayPath;
    size_t children = 0;
    // A node from a NodeSet2 file; empty for the built-in plant and models built by code.
    std::string nodeId;  // as the file writes it, with the file's namespace index ("ns=1;i=5")
    std::string namespaceUri;
    std::string browseName;  // with its namespace index ("1:Pump")
    std::string nodeClass;  // "Object", "Variable", ...
    std::optional<KoRefBlock> typeDefinition;
    std::string typeDefinitionText;
    std::string dataType;
    std::optional<std::string> value;  // the value's XML as the file gives it
    std::string description;
    std::vector<NodeReference> references;  // the file's, in its order; for a built-in node its
        // children (forward) and parents (inverse)
};
std::optional<NodeDetails> Describe(const Model& model, const KoRefBlock* node, uint32_t lcid);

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
