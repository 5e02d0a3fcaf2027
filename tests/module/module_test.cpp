// The module's class factory through the exported functions: refusals, the per-module cache,
// interface identity of cached answers and the module's exit.
#include <gtest/gtest.h>

#include <string>

#include "module/talvikmodule.h"
#include "pi/singletoncomponent.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "repcommonlib/addoncomponent.h"
#include "repcommonlib/interfaceids.h"
#include "sim/kocore/kocore_sim.h"

extern "C" {
// Calls the three exported module functions directly and checks what the factory returns, which
// components live and who holds references to them. The first successful KoCreateInstanceModule
// creates a component and caches it; later requests get the same object with one more reference.
// KoExitModule drops the cache's reference, so after it a component lives only as long as a caller
// holds it. The tests share one module object, so the fixture checks that each starts with an
// empty cache and empties it again at the end.
int32_t KoInitModule();
int32_t KoExitModule();
int32_t KoCreateInstanceModule(const UUID& clsid, IKoUnknown* pOuter, const UUID& iid, KOSTR strParameter, void** ppv);
}

namespace {

// Differs from CLSID_Talvik, the class the factory accepts.
constexpr UUID kOtherClass = {0xAB37F8F8, 0x4285, 0x4E25, {0x95, 0x72, 0xAA, 0x7D, 0x8E, 0x63, 0x58, 0xB6}};
// The component answers KO_R_NO_INTERFACE for this IID.
constexpr UUID kUnansweredIid = {0x0BADF00D, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

// An outer object that must never be touched.
class COuter final : public IKoUnknown {
public:
    // The three methods share one counter, so a single 0 at the end shows that none of them was
    // called.
    uint32_t AddRef() override { return ++m_calls; }
    uint32_t Release() override { return ++m_calls; }
    int32_t QueryInterface(const UUID&, void**) override { return ++m_calls, KO_R_NO_INTERFACE; }
    uint32_t m_calls = 0;
};

// Live instances of the component class in this process; the tests compare it with the value SetUp
// stored.
int64_t LiveComponents() { return KoInternal::CKoLiveCounter<PI::CSingletonComponent>::Count().load(); }

// The count of an object, read through AddRef and Release.
uint32_t CountOf(IKoUnknown* p)
{
    // AddRef counts its own new reference, which is taken off again: with a caller and the module
    // holding the object, 3 - 1 = 2.
    const uint32_t count = p->AddRef() - 1;
    p->Release();
    return count;
}

// Only compared, never dereferenced. Being non-null, it tells an output left alone from one set to
// null.
void* const kSentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5e5e5e5e));

// Baselines are taken after KoInitModule and compared after KoExitModule. The smart pointers local
// to a test body are gone when TearDown runs, so by then only the cache can still hold a
// component.
class Module : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(KoInitModule(), 0);
        // A component left over from another test would turn a first creation into a cache hit.
        ASSERT_EQ(REP::TheModule().CachedCountForTest(), 0u);
        m_liveComponents = LiveComponents();
        m_liveStrings = KoSimLiveStrings();
    }
    void TearDown() override
    {
        // The exit has to come before the counts, because a cached component would still be alive
        // and make them one too high.
        EXPECT_EQ(KoExitModule(), 0);
        EXPECT_EQ(LiveComponents(), m_liveComponents) << "a component outlived its last reference";
        EXPECT_EQ(KoSimLiveStrings(), m_liveStrings);
    }

    int64_t m_liveComponents = 0;
    int64_t m_liveStrings = 0;
};

// Rows that break two conditions show which one decides. The other class with an outer gives
// KO_R_CLASS_NOT_AVAILABLE, not the KO_R_FAIL that an outer gives with the right class, so the
// class comes first; it also comes before the missing ppv.
TEST_F(Module, RefusalsBeforeTheCache)
{
    COuter outer;
    struct Case {
        const char* name;
        const UUID* clsid;
        bool withOuter;
        bool withPpv;
        int32_t expected;
    };
    const Case cases[] = {
        {"other class", &kOtherClass, false, true, KO_R_CLASS_NOT_AVAILABLE},
        {"other class with outer", &kOtherClass, true, true, KO_R_CLASS_NOT_AVAILABLE},
        {"other class without ppv", &kOtherClass, false, false, KO_R_CLASS_NOT_AVAILABLE},
        {"outer", &REP::CLSID_Talvik, true, true, KO_R_FAIL},
        {"no ppv, nothing cached", &REP::CLSID_Talvik, false, false, KO_R_FAIL},
    };
    for (const Case& c : cases) {
        // Set anew for each row, so a write in one row cannot affect the next.
        void* pv = kSentinel;
        EXPECT_EQ(KoCreateInstanceModule(*c.clsid, c.withOuter ? &outer : nullptr, REP::IID_IReportingExtension,
                                         nullptr, c.withPpv ? &pv : nullptr),
                  c.expected)
            << c.name;
        EXPECT_EQ(pv, kSentinel) << c.name << ": *ppv was written";
        EXPECT_EQ(REP::TheModule().CachedCountForTest(), 0u) << c.name;
        EXPECT_EQ(LiveComponents(), m_liveComponents) << c.name;
    }
    EXPECT_EQ(outer.m_calls, 0u);
}

