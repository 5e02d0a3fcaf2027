// The host side of the reliability tests: the dlopen'ed add-on, a counting argument list, a
// counting promise whose end is observable, and readers of the result arrays.
#pragma once

#include <dlfcn.h>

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

// The add-on as a host loads it: dlopen(RTLD_NOW | RTLD_LOCAL) and the module functions by name.
// The counted test variant also answers the live-object queries.
class CAddonLibrary {
public:
    explicit CAddonLibrary(const std::string& path) : m_path(path)
    {
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            m_error = dlerror();
            return;
        }
        m_init = reinterpret_cast<KoInitModuleFn>(dlsym(m_handle, "KoInitModule"));
        m_exit = reinterpret_cast<KoExitModuleFn>(dlsym(m_handle, "KoExitModule"));
        m_create = reinterpret_cast<KoCreateInstanceModuleFn>(dlsym(m_handle, "KoCreateInstanceModule"));
        m_liveTotal = reinterpret_cast<int64_t (*)()>(dlsym(m_handle, "TalvikLiveObjects"));
        m_liveOf = reinterpret_cast<int64_t (*)(const char*)>(dlsym(m_handle, "TalvikLiveObjectsOf"));
        if (!m_init || !m_exit || !m_create) m_error = "a module function is missing";
        if (KoFailed(KoUUIDFromString(REP::IID_IReportingExtension_Text, &m_iid))) m_error = "extension id does not parse";
    }
    ~CAddonLibrary() { Close(); }
    CAddonLibrary(const CAddonLibrary&) = delete;
    CAddonLibrary& operator=(const CAddonLibrary&) = delete;

    bool ok() const { return m_handle && m_error.empty(); }
    const std::string& error() const { return m_error; }

    int32_t Init() const { return m_init(); }
    int32_t Exit() const { return m_exit(); }
    // The component through REP::IReportingExtension, with the caller's reference.
    CKoPtr<REP::IReportingExtension> Create(int32_t* pResult = nullptr) const
    {
        void* pv = nullptr;
        const int32_t hr = m_create(REP::CLSID_Talvik, nullptr, m_iid, nullptr, &pv);
        if (pResult) *pResult = hr;
        return CKoPtr<REP::IReportingExtension>::Attach(KoSucceeded(hr) ? static_cast<REP::IReportingExtension*>(pv)
                                                                         : nullptr);
    }

    bool counted() const { return m_liveTotal && m_liveOf; }
    int64_t LiveTotal() const { return m_liveTotal ? m_liveTotal() : -1; }
    int64_t LiveOf(const char* kind) const { return m_liveOf ? m_liveOf(kind) : -1; }

    void Close()
    {
        if (m_handle) dlclose(m_handle);
        m_handle = nullptr;
    }
    // Whether the loader still has the library (after Close: whether dlclose really unloaded it).
    static bool StillLoaded(const std::string& path)
    {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (!h) return false;
        dlclose(h);
        return true;
    }

private:
    std::string m_path;
    std::string m_error;
    void* m_handle = nullptr;
    KoInitModuleFn m_init = nullptr;
    KoExitModuleFn m_exit = nullptr;
    KoCreateInstanceModuleFn m_create = nullptr;
    int64_t (*m_liveTotal)() = nullptr;
    int64_t (*m_liveOf)(const char*) = nullptr;
    UUID m_iid{};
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

// The host's argument list: owns its variants, hands out copies, counts its calls, and can fail
// Count or one GetArgument.
class CFakeArguments final : public CKoObject<CFakeArguments, REP::IReportingArguments> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CFakeArguments> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CFakeArguments, IID_IKoUnknown, REP::IReportingArguments)};

    // Takes the variants over (they are cleared when the list goes).
    explicit CFakeArguments(std::vector<KOVARIANT> values = {}) : m_values(std::move(values)) {}

    int32_t countResult = KO_R_OK;      // negative: Count fails with it
    int64_t failArgumentAt = -1;        // this index's GetArgument fails with argumentResult
    int32_t argumentResult = KO_R_FAIL;
    // A count other than the number of values held (an index past them then fails).
    int64_t claimedCount = -1;

    int32_t Count(uint32_t* pCount) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_countCalls;
        if (!pCount) return KO_R_INVALID_POINTER;
        if (KoFailed(countResult)) return countResult;
        *pCount = claimedCount >= 0 ? static_cast<uint32_t>(claimedCount) : static_cast<uint32_t>(m_values.size());
        return KO_R_OK;
    }
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_argumentCalls;
        if (!pValue) return KO_R_INVALID_POINTER;
        if (static_cast<int64_t>(index) == failArgumentAt) return argumentResult;
        if (index >= m_values.size()) return KO_R_INVALID_ARGUMENTS;
        return KoVariantCopy(pValue, &m_values[index]);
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
    friend uint32_t KoInternal::KoReleaseCounted<CFakeArguments>(CFakeArguments*, CKoAtomicRefCount&) noexcept;
    ~CFakeArguments()
    {
        for (KOVARIANT& v : m_values) KoVariantClear(&v);
    }

    mutable std::mutex m_mutex;
    std::vector<KOVARIANT> m_values;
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
    bool wellFormed = true;             // every element a map with the six keys and the right tags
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

