// The host kit's promise and argument list: what a host relies on when answers come late, twice,
// or on another thread.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/host/kit/hostcall.h"
#include "sim/host/kit/hostkit.h"
#include "sim/host/kit/recordjson.h"
#include "sim/kocore/kocore_sim.h"

namespace {

// A wait that must end promptly once its answer is there is held to this bound, far below the
// test driver's limit, so that a waiter nobody wakes fails here and not by being killed.
constexpr std::chrono::seconds kPromptly{20};
// The timeout of such waits: longer than the bound, so that only a wake-up meets it.
constexpr std::chrono::seconds kWaitLimit{2 * kPromptly};

using Clock = std::chrono::steady_clock;

// An empty result array that tells the test when its last reference goes.
class CountedArray final : public sim::Object<CountedArray, IKoArrayVariant> {
public:
    static constexpr sim::InterfaceEntry<CountedArray> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoUnknown, IKoArrayVariant),
        SIM_INTERFACE_ENTRY(CountedArray, IID_IKoArrayVariant, IKoArrayVariant)};

    // Counts the arrays alive now, not those ever made. The counter is held by reference, so tests
    // declare it ahead of whatever may keep an array.
    explicit CountedArray(std::atomic<int>& alive) : m_alive(alive) { ++m_alive; }
    ~CountedArray() { --m_alive; }

    int32_t GetSize(uint32_t* pSize) override
    {
        *pSize = 0;
        return KO_R_OK;
    }
    // The array is empty, so there is no valid index and every access fails.
    int32_t GetAt(uint32_t, KOVARIANT*) override { return KO_R_INVALID_ARGUMENTS; }
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_INVALID_ARGUMENTS; }

private:
    std::atomic<int>& m_alive;
};

TEST(HostKitPromise, AnswerAfterTheWaiterGaveUpIsDroppedWithThePromise)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> waiter = sim::Make<host::CPromise>();
    // What the add-on holds while its answer is on the way.
    sim::Ptr<REP::IReportingPromise> addonSide(waiter.get());
    // Nothing completes the promise, so this wait runs out after 1 ms and reports Pending. That
    // does not close the promise: it can still be completed later.
    EXPECT_EQ(waiter->Wait(std::chrono::milliseconds(1)).state, host::CPromise::State::Pending);
    waiter.reset();  // the host gave up

    std::thread late([&] {
        sim::Ptr<CountedArray> result = sim::Make<CountedArray>(arrays);
        // Completing is accepted although nobody waits any more. The promise takes its own
        // reference, next to the one in the local result.
        EXPECT_EQ(addonSide->SetResult(result.get()), KO_R_OK);
        addonSide.reset();  // the promise goes, and the result with it
    });
    late.join();
    // Both references are gone by now: the promise's went with addonSide, the local one at the end
    // of the thread.
    EXPECT_EQ(arrays.load(), 0);
}

TEST(HostKitPromise, WaitsForAnAnswerFromAnotherThread)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    sim::Ptr<REP::IReportingPromise> addonSide(promise.get());
    std::atomic<bool> waiting{false};
    std::thread answer([&] {
        // The answer comes once the host waits: only a wake-up can end that wait in time. (The
        // pause only gives the waiter time to block; the outcome never depends on it.)
        while (!waiting) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The temporary lives just through this call, so from here on the promise's reference
        // alone keeps the array.
        addonSide->SetResult(sim::Make<CountedArray>(arrays).get());
        addonSide.reset();
    });
    waiting = true;
    const auto start = Clock::now();
    const host::CPromise::Outcome outcome = promise->Wait(kWaitLimit);
    // The outcome alone would not show a missed wake-up: a waiter nobody wakes returns after 40 s,
    // finds the answer and reports Result. The elapsed time, bounded by 20 s, makes the
    // difference.
    EXPECT_LT(Clock::now() - start, kPromptly) << "the answer did not wake the waiter";
    answer.join();
    EXPECT_EQ(outcome.state, host::CPromise::State::Result);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.completions, 1u);
    // Empties the promise but not the outcome copied out earlier, which has its own reference;
    // hence the array count of 1 below.
    promise->DropResult();
    EXPECT_FALSE(promise->Current().result);
    EXPECT_EQ(arrays.load(), 1) << "the outcome copy still holds the result";
}

TEST(HostKitPromise, ALaterCompletionReplacesAnEarlierOne)
{
    std::atomic<int> arrays{0};
    sim::Ptr<host::CPromise> promise = sim::Make<host::CPromise>();
    promise->SetResult(sim::Make<CountedArray>(arrays).get());
    EXPECT_EQ(arrays.load(), 1);
    // Completing twice is allowed and the latest completion counts. The earlier array must go at
    // once, not when the promise does.
    promise->SetError(KO_R_FAIL, nullptr);
    EXPECT_EQ(arrays.load(), 0) << "an error drops the result it replaces";
    const host::CPromise::Outcome outcome = promise->Current();
    EXPECT_EQ(outcome.state, host::CPromise::State::Error);
    EXPECT_EQ(outcome.code, KO_R_FAIL);
    // Counts completions, replaced ones included: one result and one error so far.
    EXPECT_EQ(outcome.completions, 2u);
    // A null array still moves the state to Result, so a host has to check the result itself and
    // not just the state.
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

    ~VariantArray()
    {
        // The array owns its variants, so the strings, refs and records in them are freed here.
        // The live counts the tests compare depend on it.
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
        // The caller gets a copy and must clear it; the array's own variant stays valid.
        return KoVariantCopy(pValue, &m_values[index]);
    }
    // Elements are not lent, so a reader can get at them only through the copies of GetAt.
    int32_t GetAtPtr(uint32_t, KOVARIANT**) override { return KO_R_NOT_IMPLEMENTED; }

private:
    std::vector<KOVARIANT> m_values;
};

class RecordMap final : public sim::Object<RecordMap, IKoMapStringToVariant> {
public:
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
    int32_t GetAt(uint32_t, KOVARIANT*) override { return KO_R_NOT_IMPLEMENTED; }
    // A lending map is also the array of its values in key order (the stand-in core orders by
    // code unit, as std::u16string does), as the add-on's records are.
    int32_t GetAtPtr(uint32_t index, KOVARIANT** ppValue) override
    {
        if (!m_lends || index >= m_values.size()) return KO_R_NOT_IMPLEMENTED;
        std::vector<std::pair<std::u16string, KOVARIANT>*> sorted;
        for (auto& entry : m_values) sorted.push_back(&entry);
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        *ppValue = &sorted[index]->second;
        return KO_R_OK;
    }
    int32_t ContainsKey(KOSTR key, bool* pFound) override
    {
        if (!m_lends) return KO_R_NOT_IMPLEMENTED;
        if (m_containsCalls) ++*m_containsCalls;
        *pFound = false;
        for (const auto& entry : m_values) *pFound = *pFound || (key && entry.first == key);
        return KO_R_OK;
    }
    int32_t GetKeyAt(uint32_t, KOSTR*) override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetValue(KOSTR key, KOVARIANT* pValue) override
    {
        if (m_keysAsked) m_keysAsked->insert(key);
        for (const auto& entry : m_values) {
            if (key && entry.first == key) return KoVariantCopy(pValue, &entry.second);
        }
        return KO_R_INVALID_ARGUMENTS;
    }