TEST_F(Module, RefusalsWithTheComponentCached)
{
    // Fills the cache first; the requests below then meet an existing component.
    CKoPtr<REP::IReportingExtension> ptrFirst;
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, ptrFirst.put_void()),
        0);
    COuter outer;
    void* pv = kSentinel;
    // The class and the outer are refused just as with an empty cache, and the output stays
    // untouched.
    EXPECT_EQ(KoCreateInstanceModule(kOtherClass, &outer, REP::IID_IReportingExtension, nullptr, &pv),
              KO_R_CLASS_NOT_AVAILABLE);
    EXPECT_EQ(pv, kSentinel);
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, &outer, REP::IID_IReportingExtension, nullptr, &pv), KO_R_FAIL);
    EXPECT_EQ(pv, kSentinel);
    // The answer to a null ppv depends on the cache: KO_R_INVALID_POINTER here, KO_R_FAIL when
    // nothing is cached.
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, nullptr),
              KO_R_INVALID_POINTER);
    // Unlike the refusals above, an unanswered interface does write the output: the sentinel
    // becomes null.
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, kUnansweredIid, nullptr, &pv), KO_R_NO_INTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(outer.m_calls, 0u);
    // None of the refused requests may leave a reference behind.
    EXPECT_EQ(CountOf(ptrFirst.get()), 2u);  // the caller's and the module's
}

// Here a component has to exist before it can refuse the interface, so the refusal must also
// destroy it and keep it out of the cache.
TEST_F(Module, UnansweredInterfaceOnFirstCreationCachesNothing)
{
    void* pv = kSentinel;
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, kUnansweredIid, nullptr, &pv), KO_R_NO_INTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(REP::TheModule().CachedCountForTest(), 0u);
    EXPECT_EQ(LiveComponents(), m_liveComponents) << "the refused component was not destroyed";

    // The next request creates a component afresh, and with a null ppv nothing is created.
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, nullptr),
              KO_R_FAIL);
    CKoPtr<REP::IReportingExtension> ptrExtension;
    EXPECT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr,
                                     ptrExtension.put_void()),
              0);
    ASSERT_TRUE(ptrExtension);
    EXPECT_EQ(REP::TheModule().CachedCountForTest(), 1u);
    EXPECT_EQ(LiveComponents(), m_liveComponents + 1);
}

TEST_F(Module, RequestsAreAnsweredFromTheCache)
{
    CKoPtr<REP::IReportingExtension> ptrFirst;
    CKoPtr<REP::IReportingExtension> ptrSecond;
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, ptrFirst.put_void()),
        0);
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, ptrSecond.put_void()),
        0);
    EXPECT_EQ(ptrFirst.get(), ptrSecond.get());
    // The two callers and the module; both requests together created one component.
    EXPECT_EQ(CountOf(ptrFirst.get()), 3u);
    EXPECT_EQ(LiveComponents(), m_liveComponents + 1);

    // The cached component is inactive: the factory runs no hook.
    auto* component = static_cast<REP::CAddonComponent*>(ptrFirst.get());
    EXPECT_EQ(component->ActivationCountForTest(), 0u);
    EXPECT_EQ(component->MethodCountForTest(), 0u);
    EXPECT_TRUE(KoIsEqualUUID(component->ClassId(), REP::CLSID_Talvik));

    // IKoUnknown gives the primary interface too.
    CKoPtr<IKoUnknown> ptrUnknown;
    ASSERT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, IID_IKoUnknown, nullptr, ptrUnknown.put_void()), 0);
    // The cast takes the extension pointer to its IKoUnknown base, so both sides have the same
    // type and the addresses can be compared.
    EXPECT_EQ(ptrUnknown.get(), static_cast<IKoUnknown*>(ptrFirst.get()));
}

