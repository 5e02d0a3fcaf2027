// The host side of the reliability tests, on the host kit: the dlopen'ed add-on with its live-object
// queries, a counting argument list, and a recording promise whose end is observable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/kobject.h"
#include "platform/koarray.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/host/kit/hostkit.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/plant/plant.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVIK_TEST_TSAN 1
#endif
#if __has_feature(address_sanitizer)
#define TALVIK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TALVIK_TEST_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALVIK_TEST_ASAN 1
#endif

namespace reliability {

// Every wait on the add-on or the platform is bounded by this; a test never sleeps.
constexpr std::chrono::seconds kWaitLimit{120};

// The counted test variant of the add-on, loaded through the host kit, with its live-object
// queries. Every step of the module's life is the test's.
class CAddonLibrary {
public:
    explicit CAddonLibrary(const std::string& path)
    {
        m_library = host::CAddonLibrary::Open(path, m_error);
        if (!m_library) return;
        m_liveTotal = reinterpret_cast<int64_t (*)()>(m_library->Symbol("TalvikLiveObjects"));
        m_liveOf = reinterpret_cast<int64_t (*)(const char*)>(m_library->Symbol("TalvikLiveObjectsOf"));
    }
    CAddonLibrary(const CAddonLibrary&) = delete;
    CAddonLibrary& operator=(const CAddonLibrary&) = delete;

    bool ok() const { return m_library && m_library->IsOpen(); }
    const std::string& error() const { return m_error; }

    int32_t Init() const { return m_library->Init(); }
    int32_t Exit() const { return m_library->Exit(); }
    // The component through REP::IReportingExtension, with the caller's reference.
    CKoPtr<REP::IReportingExtension> Create(int32_t* pResult = nullptr) const
    {
        CKoPtr<REP::IReportingExtension> ptrExtension;
        ptrExtension.attach(m_library->Create(pResult).detach());
        return ptrExtension;
    }

    bool counted() const { return m_liveTotal && m_liveOf; }
    int64_t LiveTotal() const { return m_liveTotal ? m_liveTotal() : -1; }
    int64_t LiveOf(const char* kind) const { return m_liveOf ? m_liveOf(kind) : -1; }

    void Close()
    {
        if (m_library) m_library->Close();
    }
    // Whether the loader still has the library (after Close: whether dlclose really unloaded it).
    static bool StillLoaded(const std::string& path) { return host::CAddonLibrary::StillLoaded(path); }

private:
    std::unique_ptr<host::CAddonLibrary> m_library;
    std::string m_error;
    int64_t (*m_liveTotal)() = nullptr;
    int64_t (*m_liveOf)(const char*) = nullptr;
};

// Counted-class groups of the counted variant, as TalvikLiveObjectsOf names them.
inline const char* const kLiveKinds[] = {"components", "methods", "replies", "arrays", "maps", "strings"};

// ---- values ----

inline KOVARIANT Int32Value(int32_t v)
{
    KOVARIANT out;
    KoVariantInit(&out);
    out.vt = KO_VT_INT32;
    out.lVal = v;
    return out;
}

// A variant with a new string of exactly these UTF-16 units (up to the first zero, as a KOSTR
// reads); the caller clears it.
inline KOVARIANT StringValue(const std::u16string& text)
{
    KOVARIANT out;
    KoVariantInit(&out);
    out.vt = KO_VT_STRING;
    out.strVal = KoCreateString(text.c_str());
    return out;
}

// A variant owning a copy of ref (null stays a REF variant without a REF).
inline KOVARIANT RefValue(const KoRefBlock* ref)
{
    KOVARIANT out;
    KoVariantInit(&out);
    out.vt = KO_VT_REF;
    out.refVal = nullptr;
    if (ref) KoCopyREF(const_cast<REF>(ref), &out.refVal);
    return out;
}

// ---- argument list ----

// The kit's argument list, counting its calls, and able to fail Count or one GetArgument or to
// claim another count than it holds.
class CFakeArguments final : public host::CArguments {
public:
    // Takes the variants over (they are cleared when the list goes).
    explicit CFakeArguments(std::vector<KOVARIANT> values = {})
    {
        for (const KOVARIANT& value : values) Add(value);
    }

    int32_t countResult = KO_R_OK;  // negative: Count fails with it
    int64_t failArgumentAt = -1;  // this index's GetArgument fails with argumentResult
    int32_t argumentResult = KO_R_FAIL;
    // A count other than the number of values held (an index past them then fails).
    int64_t claimedCount = -1;