    // Notes every key string a reader asks with.
    void NoteKeys(std::set<KOSTR>* keys) { m_keysAsked = keys; }
    void CountContains(int* calls) { m_containsCalls = calls; }
    void Lend() { m_lends = true; }

private:
    int* m_containsCalls = nullptr;
    // Kept in insertion order and without a check for duplicates. GetValue stops at the first
    // match, so a test that wants another value for a key has MakeRecord leave that key out before
    // it sets its own.
    std::vector<std::pair<std::u16string, KOVARIANT>> m_values;
    // Not owned: the set has to outlive the reads of this map. Null means that nothing is noted.
    std::set<KOSTR>* m_keysAsked = nullptr;
    bool m_lends = false;
};

// The caller owns the string in the returned variant and must clear it or hand it to a container
// that does.
KOVARIANT String(const std::u16string& text)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_STRING;
    // Passes the length along, so the string is made from exactly the units in text.
    v.strVal = KoSimCreateStringN(text.data(), text.size());
    return v;
}

// Sets the type and leaves the value as KoVariantInit made it. Used alone with KO_VT_REF it gives
// the null id of the NullId record, which relies on that value being null.
KOVARIANT Tagged(uint16_t vt)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = vt;
    return v;
}

// Takes the raw 16-bit value. The tests pass 1 for true, and the reader is expected to accept
// that.
KOVARIANT Bool(int16_t value)
{
    KOVARIANT v = Tagged(KO_VT_BOOL);
    v.boolVal = value;
    return v;
}

KOVARIANT Unknown(IKoUnknown* p)
{
    KOVARIANT v = Tagged(KO_VT_UNKNOWN);
    // The variant needs a reference of its own: callers pass MakeRecord(...).get(), whose
    // temporary lets go at the end of that statement.
    p->AddRef();
    v.punkVal = p;
    return v;
}

// A record with the six keys; `without` leaves one out, `hasChildren` is the flag's value.
sim::Ptr<RecordMap> MakeRecord(const std::u16string& name, const std::u16string& without = u"", int16_t hasChildren = 1)
{
    sim::Ptr<RecordMap> map = sim::Make<RecordMap>();
    // Each value arrives here owned, so it either goes to the map or is cleared. Skipping the
    // clear for the left-out key would leak a string or a ref and upset the live counts.
    auto set = [&](const std::u16string& key, KOVARIANT v) {
        if (key == without) {
            KoVariantClear(&v);
            return;
        }
        map->Set(key, v);
    };
    set(u"name", String(name));
    set(u"displayName", String(name + u" shown"));
    KOVARIANT id = Tagged(KO_VT_REF);
    // The reader gives the six fields as lowercase hexadecimal without padding, joined by dots:
    // this one reads 54564b31.7.0.0.0.0.
    id.refVal = KoSimMakeREF({0x54564B31, 7, 0, 0, 0, 0});
    set(u"id", id);
    set(u"path", String(u"Plant/" + name));
    set(u"displayPath", String(u"Anlage/" + name));
    set(u"hasChildren", Bool(hasChildren));
    return map;
}

