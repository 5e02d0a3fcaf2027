// Fuzz target: both methods of the add-on invoked in-process with fuzzed argument lists, against
// the simulated platform in synchronous mode with a fuzzed fault on one read stage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework/liveobjects.h"
#include "fuzz/fuzz_input.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "tests/module/reliability/host_support.h"

// Turns the input bytes into one Invoke on the add-on and aborts when the outcome breaks a rule.
// TheWorld prepares the platform and the activated add-on on first use, and later inputs share
// them. The bytes are read in a fixed order: head, method, platform fault, arguments, then faults
// of the argument list, so changing one read shifts the meaning of those after it. The promise
// writes to a log that outlives it, and the checks after the call read that log and the total of
// live objects.
extern "C" int32_t KoInitModule();
extern "C" int32_t KoCreateInstanceModule(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter,
                                          void** ppv);

namespace {

using reliability::CFakeArguments;
using reliability::CFakePromise;
using reliability::PromiseLog;

// Made once and kept to the end of the process (reachable, so not a leak).
struct World {
    sim::plant::Platform platform{sim::plant::BuiltInModel(), sim::plant::Options{0, true}};
    CKoPtr<REP::IReportingExtension> addon;
    int64_t liveAtStart = 0;
};

// The static is filled by the first call only. The order inside matters: the platform is
// registered before the module is initialised, and the add-on is activated before the live objects
// are counted.
World& TheWorld()
{
    static World* s_world = [] {
        // Drops every trace record.
        sim::trace::SetSink([](const sim::trace::Record&) {});
        World* world = new World();
        world->platform.Register();
        UUID iid{};
        KoUUIDFromString(REP::IID_IReportingExtension_Text, &iid);
        KoInitModule();
        void* pv = nullptr;
        if (KoFailed(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, iid, nullptr, &pv))) std::abort();
        world->addon.attach(static_cast<REP::IReportingExtension*>(pv));
        if (world->addon->Activate() != KO_R_OK) std::abort();
        // Counted after activation, so what the add-on holds for its whole life belongs to the
        // baseline and only leftovers of an invocation show up as a difference.
        world->liveAtStart = KoInternal::KoLiveObjectTotal().load();
        return world;
    }();
    return *s_world;
}

// A platform-independent stand-in for an interface argument.
class CForeignObject final : public CKoObject<CForeignObject, IKoUnknown> {
public:
    // Only IKoUnknown is listed, so the add-on gets an object that offers none of the more
    // specific interfaces.
    static constexpr KoInternal::KoInterfaceEntry<CForeignObject> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CForeignObject, IID_IKoUnknown, IKoUnknown)};
};

// Builds one argument, whose value belongs to the caller. Once the input has run out, Pick gives 0
// and the argument is an empty variant.
KOVARIANT Argument(fuzzing::CByteReader& in, const sim::plant::Model& model)
{
    KOVARIANT v;
    KoVariantInit(&v);
    switch (in.Pick(10)) {
        case 0:
            break;  // empty
        case 1:
            v.vt = KO_VT_BOOL;
            // Takes any byte, so true also arrives as values other than 1.
            v.boolVal = in.Byte();
            break;
        case 2:
        case 3:
            v.vt = KO_VT_INT32;
            v.lVal = static_cast<int32_t>(in.U32());
            break;
        case 4:
            v.vt = KO_VT_UINT32;
            v.ulVal = in.U32();
            break;
        case 5: {
            const std::u16string text = in.Text();
            v = reliability::StringValue(text);
            break;
        }
        case 6: {  // a node of the model, or one it does not know
            // The two extra indexes lie past the last node: with 10 nodes the range is 0 to 11,
            // and 10 and 11 are unknown to the model.
            const uint32_t index = in.U32() % static_cast<uint32_t>(model.nodes.size() + 2);
            const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(index);
            v = reliability::RefValue(ref.get());
            break;
        }
        case 7: {  // a REF of any fields, or a REF variant without a REF
            if (in.Byte() & 1) {
                v = reliability::RefValue(nullptr);
                break;
            }
            uint32_t fields[6];
            // An odd byte plants the magic number, which four random bytes would hardly ever hit,
            // so REFs that partly resemble the platform's own come up often.
            for (uint32_t& f : fields) f = in.Byte() & 1 ? sim::plant::kRefMagic : in.U32();
            REF ref = KoSimMakeREF(fields);
            v = reliability::RefValue(ref);
            // The variant has its own REF, so the one made here must be destroyed or it would stay
            // alive.
            KoDestroyREF(ref);
            break;
        }
        case 8:
            v.vt = KO_VT_UNKNOWN;
            // Either a null interface pointer or a new object whose reference passes from the
            // smart pointer to the variant.
            v.punkVal = in.Byte() & 1 ? nullptr : CKoPtr<IKoUnknown>(new CForeignObject()).detach();
            break;
        default:  // a tag the framework does not know, with no value
            // Gives tags 100 to 355.
            v.vt = static_cast<uint16_t>(100 + in.Byte());
            v.rawVal = 0;
            break;
    }
    return v;
}

