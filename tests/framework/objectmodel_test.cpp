// Reference counting, QueryInterface rules, the counted pointer and the add-on component's identity.
#include <gtest/gtest.h>

#include <string>

#include "framework/kobject.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "repcommonlib/addoncomponent.h"
#include "repcommonlib/interfaceids.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/counting_fakes.h"

namespace {

struct IFoo : IKoUnknown {
    virtual int32_t Foo() = 0;

protected:
    ~IFoo() = default;
};
struct IBar : IKoUnknown {
    virtual int32_t Bar() = 0;

protected:
    ~IBar() = default;
};
constexpr UUID IID_IFoo = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr UUID IID_IBar = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr UUID IID_IUnknownToAll = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// A counted object with two interfaces; sets a flag when it is destroyed.
class CTwoFaced final : public CKoObject<CTwoFaced, IFoo, IBar> {
public:
    explicit CTwoFaced(bool* destroyed) noexcept : m_destroyed(destroyed) {}
    ~CTwoFaced() { *m_destroyed = true; }

    int32_t Foo() override { return 1; }
    int32_t Bar() override { return 2; }

    static constexpr KoInternal::KoInterfaceEntry<CTwoFaced> kInterfaces[] = {
        KO_INTERFACE_ENTRY(CTwoFaced, IID_IKoUnknown, IFoo), KO_INTERFACE_ENTRY(CTwoFaced, IID_IFoo, IFoo),
        KO_INTERFACE_ENTRY(CTwoFaced, IID_IBar, IBar)};

private:
    bool* m_destroyed;
};

// Lives on the test's stack; counts what the counted pointer does to it.
class CCountingFoo final : public testcommon::Counted<IFoo> {
public:
    int32_t Foo() override { return 0; }
};

TEST(ObjectModel, FreshObjectHasCountZeroAndFirstAddRefReturnsOne)
{
    bool destroyed = false;
    auto* object = new CTwoFaced(&destroyed);
    EXPECT_EQ(object->RefCountForTest(), 0u);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->AddRef(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

TEST(ObjectModel, QueryInterfaceRules)
{
    bool destroyed = false;
    CKoPtr<IFoo> ptrFoo(new CTwoFaced(&destroyed));
    auto* object = static_cast<CTwoFaced*>(ptrFoo.get());
    ASSERT_EQ(object->RefCountForTest(), 1u);

    // Null out-pointer: refused, no count change.
    EXPECT_EQ(ptrFoo->QueryInterface(IID_IFoo, nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(object->RefCountForTest(), 1u);

    // Unknown id: null written over whatever was there, no count change.
    void* pv = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(ptrFoo->QueryInterface(IID_IUnknownToAll, &pv), KO_R_NO_INTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(object->RefCountForTest(), 1u);

    // Each id gives its own sub-object, one shared count.
    void* pUnknown = nullptr;
    void* pFoo = nullptr;
    void* pBar = nullptr;
    ASSERT_EQ(ptrFoo->QueryInterface(IID_IKoUnknown, &pUnknown), KO_R_OK);
    ASSERT_EQ(ptrFoo->QueryInterface(IID_IFoo, &pFoo), KO_R_OK);
    ASSERT_EQ(ptrFoo->QueryInterface(IID_IBar, &pBar), KO_R_OK);
    EXPECT_EQ(pUnknown, static_cast<IKoUnknown*>(static_cast<IFoo*>(object)));
    EXPECT_EQ(pFoo, static_cast<IFoo*>(object));
    EXPECT_EQ(pBar, static_cast<IBar*>(object));
    EXPECT_NE(pFoo, pBar);
    EXPECT_EQ(static_cast<IBar*>(pBar)->Bar(), 2);
    EXPECT_EQ(object->RefCountForTest(), 4u);

    // Released through the other sub-object, the count is still the one count.
    EXPECT_EQ(static_cast<IBar*>(pBar)->Release(), 3u);
    EXPECT_EQ(static_cast<IFoo*>(pFoo)->Release(), 2u);
    EXPECT_EQ(static_cast<IKoUnknown*>(pUnknown)->Release(), 1u);
    EXPECT_FALSE(destroyed);
    ptrFoo.reset();
    EXPECT_TRUE(destroyed);
}

TEST(CountedPointer, ShareAttachDetachPut)
{
    CCountingFoo foo;
    {
        CKoPtr<IFoo> a(&foo);  // shares
        EXPECT_EQ(foo.Refs(), 1u);
        CKoPtr<IFoo> b(a);  // copy shares
        EXPECT_EQ(foo.Refs(), 2u);
        CKoPtr<IFoo> c(std::move(b));  // move does not count
        EXPECT_EQ(foo.Refs(), 2u);
        EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
        a = *&a;  // self-assignment keeps the reference
        EXPECT_EQ(foo.Refs(), 2u);
        c = nullptr;
        EXPECT_EQ(foo.Refs(), 1u);
    }
    EXPECT_EQ(foo.Refs(), 0u);
    EXPECT_EQ(foo.AddRefs(), foo.Releases());

    foo.AddRef();  // a reference that is handed over
    {
        CKoPtr<IFoo> adopted;
        adopted.attach(&foo);
        EXPECT_EQ(foo.Refs(), 1u);
        IFoo* raw = adopted.detach();
        EXPECT_EQ(raw, &foo);
        EXPECT_FALSE(adopted);
        EXPECT_EQ(foo.Refs(), 1u);  // the reference went with detach
        adopted.attach(raw);
    }
    EXPECT_EQ(foo.Refs(), 0u);

    // put() drops what is held and adopts what the callee writes.
    CCountingFoo other;
    {
        CKoPtr<IFoo> slot(&foo);
        IFoo** out = slot.put();
        EXPECT_EQ(foo.Refs(), 0u);
        EXPECT_EQ(*out, nullptr);
        other.AddRef();  // the callee's reference for the caller
        *out = &other;
        EXPECT_EQ(slot.get(), &other);
        EXPECT_EQ(other.Refs(), 1u);
    }
    EXPECT_EQ(other.Refs(), 0u);
    EXPECT_EQ(foo.AddRefs(), foo.Releases());
    EXPECT_EQ(other.AddRefs(), other.Releases());
}

TEST(CountedPointer, ConvertsToABaseAndCopiesIntoSlots)
{
    bool destroyed = false;
    {
        CKoPtr<CTwoFaced> ptrObject = KoMake<CTwoFaced>(&destroyed);
        CTwoFaced* const object = ptrObject.get();
        EXPECT_EQ(object->RefCountForTest(), 1u) << "KoMake hands out the first reference";

        const CKoPtr<IBar> ptrBar(ptrObject);  // converting copy: one more reference
        EXPECT_EQ(ptrBar.get(), static_cast<IBar*>(object));
        EXPECT_EQ(object->RefCountForTest(), 2u);

        CKoPtr<IFoo> ptrFoo(std::move(ptrObject));  // converting move: the same reference
        EXPECT_FALSE(ptrObject);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
        EXPECT_EQ(ptrFoo.get(), static_cast<IFoo*>(object));
        EXPECT_EQ(object->RefCountForTest(), 2u);

        // copy_to writes through a base's slot with a reference of its own.
        IKoUnknown* slot = nullptr;
        ptrFoo.copy_to(&slot);
        EXPECT_EQ(slot, static_cast<IKoUnknown*>(static_cast<IFoo*>(object)));
        EXPECT_EQ(object->RefCountForTest(), 3u);
        slot->Release();

        IFoo* nullSlot = static_cast<IFoo*>(object);
        CKoPtr<IFoo>().copy_to(&nullSlot);
        EXPECT_EQ(nullSlot, nullptr);
        EXPECT_EQ(object->RefCountForTest(), 2u);
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

TEST(AddonComponentIdentity, LifecycleAndExtensionPointersShareOneCount)
{
    auto* component = new REP::CAddonComponent();
    CKoPtr<IKoUnknown> ptrUnknown;
    ASSERT_EQ(component->QueryInterface(IID_IKoComponentLifecycle, ptrUnknown.put_void()), KO_R_OK);
    auto* pLifecycle = static_cast<IKoComponentLifecycle*>(static_cast<IKoUnknown*>(ptrUnknown.get()));
    EXPECT_EQ(pLifecycle, component->LifecycleInterface());
    EXPECT_NE(static_cast<void*>(pLifecycle), static_cast<void*>(static_cast<REP::IReportingExtension*>(component)));

    CKoPtr<REP::IReportingExtension> ptrExtension;
    ASSERT_EQ(pLifecycle->QueryInterface(REP::IID_IReportingExtension, ptrExtension.put_void()), KO_R_OK);
    EXPECT_EQ(ptrExtension.get(), static_cast<REP::IReportingExtension*>(component));
    CKoPtr<IKoUnknown> ptrPrimary;
    ASSERT_EQ(pLifecycle->QueryInterface(IID_IKoUnknown, ptrPrimary.put_void()), KO_R_OK);
    EXPECT_EQ(ptrPrimary.get(), static_cast<IKoUnknown*>(static_cast<REP::IReportingExtension*>(component)));
    EXPECT_EQ(component->RefCountForTest(), 3u);

    // One count whichever pointer counts; one activation state whichever pointer activates.
    EXPECT_EQ(pLifecycle->AddRef(), 4u);
    EXPECT_EQ(ptrExtension->Release(), 3u);
    EXPECT_EQ(pLifecycle->Activate(), 0);
    EXPECT_EQ(component->ActivationCountForTest(), 1u);
    EXPECT_EQ(ptrExtension->Deactivate(), 0);
    EXPECT_EQ(component->ActivationCountForTest(), 0u);

    const int64_t before = KoInternal::CKoLiveCounter<PI::CSingletonComponent>::Count().load();
    ptrPrimary.reset();
    ptrExtension.reset();
    EXPECT_EQ(KoInternal::CKoLiveCounter<PI::CSingletonComponent>::Count().load(), before);
    ptrUnknown.reset();  // the last reference, held as the lifecycle interface
    EXPECT_EQ(KoInternal::CKoLiveCounter<PI::CSingletonComponent>::Count().load(), before - 1);
}

TEST(AddonComponentIdentity, UnansweredIdsAndNullOut)
{
    CKoPtr<REP::IReportingExtension> ptrExtension(new REP::CAddonComponent());
    auto* component = static_cast<REP::CAddonComponent*>(ptrExtension.get());
    for (const UUID& iid : {IID_IFoo, REP::IID_IReportingMethod}) {
        void* pv = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(ptrExtension->QueryInterface(iid, &pv), KO_R_NO_INTERFACE);
        EXPECT_EQ(pv, nullptr);
        pv = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(component->LifecycleInterface()->QueryInterface(iid, &pv), KO_R_NO_INTERFACE);
        EXPECT_EQ(pv, nullptr);
    }
    EXPECT_EQ(ptrExtension->QueryInterface(IID_IKoUnknown, nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(component->RefCountForTest(), 1u);
}

TEST(CoClass, KeepsItsOwnCopyOfTheCreationString)
{
    const int64_t liveBefore = KoSimLiveStrings();
    {
        CKoPtr<REP::IReportingExtension> ptrExtension(new REP::CAddonComponent());
        auto* component = static_cast<REP::CAddonComponent*>(ptrExtension.get());
        EXPECT_FALSE(component->CreationString());
        KOSTR str = KoCreateString(u"station=7");
        component->SetCreationString(str);
        KoDestroyString(str);
        EXPECT_EQ(std::u16string(component->CreationString().Read()), u"station=7");
        EXPECT_EQ(component->CreationString().HolderCount(), 1u);

        component->SetCreationString(nullptr);  // null leaves it empty and drops the old copy
        EXPECT_FALSE(component->CreationString());
        component->SetCreationString(u"again");
    }
    EXPECT_EQ(KoSimLiveStrings(), liveBefore);
}

}  // namespace