TEST(HostKitRecords, ReadsTheSixKeysAndTellsAWellFormedRecordFromAnOddOne)
{
    // The live counts are compared after the inner block ends, because the array and the records
    // read from it hold strings and refs until then.
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    {
        // A high surrogate with nothing after it: a valid sequence of units for the platform's
        // strings, but not valid Unicode.
        const std::u16string lone = std::u16string(u"P") + char16_t(0xD800);
        sim::Ptr<VariantArray> array = sim::Make<VariantArray>();
        array->Add(Unknown(MakeRecord(u"Pumpe").get()));
        array->Add(Unknown(MakeRecord(lone).get()));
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
        // The unpaired unit is replaced on the way to UTF-8 by U+FFFD, the bytes EF BF BD. The
        // record itself still holds 0xD800.
        EXPECT_EQ(host::Utf8(records[1].name), "P\xEF\xBF\xBD");
        // A missing key does not fail the read. The record is kept with a null id and empty id
        // text, and wellFormed carries the news.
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
    EXPECT_FALSE(host::ReadRecords(nullptr, records, error));
    // The caller shows this text as it is, so the tests compare whole sentences.
    EXPECT_EQ(error, "the add-on completed the request without a result array");

    sim::Ptr<VariantArray> array = sim::Make<VariantArray>();
    array->Add(Unknown(MakeRecord(u"Pumpe").get()));
    KOVARIANT number = Tagged(KO_VT_INT32);
    number.lVal = 5;
    // Element 0 is a good record, yet one wrong element fails the whole read. The message counts
    // from 0, so this one is element 1.
    array->Add(number);
    EXPECT_FALSE(host::ReadRecords(array.get(), records, error));
    EXPECT_EQ(error, "element 1 of the result is not a node record");
}

// ---- the record writer ----

// A text as a JSON library writes it (nlohmann's, which the host's writers used before): the
// writer must give the same bytes.
std::string AsTheLibraryWritesIt(const std::u16string& text)
{
    // The arguments ask for compact output, no escaping of non-ASCII characters, and replacement
    // of invalid UTF-8 instead of an exception. Utf8 has already replaced unpaired surrogates by
    // then.
    return nlohmann::json(host::Utf8(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(HostKitRecordJson, TextsAreEscapedAsJsonRequiresAndAsAJsonLibraryWritesThem)
{
    struct Case {
        std::u16string text;
        std::string json;
    };
    const Case cases[] = {
        {u"", R"("")"},
        {u"Pumpe P1", R"("Pumpe P1")"},
        {u"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {u"tab\there\nline\rcr\bbs\fff", R"("tab\there\nline\rcr\bbs\fff")"},
        {std::u16string(u"\x01\x1f\x7f/<>", 6), "\"\\u0001\\u001f\x7f/<>\""},
        {std::u16string(u"a\0b", 3), R"("a\u0000b")"},
        {u"Gr\u00FC\u00DFe \u20AC",
         "\"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\""},
        {u"\U0001F600", "\"\xF0\x9F\x98\x80\""},
        {std::u16string(1, char16_t(0xD83D)), "\"\xEF\xBF\xBD\""},
        {std::u16string(1, char16_t(0xDE00)), "\"\xEF\xBF\xBD\""},
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {std::u16string{char16_t(0xD83D), u'x'}, "\"\xEF\xBF\xBDx\""},
    };
    for (const Case& c : cases) {
        std::string out = "kept";
        host::AppendJsonString(out, c.text);
        EXPECT_EQ(out, "kept" + c.json);
        // (Utf8 stops at a zero, as a record's text does.)
        if (c.text.find(u'\0') == std::u16string::npos) {
            EXPECT_EQ(out.substr(4), AsTheLibraryWritesIt(c.text));
        }
    }
    for (char16_t unit = 1; unit < 0x100; ++unit) {
        const std::u16string text{u'<', unit, u'>'};
        std::string out;
        host::AppendJsonString(out, text);
        EXPECT_EQ(out, AsTheLibraryWritesIt(text)) << "unit " << unsigned(unit);
    }
    // Long texts are written several units at a time: a unit that needs more than one byte or an
    // escape, at every place of a run, and a pair that straddles two runs.
    // (Units above 0xFF whose low byte is printable, a quote or a backslash are looked at whole.)
    const char16_t odd[] = {u'"',   u'\\',  0x1F,   0x7F,   0x80,   0x7FF,  0x800,  0x7FFF, 0x8000,
                            0xD800, 0xDC00, 0xFFFF, 0x0122, 0x015C, 0x0141, 0x2041, 0xFF20};
    const std::u16string plain = u"RiversideWaterWorks/Storage/T301";
    for (const char16_t unit : odd) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::u16string text = plain;
            text.insert(at, 1, unit);
            std::string out;
            host::AppendJsonString(out, text);
            EXPECT_EQ(out, AsTheLibraryWritesIt(text)) << "unit " << unsigned(unit) << " at " << at;
        }
    }
    // Every length a run and its end take, with an odd unit at every place: the last units of a
    // text are read as the eight that end it.
    for (size_t length = 1; length <= 40; ++length) {
        const std::u16string base = (plain + plain).substr(0, length);
        for (const char16_t unit : {char16_t(u'"'), char16_t(0x1F), char16_t(0xE9), char16_t(0xD800)}) {
            for (size_t at = 0; at < length; ++at) {
                std::u16string text = base;
                text[at] = unit;
                std::string out;
                host::AppendJsonString(out, text);
                EXPECT_EQ(out, AsTheLibraryWritesIt(text))
                    << "length " << length << " unit " << unsigned(unit) << " at " << at;
            }
        }
        std::string out;
        host::AppendJsonString(out, base);
        EXPECT_EQ(out, AsTheLibraryWritesIt(base)) << "length " << length;
    }
    // Escapes one after another, and a path's escaped separators among plain runs.
    for (const std::u16string& text : {std::u16string(40, u'\\'), std::u16string(17, u'"'),
                                       std::u16string(u"http:\\/\\/opcfoundation.org\\/UA\\//Name"),
                                       std::u16string(u"\\\"\n\\\"\n\\\"\n\\\"\nabcdefgh\\")}) {
        std::string out;
        host::AppendJsonString(out, text);
        EXPECT_EQ(out, AsTheLibraryWritesIt(text)) << host::Utf8(text);
    }
    // A text longer than what fits the writer's stack buffer.
    std::u16string longText;
    for (int i = 0; i < 40; ++i) longText += plain + odd[i % std::size(odd)];
    std::string written = "kept";
    host::AppendJsonString(written, longText);
    EXPECT_EQ(written, "kept" + AsTheLibraryWritesIt(longText));
    for (size_t at = 0; at + 1 <= plain.size(); ++at) {
        std::u16string text = plain;
        text.insert(at, u"\U0001F600");
        std::string out;
        host::AppendJsonString(out, text);
        EXPECT_EQ(out, AsTheLibraryWritesIt(text)) << "pair at " << at;
    }
}

// A result array of the records MakeRecord builds, and more.
struct RecordArray {
    // The array keeps the records alive after the caller's pointers are gone.
    sim::Ptr<VariantArray> array = sim::Make<VariantArray>();
    // The records store this member's address, so a RecordArray must stay where it is once
    // something has been added.
    std::set<KOSTR> keysAsked;
    // Has to be set before the first Add, which applies it to the record it is given; records
    // already added do not change.
    bool lend = false;  // the records lend their values in key order

    void Add(const sim::Ptr<RecordMap>& record)
    {
        record->NoteKeys(&keysAsked);
        if (lend) record->Lend();
        array->Add(Unknown(record.get()));
    }
};

// The odd records the reader and the writer must take as they are.
void AddOddRecords(RecordArray& records)
{
    records.Add(MakeRecord(u"Pumpe"));
    records.Add(MakeRecord(std::u16string(u"P") + char16_t(0xD800) + u"\"\n"));
    records.Add(MakeRecord(u"NoId", u"id"));
    records.Add(MakeRecord(u"NoPath", u"path"));
    records.Add(MakeRecord(u"Leaf", u"", 0));
    sim::Ptr<RecordMap> nullId = MakeRecord(u"NullId", u"id");
    nullId->Set(u"id", Tagged(KO_VT_REF));
    records.Add(nullId);
    sim::Ptr<RecordMap> wideId = MakeRecord(u"WideId", u"id");
    KOVARIANT id = Tagged(KO_VT_REF);
    id.refVal = KoSimMakeREF({0, 0xFFFFFFFF, 0x10, 0xABCDEF01, 1, 0x80000000});
    wideId->Set(u"id", id);
    records.Add(wideId);
    sim::Ptr<RecordMap> wrongTags = MakeRecord(u"WrongTags", u"displayName");
    wrongTags->Set(u"displayName", Bool(1));
    records.Add(wrongTags);
    // Six keys, one of them not a record's: nothing stands where the reader expects it.
    sim::Ptr<RecordMap> otherKey = MakeRecord(u"OtherKey", u"path");
    otherKey->Set(u"Path", String(u"elsewhere"));
    records.Add(otherKey);
    // A seventh key shifts every value after it.
    sim::Ptr<RecordMap> seventh = MakeRecord(u"Seventh");
    seventh->Set(u"extra", String(u"more"));
    records.Add(seventh);
    // Display texts that are the name and the path, and display texts of the same length as
    // theirs that differ in one unit (the last, the first, a zero before the end).
    sim::Ptr<RecordMap> same = MakeRecord(u"Same\"\\", u"displayName");
    same->Set(u"displayName", String(u"Same\"\\"));
    records.Add(same);
    sim::Ptr<RecordMap> samePath = MakeRecord(u"SamePath", u"displayPath");
    samePath->Set(u"displayPath", String(u"Plant/SamePath"));
    records.Add(samePath);
    for (const std::u16string& other : {std::u16string(u"Pumpx"), std::u16string(u"Xumpe"),
                                        std::u16string(u"Pu\0pe", 5), std::u16string(u"Pump\xE9")}) {
        sim::Ptr<RecordMap> near = MakeRecord(u"Pumpe", u"displayName");
        near->Set(u"displayName", String(other));
        records.Add(near);
    }
    // Texts longer than a record written at once, escapes and pairs among them.
    std::u16string longText;
    for (int i = 0; i < 300; ++i) longText += i % 7 ? u"ab" : u"\"\U0001F600\n";
    records.Add(MakeRecord(u"Long" + longText));
}

TEST(HostKitRecordJson, IdsAreWrittenInTheirTextForm)
{
    // Every number of digits, every digit and letter, at every field.
    const uint32_t values[] = {0,         1,          9,          0xA,        0xF,       0x10,
                               0x9F,      0xA0,       0x123,      0xBCDE,     0xFEDCB,   0x789ABC,
                               0x1234567, 0x54564B31, 0x80000000, 0xFFFFFFFF, 0xDEADBEEF};
    for (const bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "lending" : "copying");
        RecordArray records;
        records.lend = lend;
        std::vector<std::string> texts;
        std::vector<std::array<uint32_t, 6>> ids;
        for (size_t v = 0; v < std::size(values); ++v) {
            std::array<uint32_t, 6> fields{};
            for (size_t f = 0; f < 6; ++f) fields[f] = values[(v + f) % std::size(values)];
            ids.push_back(fields);
            // A node's form (the last four fields 0), and forms that differ from it in one field.
            ids.push_back({values[v], values[(v + 1) % std::size(values)], 0, 0, 0, 0});
            for (size_t f = 2; f < 6; ++f) {
                std::array<uint32_t, 6> one{0x54564B31, values[v], 0, 0, 0, 0};
                one[f] = values[v] | 1;
                ids.push_back(one);
            }
        }
        for (const std::array<uint32_t, 6>& id6 : ids) {
            uint32_t fields[6];
            std::copy(id6.begin(), id6.end(), fields);
            sim::Ptr<RecordMap> record = MakeRecord(u"R", u"id");
            KOVARIANT id = Tagged(KO_VT_REF);
            id.refVal = KoSimMakeREF(fields);
            texts.push_back(KoSimRefToText(id.refVal));
            record->Set(u"id", id);
            records.Add(record);
        }
        std::string out, error;
        ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), out, error)) << error;
        const nlohmann::json json = nlohmann::json::parse(out);
        ASSERT_EQ(json.size(), texts.size());
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(json[i]["id"], texts[i]) << "record " << i;
    }
}