    int32_t Count(uint32_t* pCount) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_countCalls;
        if (!pCount) return KO_R_INVALID_POINTER;
        if (KoFailed(countResult)) return countResult;
        if (claimedCount < 0) return host::CArguments::Count(pCount);
        *pCount = static_cast<uint32_t>(claimedCount);
        return KO_R_OK;
    }
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_argumentCalls;
        if (pValue && static_cast<int64_t>(index) == failArgumentAt) return argumentResult;
        return host::CArguments::GetArgument(index, pValue);
    }

    uint32_t CountCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_countCalls;
    }
    uint32_t ArgumentCalls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_argumentCalls;
    }

private:
    mutable std::mutex m_mutex;
    uint32_t m_countCalls = 0;
    uint32_t m_argumentCalls = 0;
};

// ---- promise ----

// One completion as the promise saw it: an error code, or the array read out at once.
struct Completion {
    bool isError = false;
    int32_t code = 0;
    bool nullArray = false;
    uint32_t size = 0;
    std::vector<std::u16string> names;  // "name" of each record
    bool wellFormed = true;  // every element a map with the six keys and the right tags
};

// What the host learns about one promise; it outlives the promise so that its release is seen.
struct PromiseLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Completion> completions;
    bool released = false;
    uint32_t addRefs = 0;
    uint32_t releases = 0;

    // Waits until the promise object is gone (every reference dropped). False on timeout.
    bool WaitReleased(std::chrono::seconds limit = kWaitLimit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return released; });
    }
    std::vector<Completion> Completions()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
};

// The kit's promise, recording every completion (reading the array at once, keeping nothing of
// it) and telling the log when it is destroyed.
class CFakePromise final : public host::CPromise {
public:
    explicit CFakePromise(std::shared_ptr<PromiseLog> log, bool readRecords = true)
        : m_log(std::move(log)), m_readRecords(readRecords)
    {
    }
    ~CFakePromise() override
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->released = true;
        m_log->changed.notify_all();
    }

    int32_t SetError(int32_t code, void* pDetail) override
    {
        Completion c;
        c.isError = true;
        c.code = code;
        Add(std::move(c));
        return host::CPromise::SetError(code, pDetail);
    }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        Completion c;
        c.nullArray = pResult == nullptr;
        if (pResult) {
            pResult->GetSize(&c.size);
            if (m_readRecords) {
                for (uint32_t i = 0; i < c.size; ++i) {
                    host::Record record;
                    std::string error;
                    if (!host::ReadRecord(pResult, i, record, error) || !record.wellFormed) c.wellFormed = false;
                    c.names.push_back(std::move(record.name));
                }
            }
        }
        Add(std::move(c));
        const int32_t result = host::CPromise::SetResult(pResult);
        // The records go when the add-on lets them go, as before the promise saw them.
        DropResult();
        return result;
    }

private:
    void Add(Completion c)
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->completions.push_back(std::move(c));
        m_log->changed.notify_all();
    }

    std::shared_ptr<PromiseLog> m_log;
    const bool m_readRecords;
};

// ---- expected results from the model ----

// Names of the nodes of the first view of the first hierarchy: what method 1 lists.
inline std::vector<std::u16string> RootNames(const sim::plant::Model& model)
{
    std::vector<std::u16string> names;
    for (sim::plant::NodeIndex i : model.hierarchies.front().views.front().roots) names.push_back(model.nodes[i].name);
    return names;
}

inline std::vector<std::u16string> ChildNames(const sim::plant::Model& model, sim::plant::NodeIndex parent)
{
    std::vector<std::u16string> names;
    for (sim::plant::NodeIndex i : model.nodes[parent].children) names.push_back(model.nodes[i].name);
    return names;
}

// The built-in plant with the first root's children listed as roots of the first view as well, so
// that both listings have several nodes (a fault on one item then shows beside the others).
inline sim::plant::Model WideModel()
{
    sim::plant::Model model = sim::plant::BuiltInModel();
    std::vector<sim::plant::NodeIndex>& roots = model.hierarchies.front().views.front().roots;
    const std::vector<sim::plant::NodeIndex> extra = model.nodes[roots.front()].children;
    roots.insert(roots.end(), extra.begin(), extra.end());
    return model;
}

// The first node of the first view that has children.
inline sim::plant::NodeIndex NodeWithChildren(const sim::plant::Model& model)
{
    for (sim::plant::NodeIndex i : model.hierarchies.front().views.front().roots) {
        if (!model.nodes[i].children.empty()) return i;
    }
    return model.hierarchies.front().views.front().roots.front();
}

}  // namespace reliability
