// Tests of the string-to-variant map: insertion, access in key order, lookups, failures and ownership.
#include "framework/komap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "values_test_support.h"

namespace {

using Enum = CKoMapStringToVariant::CKoStringToVariantEnum;
using valuestest::CCountingUnknown;
using valuestest::CTestVariant;
using valuestest::Sentinel;
using valuestest::Text;

// Checks the string-to-variant map in two stages: a builder takes entries through SetValue, then
// Enum::Make turns it into a reference-counted snapshot that the tests query through its
// interface. Strings and variants handed out by the snapshot go into scoped owners, so the leak
// check of the shared fixture sees them gone at the end of a test. Reference counts on a counting
// fake and holder counts on key handles show who owns what at each step. Out arguments start with
// recognizable values, so a test can tell a written result from an untouched one.
class KoMapTest : public valuestest::CLeakCheckedTest {};

// A new string the test owns, destroyed at scope end.
struct COwnedString {
    explicit COwnedString(const char16_t* text) : str(KoCreateString(text)) {}
    COwnedString() = default;
    COwnedString(const COwnedString&) = delete;
    // A copy would hold the same pointer, and both destructors would destroy the one string.
    COwnedString& operator=(const COwnedString&) = delete;
    // str may have been filled by the constructor or by a callee through &str; it is still null
    // when a default-constructed object was never filled.
    ~COwnedString() { KoDestroyString(str); }
    KOSTR str = nullptr;
};

// Returns the text by value, because the string received from the map is destroyed when key leaves
// scope. The check is an EXPECT since gtest's ASSERT macros need a function returning void.
std::u16string KeyAt(IKoMapStringToVariant* map, uint32_t index)
{
    COwnedString key;
    EXPECT_EQ(map->GetKeyAt(index, &key.str), KO_R_OK);
    return Text(key.str);
}

int32_t IntAt(IKoMapStringToVariant* map, uint32_t index)
{
    CTestVariant value;
    EXPECT_EQ(map->GetAt(index, value.addressof()), KO_R_OK);
    EXPECT_EQ(value.get().vt, KO_VT_INT32);
    return value.get().lVal;
}

// The six keys of a node record, each with its own value; key order is the core library's
// comparison, which for these texts is plain code-unit order.
constexpr std::array<const char16_t*, 6> kRecordKeys = {u"name", u"displayName", u"id",
                                                        u"path", u"displayPath", u"hasChildren"};
// Kept sorted by hand, and it must hold the same texts as kRecordKeys. Example: displayName comes
// before displayPath because they first differ at N and P.
constexpr std::array<const char16_t*, 6> kKeysInOrder = {u"displayName", u"displayPath", u"hasChildren",
                                                         u"id",          u"name",        u"path"};

// The value is 100 plus the position in kRecordKeys, so it depends on the key and not on insertion
// or sort order: name gives 100, id gives 102, hasChildren gives 105. The -1 for an unknown text
// equals no stored value, so a wrong key cannot match by accident.
int32_t ValueOfKey(const std::u16string& key)
{
    for (size_t i = 0; i < kRecordKeys.size(); ++i)
        if (key == kRecordKeys[i]) return static_cast<int32_t>(100 + i);
    return -1;
}

struct InsertionOrder {
    // Becomes the suffix of the generated test name, so it must be unique in the list and use
    // characters gtest accepts there.
    const char* name;
    std::array<int, 6> order;  // indices into kRecordKeys
};

class KoMapOrderTest : public KoMapTest, public ::testing::WithParamInterface<InsertionOrder> {};

// Index i of GetAt, GetAtPtr and GetKeyAt names the same entry, the i-th in key order, and every
// key is found by the halving search whatever the order in which the builder was filled.
TEST_P(KoMapOrderTest, EveryIndexNamesTheSameEntryInKeyOrder)
{
    // The builder is filled in the order under test, and each variant is destroyed at the end of
    // its turn, so later reads depend on the builder's own copies.
    CKoMapStringToVariant builder;
    for (int k : GetParam().order) {
        CTestVariant value;
        valuestest::SetInt(*value.addressof(), ValueOfKey(kRecordKeys[k]));
        builder.SetValue(CKoStringHandle::FromWide(kRecordKeys[k]), value.get());
    }
    ASSERT_EQ(builder.Size(), 6u);
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);