TEST(HostKitRecordJson, WritesTheRecordsInTheirOwnKeyOrderAsTheReaderReadsThem)
{
    // The writer's keys are made once for the process: made before the count, they are not counted.
    std::optional<host::CRecordKeys> own;
    host::CRecordKeys::Shared(own);
    ASSERT_FALSE(own) << "the keys are kept";
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    std::string lent[2];  // the compact JSON of records asked for copies, and of records that lend
    for (const bool lend : {false, true}) {
        SCOPED_TRACE(lend ? "lending" : "copying");
        RecordArray records;
        records.lend = lend;
        AddOddRecords(records);

        std::string out = "kept";
        std::string error;
        ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), out, error)) << error;
        const std::string first =
            "kept"
            R"([{"name":"Pumpe","displayName":"Pumpe shown","id":"54564b31.7.0.0.0.0","path":"Plant/Pumpe",)"
            R"("displayPath":"Anlage/Pumpe","hasChildren":true},{)";
        EXPECT_EQ(out.substr(0, first.size()), first);
        EXPECT_NE(out.find(R"("id":"0.ffffffff.10.abcdef01.1.80000000")"), std::string::npos) << out;
        EXPECT_NE(out.find(R"({"name":"OtherKey","displayName":"OtherKey shown","id":"54564b31.7.0.0.0.0","path":"",)"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(R"({"name":"Seventh","displayName":"Seventh shown","id":"54564b31.7.0.0.0.0",)"
                           R"("path":"Plant/Seventh",)"),
                  std::string::npos)
            << out;
        if (!lend) {
            EXPECT_EQ(records.keysAsked.size(), 6u) << "the six keys are made once for the whole read";
        }
        lent[lend] = out;

        // Byte for byte what the reader's records give through an ordered document, in every
        // layout.
        std::vector<host::Record> read;
        ASSERT_TRUE(host::ReadRecords(records.array.get(), read, error)) << error;
        EXPECT_EQ(read[0].wellFormed, true);
        EXPECT_EQ(read[8].wellFormed, false) << "a key that is not a record's";
        EXPECT_EQ(read[9].wellFormed, false) << "a seventh key";
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const host::Record& r : read) {
            nlohmann::ordered_json j;
            j["name"] = host::Utf8(r.name);
            j["displayName"] = host::Utf8(r.displayName);
            j["id"] = r.id ? nlohmann::ordered_json(r.idText) : nlohmann::ordered_json(nullptr);
            j["path"] = host::Utf8(r.path);
            j["displayPath"] = host::Utf8(r.displayPath);
            j["hasChildren"] = r.hasChildren;
            list.push_back(j);
        }
        for (const int indent : {-1, 0, 2, 4, 12}) {
            SCOPED_TRACE(indent);
            out.clear();
            ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), out, error, indent)) << error;
            EXPECT_EQ(out, list.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
    }
    EXPECT_EQ(lent[0], lent[1]);
    {
        std::atomic<int> arrays{0};
        sim::Ptr<CountedArray> empty = sim::Make<CountedArray>(arrays);
        for (const int indent : {-1, 2}) {
            std::string out, error;
            ASSERT_TRUE(host::AppendRecordsJson(empty.get(), out, error, indent));
            EXPECT_EQ(out, "[]");
        }
    }
    EXPECT_EQ(KoSimLiveRefs(), refsBefore);
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
}