// One read-stage fault, or none.
void SetFault(fuzzing::CByteReader& in, sim::plant::Faults& faults, bool* pFaulted)
{
    // The faults belong to the shared platform, so one planted earlier must not carry over into
    // this input.
    faults.Clear();
    // The lower half of the range, and an exhausted input, mean no fault.
    const uint8_t kind = in.Byte();
    if (kind < 128) return;
    *pFaulted = true;
    const auto stage = static_cast<sim::plant::Stage>(in.Pick(4));
    sim::plant::Fault f;
    // Every case counts as faulted for the caller, even a mere split into batches, which lifts the
    // demand for exactly one completion. A kind of 128 gives remainder 2, a failing callback
    // result.
    switch (kind % 9) {
        case 0:
            f.returnCode = KO_R_FAIL;
            break;
        case 1:
            f.returnCode = 1;
            break;
        case 2:
            f.callbackResult = KO_R_FAIL;
            break;
        case 3:
            f.callbackResult = KO_R_NO_MORE_DATA;
            break;
        case 4:
            f.nullList = true;
            break;
        case 5:
            f.emptyItemAt = in.Pick(4);
            break;
        case 6:
            f.callTwice = true;
            break;
        case 7:
            f.neverCall = true;
            break;
        default:
            // One to four batches, never zero.
            f.batches = 1 + in.Pick(4);
            break;
    }
    faults.Set(stage, f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    fuzzing::CByteReader in(data, size);
    const uint8_t head = in.Byte();
    // Heads ending in bits 00 or 10 call method 1 and those ending in 01 call method 2. With 11
    // the next byte is the id, which may still be a valid one.
    const uint32_t method = (head & 3) == 3 ? in.Byte() : 1 + (head & 1);  // now and then an id without a method
    bool faulted = false;
    SetFault(in, world.platform.faults(), &faulted);

    std::vector<KOVARIANT> values;
    const unsigned count = in.Pick(5);
    for (unsigned i = 0; i < count; ++i) values.push_back(Argument(in, world.platform.model()));

    // Shared with the promise, so it can still be read after the promise is gone.
    auto log = std::make_shared<PromiseLog>();
    int32_t hr = 0;
    {
        // The arguments and the promise live in this inner block, so the test's own references are
        // dropped before the checks and a promise still held is held by the add-on.
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(std::move(values)));
        // Values 1 to 3 make the count fail, one argument fail, or the list claim 0 to 5 entries
        // whatever it holds. None of them sets faulted, so an Invoke that still returns KO_R_OK
        // owes one completion.
        const uint8_t listFault = in.Byte();
        if (listFault == 1) ptrArgs->countResult = KO_R_FAIL;
        if (listFault == 2) ptrArgs->failArgumentAt = in.Pick(3);
        if (listFault == 3) ptrArgs->claimedCount = in.Pick(6);
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        const bool nullArgs = (head & 0x10) != 0;
        hr = world.addon->Invoke(method, nullArgs ? nullptr : ptrArgs.get(), ptrPromise.get());
    }

    // Synchronous platform: by now every callback has run and every reply is gone.
    const std::vector<reliability::Completion> completions = log->Completions();
    if (!log->released) {
        std::fprintf(stderr, "promise still held after the invocation ended\n");
        std::abort();
    }
    // A failing return code is the whole answer, so the promise must not be completed as well.
    if (KoFailed(hr) && !completions.empty()) {
        std::fprintf(stderr, "failed invocation (0x%08X) completed its promise\n", static_cast<uint32_t>(hr));
        std::abort();
    }
    // With a planted fault the number of completions is left open; the other checks still apply.
    if (hr == KO_R_OK && !faulted && completions.size() != 1) {
        std::fprintf(stderr, "invocation without fault completed %zu times\n", completions.size());
        std::abort();
    }
    // An error completion passes as it is, while a result must carry an array that is present and
    // well formed.
    for (const reliability::Completion& c : completions) {
        if (!c.isError && (c.nullArray || !c.wellFormed)) {
            std::fprintf(stderr, "malformed result array\n");
            std::abort();
        }
    }
    // Reading the total compiles only in builds that define TALVIK_COUNT_LIVE_OBJECTS.
    if (KoInternal::KoLiveObjectTotal().load() != world.liveAtStart) {
        std::fprintf(stderr, "live objects: %lld, expected %lld\n",
                     static_cast<long long>(KoInternal::KoLiveObjectTotal().load()),
                     static_cast<long long>(world.liveAtStart));
        std::abort();
    }
    world.platform.faults().Clear();
    return 0;
}
