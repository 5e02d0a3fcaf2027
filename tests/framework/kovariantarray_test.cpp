// Tests of the variant array: element access results, copies and references, interface identity.
#include "framework/kovariantarray.h"

#include <gtest/gtest.h>

#include <vector>

#include "values_test_support.h"

namespace {

using KoInternal::CKoArrayInterfaceImplVariant;
using valuestest::CCountingUnknown;
using valuestest::CTestVariant;
using valuestest::Sentinel;

// The tests build arrays through Make, from a pointer and count or from a vector, and read them
// back through GetSize, GetAt and GetAtPtr. Ownership is checked from two sides: reference counts
// on stack fakes show who holds an interface at each step, and differing string and REF pointers
// show that contents were duplicated. Calls expected to fail get out-parameters preloaded with a
// known value, so that a stray write shows up.
class KoArrayTest : public valuestest::CLeakCheckedTest {};

TEST_F(KoArrayTest, EmptyArrayHasSizeZeroAndRejectsEveryIndex)
{
    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(nullptr, 0);
    ASSERT_TRUE(ptrArray);
    // Starts at 99, so that the 0 below must have been written by GetSize.
    uint32_t size = 99;
    EXPECT_EQ(ptrArray->GetSize(&size), KO_R_OK);
    EXPECT_EQ(size, 0u);

    KOVARIANT out = Sentinel();
    EXPECT_EQ(ptrArray->GetAt(0, &out), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(out.vt, KO_VT_INT32);
    EXPECT_EQ(out.lVal, 0x5a5a);
    // Points at a real variant, so a failed GetAtPtr that nulled the pointer would be noticed.
    // QueryInterface follows the opposite rule and nulls its out-pointer when it refuses an id.
    KOVARIANT* pStored = &out;
    EXPECT_EQ(ptrArray->GetAtPtr(0, &pStored), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(pStored, &out);
}

TEST_F(KoArrayTest, BadIndexOrNullOutGivesInvalidArgumentsAndLeavesOutAlone)
{
    CTestVariant item;
    valuestest::SetInt(*item.addressof(), 7);
    // Plain struct copies are enough here because an int owns nothing; with a string, item and
    // both elements would share one pointer.
    const std::vector<KOVARIANT> items(2, item.get());
    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(items);

    EXPECT_EQ(ptrArray->GetSize(nullptr), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(ptrArray->GetAt(0, nullptr), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(ptrArray->GetAtPtr(0, nullptr), KO_R_INVALID_ARGUMENTS);
    // Valid indices are 0 and 1. 2 is the first one past the end, and 0xFFFFFFFF would pass a
    // check written as index + 1 <= size, since the sum wraps to 0.
    for (uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        KOVARIANT out = Sentinel();
        EXPECT_EQ(ptrArray->GetAt(index, &out), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(out.lVal, 0x5a5a);
        KOVARIANT* pStored = &out;
        EXPECT_EQ(ptrArray->GetAtPtr(index, &pStored), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(pStored, &out);
    }
}

// The array keeps independent copies in the given order: the caller may drop its list at once.
TEST_F(KoArrayTest, MakeCopiesEveryElementInOrder)
{
    std::vector<KOVARIANT> items(3);
    for (KOVARIANT& item : items) KoVariantInit(&item);
    valuestest::SetString(items[0], u"first");
    valuestest::SetInt(items[1], -4);
    items[2].vt = KO_VT_REF;
    items[2].refVal = KoSimMakeREF({1, 2, 3, 4, 5, 6});
    const KOSTR sourceText = items[0].strVal;
    const REF sourceRef = items[2].refVal;

    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(items);
    KOVARIANT* pStored = nullptr;
    ASSERT_EQ(ptrArray->GetAtPtr(0, &pStored), KO_R_OK);
    EXPECT_NE(pStored->strVal, sourceText);
    ASSERT_EQ(ptrArray->GetAtPtr(2, &pStored), KO_R_OK);
    EXPECT_NE(pStored->refVal, sourceRef);
    // The vector does not clear its variants, so each is cleared by hand. Doing it before the
    // reads below means that an array sharing the source string or REF would be reading destroyed
    // data.
    for (KOVARIANT& item : items) KoVariantClear(&item);

    uint32_t size = 0;
    ASSERT_EQ(ptrArray->GetSize(&size), KO_R_OK);
    ASSERT_EQ(size, 3u);
    ASSERT_EQ(ptrArray->GetAtPtr(0, &pStored), KO_R_OK);
    EXPECT_EQ(pStored->vt, KO_VT_STRING);
    EXPECT_EQ(std::u16string(pStored->strVal), u"first");

    CTestVariant second;
    ASSERT_EQ(ptrArray->GetAt(1, second.addressof()), KO_R_OK);
    EXPECT_EQ(second.get().vt, KO_VT_INT32);
    EXPECT_EQ(second.get().lVal, -4);

    CTestVariant third;
    ASSERT_EQ(ptrArray->GetAt(2, third.addressof()), KO_R_OK);
    ASSERT_EQ(third.get().vt, KO_VT_REF);
    EXPECT_EQ(KoSimRefToText(third.get().refVal), "1.2.3.4.5.6");
    ASSERT_EQ(ptrArray->GetAtPtr(2, &pStored), KO_R_OK);
    EXPECT_NE(pStored->refVal, third.get().refVal) << "GetAt must hand out a copy, not the stored REF";
}

// The caller owns what GetAt stores, and GetAtPtr only lends the element.
TEST_F(KoArrayTest, InterfaceElementsAreReferencedByArrayAndCallerSeparately)
{
    CCountingUnknown fake;
    CKoPtr<IKoArrayVariant> ptrArray;
    {
        CTestVariant item;
        valuestest::SetUnknown(*item.addressof(), &fake);
        ptrArray = CKoArrayInterfaceImplVariant::Make(item.addressof(), 1);
        // One reference is item's and one the array's; leaving the scope drops item's, 2 to 1.
        EXPECT_EQ(fake.Refs(), 2u);
    }
    EXPECT_EQ(fake.Refs(), 1u) << "the array holds one reference of its own";

    {
        CTestVariant out;
        ASSERT_EQ(ptrArray->GetAt(0, out.addressof()), KO_R_OK);
        EXPECT_EQ(out.get().vt, KO_VT_UNKNOWN);
        EXPECT_EQ(out.get().punkVal, &fake);
        EXPECT_EQ(fake.Refs(), 2u);
    }
    EXPECT_EQ(fake.Refs(), 1u);

    // Both calls must yield the address of the stored element itself. These pointers depend on the
    // array and must not be used after the reset below.
    KOVARIANT* pFirst = nullptr;
    KOVARIANT* pSecond = nullptr;
    ASSERT_EQ(ptrArray->GetAtPtr(0, &pFirst), KO_R_OK);
    ASSERT_EQ(ptrArray->GetAtPtr(0, &pSecond), KO_R_OK);
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_EQ(pFirst->punkVal, &fake);
    EXPECT_EQ(fake.Refs(), 1u) << "borrowing adds no reference";

    ptrArray.reset();
    EXPECT_EQ(fake.Refs(), 0u);
}

// GetAt stores its copy over the caller's variant without clearing it first; the caller is meant
// to pass an empty one. What was there stays the caller's to clear.
TEST_F(KoArrayTest, GetAtOverwritesWithoutClearing)
{
    CTestVariant item;
    valuestest::SetInt(*item.addressof(), 12);
    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(item.addressof(), 1);

    CCountingUnknown previous;
    KOVARIANT out;
    KoVariantInit(&out);
    // A raw KOVARIANT is used because its reference is about to be overwritten, leaving nothing in
    // out that could release it.
    valuestest::SetUnknown(out, &previous);
    ASSERT_EQ(ptrArray->GetAt(0, &out), KO_R_OK);
    EXPECT_EQ(out.vt, KO_VT_INT32);
    EXPECT_EQ(out.lVal, 12);
    EXPECT_EQ(previous.Refs(), 1u) << "the previous contents must not have been released";
    // out holds an int by now, so the lost reference is given back directly on the fake.
    previous.Release();
}

TEST_F(KoArrayTest, QueryInterfaceAnswersUnknownAndArrayOnly)
{
    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(nullptr, 0);
    IKoArrayVariant* const self = ptrArray.get();

    for (const UUID& iid : {IID_IKoUnknown, IID_IKoArrayVariant}) {
        void* pv = nullptr;
        ASSERT_EQ(self->QueryInterface(iid, &pv), KO_R_OK);
        EXPECT_EQ(pv, static_cast<void*>(self));
        // AddRef doubles as a way to read the count: 1 from ptrArray, 1 from the query, 1 from
        // this call. The two releases bring it back to 1 for the next id.
        EXPECT_EQ(self->AddRef(), 3u) << "the query added one reference";
        self->Release();
        self->Release();
    }
    for (const UUID& iid : {IID_IKoMapStringToVariant, IID_IKoComponentLifecycle}) {
        void* pv = self;
        EXPECT_EQ(self->QueryInterface(iid, &pv), KO_R_NO_INTERFACE);
        EXPECT_EQ(pv, nullptr);
    }
    EXPECT_EQ(self->QueryInterface(IID_IKoArrayVariant, nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(self->AddRef(), 2u) << "failed queries changed the count";
    EXPECT_EQ(self->Release(), 1u);
}

// The maker holds the first reference; the Release that returns 0 clears every element.
TEST_F(KoArrayTest, LastReleaseClearsEveryElement)
{
    CCountingUnknown first;
    CCountingUnknown second;
    std::vector<KOVARIANT> items(3);
    for (KOVARIANT& item : items) KoVariantInit(&item);
    // Interfaces sit at both ends with a string between them, so cleanup that stopped early would
    // leave second with a reference.
    valuestest::SetUnknown(items[0], &first);
    valuestest::SetString(items[1], u"text");
    valuestest::SetUnknown(items[2], &second);
    CKoPtr<IKoArrayVariant> ptrArray = CKoArrayInterfaceImplVariant::Make(items);
    for (KOVARIANT& item : items) KoVariantClear(&item);

    // Detaching passes the only reference to self; if ptrArray kept it, its destructor would
    // release an array that is already gone.
    IKoArrayVariant* const self = ptrArray.detach();
    EXPECT_EQ(self->AddRef(), 2u);
    EXPECT_EQ(self->Release(), 1u);
    // The array's copy holds this one reference, as the sources were cleared above; a Release that
    // is not the last must leave elements alone.
    EXPECT_EQ(first.Refs(), 1u);
    EXPECT_EQ(self->Release(), 0u);
    EXPECT_EQ(first.Refs(), 0u);
    EXPECT_EQ(second.Refs(), 0u);
}

}  // namespace