TEST(HostKitRecordJson, AnAnswerIsAskedForItsKeysOnceAndKeyByKeyWhenItsFirstRecordHasOthers)
{
    // A first record whose "name" is "nbme": six values with the six tags where the keys stand,
    // but not the six keys. Its answer is then read key by key, as the reader reads it.
    struct Case {
        const char* what;
        bool oddFirst;
    };
    for (const Case& c : {Case{"alike", false}, Case{"odd first", true}}) {
        SCOPED_TRACE(c.what);
        std::string json[2];
        int calls = 0;
        for (const bool lend : {false, true}) {
            RecordArray records;
            records.lend = lend;
            for (int i = 0; i < 40; ++i) {
                const std::u16string name = u"P" + std::u16string{char16_t(u'0' + i / 10), char16_t(u'0' + i % 10)};
                sim::Ptr<RecordMap> record = MakeRecord(name, c.oddFirst && i == 0 ? u"name" : u"");
                if (c.oddFirst && i == 0) record->Set(u"nbme", String(name));
                if (lend) record->CountContains(&calls);
                records.Add(record);
            }
            std::string error;
            ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), json[lend], error)) << error;
        }
        EXPECT_EQ(json[1], json[0]);
        EXPECT_EQ(json[0].rfind(c.oddFirst ? R"([{"name":"","displayName":"P00 shown",)" : R"([{"name":"P00",)", 0), 0u)
            << json[0];
        EXPECT_NE(json[0].find(R"(},{"name":"P39","displayName":"P39 shown","id":"54564b31.7.0.0.0.0",)"
                               R"("path":"Plant/P39","displayPath":"Anlage/P39","hasChildren":true}])"),
                  std::string::npos)
            << json[0];
        // Alike: the first record's six keys, and no more; else every record is asked.
        if (c.oddFirst) {
            EXPECT_GE(calls, 39 * 6);
        } else {
            EXPECT_EQ(calls, 6);
        }
    }
}

// A record's texts are read up to their first zero several units at a time: every length, so
// that the zero falls in every place of a block, in records that lend their texts and in records
// asked for copies.
TEST(HostKitRecordJson, TextsOfEveryLengthAreReadUpToTheirZero)
{
    for (const bool lend : {false, true}) {
        RecordArray records;
        records.lend = lend;
        std::string expected = "[";
        for (size_t length = 0; length <= 40; ++length) {
            const std::u16string name(length, u'n');
            records.Add(MakeRecord(name));
            if (length) expected += ',';
            const std::string n(length, 'n');
            expected += R"({"name":")" + n + R"(","displayName":")" + n + R"( shown","id":"54564b31.7.0.0.0.0",)" +
                        R"("path":"Plant/)" + n + R"(","displayPath":"Anlage/)" + n + R"(","hasChildren":true})";
        }
        expected += "]";
        std::string out, error;
        ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), out, error)) << error;
        EXPECT_EQ(out, expected) << (lend ? "lending" : "copying");
    }
}

// What a caller adds to each record goes after its six keys, with the record's REF (null for a
// record without one), whether the record is read in place or key by key.
TEST(HostKitRecordJson, ACallerAddsPairsAfterEachRecordsSixKeys)
{
    std::string written[2];
    for (const bool lend : {false, true}) {
        RecordArray records;
        records.lend = lend;
        records.Add(MakeRecord(u"Pumpe"));
        records.Add(MakeRecord(u"NoId", u"id"));
        records.Add(MakeRecord(std::u16string(700, u'x')));  // longer than a record written at once
        std::vector<std::string> seen;
        const host::RecordExtra extra = [&seen](const KoRefBlock* id, std::string& out) {
            seen.push_back(id ? KoSimRefToText(id) : "null");
            out += ",\"extra\":" + std::to_string(seen.size());
        };
        std::string error;
        ASSERT_TRUE(host::AppendRecordsJson(records.array.get(), written[lend], error, -1, extra)) << error;
        EXPECT_EQ(seen, (std::vector<std::string>{"54564b31.7.0.0.0.0", "null", "54564b31.7.0.0.0.0"}));
        EXPECT_NE(written[lend].find(R"("hasChildren":true,"extra":1},{"name":"NoId")"), std::string::npos);
        EXPECT_NE(written[lend].find(R"("id":null,)"), std::string::npos);
        const std::string end = R"("hasChildren":true,"extra":3}])";
        EXPECT_EQ(written[lend].substr(written[lend].size() - end.size()), end);
    }
    EXPECT_EQ(written[0], written[1]);
}

TEST(HostKitRecordJson, WhatIsNotAResultArrayOfRecordsLeavesTheBufferAsItWas)
{
    std::string out = "kept";
    std::string error;
    EXPECT_FALSE(host::AppendRecordsJson(nullptr, out, error));
    EXPECT_EQ(error, "the add-on completed the request without a result array");
    EXPECT_EQ(out, "kept");

    RecordArray records;
    records.Add(MakeRecord(u"Pumpe"));
    KOVARIANT number = Tagged(KO_VT_INT32);
    number.lVal = 5;
    records.array->Add(number);
    // Record 0 could be written before element 1 turns out to be a number. On failure nothing of
    // it may remain in the buffer, so a caller can go on using what was there.
    EXPECT_FALSE(host::AppendRecordsJson(records.array.get(), out, error, 2));
    EXPECT_EQ(error, "element 1 of the result is not a node record");
    EXPECT_EQ(out, "kept");
}

