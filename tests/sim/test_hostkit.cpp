// The host kit's promise and argument list: what a host relies on when answers come late, twice,
// or on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/host/hostkit.h"
#include "sim/kocore/kocore_sim.h"

namespace {

// A bound for a lost answer, not a delay: a wait ends as soon as the answer is there, so a passing
// run does not come near it.
constexpr std::chrono::seconds kWaitLimit{120};

// An empty result array that tells the test when its last reference goes.
class CountedArray final : public sim::Object<CountedArray, IKoArrayVariant> {
public:
    // Both identifiers are answered through IKoArrayVariant, the one interface the class
    // implements.
    static constexpr sim::InterfaceEntry<CountedArray> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoUnknown, IKoArrayVariant),
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoArrayVariant, IKoArrayVariant)};

    // The counter belongs to the test and has to outlive the array. It is atomic because the last
    // reference may go on another thread, as in the first test below.
    explicit CountedArray(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
    ~CountedArray() { --m_alive; }

    int32_t GetSize(uint32_t* pSize) override
    {
        *pSize = 0;
        return KO_R_OK;
    }
    // With a size of 0 there is no valid index, so each request is refused.
    int32_t GetAt(uint32_t, KOVARIANT*) override { return KO_R_INVALID_ARGUMENTS; }
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_INVALID_ARGUMENTS; }

private:
    std::atomic<int>& m_alive;
};

// The promise is shared by two holders. When the waiter lets go first, the other side must still
// be able to answer, and nothing may be left over afterwards.
TEST(HostKitPromise, AnswerAfterTheWaiterGaveUpIsDroppedWithThePromise)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> waiter = sim::Make<host::CPromise>();
    // What the add-on holds while its answer is on the way.
    sim::Ptr<REP::IReportingPromise> addonSide(waiter.get());
    // Nobody has answered yet, so the wait runs out after a millisecond and reports Pending
    // instead of an error.
    EXPECT_EQ(waiter->Wait(std::chrono::milliseconds(1)).state, host::CPromise::State::Pending);
    // From here on addonSide holds the last reference, and it alone keeps the promise alive for
    // SetResult.
    waiter.reset();  // the host gave up

    std::thread late([&] {
        sim::Ptr<CountedArray> result = sim::Make<CountedArray>(arrays);
        EXPECT_EQ(addonSide->SetResult(result.get()), KO_R_OK);
        addonSide.reset();  // the promise goes, and the result with it
    });
    // The thread uses the test's local variables, and its own pointer to the array goes when the
    // lambda ends. The counter is therefore read after the join.
    late.join();
    EXPECT_EQ(arrays.load(), 0);
}

TEST(HostKitPromise, WaitsForAnAnswerFromAnotherThread)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    sim::Ptr<REP::IReportingPromise> addonSide(promise.get());
    std::thread answer([&] {
        // The temporary pointer from Make is gone after this statement, so the promise must hold a
        // reference of its own for the waiter to receive the array.
        addonSide->SetResult(sim::Make<CountedArray>(arrays).get());
        addonSide.reset();
    });
    // The outcome is a copy with its own reference to the result, independent of what the promise
    // does later.
    const host::CPromise::Outcome outcome = promise->Wait(kWaitLimit);
    answer.join();
    EXPECT_EQ(outcome.state, host::CPromise::State::Result);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.completions, 1u);
    // Drops the promise's reference alone. The array lives on through the outcome, so the counter
    // stays at 1 until that copy goes.
    promise->DropResult();
    EXPECT_FALSE(promise->Current().result);
    EXPECT_EQ(arrays.load(), 1) << "the outcome copy still holds the result";
}

TEST(HostKitPromise, ALaterCompletionReplacesAnEarlierOne)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    promise->SetResult(sim::Make<CountedArray>(arrays).get());
    // The temporary that made the array is already gone, so the 1 is the reference held by the
    // promise.
    EXPECT_EQ(arrays.load(), 1);
    promise->SetError(KO_R_FAIL, nullptr);
    EXPECT_EQ(arrays.load(), 0) << "an error drops the result it replaces";
    const host::CPromise::Outcome outcome = promise->Current();
    EXPECT_EQ(outcome.state, host::CPromise::State::Error);
    EXPECT_EQ(outcome.code, KO_R_FAIL);
    // Each completion is counted, the replaced one too, which lets a host notice an add-on that
    // answers twice.
    EXPECT_EQ(outcome.completions, 2u);
    // A null result is still a completion: the state turns from Error to Result with nothing in
    // it, and so differs from Pending.
    promise->SetResult(nullptr);
    EXPECT_EQ(promise->Current().state, host::CPromise::State::Result);
    EXPECT_FALSE(promise->Current().result);
}