inline std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// Reads one node record: its name, and whether it has exactly the six keys with their tags.
inline bool ReadRecord(IKoArrayVariant* pArray, uint32_t index, std::u16string* pName)
{
    KOVARIANT element;
    KoVariantInit(&element);
    bool ok = KoSucceeded(pArray->GetAt(index, &element)) && element.vt == KO_VT_UNKNOWN && element.punkVal;
    CKoPtr<IKoMapStringToVariant> ptrMap;
    if (ok) ok = KoSucceeded(element.punkVal->QueryInterface(IID_IKoMapStringToVariant, ptrMap.put_void()));
    KoVariantClear(&element);
    if (!ok) return false;
    uint32_t size = 0;
    ptrMap->GetSize(&size);
    ok = size == 6;
    struct Key {
        const char16_t* name;
        uint16_t vt;
    };
    // "id" may be empty when the REF could not be copied.
    static const Key kKeys[] = {{u"name", KO_VT_STRING},        {u"displayName", KO_VT_STRING}, {u"id", KO_VT_REF},
                                {u"path", KO_VT_STRING},        {u"displayPath", KO_VT_STRING},
                                {u"hasChildren", KO_VT_BOOL}};
    for (const Key& key : kKeys) {
        KOSTR keyText = KoCreateString(key.name);
        KOVARIANT value;
        KoVariantInit(&value);
        const bool got = KoSucceeded(ptrMap->GetValue(keyText, &value));
        KoDestroyString(keyText);
        if (!got || (value.vt != key.vt && !(key.vt == KO_VT_REF && value.vt == KO_VT_EMPTY))) ok = false;
        if (got && key.vt == KO_VT_BOOL && value.boolVal != 1) ok = false;
        if (got && key.vt == KO_VT_STRING && std::u16string(key.name) == u"name" && pName)
            *pName = Text(value.strVal);
        KoVariantClear(&value);
    }
    return ok;
}

// The host's promise: records every completion (reading the array at once), counts its
// references, and tells the log when it is destroyed.
class CFakePromise final : public CKoObject<CFakePromise, REP::IReportingPromise> {
public:
    static constexpr KoInternal::KoInterfaceEntry<CFakePromise> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CFakePromise, IID_IKoUnknown, REP::IReportingPromise)};

    explicit CFakePromise(std::shared_ptr<PromiseLog> log, bool readRecords = true)
        : m_log(std::move(log)), m_readRecords(readRecords)
    {
    }

    int32_t PromiseReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetError(int32_t code, void*) override
    {
        Completion c;
        c.isError = true;
        c.code = code;
        Add(std::move(c));
        return KO_R_OK;
    }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        Completion c;
        c.nullArray = pResult == nullptr;
        if (pResult) {
            pResult->GetSize(&c.size);
            if (m_readRecords) {
                for (uint32_t i = 0; i < c.size; ++i) {
                    std::u16string name;
                    if (!ReadRecord(pResult, i, &name)) c.wellFormed = false;
                    c.names.push_back(std::move(name));
                }
            }
        }
        Add(std::move(c));
        return KO_R_OK;
    }

private:
    friend uint32_t KoInternal::KoReleaseCounted<CFakePromise>(CFakePromise*, CKoAtomicRefCount&) noexcept;
    ~CFakePromise()
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        m_log->released = true;
        m_log->changed.notify_all();
    }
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
