// The benchmarks' host: plant models, argument list, promise and the loaded add-on.
#include "bench/benchhost.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace bench {

namespace {

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Number(uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u", value);
    return buffer;
}

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "bench host: %s\n", why.c_str());
    std::abort();
}

}  // namespace

sim::plant::Model PumpLineModel(uint32_t children)
{
    using namespace sim::plant;
    Model model;
    model.nodes.reserve(children + 1);
    for (uint32_t i = 0; i < children; ++i) {
        const std::string number = Number(i);
        Node node;
        node.name = Ascii("Pump" + number);
        node.displayName.Set(kLcidInvariant, Ascii("Pump " + number));
        node.displayName.Set(kLcidEnglish, Ascii("Pump " + number));
        node.displayName.Set(kLcidGerman, Ascii("Pumpe " + number));
        node.path = Ascii("Waterworks/Filtration/Line3/Pump" + number);
        node.displayPath.Set(kLcidInvariant, Ascii("Waterworks/Filtration/Line 3/Pump " + number));
        node.displayPath.Set(kLcidEnglish, Ascii("Waterworks/Filtration/Line 3/Pump " + number));
        node.displayPath.Set(kLcidGerman, Ascii("Wasserwerk/Filtration/Linie 3/Pumpe " + number));
        model.nodes.push_back(std::move(node));
    }
    Node line;
    line.name = u"Line3";
    line.displayName.Set(kLcidEnglish, u"Line 3");
    line.displayName.Set(kLcidGerman, u"Linie 3");
    line.path = u"Waterworks/Filtration/Line3";
    line.displayPath.Set(kLcidEnglish, u"Waterworks/Filtration/Line 3");
    line.displayPath.Set(kLcidGerman, u"Wasserwerk/Filtration/Linie 3");
    line.children.reserve(children);
    for (uint32_t i = 0; i < children; ++i) line.children.push_back(i);
    model.nodes.push_back(std::move(line));

    View view;
    view.name = u"Equipment";
    view.displayName.Set(kLcidEnglish, u"Equipment");
    view.roots = model.nodes.back().children;
    Hierarchy hierarchy;
    hierarchy.name = u"Waterworks";
    hierarchy.displayName.Set(kLcidEnglish, u"Waterworks");
    hierarchy.views.push_back(std::move(view));
    model.hierarchies.push_back(std::move(hierarchy));
    return model;
}

// ---- CArguments ----

CArguments::CArguments(const KoRefBlock* parent, int32_t lcid)
{
    KoVariantInit(&m_values[0]);
    KoVariantInit(&m_values[1]);
    if (parent) {
        m_values[0].vt = KO_VT_REF;
        KoCopyREF(const_cast<KoRefBlock*>(parent), &m_values[0].refVal);
        m_values[1].vt = KO_VT_INT32;
        m_values[1].lVal = lcid;
        m_count = 2;
    } else {
        m_values[0].vt = KO_VT_INT32;
        m_values[0].lVal = lcid;
        m_count = 1;
    }
}

CArguments::~CArguments()
{
    KoVariantClear(&m_values[0]);
    KoVariantClear(&m_values[1]);
}

int32_t CArguments::Count(uint32_t* pCount)
{
    if (!pCount) return KO_R_INVALID_POINTER;
    *pCount = m_count;
    return KO_R_OK;
}

int32_t CArguments::GetArgument(uint32_t index, KOVARIANT* pValue)
{
    if (!pValue) return KO_R_INVALID_POINTER;
    if (index >= m_count) return KO_R_INVALID_ARGUMENTS;
    return KoVariantCopy(pValue, &m_values[index]);
}

// ---- CPromise ----

int32_t CPromise::SetError(int32_t code, void*)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_error = code;
        m_result.reset();
        m_done.store(true, std::memory_order_release);
    }
    m_completed.notify_all();
    return KO_R_OK;
}

int32_t CPromise::SetResult(IKoArrayVariant* pResult)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = pResult;
        m_done.store(true, std::memory_order_release);
    }
    m_completed.notify_all();
    return KO_R_OK;
}