// A result array of owned variants, and a node record as a map of owned variants.
class VariantArray final : public sim::Object<VariantArray, IKoArrayVariant> {
public:
    static constexpr sim::InterfaceEntry<VariantArray> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(VariantArray, IID_IKoUnknown, IKoArrayVariant),
        SIM_INTERFACE_ENTRY(VariantArray, IID_IKoArrayVariant, IKoArrayVariant)};

    // The array owns what its variants hold, so each is cleared here; the leak counts in the tests
    // below would show one that was not.
    ~VariantArray()
    {
        for (KOVARIANT& v : m_values) KoVariantClear(&v);
    }
    // Takes the variant over.
    void Add(KOVARIANT v) { m_values.push_back(v); }
    int32_t GetSize(uint32_t* pSize) override
    {
        *pSize = static_cast<uint32_t>(m_values.size());
        return KO_R_OK;
    }
    int32_t GetAt(uint32_t index, KOVARIANT* pValue) override
    {
        if (index >= m_values.size()) return KO_R_INVALID_ARGUMENTS;
        // The caller gets a copy and has to clear it; the array's own variant stays as it was.
        return KoVariantCopy(pValue, &m_values[index]);
    }
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_NOT_IMPLEMENTED; }

private:
    std::vector<KOVARIANT> m_values;
};

class RecordMap final : public sim::Object<RecordMap, IKoMapStringToVariant> {
public:
    // A record answers to the array interface as well, because the map interface includes its
    // methods. That a record can be asked for IKoArrayVariant does not make it a result array.
    static constexpr sim::InterfaceEntry<RecordMap> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(RecordMap, IID_IKoUnknown, IKoMapStringToVariant),
        SIM_INTERFACE_ENTRY(RecordMap, IID_IKoArrayVariant, IKoMapStringToVariant),
        SIM_INTERFACE_ENTRY(RecordMap, IID_IKoMapStringToVariant, IKoMapStringToVariant)};

    ~RecordMap()
    {
        for (auto& entry : m_values) KoVariantClear(&entry.second);
    }
    // Takes the variant over.
    void Set(const std::u16string& key, KOVARIANT v) { m_values.emplace_back(key, v); }
    int32_t GetSize(uint32_t* pSize) override
    {
        *pSize = static_cast<uint32_t>(m_values.size());
        return KO_R_OK;
    }
    // Access by position and the key list are refused, so a reader of these records has to ask for
    // each key by name through GetValue.
    int32_t GetAt(uint32_t, KOVARIANT*) override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ContainsKey(KOSTR, bool*) override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetKeyAt(uint32_t, KOSTR*) override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetValue(KOSTR key, KOVARIANT* pValue) override
    {
        for (const auto& entry : m_values) {
            // The null test comes first, because comparing a string with a null pointer would read
            // through it. Of two entries with the same key, the earlier one is returned.
            if (key && entry.first == key) return KoVariantCopy(pValue, &entry.second);
        }
        // A missing key is reported as a failure and not as an empty variant, which is how a
        // record without an id becomes visible to the reader.
        return KO_R_INVALID_ARGUMENTS;
    }

private:
    std::vector<std::pair<std::u16string, KOVARIANT>> m_values;
};

// Built from the pointer and the length, so the units arrive as they are, a lone surrogate
// included. The variant owns the new string, and whoever takes the variant has to clear it.
KOVARIANT String(const std::u16string& text)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_STRING;
    v.strVal = KoSimCreateStringN(text.data(), text.size());
    return v;
}

// Sets the type alone; the caller fills in the matching member afterwards.
KOVARIANT Tagged(uint16_t vt)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = vt;
    return v;
}

