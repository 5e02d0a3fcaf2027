// The benchmarks' reporting host: the plant models they read, and the add-on (loaded through the
// host kit) bound to one simulated platform at a time. Argument lists and promises are the kit's.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/reporting.h"
#include "sim/host/kit/hostkit.h"
#include "sim/plant/plant.h"

namespace bench {

// A plant whose first view lists `children` pumps at its root, and one parent node ("Line 3")
// that has the same pumps as its children, so that method 1 and method 2 read the same nodes.
// Names, display names in English and German, paths and display paths of realistic length.
sim::plant::Model PumpLineModel(uint32_t children);
// The index of the parent node in PumpLineModel.
inline sim::plant::NodeIndex PumpLineParent(uint32_t children) { return children; }

// The add-on, loaded once per process the way the host loads it.
class CAddon {
public:
    // Aborts the process with a message when the add-on cannot be loaded.
    static CAddon& Get();

    REP::IReportingExtension* Extension() const noexcept { return m_addon->extension(); }
    // Binds the add-on to `platform`: the previous binding is deactivated, the platform's sources
    // are registered and the add-on activated again, so that its methods hold this platform's sources.
    void Bind(sim::plant::Platform& platform);
    // Deactivates the add-on if it is bound to `platform`, before that platform goes away.
    void Unbind(sim::plant::Platform& platform);

private:
    CAddon();
    std::unique_ptr<host::CAddon> m_addon;
    sim::plant::Platform* m_bound = nullptr;
};

// One plant served by one platform, with the REF of the parent whose children method 2 reads.
struct CEnvironment {
    CEnvironment(uint32_t children, sim::plant::Options options);
    // A given model (a loaded information model, say), whose node `parentIndex` method 2 reads.
    CEnvironment(sim::plant::Model model, sim::plant::NodeIndex parentIndex, sim::plant::Options options);
    ~CEnvironment();
    uint32_t children;
    sim::plant::Platform platform;
    sim::plant::UniqueRef parent;
};

// One invocation on the add-on, which must be bound to env's platform (CAddon::Bind), waited
// for; returns the number of records the host received. The result is released before
// returning, so the records' destruction is part of the call.
uint32_t InvokeChildren(CEnvironment& env, uint32_t lcid = sim::plant::kLcidEnglish);
uint32_t InvokeHierarchies(CEnvironment& env, uint32_t lcid = sim::plant::kLcidEnglish);
// Method 2 for any node of env's model.
uint32_t InvokeChildrenOf(CEnvironment& env, sim::plant::NodeIndex node, uint32_t lcid = sim::plant::kLcidEnglish);

}  // namespace bench