uint32_t CPromise::Wait()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_done.load(std::memory_order_acquire); });
    uint32_t size = 0;
    if (m_result) m_result->GetSize(&size);
    return size;
}

void CPromise::DropResult()
{
    CKoPtr<IKoArrayVariant> result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        result = std::move(m_result);
    }
}

// ---- CAddon ----

CAddon& CAddon::Get()
{
    static CAddon* s_addon = new CAddon();  // never unloaded: platforms may outlive main
    return *s_addon;
}

CAddon::CAddon()
{
    m_library = dlopen(TALVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!m_library) Fail(std::string("cannot load the add-on: ") + dlerror());
    auto init = reinterpret_cast<KoInitModuleFn>(dlsym(m_library, "KoInitModule"));
    auto create = reinterpret_cast<KoCreateInstanceModuleFn>(dlsym(m_library, "KoCreateInstanceModule"));
    if (!init || !create) Fail("the add-on lacks its module functions");
    if (KoFailed(init())) Fail("KoInitModule failed");
    UUID iid{};
    KoUUIDFromString(REP::IID_IReportingExtension_Text, &iid);
    void* pv = nullptr;
    if (KoFailed(create(REP::CLSID_Talvik, nullptr, iid, nullptr, &pv)) || !pv) Fail("no component");
    m_extension = CKoPtr<REP::IReportingExtension>::Attach(static_cast<REP::IReportingExtension*>(pv));
}

void CAddon::Bind(sim::plant::Platform& platform)
{
    if (m_bound == &platform) return;
    if (m_bound) {
        m_extension->Deactivate();
        m_bound->Unregister();
    }
    platform.Register();
    if (KoFailed(m_extension->Activate())) Fail("activation failed");
    m_bound = &platform;
}

void CAddon::Unbind(sim::plant::Platform& platform)
{
    if (m_bound != &platform) return;
    m_extension->Deactivate();
    platform.Unregister();
    m_bound = nullptr;
}

// ---- CEnvironment ----

CEnvironment::CEnvironment(uint32_t n, sim::plant::Options options)
    : children(n), platform(PumpLineModel(n), options), parent(sim::plant::MakeNodeRef(PumpLineParent(n)))
{
}

CEnvironment::CEnvironment(sim::plant::Model model, sim::plant::NodeIndex parentIndex, sim::plant::Options options)
    : children(static_cast<uint32_t>(model.nodes.at(parentIndex).children.size())),
      platform(std::move(model), options),
      parent(sim::plant::MakeNodeRef(parentIndex))
{
}

CEnvironment::~CEnvironment() { CAddon::Get().Unbind(platform); }

namespace {

uint32_t InvokeAndWait(CEnvironment& /*env*/, uint32_t methodId, const KoRefBlock* parent, uint32_t lcid)
{
    CAddon& addon = CAddon::Get();
    CKoPtr<CArguments> ptrArguments(new CArguments(parent, static_cast<int32_t>(lcid)));
    CKoPtr<CPromise> ptrPromise(new CPromise());
    const int32_t result = addon.Extension()->Invoke(methodId, ptrArguments.get(), ptrPromise.get());
    if (KoFailed(result)) Fail("Invoke failed: " + std::to_string(result));
    const uint32_t records = ptrPromise->Wait();
    ptrPromise->DropResult();
    return records;
}

}  // namespace

uint32_t InvokeChildren(CEnvironment& env, uint32_t lcid) { return InvokeAndWait(env, 2, env.parent.get(), lcid); }

uint32_t InvokeHierarchies(CEnvironment& env, uint32_t lcid) { return InvokeAndWait(env, 1, nullptr, lcid); }

uint32_t InvokeChildrenOf(CEnvironment& env, sim::plant::NodeIndex node, uint32_t lcid)
{
    const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(node);
    return InvokeAndWait(env, 2, ref.get(), lcid);
}

}  // namespace bench