// Stores the number as given, without turning it into a fixed value for true, so a record can
// carry 1.
KOVARIANT Bool(int16_t value)
{
    KOVARIANT v = Tagged(KO_VT_BOOL);
    v.boolVal = value;
    return v;
}

// Takes a reference for the variant. Without it, the record in Unknown(MakeRecord(...).get())
// would be destroyed with the temporary pointer at the end of the statement.
KOVARIANT Unknown(IKoUnknown* p)
{
    KOVARIANT v = Tagged(KO_VT_UNKNOWN);
    p->AddRef();
    v.punkVal = p;
    return v;
}

// A record with the six keys; `without` leaves one out, `hasChildren` is the flag's value.
sim::Ptr<RecordMap> MakeRecord(const std::u16string& name, const std::u16string& without = u"", int16_t hasChildren = 1)
{
    sim::Ptr<RecordMap> map = sim::Make<RecordMap>();
    // The value exists before its key is compared, so the one left out is cleared here; otherwise
    // its string or reference would show up in the leak counts.
    auto set = [&](const std::u16string& key, KOVARIANT v) {
        if (key == without) {
            KoVariantClear(&v);
            return;
        }
        map->Set(key, v);
    };
    set(u"name", String(name));
    set(u"displayName", String(name + u" shown"));
    // The reference is allocated, and the map takes it over with the variant. It reads as
    // 54564b31.7.0.0.0.0 in the test below.
    KOVARIANT id = Tagged(KO_VT_REF);
    id.refVal = KoSimMakeREF({0x54564B31, 7, 0, 0, 0, 0});
    set(u"id", id);
    set(u"path", String(u"Plant/" + name));
    set(u"displayPath", String(u"Anlage/" + name));
    set(u"hasChildren", Bool(hasChildren));
    return map;
}

TEST(HostKitRecords, ReadsTheSixKeysAndTellsAWellFormedRecordFromAnOddOne)
{
    // The counts are taken before the inner block and compared after it, when the array, the
    // records and the error text are gone. A difference is then a leak or a double release.
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    {
        // A high surrogate without its partner is valid as a sequence of units but not as UTF-16
        // text.
        const std::u16string lone = std::u16string(u"P") + char16_t(0xD800);
        sim::Ptr<VariantArray> array = sim::Make<VariantArray>();
        array->Add(Unknown(MakeRecord(u"Pumpe").get()));
        array->Add(Unknown(MakeRecord(lone).get()));
        // A missing key and a false flag make a record odd but do not fail the read: all four
        // records come back, and the flag wellFormed tells them apart.
        array->Add(Unknown(MakeRecord(u"NoId", u"id").get()));
        array->Add(Unknown(MakeRecord(u"Leaf", u"", 0).get()));

        std::vector<host::Record> records;
        std::string error;
        ASSERT_TRUE(host::ReadRecords(array.get(), records, error)) << error;
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].name, u"Pumpe");
        EXPECT_EQ(records[0].displayName, u"Pumpe shown");
        EXPECT_EQ(records[0].path, u"Plant/Pumpe");
        EXPECT_EQ(records[0].displayPath, u"Anlage/Pumpe");
        EXPECT_EQ(records[0].idText, "54564b31.7.0.0.0.0");
        EXPECT_TRUE(records[0].id);
        EXPECT_TRUE(records[0].hasChildren);
        EXPECT_TRUE(records[0].wellFormed);
        EXPECT_EQ(records[1].name, lone) << "the add-on's units, unchanged";
        // The conversion puts U+FFFD, the three bytes EF BF BD, where the lone surrogate was, so
        // the output is valid UTF-8 while the record keeps the original unit.
        EXPECT_EQ(host::Utf8(records[1].name), "P\xEF\xBF\xBD");
        EXPECT_FALSE(records[2].id);
        EXPECT_EQ(records[2].idText, "");
        EXPECT_FALSE(records[2].wellFormed) << "a key is missing";
        EXPECT_FALSE(records[3].hasChildren);
        EXPECT_FALSE(records[3].wellFormed) << "hasChildren is always true";
    }
    EXPECT_EQ(KoSimLiveRefs(), refsBefore);
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
}

