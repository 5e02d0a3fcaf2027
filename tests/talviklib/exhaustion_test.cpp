// An exhausted heap in every callback of the read replies, on a thread of its own as a platform's.
// Each allocation of one callback fails in turn (the core library's strings and REFs, the add-on's
// block pool, and operator new for everything else), until the callback runs without a fault.
// A callback that cannot build its answer ends the invocation once with SetError(KO_R_FAIL) and
// the completion event signalled, starts no further read, and leaves nothing alive.
//
// The platform doubles here allocate nothing while the callback runs (their strings are made
// beforehand and handed over), so that every fault lands on an allocation of the add-on.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "framework/kopool.h"
#include "framework/liveobjects.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "tests/talviklib/fakes.h"

// ---- operator new of this test binary, with the same knob as the pool's and the core's ----

namespace {
// Allocations through the throwing operator new left until the one that fails, on this thread.
thread_local unsigned t_newsBeforeFault = 0;

void* Allocate(std::size_t size)
{
    if (t_newsBeforeFault != 0 && --t_newsBeforeFault == 0) throw std::bad_alloc();
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The nothrow forms are what the platform libraries use behind their C interfaces (they answer
// null); they are not failed here: the core library has its own knob.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

using replies_test::FakeHierarchy;
using replies_test::FakeView;
using replies_test::MakeString;
using testcommon::Counted;

enum class Knob { kCore, kPool, kNew };
const char* const kKnobNames[] = {"core", "pool", "new"};

void Arm(Knob knob, unsigned nth)
{
    switch (knob) {
        case Knob::kCore:
            KoSimFailAllocation(nth);
            break;
        case Knob::kPool:
            KoInternal::KoPoolFailAllocation(nth);
            break;
        case Knob::kNew:
            t_newsBeforeFault = nth;
            break;
    }
}
bool Pending(Knob knob)
{
    switch (knob) {
        case Knob::kCore:
            return KoSimAllocationFaultPending();
        case Knob::kPool:
            return KoInternal::KoPoolAllocationFaultPending();
        case Knob::kNew:
            return t_newsBeforeFault != 0;
    }
    return false;
}

// ---- platform doubles that allocate nothing during the callback ----

// A text that hands over the one string it made beforehand.
class CText final : public Counted<PI::IMultilingualText> {
public:
    explicit CText(const std::string& text) : m_text(MakeString(text)) {}
    ~CText() { KoDestroyString(m_text); }
    int32_t MultilingualTextReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetText(uint32_t, KOSTR* pText) override
    {
        *pText = m_text;
        m_text = nullptr;
        return KO_R_OK;
    }

private:
    KOSTR m_text;
};

class CNode final : public Counted<PI::IViewNode> {
public:
    CNode(const std::string& name, const std::array<uint32_t, 6>& id)
        : m_name(MakeString(name)),
          m_path(MakeString("plant/" + name)),
          m_displayName(name + " display"),
          m_displayPath("plant display/" + name)
    {
        uint32_t fields[6];
        for (int i = 0; i < 6; ++i) fields[i] = id[i];
        m_id = KoSimMakeREF(fields);
    }
    ~CNode()
    {
        KoDestroyString(m_name);
        KoDestroyString(m_path);
        KoDestroyREF(m_id);
    }
    int32_t ViewNodeReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetId(REF* pId) override
    {
        *pId = m_id;
        m_id = nullptr;
        return KO_R_OK;
    }
    int32_t GetName(KOSTR* pName, PI::IMultilingualText** ppDisplayName) override
    {
        *pName = m_name;
        m_name = nullptr;
        m_displayName.AddRef();
        *ppDisplayName = &m_displayName;
        return KO_R_OK;
    }
    int32_t ViewNodeReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetPath(KOSTR* pPath, PI::IMultilingualText** ppDisplayPath) override
    {
        *pPath = m_path;
        m_path = nullptr;
        m_displayPath.AddRef();
        *ppDisplayPath = &m_displayPath;
        return KO_R_OK;
    }

private:
    KOSTR m_name;
    KOSTR m_path;
    REF m_id = nullptr;
    CText m_displayName;
    CText m_displayPath;
};

class CList final : public Counted<PI::IResultList> {
public:
    explicit CList(std::vector<IKoUnknown*> items) : m_items(std::move(items)) {}
    int32_t GetCount(uint32_t* pCount) override
    {
        *pCount = static_cast<uint32_t>(m_items.size());
        return KO_R_OK;
    }
    int32_t GetItem(uint32_t index, IKoUnknown** ppItem) override
    {
        if (index >= m_items.size()) return KO_R_FAIL;
        m_items[index]->AddRef();
        *ppItem = m_items[index];
        return KO_R_OK;
    }

private:
    std::vector<IKoUnknown*> m_items;
};

// The host's promise, recording without allocating: how often each completion came, the last
// error code and the last array.
class CPromise final : public Counted<REP::IReportingPromise> {
public:
    int32_t PromiseReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetError(int32_t code, void*) override
    {
        ++errors;
        lastError = code;
        return KO_R_OK;
    }
    int32_t PromiseReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        ++results;
        array = pResult;
        return KO_R_OK;
    }

    int errors = 0;
    int results = 0;
    int32_t lastError = 0;
    CKoPtr<IKoArrayVariant> array;
};

// ---- the callbacks ----

enum class Callback {
    kNodes,  // the node reply converts three nodes
    kHierarchiesEmpty,  // the hierarchy reply gets a list without hierarchies
    kHierarchiesFirst,  // ... with a hierarchy, whose views it reads next
    kViewsEmpty,  // the views read gets a list without views
    kViewsFirst,  // ... with a view, whose nodes it reads next with a new node reply
};

struct Row {
    const char* name;
    Callback callback;
};
const Row kRows[] = {
    {"NodeReplyRecords", Callback::kNodes},
    {"HierarchiesEmptyList", Callback::kHierarchiesEmpty},
    {"HierarchiesFirstItem", Callback::kHierarchiesFirst},
    {"ViewsEmptyList", Callback::kViewsEmpty},
    {"ViewsFirstItem", Callback::kViewsFirst},
};

constexpr uint32_t kLcid = 1033;
constexpr unsigned kMaxAllocations = 5000;
const std::array<uint32_t, 6> kIds[] = {{1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 2}, {1, 0, 0, 0, 0, 3}};

std::string RefText(const std::array<uint32_t, 6>& id)
{
    uint32_t fields[6];
    for (int i = 0; i < 6; ++i) fields[i] = id[i];
    REF ref = KoSimMakeREF(fields);
    std::string text = KoSimRefToText(ref);
    KoDestroyREF(ref);
    return text;
}

// What one run of the callback left.
struct Outcome {
    bool faultFired = false;
    int errors = 0;
    int results = 0;
    int32_t lastError = 0;
    bool eventSet = false;
    uint32_t nextReads = 0;  // reads the callback started on the next stage
    std::vector<replies_test::NodeRecord> records;
    bool nullArray = false;
};

// Runs the callback once on a thread of its own with the knob armed for its nth allocation.
Outcome RunOnce(Callback callback, Knob knob, unsigned nth)
{
    const std::string names[] = {"n0", "n1", "n2"};
    CNode n0(names[0], kIds[0]), n1(names[1], kIds[1]), n2(names[2], kIds[2]);
    CList nodes({static_cast<PI::IViewNode*>(&n0), static_cast<PI::IViewNode*>(&n1), static_cast<PI::IViewNode*>(&n2)});
    FakeHierarchy hierarchy;
    FakeView view;
    CList hierarchies({static_cast<PI::ICpmHierarchy*>(&hierarchy)});
    CList views({static_cast<PI::IView*>(&view)});
    CList empty({});
    CPromise promise;
    Outcome outcome;
    {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrNodeReply;
        CKoPtr<REP::CCpmGetHierarchiesReadReply> ptrHierarchyReply;
        void* event = nullptr;
        if (callback == Callback::kNodes) {
            ptrNodeReply = new REP::CCpmNodeReadReplyImpl(&promise, kLcid);
            event = ptrNodeReply->CompletionEventForTest();
        } else {
            ptrHierarchyReply = new REP::CCpmGetHierarchiesReadReply(&promise, kLcid);
            event = ptrHierarchyReply->CompletionEventForTest();
        }

        std::thread platformThread([&] {
            Arm(knob, nth);
            switch (callback) {
                case Callback::kNodes:
                    ptrNodeReply->OnReadNodes(KO_R_OK, nullptr, &nodes);
                    break;
                case Callback::kHierarchiesEmpty:
                    ptrHierarchyReply->OnGetHierarchies(KO_R_OK, nullptr, &empty);
                    break;
                case Callback::kHierarchiesFirst:
                    ptrHierarchyReply->OnGetHierarchies(KO_R_OK, nullptr, &hierarchies);
                    break;
                case Callback::kViewsEmpty:
                    ptrHierarchyReply->OnRead(KO_R_OK, nullptr, &empty);
                    break;
                case Callback::kViewsFirst:
                    ptrHierarchyReply->OnRead(KO_R_OK, nullptr, &views);
                    break;
            }
            outcome.faultFired = !Pending(knob);
            Arm(knob, 0);
        });
        platformThread.join();

        outcome.errors = promise.errors;
        outcome.results = promise.results;
        outcome.lastError = promise.lastError;
        outcome.eventSet = sim::foundation::IsEventSet(event);
        outcome.nextReads = hierarchy.ReadViewsCalls() + view.ReadNodesCalls();
        outcome.nullArray = promise.results > 0 && !promise.array;
        if (promise.array) outcome.records = replies_test::ReadRecords(promise.array.get());
        hierarchy.DropReply();
        view.DropReply();
        promise.array.reset();
    }
    return outcome;
}

// The three records as the node reply makes them; with `emptyId`, that record's REF was not copied.
void ExpectRecords(const std::vector<replies_test::NodeRecord>& records, int emptyId)
{
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string name = "n" + std::to_string(i);
        const auto& values = records[i].values;
        ASSERT_EQ(values.size(), 6u) << "record " << i;
        EXPECT_EQ(values.at("name"), replies_test::Str(name));
        EXPECT_EQ(values.at("displayName"), replies_test::Str(name + " display"));
        EXPECT_EQ(values.at("path"), replies_test::Str("plant/" + name));
        EXPECT_EQ(values.at("displayPath"), replies_test::Str("plant display/" + name));
        EXPECT_EQ(values.at("hasChildren"), replies_test::True());
        if (static_cast<int>(i) == emptyId) {
            EXPECT_EQ(values.at("id"), replies_test::Empty()) << "record " << i;
        } else {
            EXPECT_EQ(values.at("id"), replies_test::Ref(RefText(kIds[i]))) << "record " << i;
        }
    }
}

// The outcome of a run in which no allocation failed.
void ExpectAnswer(Callback callback, const Outcome& outcome)
{
    EXPECT_EQ(outcome.errors, 0);
    switch (callback) {
        case Callback::kNodes:
            EXPECT_EQ(outcome.results, 1);
            EXPECT_TRUE(outcome.eventSet);
            ExpectRecords(outcome.records, -1);
            break;
        case Callback::kHierarchiesEmpty:
        case Callback::kViewsEmpty:
            EXPECT_EQ(outcome.results, 1);
            EXPECT_FALSE(outcome.nullArray);
            EXPECT_TRUE(outcome.records.empty());
            EXPECT_FALSE(outcome.eventSet);
            break;
        case Callback::kHierarchiesFirst:
        case Callback::kViewsFirst:
            EXPECT_EQ(outcome.results, 0);
            EXPECT_EQ(outcome.nextReads, 1u);
            EXPECT_FALSE(outcome.eventSet);
            break;
    }
}

class HeapExhaustion : public ::testing::TestWithParam<std::tuple<size_t, Knob>> {};

TEST_P(HeapExhaustion, EveryAllocationOfTheCallbackFailsInTurn)
{
    const Row& row = kRows[std::get<0>(GetParam())];
    const Knob knob = std::get<1>(GetParam());
    const int64_t strings = KoSimLiveStrings();
    const int64_t refs = KoSimLiveRefs();
    const int64_t events = sim::foundation::LiveEvents();
    const int64_t objects = KoInternal::KoLiveObjectTotal().load();

    unsigned failed = 0;
    unsigned nth = 1;
    for (; nth <= kMaxAllocations; ++nth) {
        SCOPED_TRACE(std::string(kKnobNames[static_cast<int>(knob)]) + " allocation " + std::to_string(nth));
        const Outcome outcome = RunOnce(row.callback, knob, nth);
        EXPECT_EQ(KoInternal::KoLiveObjectTotal().load(), objects) << "counted objects left alive";
        EXPECT_EQ(KoSimLiveStrings(), strings) << "strings left";
        EXPECT_EQ(KoSimLiveRefs(), refs) << "REFs left";
        EXPECT_EQ(sim::foundation::LiveEvents(), events) << "events left";
        if (!outcome.faultFired) {
            ExpectAnswer(row.callback, outcome);
            break;
        }
        ++failed;
        if (knob == Knob::kCore && row.callback == Callback::kNodes && outcome.results == 1) {
            // The one core allocation with an answer of its own: a REF that cannot be copied leaves
            // its record's "id" empty, and the records are complete otherwise.
            EXPECT_EQ(outcome.errors, 0);
            EXPECT_TRUE(outcome.eventSet);
            int emptyIds = 0, which = -1;
            for (size_t i = 0; i < outcome.records.size(); ++i) {
                const auto it = outcome.records[i].values.find("id");
                if (it != outcome.records[i].values.end() && it->second == replies_test::Empty()) {
                    ++emptyIds;
                    which = static_cast<int>(i);
                }
            }
            EXPECT_EQ(emptyIds, 1);
            ExpectRecords(outcome.records, which);
            continue;
        }
        EXPECT_EQ(outcome.errors, 1) << "the invocation must end once with an error";
        EXPECT_EQ(outcome.lastError, KO_R_FAIL);
        EXPECT_EQ(outcome.results, 0);
        EXPECT_TRUE(outcome.eventSet) << "an error ending signals the completion event";
        EXPECT_EQ(outcome.nextReads, 0u) << "a read was started after the failure";
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_LE(nth, kMaxAllocations) << "the callback never ran without a fault";
    std::printf("[ figure ] heap exhaustion: %s, %s allocations failed in turn: %u\n", row.name,
                kKnobNames[static_cast<int>(knob)], failed);
}

INSTANTIATE_TEST_SUITE_P(EachCallbackAndAllocator, HeapExhaustion,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kRows)),
                                            ::testing::Values(Knob::kCore, Knob::kPool, Knob::kNew)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, Knob>>& info) {
                             return std::string(kRows[std::get<0>(info.param)].name) + "_" +
                                    kKnobNames[static_cast<int>(std::get<1>(info.param))];
                         });

}  // namespace