TEST(HostKitArguments, HandsOutCopiesAndRefusesWhatItDoesNotHold)
{
    const int64_t refsBefore = KoSimLiveRefs(), stringsBefore = KoSimLiveStrings();
    {
        sim::Ptr<host::CArguments> arguments = sim::Make<host::CArguments>();
        sim::Ref parent(KoSimMakeREF({1, 2, 3, 4, 5, 6}));
        arguments->AddRefValue(parent.get());
        // A null ref is a valid argument: it takes a place in the list and comes back as KO_VT_REF
        // with a null value, not as an error.
        arguments->AddRefValue(nullptr);
        arguments->AddInt32(1031);
        arguments->AddString(u"Pumpe");
        parent.reset();  // the list keeps its own copy

        uint32_t count = 0;
        ASSERT_EQ(arguments->Count(&count), KO_R_OK);
        EXPECT_EQ(count, 4u);
        EXPECT_EQ(arguments->Count(nullptr), KO_R_INVALID_POINTER);

        sim::Variant value;
        ASSERT_EQ(arguments->GetArgument(0, value.put()), KO_R_OK);
        ASSERT_EQ(value.get().vt, KO_VT_REF);
        // Read after parent was reset above, so this works only because the list made its own
        // copy.
        EXPECT_EQ(KoSimRefToText(value.get().refVal), "1.2.3.4.5.6");
        ASSERT_EQ(arguments->GetArgument(1, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_REF);
        EXPECT_EQ(value.get().refVal, nullptr);
        ASSERT_EQ(arguments->GetArgument(2, value.put()), KO_R_OK);
        EXPECT_EQ(value.get().vt, KO_VT_INT32);
        EXPECT_EQ(value.get().lVal, 1031);
        // A preset default in the caller's variant is replaced, not leaked.
        value.reset();
        // Fills the caller's variant by hand with an owned string. If GetArgument overwrote it
        // without clearing it first, the string count at the end would be one too high.
        value.addressof()->vt = KO_VT_STRING;
        value.addressof()->strVal = KoCreateString(u"preset");
        ASSERT_EQ(arguments->GetArgument(3, value.addressof()), KO_R_OK);
        EXPECT_EQ(KoSimToUTF8(value.get().strVal), "Pumpe");

        // Four arguments have the indices 0 to 3, so 4 is the first one out of range.
        EXPECT_EQ(arguments->GetArgument(4, value.put()), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(arguments->GetArgument(0, nullptr), KO_R_INVALID_POINTER);
    }
    EXPECT_EQ(KoSimLiveRefs(), refsBefore);
    EXPECT_EQ(KoSimLiveStrings(), stringsBefore);
}

TEST(HostKitLibrary, AMissingLibraryIsASentence)
{
    std::string error;
    EXPECT_EQ(host::CAddon::Load("no-such-directory/libtalvik.so", error), nullptr);
    // Looks for this part only, so the message may carry further details about the failure.
    EXPECT_NE(error.find("cannot load the add-on no-such-directory/libtalvik.so"), std::string::npos) << error;
}

TEST(HostKitCodes, UnknownCodesAreNamedInHexadecimal)
{
    EXPECT_EQ(host::CodeName(KO_R_INVALID_ARGUMENTS), "KO_R_INVALID_ARGUMENTS");
    // A code without a name keeps its full value in the text, so that it can still be looked up.
    EXPECT_EQ(host::CodeName(0x80001234), "0x80001234");
}

// ---- the one call ----

// An add-on whose Invoke runs the test's script with the host's promise.
class ScriptedAddon final : public sim::Object<ScriptedAddon, REP::IReportingExtension> {
public:
    static constexpr sim::InterfaceEntry<ScriptedAddon> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(ScriptedAddon, IID_IKoUnknown, REP::IReportingExtension)};
    using Script = std::function<int32_t(REP::IReportingPromise*)>;

    explicit ScriptedAddon(Script script) : m_script(std::move(script)) {}
    int32_t Activate() override { return KO_R_OK; }
    int32_t Deactivate() override { return KO_R_OK; }
    int32_t Invoke(uint32_t, REP::IReportingArguments*, REP::IReportingPromise* pPromise) override
    {
        // The script runs inside Invoke, on the thread that makes the call, and what it returns is
        // Invoke's own code. Method number and arguments are ignored.
        return m_script(pPromise);
    }

private:
    Script m_script;
};

// What `done` received, and how often; waited for on a condition.
struct Deliveries {
    // Guards the two lists, since a delivery may come on another thread. Tests read the lists
    // directly only once the threads that could deliver are joined, or when everything ran on
    // their own thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<host::CallOutcome> outcomes;
    std::vector<std::thread::id> threads;

    host::CallDone Done()
    {
        // The callback points at this object, so it must live until nothing can be delivered any
        // more.
        return [this](host::CallOutcome&& outcome) {
            std::lock_guard<std::mutex> lock(mutex);
            outcomes.push_back(std::move(outcome));
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes.size();
    }
    bool WaitForOne()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPromptly, [this] { return !outcomes.empty(); });
    }
};

host::CallRequest Request(uint32_t method, const KoRefBlock* parent = nullptr, bool known = true)
{
    host::CallRequest request;
    request.method = method;
    request.arguments = sim::Make<host::CArguments>();
    // Only the pointer is stored here, so the caller has to keep the ref alive while the request
    // is in use.
    request.parent = parent;
    // Gives the same answer for any parent, which lets a test decide whether a refusal is blamed
    // on the id.
    request.knowsParent = [known](const KoRefBlock*) { return known; };
    // Tests that use CallAsync do not wait for this to pass: they call TimeOut themselves, and the
    // value then shows up in the message as 0.3 s.
    request.timeout = std::chrono::milliseconds(300);
    return request;
}

// What the add-on does during Invoke: completions on the promise (a code < 0 is SetError, else
// SetResult with a fresh array, or null), then the code Invoke returns.
struct SyncCase {
    const char* what;
    // Carried out in order during Invoke. 64 bits hold both the negative error codes and the two
    // markers below.
    std::vector<int64_t> completions;  // kNull: SetResult(null)
    int32_t invoked;
    // Either empty or exactly six fields, since they are copied into an array of six.
    std::vector<uint32_t> parent;  // empty: no parent
    bool known;
    host::CallOutcome::Kind kind;
    int32_t code;
    const char* message;  // expected in the message ("" for no message)
};
// Neither is negative, so they cannot be taken for an error code.
constexpr int64_t kArray = 0, kNull = 1;