TEST(HostKitRecords, WhatIsNotAResultArrayOfRecordsIsASentence)
{
    std::vector<host::Record> records;
    std::string error;
    // This is what a host meets after SetResult(nullptr): the request is complete, but there is no
    // array to read.
    EXPECT_FALSE(host::ReadRecords(nullptr, records, error));
    EXPECT_EQ(error, "the add-on completed the request without a result array");

    sim::Ptr<VariantArray> array = sim::Make<VariantArray>();
    array->Add(Unknown(MakeRecord(u"Pumpe").get()));
    // A plain integer owns no memory and carries no interface, so it cannot be asked for a map.
    KOVARIANT number = Tagged(KO_VT_INT32);
    number.lVal = 5;
    array->Add(number);
    EXPECT_FALSE(host::ReadRecords(array.get(), records, error));
    // Elements count from 0, so the sentence points at the second one; the good record before it
    // does not save the read.
    EXPECT_EQ(error, "element 1 of the result is not a node record");
}

TEST(HostKitArguments, HandsOutCopiesAndRefusesWhatItDoesNotHold)
{
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    {
        sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
        sim::Ref parent(KoSimMakeREF({1, 2, 3, 4, 5, 6}));
        arguments->AddRefValue(parent.get());
        // A null reference is an argument like any other: it takes a place in the count and comes
        // back as a KO_VT_REF with a null pointer.
        arguments->AddRefValue(nullptr);
        arguments->AddInt32(1031);
        arguments->AddString(u"Pumpe");
        // Released before the first read, so the text checked below can come from nowhere but the
        // list's copy.
        parent.reset();  // the list keeps its own copy

        uint32_t count = 0;
        ASSERT_EQ(arguments->Count(&count), KO_R_OK);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(arguments->Count(nullptr), KO_R_INVALID_POINTER);

        // One variant receives the arguments in turn, so what each call left behind has to be
        // freed before the next; the counts at the end would show a remainder.
        sim::Variant value;
        ASSERT_EQ(arguments->GetArgument(0, value.put()), KO_R_OK);
        ASSERT_EQ(value.get().vt, KO_VT_REF);
        EXPECT_EQ(KoSimRefToText(value.get().refVal), "1.2.3.4.5.6");
        ASSERT_EQ(arguments->GetArgument(1, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_REF);
        EXPECT_EQ(value.get().refVal, nullptr);
        ASSERT_EQ(arguments->GetArgument(2, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_INT32);
        EXPECT_EQ(value.get().lVal, 1031);
        // A preset default in the caller's variant is replaced, not leaked.
        value.reset();
        // Set through addressof, and passed that way too, so the preset string is still in the
        // variant when GetArgument gets it and has to be freed there.
        value.addressof()->vt = KO_VT_STRING;
        value.addressof()->strVal = KoCreateString(u"preset");
        ASSERT_EQ(arguments->GetArgument(3, value.addressof()), KO_R_OK);
        EXPECT_EQ(KoSimToUTF8(value.get().strVal), "Pumpe");

        // Four arguments have the indexes 0 to 3, so 4 is the first one refused.
        EXPECT_EQ(arguments->GetArgument(4, value.put()), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(arguments->GetArgument(0, nullptr), KO_R_INVALID_POINTER);
    }
    EXPECT_EQ(KoSimLiveRefs(), refsBefore);
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
}

TEST(HostKitLibrary, AMissingLibraryIsASentence)
{
    std::string error;
    // A failed load gives a null pointer and a text with the path as it was passed, which a host
    // can show unchanged.
    EXPECT_EQ(host::CAddon::Load("no-such-directory/libtalvik.so", error), nullptr);
    EXPECT_NE(error.find("cannot load the add-on no-such-directory/libtalvik.so"), std::string::npos) << error;
}

// A known code gives its name, any digits lost; an unknown one keeps all eight digits, so it can
// be looked up.
TEST(HostKitCodes, UnknownCodesAreNamedInHexadecimal)
{
    EXPECT_EQ(host::CodeName(KO_R_INVALID_ARGUMENTS), "KO_R_INVALID_ARGUMENTS");
    EXPECT_EQ(host::CodeName(0x80001234), "0x80001234");
}

}  // namespace
