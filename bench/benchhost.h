// A minimal reporting host for the benchmarks: the plant models they read, the argument list and
// promise of an invocation, and the dlopen'ed add-on bound to one simulated platform at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/kobject.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/plant/plant.h"

namespace bench {

// A plant whose first view lists `children` pumps at its root, and one parent node ("Line 3")
// that has the same pumps as its children, so that method 1 and method 2 read the same nodes.
// Names, display names in English and German, paths and display paths of realistic length.
sim::plant::Model PumpLineModel(uint32_t children);
// The index of the parent node in PumpLineModel.
inline sim::plant::NodeIndex PumpLineParent(uint32_t children) { return children; }

// The argument list of method 2 (parent REF, LCID) or method 1 (LCID only).
class CArguments final : public CKoObject<CArguments, REP::IReportingArguments> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CArguments> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CArguments, IID_IKoUnknown, REP::IReportingArguments)};

    // parent is copied; null gives a method-1 list holding only the LCID.
    CArguments(const KoRefBlock* parent, int32_t lcid);
    ~CArguments();

    int32_t Count(uint32_t* pCount) override;
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override;

private:
    KOVARIANT m_values[2];
    uint32_t m_count = 0;
};

// The promise of one invocation: keeps the result (or the error) and wakes a waiting host thread.
class CPromise final : public CKoObject<CPromise, REP::IReportingPromise> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CPromise> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CPromise, IID_IKoUnknown, REP::IReportingPromise)};

    int32_t PromiseReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetError(int32_t code, void* pDetail) override;
    int32_t PromiseReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetResult(IKoArrayVariant* pResult) override;

    // Blocks until the first completion; then the number of records (0 after an error).
    uint32_t Wait();
    bool Done() const noexcept { return m_done.load(std::memory_order_acquire); }
    // Drops the result, which destroys the records.
    void DropResult();

private:
    std::mutex m_mutex;
    std::condition_variable m_completed;
    std::atomic<bool> m_done{false};
    CKoPtr<IKoArrayVariant> m_result;
    int32_t m_error = 0;
};

// The add-on, loaded once per process the way the host loads it.
class CAddon {
public:
    // Aborts the process with a message when the add-on cannot be loaded.
    static CAddon& Get();

    REP::IReportingExtension* Extension() const noexcept { return m_extension.get(); }
    // Binds the add-on to `platform`: the previous binding is deactivated, the platform's sources
    // are registered and the add-on activated again, so that its methods hold this platform's sources.
    void Bind(sim::plant::Platform& platform);
    // Deactivates the add-on if it is bound to `platform`, before that platform goes away.
    void Unbind(sim::plant::Platform& platform);

private:
    CAddon();
    void* m_library = nullptr;
    CKoPtr<REP::IReportingExtension> m_extension;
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

// One invocation on the add-on, which must be bound to env's platform (CAddon::Bind), waited for; returns the number of records the host received. The result is
// released before returning, so the records' destruction is part of the call.
uint32_t InvokeChildren(CEnvironment& env, uint32_t lcid = sim::plant::kLcidEnglish);
uint32_t InvokeHierarchies(CEnvironment& env, uint32_t lcid = sim::plant::kLcidEnglish);
// Method 2 for any node of env's model.
uint32_t InvokeChildrenOf(CEnvironment& env, sim::plant::NodeIndex node, uint32_t lcid = sim::plant::kLcidEnglish);

}  // namespace bench