TEST(HostKitCall, AnAnswerMadeDuringInvokeIsDeliveredBeforeCallAsyncReturns)
{
    using Kind = host::CallOutcome::Kind;
    // Invoke's code is looked at first: a negative one refuses the call even after a completion,
    // and any other, such as 1, counts as success. UnknownId takes a refusal, a parent and
    // knowsParent saying no; without the refusal the parent does not matter. Among completions the
    // last one decides.
    const SyncCase cases[] = {
        {"refused", {}, KO_R_FAIL, {}, true, Kind::Refused, KO_R_FAIL, "method 2 failed: KO_R_FAIL"},
        {"refused, parent unknown",
         {},
         KO_R_INVALID_ARGUMENTS,
         {1, 2, 3, 4, 5, 6},
         false,
         Kind::UnknownId,
         KO_R_INVALID_ARGUMENTS,
         "the platform does not know the id 1.2.3.4.5.6 (method 2 failed: KO_R_INVALID"},
        {"refused, parent known", {}, KO_R_FAIL, {1, 2, 3, 4, 5, 6}, true, Kind::Refused, KO_R_FAIL, "method 2 failed"},
        {"refused, the all-zero parent is always known",
         {},
         KO_R_FAIL,
         {0, 0, 0, 0, 0, 0},
         false,
         Kind::Refused,
         KO_R_FAIL,
         "method 2 failed"},
        {"refused after a completion", {kArray}, KO_R_FAIL, {}, true, Kind::Refused, KO_R_FAIL, "method 2 failed"},
        {"result", {kArray}, KO_R_OK, {}, true, Kind::Records, 0, ""},
        {"a success code other than 0", {kArray}, 1, {}, true, Kind::Records, 0, ""},
        {"result, then error: the latest",
         {kArray, KO_R_FAIL},
         KO_R_OK,
         {},
         true,
         Kind::Failed,
         KO_R_FAIL,
         "method 2 completed with an error: KO_R_FAIL"},
        {"error, then result: the latest", {KO_R_FAIL, kArray}, KO_R_OK, {}, true, Kind::Records, 0, ""},
        {"no array",
         {kNull},
         KO_R_OK,
         {},
         true,
         Kind::Malformed,
         0,
         "method 2: the add-on completed the request without a result array"},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> arrays{0};
        // Serves for comparison only. The array it points at may be gone when a call is refused or
        // ends in an error.
        IKoArrayVariant* last = nullptr;
        sim::Ptr<ScriptedAddon> addon = sim::Make<ScriptedAddon>([&](REP::IReportingPromise* promise) {
            for (const int64_t completion : c.completions) {
                if (completion < 0) {
                    promise->SetError(static_cast<int32_t>(completion), nullptr);
                } else {
                    // Stays null for kNull, so SetResult receives a null pointer.
                    sim::Ptr<CountedArray> array;
                    if (completion == kArray) array = sim::Make<CountedArray>(arrays);
                    last = array.get();
                    promise->SetResult(array.get());
                }
            }
            return c.invoked;
        });
        // Declared outside the call expression because the request keeps just the pointer.
        sim::Ref parent;
        if (!c.parent.empty()) {
            uint32_t fields[6];
            std::copy(c.parent.begin(), c.parent.end(), fields);
            parent.reset(KoSimMakeREF(fields));
        }
        Deliveries deliveries;
        const host::PendingCall call =
            host::CallAsync(*addon, Request(host::kMethodChildren, parent.get(), c.known), deliveries.Done());
        // Checked right after the return, without any wait: the answer was complete when Invoke
        // came back, so it must already have been delivered.
        ASSERT_EQ(deliveries.Count(), 1u) << "delivered during CallAsync";
        EXPECT_EQ(deliveries.threads[0], std::this_thread::get_id());
        const host::CallOutcome& outcome = deliveries.outcomes[0];
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
        if (c.kind == Kind::Records) {
            EXPECT_EQ(outcome.result.get(), last) << "the latest completion's array";
        } else {
            EXPECT_FALSE(outcome.result);
        }
        EXPECT_TRUE(call->Delivered());
        // False means that this call to TimeOut delivered nothing, because the outcome had gone
        // out before.
        EXPECT_FALSE(call->TimeOut()) << "delivered once";
        EXPECT_EQ(deliveries.Count(), 1u);
        // The outcome held the last reference to its array. With the call and the add-on still
        // alive, a count of 0 shows that neither keeps one.
        deliveries.outcomes.clear();
        EXPECT_EQ(arrays.load(), 0) << "nothing kept but what the outcome held";
    }
}

// The add-on keeps the promise past Invoke, as a platform that answers on its own threads does;
// the test plays the platform.
struct HeldPromise {
    // The promise is stored during Invoke and may be taken by another thread at the same time.
    std::mutex mutex;
    sim::Ptr<REP::IReportingPromise> promise;
    sim::Ptr<ScriptedAddon> addon = sim::Make<ScriptedAddon>([this](REP::IReportingPromise* p) {
        std::lock_guard<std::mutex> lock(mutex);
        // Takes a reference that lasts beyond Invoke, which is what keeps the call open.
        promise = p;
        return KO_R_OK;
    });
    sim::Ptr<REP::IReportingPromise> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves this object without a reference, so whoever took the promise decides when it is
        // let go. Before Invoke has run the result is null, which callers can poll for.
        return std::move(promise);
    }
};

TEST(HostKitCall, TheAnswerIsFinalWhenTheAddonLetsGoAndIsItsLatestCompletion)
{
    std::atomic<int> arrays{0};
    HeldPromise held;
    Deliveries deliveries;
    const host::PendingCall call = host::CallAsync(*held.addon, Request(host::kMethodChildren), deliveries.Done());
    // Invoke succeeded without a completion and the promise is still held, so there is nothing to
    // deliver yet.
    EXPECT_EQ(deliveries.Count(), 0u);
    IKoArrayVariant* last = nullptr;
    std::thread::id platformThread;
    std::thread platform([&] {
        platformThread = std::this_thread::get_id();
        sim::Ptr<REP::IReportingPromise> promise = held.Take();
        // Three callbacks, each with the growing list: none of them is final while the reply
        // holds the promise.
        for (int i = 0; i < 3; ++i) {
            sim::Ptr<CountedArray> array = sim::Make<CountedArray>(arrays);
            last = array.get();
            promise->SetResult(array.get());
            EXPECT_EQ(deliveries.Count(), 0u) << "delivered before the add-on let go";
        }
        EXPECT_EQ(arrays.load(), 1) << "an earlier completion's array goes when a later one comes";
        // Drops the add-on's last reference. The delivery happens inside this statement, and thus
        // on this thread.
        promise.reset();
    });
    platform.join();
    ASSERT_EQ(deliveries.Count(), 1u);
    EXPECT_EQ(deliveries.threads[0], platformThread) << "on the thread that let go";
    EXPECT_EQ(deliveries.outcomes[0].kind, host::CallOutcome::Kind::Records);
    EXPECT_EQ(deliveries.outcomes[0].result.get(), last);
    // The timer that comes after the delivery has no effect.
    EXPECT_FALSE(call->TimeOut());
    EXPECT_EQ(deliveries.Count(), 1u);
}

