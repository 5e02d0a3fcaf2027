// The benchmarks' host: plant models, argument list, promise and the loaded add-on.
#include "bench/benchhost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace bench {

namespace {

// Widens each char to one UTF-16 unit without decoding, so the text must be 7-bit; a UTF-8 umlaut
// would come out as two wrong characters.
std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Pads to at least four digits but never cuts: 42 gives "0042" and 12345 gives "12345". The
// largest uint32_t has ten digits, which fits the buffer.
std::string Number(uint32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u", value);
    return buffer;
}

// A benchmark that waits this long has hung.
constexpr std::chrono::minutes kNoAnswerLimit{10};

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "bench host: %s\n", why.c_str());
    std::abort();
}

}  // namespace

// The pumps take indices 0 to children - 1 and the line is appended last, so its index equals
// children, which PumpLineParent relies on. For 1000 pumps they are nodes 0 to 999 and the line is
// node 1000.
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
    // Reads the child list back from the model, because the local line was moved from above.
    view.roots = model.nodes.back().children;
    Hierarchy hierarchy;
    hierarchy.name = u"Waterworks";
    hierarchy.displayName.Set(kLcidEnglish, u"Waterworks");
    hierarchy.views.push_back(std::move(view));
    model.hierarchies.push_back(std::move(hierarchy));
    return model;
}

// ---- CAddon ----

CAddon& CAddon::Get()
{
    static CAddon* s_addon = new CAddon();  // never unloaded: platforms may outlive main
    return *s_addon;
}

CAddon::CAddon()
{
    std::string error;
    m_addon = host::CAddon::Load(TALVIK_LIBRARY_PATH, error);
    if (!m_addon) Fail(error);
}

// Binding the platform already bound returns at once, so a benchmark can call this before each
// run. Otherwise the old platform is still called here to unregister, so it must be alive; the
// environment's destructor ensures that by unbinding first.
void CAddon::Bind(sim::plant::Platform& platform)
{
    if (m_bound == &platform) return;
    if (m_bound) {
        m_addon->Deactivate();
        m_bound->Unregister();
    }
    platform.Register();
    if (KoFailed(m_addon->Activate())) Fail("activation failed");
    m_bound = &platform;
}

void CAddon::Unbind(sim::plant::Platform& platform)
{
    // Leaves the add-on alone when it has since been bound to another platform, so destroying an
    // idle environment does not disturb the current one.
    if (m_bound != &platform) return;
    m_addon->Deactivate();
    platform.Unregister();
    m_bound = nullptr;
}

// ---- CEnvironment ----

CEnvironment::CEnvironment(uint32_t n, sim::plant::Options options)
    : children(n), platform(PumpLineModel(n), options), parent(sim::plant::MakeNodeRef(PumpLineParent(n)))
{
}

// Members are initialised in the order of their declaration, so the children are counted before
// the model is moved into the platform. An index outside the model throws from at().
CEnvironment::CEnvironment(sim::plant::Model model, sim::plant::NodeIndex parentIndex, sim::plant::Options options)
    : children(static_cast<uint32_t>(model.nodes.at(parentIndex).children.size())),
      platform(std::move(model), options),
      parent(sim::plant::MakeNodeRef(parentIndex))
{
}

// The body runs before the members are destroyed, so the platform still exists while it is
// unregistered.
CEnvironment::~CEnvironment() { CAddon::Get().Unbind(platform); }

namespace {

// The argument list holds the parent's REF first, if there is one, and then the LCID. Method 1
// passes no parent, so its list is the LCID alone.
uint32_t InvokeAndWait(CEnvironment& /*env*/, uint32_t methodId, const KoRefBlock* parent, uint32_t lcid)
{
    CAddon& addon = CAddon::Get();
    sim::Ptr<host::CArguments> ptrArguments = sim::Make<host::CArguments>();
    if (parent) ptrArguments->AddRefValue(parent);
    ptrArguments->AddInt32(static_cast<int32_t>(lcid));
    sim::Ptr<host::CPromise> ptrPromise = sim::Make<host::CPromise>();
    const int32_t result = addon.Extension()->Invoke(methodId, ptrArguments.get(), ptrPromise.get());
    if (KoFailed(result)) Fail("Invoke failed: " + host::DescribeCode(result));
    uint32_t records = 0;
    {
        // The outcome's scope closes before DropResult, so nothing held here outlasts the release.
        const host::CPromise::Outcome outcome = ptrPromise->Wait(kNoAnswerLimit);
        if (outcome.state == host::CPromise::State::Pending) Fail("no answer");
        // Without a result the count stays 0, which callers notice when they compare it with the
        // expected number.
        if (outcome.result) outcome.result->GetSize(&records);
    }
    ptrPromise->DropResult();
    return records;
}

}  // namespace

uint32_t InvokeChildren(CEnvironment& env, uint32_t lcid) { return InvokeAndWait(env, 2, env.parent.get(), lcid); }

uint32_t InvokeHierarchies(CEnvironment& env, uint32_t lcid) { return InvokeAndWait(env, 1, nullptr, lcid); }

uint32_t InvokeChildrenOf(CEnvironment& env, sim::plant::NodeIndex node, uint32_t lcid)
{
    // The REF is owned here and stays valid throughout, since the call below returns only after
    // the promise is answered.
    const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(node);
    return InvokeAndWait(env, 2, ref.get(), lcid);
}

}  // namespace bench