    uint32_t size = 0;
    ASSERT_EQ(ptrMap->GetSize(&size), KO_R_OK);
    ASSERT_EQ(size, 6u);
    for (uint32_t i = 0; i < size; ++i) {
        SCOPED_TRACE(i);
        const std::u16string key = KeyAt(ptrMap.get(), i);
        EXPECT_EQ(key, kKeysInOrder[i]);
        EXPECT_EQ(IntAt(ptrMap.get(), i), ValueOfKey(key));
        // GetAtPtr gives a pointer to the stored variant itself, so nothing here clears or frees
        // it.
        KOVARIANT* pStored = nullptr;
        ASSERT_EQ(ptrMap->GetAtPtr(i, &pStored), KO_R_OK);
        EXPECT_EQ(pStored->lVal, ValueOfKey(key));

        // A new string with the same text makes the lookup succeed by comparing text, not by
        // pointer identity.
        COwnedString lookup(key.c_str());
        bool found = false;
        EXPECT_EQ(ptrMap->ContainsKey(lookup.str, &found), KO_R_OK);
        EXPECT_TRUE(found);
        CTestVariant value;
        EXPECT_EQ(ptrMap->GetValue(lookup.str, value.addressof()), KO_R_OK);
        EXPECT_EQ(value.get().lVal, ValueOfKey(key));
    }
    // Absent keys before, between and after the stored ones, and prefixes of stored keys.
    for (const char16_t* absent : {u"", u"a", u"display", u"displayNamf", u"i", u"idx", u"zzz"}) {
        SCOPED_TRACE(KoSimToUTF8(absent));
        COwnedString lookup(absent);
        // Starts as true so that the false expected below must have been written by the call.
        bool found = true;
        EXPECT_EQ(ptrMap->ContainsKey(lookup.str, &found), KO_R_OK);
        EXPECT_FALSE(found);
        // The sentinel is an int32 variant holding 0x5a5a; finding both parts unchanged shows that
        // a failed lookup did not clear or overwrite it.
        KOVARIANT out = Sentinel();
        EXPECT_EQ(ptrMap->GetValue(lookup.str, &out), KO_R_FAIL);
        EXPECT_EQ(out.vt, KO_VT_INT32);
        EXPECT_EQ(out.lVal, 0x5a5a);
    }
}

// Sorted adds each key after those present and Reversed adds each before them. Interleaved starts
// with hasChildren, then goes to the front with displayName, to the end with path, and between
// existing entries for the rest.
INSTANTIATE_TEST_SUITE_P(InsertionOrders, KoMapOrderTest,
                         ::testing::Values(InsertionOrder{"Record", {0, 1, 2, 3, 4, 5}},
                                           InsertionOrder{"Sorted", {1, 4, 5, 2, 0, 3}},
                                           InsertionOrder{"Reversed", {3, 0, 2, 5, 4, 1}},
                                           InsertionOrder{"Interleaved", {5, 1, 3, 0, 4, 2}}),
                         [](const ::testing::TestParamInfo<InsertionOrder>& info) { return info.param.name; });