TEST(HostKitCall, TimeOutDeliversOnceAndALaterAnswerIsDropped)
{
    // Nothing came, and the promise is still held: TimedOut.
    {
        std::atomic<int> arrays{0};
        HeldPromise held;
        Deliveries deliveries;
        const host::PendingCall call = host::CallAsync(*held.addon, Request(host::kMethodHierarchy), deliveries.Done());
        // Called directly in place of a timer, so the test does not have to wait out the 300 ms.
        EXPECT_TRUE(call->TimeOut());
        EXPECT_FALSE(call->TimeOut());
        ASSERT_EQ(deliveries.Count(), 1u);
        EXPECT_EQ(deliveries.outcomes[0].kind, host::CallOutcome::Kind::TimedOut);
        // Built from the request: method 1 is the hierarchy call, and 300 ms is written as 0.3 s.
        EXPECT_EQ(deliveries.outcomes[0].message, "method 1 gave no answer within 0.3 s (timed out)");
        sim::Ptr<REP::IReportingPromise> promise = held.Take();
        promise->SetResult(sim::Make<CountedArray>(arrays).get());
        // The promise is still held here, so the array was let go by the end of SetResult and not
        // by the release that follows.
        EXPECT_EQ(arrays.load(), 0) << "an answer after the timeout is not kept";
        promise.reset();
        EXPECT_EQ(deliveries.Count(), 1u);
    }
    // Let go without a completion: nothing will come, and the timeout tells.
    {
        HeldPromise held;
        Deliveries deliveries;
        const host::PendingCall call = host::CallAsync(*held.addon, Request(host::kMethodHierarchy), deliveries.Done());
        // The last reference goes without a result or an error. That alone does not deliver
        // anything, so a host needs its timer even when the add-on has let go.
        held.Take().reset();
        EXPECT_EQ(deliveries.Count(), 0u);
        EXPECT_TRUE(call->TimeOut());
        ASSERT_EQ(deliveries.Count(), 1u);
        EXPECT_EQ(deliveries.outcomes[0].kind, host::CallOutcome::Kind::TimedOut);
    }
    // A completion came, the promise is still held: at the timeout the answer is that completion.
    {
        std::atomic<int> arrays{0};
        HeldPromise held;
        Deliveries deliveries;
        const host::PendingCall call = host::CallAsync(*held.addon, Request(host::kMethodHierarchy), deliveries.Done());
        sim::Ptr<REP::IReportingPromise> promise = held.Take();
        promise->SetError(KO_R_INVALID_OBJECT_STATE, nullptr);
        // The timeout closes the call with what has come so far. An error that is already there
        // beats TimedOut.
        EXPECT_TRUE(call->TimeOut());
        // Comes after the delivery, so it neither changes the outcome nor stays alive.
        promise->SetResult(sim::Make<CountedArray>(arrays).get());
        promise.reset();
        ASSERT_EQ(deliveries.Count(), 1u);
        EXPECT_EQ(deliveries.outcomes[0].kind, host::CallOutcome::Kind::Failed);
        EXPECT_EQ(deliveries.outcomes[0].code, KO_R_INVALID_OBJECT_STATE);
        EXPECT_EQ(arrays.load(), 0);
    }
}

TEST(HostKitCall, LettingGoAndTimingOutAtOnceDeliverExactlyOnce)
{
    // The platform's last callback and the host's timer race; whichever claims first delivers,
    // and what it delivers is whole.
    std::atomic<int> arrays{0};
    // One round shows one order of events; many rounds with fresh objects give the different
    // orders a chance to occur.
    for (int round = 0; round < 500; ++round) {
        HeldPromise held;
        Deliveries deliveries;
        const host::PendingCall call = host::CallAsync(*held.addon, Request(host::kMethodChildren), deliveries.Done());
        sim::Ptr<REP::IReportingPromise> promise = held.Take();
        // Holds both threads back until both exist, so that they start at nearly the same moment.
        std::atomic<bool> go{false};
        std::thread platform([&] {
            while (!go) std::this_thread::yield();
            promise->SetResult(sim::Make<CountedArray>(arrays).get());
            promise.reset();
        });
        std::thread timer([&] {
            while (!go) std::this_thread::yield();
            // The return value is ignored because either side may win.
            call->TimeOut();
        });
        go = true;
        platform.join();
        timer.join();
        ASSERT_EQ(deliveries.Count(), 1u) << "round " << round;
        const host::CallOutcome& outcome = deliveries.outcomes[0];
        // Records does not say who won: if the timer comes between SetResult and the release, it
        // delivers that result itself. What must not appear is Records without an array or a kind
        // other than these two.
        if (outcome.kind == host::CallOutcome::Kind::Records) {
            EXPECT_TRUE(outcome.result);
        } else {
            ASSERT_EQ(outcome.kind, host::CallOutcome::Kind::TimedOut) << "round " << round;
        }
    }
}

TEST(HostKitCall, CallReturnsPromptlyOnceTheAnswerIsFinal)
{
    std::atomic<int> arrays{0};
    HeldPromise held;
    std::thread platform([&] {
        // Invoke runs within host::Call on the main thread, so the promise appears at some later
        // moment and has to be polled for.
        sim::Ptr<REP::IReportingPromise> promise;
        while (!(promise = held.Take())) std::this_thread::yield();
        // Gives the caller time to block in its wait: only a wake-up ends it in time. (The
        // outcome never depends on this pause.)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        promise->SetResult(sim::Make<CountedArray>(arrays).get());
        promise.reset();
    });
    const auto start = Clock::now();
    // Blocks until the answer is final or 40 s are over. The result would be the same in both
    // cases, so the time measured around it is what shows the wake-up.
    const host::CallOutcome outcome = host::Call(*held.addon, Request(host::kMethodHierarchy),
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit));
    const auto waited = Clock::now() - start;
    platform.join();
    EXPECT_EQ(outcome.kind, host::CallOutcome::Kind::Records);
    EXPECT_LT(waited, kPromptly) << "the answer did not wake the caller";
}

TEST(HostKitCall, CallEndsAtItsTimeoutWhenNoAnswerComes)
{
    HeldPromise held;
    // Runs on its own thread, so that a call that never returns can be noticed here.
    auto running = std::async(std::launch::async, [&] {
        return host::Call(*held.addon, Request(host::kMethodChildren), std::chrono::milliseconds(200));
    });
    if (running.wait_for(kPromptly) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not end at its timeout";
        // An answer, so that a waiter that ignores the time ends too.
        sim::Ptr<REP::IReportingPromise> promise = held.Take();
        // Needed for more than the report: the destructor of a future made by std::async waits for
        // its task, so a stuck call would otherwise hang the test.
        promise->SetError(KO_R_FAIL, nullptr);
        promise.reset();
        running.wait();
    }
    const host::CallOutcome outcome = running.get();
    EXPECT_EQ(outcome.kind, host::CallOutcome::Kind::TimedOut);
    // The 0.2 s come from the timeout given to Call, which takes the place of the request's own
    // 300 ms.
    EXPECT_EQ(outcome.message, "method 2 gave no answer within 0.2 s (timed out)");
}

}  // namespace