TEST_F(Module, LifecycleFirstThenExtensionGivesThePrimaryInterface)
{
    // Asking for the secondary interface first shows that the cached answer does not depend on
    // what the first caller wanted: the extension must still come at its own address.
    CKoPtr<IKoComponentLifecycle> ptrLifecycle;
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, IID_IKoComponentLifecycle, nullptr, ptrLifecycle.put_void()),
        0);
    CKoPtr<REP::IReportingExtension> ptrExtension;
    ASSERT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr,
                                     ptrExtension.put_void()),
              0);
    auto* component = static_cast<REP::CAddonComponent*>(ptrExtension.get());
    EXPECT_EQ(ptrLifecycle.get(), component->LifecycleInterface());
    // As raw addresses the two differ, since each interface has its own place within the one
    // object.
    EXPECT_NE(static_cast<void*>(ptrLifecycle.get()), static_cast<void*>(ptrExtension.get()));
    // Both interfaces share one count: lifecycle, extension and module give 3 from either side.
    EXPECT_EQ(CountOf(ptrExtension.get()), 3u);
    EXPECT_EQ(CountOf(ptrLifecycle.get()), 3u);
}

TEST_F(Module, ComponentKeepsItsOwnCopyOfTheCreationString)
{
    KOSTR parameter = KoCreateString(u"line=3");
    CKoPtr<REP::IReportingExtension> ptrExtension;
    ASSERT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, parameter,
                                     ptrExtension.put_void()),
              0);
    // Destroyed before the component's string is read, so the check passes only if the component
    // does not borrow the caller's.
    KoDestroyString(parameter);
    auto* component = static_cast<REP::CAddonComponent*>(ptrExtension.get());
    EXPECT_EQ(std::u16string(component->CreationString().Read()), u"line=3");

    // Without a string the creation string stays empty.
    ptrExtension.reset();
    // A component still cached would answer the next request with line=3 in it. Dropping the
    // caller's reference and then the module's forces a new one.
    ASSERT_EQ(KoExitModule(), 0);
    ASSERT_EQ(KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr,
                                     ptrExtension.put_void()),
              0);
    EXPECT_FALSE(static_cast<REP::CAddonComponent*>(ptrExtension.get())->CreationString());
}

TEST_F(Module, ExitDropsTheCacheAndTheNextRequestCreatesAnother)
{
    // TearDown relies on this too, since some tests have already called the exit themselves.
    EXPECT_EQ(KoExitModule(), 0);  // empty cache, twice
    EXPECT_EQ(KoExitModule(), 0);
    EXPECT_EQ(LiveComponents(), m_liveComponents);

    CKoPtr<REP::IReportingExtension> ptrFirst;
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, ptrFirst.put_void()),
        0);
    // Takes only the cache's reference, 2 to 1; the object stays usable through ptrFirst.
    EXPECT_EQ(KoExitModule(), 0);
    EXPECT_EQ(REP::TheModule().CachedCountForTest(), 0u);
    EXPECT_EQ(CountOf(ptrFirst.get()), 1u);  // only the host's reference is left
    // A repeated exit must not release the component a second time, which would destroy it under
    // the caller.
    EXPECT_EQ(KoExitModule(), 0);
    EXPECT_EQ(CountOf(ptrFirst.get()), 1u);

    // No new KoInitModule is needed after an exit. The cache has forgotten the first component, so
    // another is created beside it.
    CKoPtr<REP::IReportingExtension> ptrSecond;
    ASSERT_EQ(
        KoCreateInstanceModule(REP::CLSID_Talvik, nullptr, REP::IID_IReportingExtension, nullptr, ptrSecond.put_void()),
        0);
    // Both objects are alive, so different addresses prove different objects; the address of a
    // freed one could have been reused.
    EXPECT_NE(ptrFirst.get(), ptrSecond.get());
    EXPECT_EQ(LiveComponents(), m_liveComponents + 2);
    EXPECT_EQ(CountOf(ptrSecond.get()), 2u);
    // The cache holds nothing of the first component, so this destroys it at once. The second
    // needs both the exit and its caller's reset.
    ptrFirst.reset();
    EXPECT_EQ(LiveComponents(), m_liveComponents + 1);
    EXPECT_EQ(KoExitModule(), 0);
    EXPECT_EQ(LiveComponents(), m_liveComponents + 1);  // the host still holds it
    ptrSecond.reset();
    EXPECT_EQ(LiveComponents(), m_liveComponents);
}

}  // namespace