TEST_F(KoMapTest, SameKeyTwiceKeepsOneEntryWithTheSecondValueAndTheFirstKey)
{
    CCountingUnknown firstValue;
    // Two handles made separately from equal text: the holder counts below can then tell which of
    // the two the builder kept.
    CKoStringHandle firstKey = CKoStringHandle::FromWide(u"id");
    CKoStringHandle secondKey = CKoStringHandle::FromWide(u"id");
    CKoMapStringToVariant builder;
    {
        CTestVariant value;
        valuestest::SetUnknown(*value.addressof(), &firstValue);
        builder.SetValue(firstKey, value.get());
        // One reference belongs to the local variant and one to the builder's copy; the local one
        // goes at the end of this block.
        EXPECT_EQ(firstValue.Refs(), 2u);
    }
    {
        CTestVariant value;
        valuestest::SetInt(*value.addressof(), 2);
        builder.SetValue(secondKey, value.get());
    }
    EXPECT_EQ(firstValue.Refs(), 0u) << "the replaced value was not cleared";
    EXPECT_EQ(builder.Size(), 1u);
    // The count of 2 is this local handle plus the builder's entry. The second handle stays at 1,
    // so replacing the value did not replace the key.
    EXPECT_EQ(firstKey.HolderCount(), 2u) << "the key stored first stays";
    EXPECT_EQ(secondKey.HolderCount(), 1u);

    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    uint32_t size = 0;
    ASSERT_EQ(ptrMap->GetSize(&size), KO_R_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(IntAt(ptrMap.get(), 0), 2);
    EXPECT_EQ(KeyAt(ptrMap.get(), 0), u"id");
}

TEST_F(KoMapTest, EmptyBuilderGivesEmptySnapshot)
{
    CKoMapStringToVariant builder;
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    // A nonzero start shows that the 0 is written by GetSize.
    uint32_t size = 99;
    EXPECT_EQ(ptrMap->GetSize(&size), KO_R_OK);
    EXPECT_EQ(size, 0u);

    KOVARIANT out = Sentinel();
    // With no entries, index 0 is already one past the end.
    EXPECT_EQ(ptrMap->GetAt(0, &out), KO_R_FAIL);
    EXPECT_EQ(out.lVal, 0x5a5a);
    KOSTR key = nullptr;
    EXPECT_EQ(ptrMap->GetKeyAt(0, &key), KO_R_FAIL);
    EXPECT_EQ(key, nullptr);
    COwnedString lookup(u"name");
    bool found = true;
    EXPECT_EQ(ptrMap->ContainsKey(lookup.str, &found), KO_R_OK);
    EXPECT_FALSE(found);
    EXPECT_EQ(ptrMap->GetValue(lookup.str, &out), KO_R_FAIL);
}

// Every failure gives KO_R_FAIL and leaves the out argument as it was.
TEST_F(KoMapTest, FailuresGiveFailAndLeaveOutAlone)
{
    CKoMapStringToVariant builder;
    CTestVariant value;
    valuestest::SetString(*value.addressof(), u"x");
    builder.SetValue(CKoStringHandle::FromWide(u"name"), value.get());
    builder.SetValue(CKoStringHandle::FromWide(u"path"), value.get());
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    IKoMapStringToVariant* const map = ptrMap.get();
    COwnedString present(u"name");
    COwnedString absent(u"other");

    // These start values are shared by the calls below: pStored points at out and key borrows the
    // string owned by present, so a write through any of them shows up in the checks after the
    // loop.
    KOVARIANT out = Sentinel();
    KOVARIANT* pStored = &out;
    KOSTR key = present.str;
    bool found = true;
    struct Case {
        const char* call;
        int32_t result;
    };
    // The calls run in list order while this array is initialized, before any check. With two
    // entries stored, index 2 is the first invalid one, and the largest uint32_t would expose a
    // bounds check whose arithmetic wraps around.
    const Case cases[] = {
        {"GetSize(null)", map->GetSize(nullptr)},
        {"GetAt(2)", map->GetAt(2, &out)},
        {"GetAt(max)", map->GetAt(0xFFFFFFFFu, &out)},
        {"GetAt(0, null)", map->GetAt(0, nullptr)},
        {"GetAtPtr(2)", map->GetAtPtr(2, &pStored)},
        {"GetAtPtr(0, null)", map->GetAtPtr(0, nullptr)},
        {"GetKeyAt(2)", map->GetKeyAt(2, &key)},
        {"GetKeyAt(0, null)", map->GetKeyAt(0, nullptr)},
        {"ContainsKey(null key)", map->ContainsKey(nullptr, &found)},
        {"ContainsKey(key, null)", map->ContainsKey(present.str, nullptr)},
        {"GetValue(null key)", map->GetValue(nullptr, &out)},
        {"GetValue(absent)", map->GetValue(absent.str, &out)},
        {"GetValue(key, null)", map->GetValue(present.str, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, KO_R_FAIL) << c.call;
    EXPECT_EQ(out.vt, KO_VT_INT32);
    EXPECT_EQ(out.lVal, 0x5a5a);
    EXPECT_EQ(pStored, &out);
    EXPECT_EQ(key, present.str);
    EXPECT_TRUE(found);
}

// Unlike the plain array, the map empties the caller's variant before storing its copy.
TEST_F(KoMapTest, GetAtAndGetValueClearOutBeforeStoring)
{
    CKoMapStringToVariant builder;
    CTestVariant value;
    valuestest::SetString(*value.addressof(), u"stored");
    builder.SetValue(CKoStringHandle::FromWide(u"name"), value.get());
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    COwnedString lookup(u"name");

    CCountingUnknown previous;
    CTestVariant out;
    // out now holds the one reference to previous, so the count of 0 after GetAt proves that the
    // old content was released and not just overwritten.
    valuestest::SetUnknown(*out.addressof(), &previous);
    ASSERT_EQ(ptrMap->GetAt(0, out.addressof()), KO_R_OK);
    EXPECT_EQ(previous.Refs(), 0u);
    ASSERT_EQ(out.get().vt, KO_VT_STRING);
    EXPECT_EQ(Text(out.get().strVal), u"stored");

    // A string already in out is destroyed, not leaked (the fixture counts live strings).
    ASSERT_EQ(ptrMap->GetValue(lookup.str, out.addressof()), KO_R_OK);
    EXPECT_EQ(Text(out.get().strVal), u"stored");
    KOVARIANT* pStored = nullptr;
    ASSERT_EQ(ptrMap->GetAtPtr(0, &pStored), KO_R_OK);
    // The texts are equal, so the pointers must differ: out destroys its string at scope end, and
    // a shared one would leave the map with a dangling value.
    EXPECT_NE(out.get().strVal, pStored->strVal) << "the caller must receive a copy";
}

TEST_F(KoMapTest, GetKeyAtGivesTheCallerANewStringEachTime)
{
    CKoMapStringToVariant builder;
    CTestVariant value;
    valuestest::SetInt(*value.addressof(), 1);
    CKoStringHandle keyHandle = CKoStringHandle::FromWide(u"name");
    builder.SetValue(keyHandle, value.get());
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);

    // Each result gets its own owner; if both calls returned the same pointer, it would be
    // destroyed twice.
    COwnedString first;
    COwnedString second;
    ASSERT_EQ(ptrMap->GetKeyAt(0, &first.str), KO_R_OK);
    ASSERT_EQ(ptrMap->GetKeyAt(0, &second.str), KO_R_OK);
    ASSERT_NE(first.str, nullptr);
    EXPECT_NE(first.str, second.str);
    EXPECT_NE(first.str, keyHandle.get()) << "the stored key must not be handed out";
    EXPECT_EQ(Text(first.str), u"name");
    EXPECT_EQ(Text(second.str), u"name");
}

// A key without a string reads as the empty text: the caller always gets a string of its own.
TEST_F(KoMapTest, KeyWithoutStringGivesAnEmptyString)
{
    struct Case {
        const char* name;
        CKoStringHandle key;
    };
    // Covers both ways a key can lack text: a handle with no holder, and a holder that has no
    // string.
    Case cases[] = {{"null handle", CKoStringHandle()}, {"empty holder", CKoStringHandle::MakeEmpty()}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKoMapStringToVariant builder;
        CTestVariant value;
        valuestest::SetInt(*value.addressof(), 5);
        builder.SetValue(c.key, value.get());
        builder.SetValue(CKoStringHandle::FromWide(u"name"), value.get());
        CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);

        // A null string orders before every text.
        COwnedString key;
        ASSERT_EQ(ptrMap->GetKeyAt(0, &key.str), KO_R_OK);
        ASSERT_NE(key.str, nullptr);
        EXPECT_EQ(Text(key.str), u"");
        EXPECT_EQ(KeyAt(ptrMap.get(), 1), u"name");
    }
}

TEST_F(KoMapTest, QueryInterfaceGivesOnePointerForMapArrayAndUnknown)
{
    CKoMapStringToVariant builder;
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    IKoMapStringToVariant* const self = ptrMap.get();

    for (const UUID& iid : {IID_IKoUnknown, IID_IKoMapStringToVariant, IID_IKoArrayVariant}) {
        void* pv = nullptr;
        ASSERT_EQ(self->QueryInterface(iid, &pv), KO_R_OK);
        EXPECT_EQ(pv, static_cast<void*>(self));
        // ptrMap holds one reference, the query added a second and this AddRef makes 3. The two
        // releases bring it back to 1 for the next interface id.
        EXPECT_EQ(self->AddRef(), 3u) << "the query added one reference";
        self->Release();
        self->Release();
    }
    // Starts non-null so that the check for nullptr proves the failed query cleared it.
    void* pv = self;
    EXPECT_EQ(self->QueryInterface(IID_IKoComponentLifecycle, &pv), KO_R_NO_INTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(self->QueryInterface(IID_IKoMapStringToVariant, nullptr), KO_R_INVALID_POINTER);
    // ptrMap's reference plus this AddRef make 2; a reference leaked by either failed query would
    // give more.
    EXPECT_EQ(self->AddRef(), 2u) << "failed queries changed the count";
    EXPECT_EQ(self->Release(), 1u);
}

// Through its array interface the snapshot is the list of its values in key order.
TEST_F(KoMapTest, ArrayViewListsValuesInKeyOrder)
{
    CKoMapStringToVariant builder;
    for (int32_t i : {3, 1, 2}) {
        CTestVariant value;
        valuestest::SetInt(*value.addressof(), i);
        // Builds a one-letter, zero-terminated key from the value: 3, 1, 2 become d, b, c. Key
        // order is then b, c, d, so the values read back as 1, 2, 3 although they went in
        // differently.
        const char16_t text[] = {static_cast<char16_t>(u'a' + i), 0};
        builder.SetValue(CKoStringHandle::FromWide(text), value.get());
    }
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    CKoPtr<IKoArrayVariant> ptrArray;
    ASSERT_EQ(ptrMap->QueryInterface(IID_IKoArrayVariant, ptrArray.put_void()), KO_R_OK);
    for (uint32_t i = 0; i < 3; ++i) {
        CTestVariant out;
        ASSERT_EQ(ptrArray->GetAt(i, out.addressof()), KO_R_OK);
        EXPECT_EQ(out.get().lVal, static_cast<int32_t>(i + 1));
    }
}

// Keys are shared, values copied: the snapshot outlives its builder and the caller's values, and
// its last Release clears every value and gives back every key count.
TEST_F(KoMapTest, SnapshotSharesKeysCopiesValuesAndReleasesBothAtTheEnd)
{
    CCountingUnknown element;
    CKoStringHandle keyObject = CKoStringHandle::FromWide(u"object");
    CKoStringHandle keyText = CKoStringHandle::FromWide(u"text");
    KOSTR sourceText = nullptr;
    // Declared outside the block so that the snapshot outlives the builder and the source variant.
    CKoPtr<IKoMapStringToVariant> ptrMap;
    {
        CKoMapStringToVariant builder;
        CTestVariant value;
        valuestest::SetUnknown(*value.addressof(), &element);
        builder.SetValue(keyObject, value.get());
        valuestest::SetString(*value.addressof(), u"words");
        // Kept for the pointer comparison below, which happens while value still owns the string;
        // it must not be read after the block.
        sourceText = value.get().strVal;
        builder.SetValue(keyText, value.get());
        EXPECT_EQ(keyObject.HolderCount(), 2u);

        ptrMap = Enum::Make(builder);
        // Three holders: the local handle, the builder and the snapshot. When the block ends the
        // builder's share goes and 2 remain.
        EXPECT_EQ(keyObject.HolderCount(), 3u) << "the snapshot shares the key";
        EXPECT_EQ(keyText.HolderCount(), 3u);
        // The local variant no longer counts, because SetString replaced its reference to element
        // with a string.
        EXPECT_EQ(element.Refs(), 2u) << "builder and snapshot each hold a reference";

        // Index 1 is the text entry, since object sorts before text.
        KOVARIANT* pStored = nullptr;
        ASSERT_EQ(ptrMap->GetAtPtr(1, &pStored), KO_R_OK);
        EXPECT_NE(pStored->strVal, sourceText);
    }
    EXPECT_EQ(keyObject.HolderCount(), 2u);
    EXPECT_EQ(element.Refs(), 1u);
    EXPECT_EQ(KeyAt(ptrMap.get(), 1), u"text");
    CTestVariant out;
    ASSERT_EQ(ptrMap->GetAt(1, out.addressof()), KO_R_OK);
    EXPECT_EQ(Text(out.get().strVal), u"words");

    // Drops the last reference to the snapshot, which leaves just the local handles holding the
    // keys.
    ptrMap.reset();
    EXPECT_EQ(element.Refs(), 0u);
    EXPECT_EQ(keyObject.HolderCount(), 1u);
    EXPECT_EQ(keyText.HolderCount(), 1u);
}

}  // namespace

namespace valuestest {
namespace {

// More entries than the builder's stack buffer holds still come out whole and in key order.
TEST_F(KoMapTest, BuilderBeyondItsStackBufferKeepsEveryEntry)
{
    CKoMapStringToVariant builder;
    constexpr int kEntries = 200;
    // Going from the highest number down puts each new key before all those already stored.
    for (int i = kEntries - 1; i >= 0; --i) {
        char key[16];
        // Zero padding makes text order match number order: k009 sorts before k010, whereas k9
        // would sort after k10. Index i must therefore hold value i in the final loop.
        std::snprintf(key, sizeof key, "k%03d", i);
        CTestVariant value;
        SetInt(*value.addressof(), i);
        builder.SetValue(CKoStringHandle::FromUTF8(key), value.get());
    }
    CKoPtr<IKoMapStringToVariant> ptrMap = Enum::Make(builder);
    uint32_t size = 0;
    ASSERT_EQ(ptrMap->GetSize(&size), KO_R_OK);
    ASSERT_EQ(size, static_cast<uint32_t>(kEntries));
    for (uint32_t i = 0; i < size; ++i) EXPECT_EQ(IntAt(ptrMap.get(), i), static_cast<int32_t>(i));
}

}  // namespace
}  // namespace valuestest
