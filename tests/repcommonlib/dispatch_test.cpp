// Method dispatch of the generic reporting add-on: argument checks, id lookup, result mapping and
// tracing, the method table's insert rule, and deactivation and destruction of the methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/koerrorformatter.h"
#include "repcommonlib/addoncomponent.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/trace_capture.h"

namespace {

using fwtest::TraceCapture;
using Log = std::vector<std::string>;

// What every fake writes to; outlives the fakes.
struct Journal {
    Log log;
    // Raised by the constructor and lowered just before deletion, so a value above zero at the end
    // means that a reference was leaked.
    int liveMethods = 0;
    // Kept for comparing addresses only; no reference is taken, as even an AddRef would count as
    // touching the object.
    REP::IReportingArguments* lastArguments = nullptr;
    REP::IReportingPromise* lastPromise = nullptr;
    // Runs inside every method's Invoke, as a host thread's other calls might meanwhile.
    std::function<void()> duringInvoke;
};

// A method that records its calls as "<name>.<call>" and counts its references; deletes itself
// on the last Release.
class CFakeMethod final : public REP::IReportingMethod {
public:
    // A new fake has no references yet, so it lives until someone takes one and gives it back.
    CFakeMethod(Journal* journal, std::string name, int32_t invokeResult, int32_t deactivateResult)
        : m_journal(journal),
          m_name(std::move(name)),
          m_invokeResult(invokeResult),
          m_deactivateResult(deactivateResult)
    {
        ++m_journal->liveMethods;
    }

    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override
    {
        // The new count is copied out because m_count no longer exists after the delete, and the
        // journal is written before it for the same reason.
        const uint32_t remaining = --m_count;
        if (remaining == 0) {
            m_journal->log.push_back(m_name + ".~");
            --m_journal->liveMethods;
            delete this;
        }
        return remaining;
    }
    // Refuses every interface and clears the caller's pointer when there is one, so no stale value
    // is left behind.
    int32_t QueryInterface(const UUID&, void** ppv) override
    {
        if (ppv) *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }
    int32_t Activate() override
    {
        m_journal->log.push_back(m_name + ".Activate");
        return 0;
    }
    int32_t Deactivate() override
    {
        m_journal->log.push_back(m_name + ".Deactivate");
        return m_deactivateResult;
    }
    int32_t Invoke(REP::IReportingArguments* pArguments, REP::IReportingPromise* pPromise) override
    {
        m_journal->log.push_back(m_name + ".Invoke");
        m_journal->lastArguments = pArguments;
        m_journal->lastPromise = pPromise;
        // Nothing of this object is touched after the hook: the hook may be what ends it.
        const int32_t result = m_invokeResult;
        // The hook is optional, and calling an empty std::function would throw.
        if (m_journal->duringInvoke) m_journal->duringInvoke();
        return result;
    }

    uint32_t Count() const { return m_count; }

private:
    // Private, so that Release is the only way to end a fake and none can be placed on the stack
    // or deleted directly.
    ~CFakeMethod() = default;

    Journal* m_journal;
    std::string m_name;
    int32_t m_invokeResult;
    int32_t m_deactivateResult;
    uint32_t m_count = 0;
};

// Argument list and promise that the add-on must pass on without touching.
class CUntouchedArguments final : public REP::IReportingArguments {
public:
    // Reference counting is counted as a call too, so even a balanced AddRef and Release by the
    // add-on would make the fixture's check fail.
    uint32_t AddRef() override { return ++m_calls; }
    uint32_t Release() override { return ++m_calls; }
    // The comma operator counts the call first and then yields the failing result.
    int32_t QueryInterface(const UUID&, void**) override { return ++m_calls, KO_R_NO_INTERFACE; }
    int32_t Count(uint32_t*) override { return ++m_calls, KO_R_FAIL; }
    int32_t GetArgument(uint32_t, KOVARIANT*) override { return ++m_calls, KO_R_FAIL; }
    uint32_t m_calls = 0;
};
// Counted apart from the argument list, so a failure tells which of the two was touched.
class CUntouchedPromise final : public REP::IReportingPromise {
public:
    uint32_t AddRef() override { return ++m_calls; }
    uint32_t Release() override { return ++m_calls; }
    int32_t QueryInterface(const UUID&, void**) override { return ++m_calls, KO_R_NO_INTERFACE; }
    int32_t PromiseReserved4() override { return ++m_calls, KO_R_FAIL; }
    int32_t SetError(int32_t, void*) override { return ++m_calls, KO_R_FAIL; }
    int32_t PromiseReserved6() override { return ++m_calls, KO_R_FAIL; }
    int32_t PromiseReserved7() override { return ++m_calls, KO_R_FAIL; }
    int32_t SetResult(IKoArrayVariant*) override { return ++m_calls, KO_R_FAIL; }
    uint32_t m_calls = 0;
};

// One method of the test add-on's table: its id and what its Invoke and Deactivate return.
struct MethodEntry {
    uint32_t id;
    int32_t invokeResult;
    int32_t deactivateResult;
};

// Fills its table in its first activation with fresh fakes, in the order given, then activates
// them in id order as the hierarchy add-on does. Each activation's fakes are named
// "m<id>" for the first generation, "m<id>'" for the second and so on.
// The table's destruction order is not part of the contract: sorts the trailing run of
// destructions so that logs compare by what happened, not by the map's teardown order.
Log SortedTail(Log log)
{
    // Walks back from the end while entries end in ".~". The length test comes before compare
    // because the position size - 2 would wrap round for a shorter entry. For {"m2.Deactivate",
    // "m2.~", "m1.~"} the walk stops at index 1.
    auto it = log.end();
    while (it != log.begin() && (it - 1)->size() > 2 && (it - 1)->compare((it - 1)->size() - 2, 2, ".~") == 0) --it;
    // Entries before the trailing run keep their places, so the order of deactivation is still
    // checked.
    std::sort(it, log.end());
    return log;
}

class CTestAddon final : public REP::CAddonComponent {
public:
    CTestAddon(Journal* journal, std::vector<MethodEntry> methods) : m_journal(journal), m_methods(std::move(methods))
    {
    }

    // Filling the table here, and not in the constructor, means that it is empty until the first
    // activation and is filled again after each full deactivation.
    int32_t OnFirstActivation() override
    {
        for (const MethodEntry& method : m_methods) {
            // The fake arrives without references, and the table's reference becomes its only one.
            AddMethod(method.id, new CFakeMethod(m_journal, "m" + std::to_string(method.id) + m_generation,
                                                 method.invokeResult, method.deactivateResult));
        }
        // Extended only after the names were built, so id 5 is "m5" in the first round and "m5'"
        // in the second.
        m_generation += "'";
        // The map iterates by ascending id, so a table entered as 5, 1, 2 is activated as m1, m2,
        // m5.
        for (const auto& entry : m_mapMethods) entry.second->Activate();
        return 0;
    }

    // Offers a method for an id directly, with the insert-if-absent rule of the table.
    void Offer(uint32_t id, REP::IReportingMethod* method) { AddMethod(id, method); }
    // Hands out a borrowed pointer without adding a reference, or null when the id has no method.
    // It is valid while the table keeps the entry.
    REP::IReportingMethod* MethodFor(uint32_t id)
    {
        const auto it = m_mapMethods.find(id);
        return it == m_mapMethods.end() ? nullptr : it->second.get();
    }

private:
    Journal* m_journal;
    std::vector<MethodEntry> m_methods;
    std::string m_generation;
};

class Dispatch : public TraceCapture {
protected:
    void SetUp() override
    {
        TraceCapture::SetUp();
        // The live counts are compared with these starting values and not with zero, so strings
        // and texts that existed before the test do not disturb the check.
        m_liveStrings = KoSimLiveStrings();
        m_liveTexts = sim::trace::LiveTexts();
    }
    void TearDown() override
    {
        // The add-on must go first, because the methods still in its table are released only with
        // it and would otherwise be counted as leaks.
        m_ptrAddon.reset();
        EXPECT_EQ(m_journal.liveMethods, 0) << "a method outlived the add-on";
        EXPECT_EQ(m_arguments.m_calls, 0u) << "the add-on called the argument list";
        EXPECT_EQ(m_promise.m_calls, 0u) << "the add-on called the promise";
        EXPECT_EQ(KoSimLiveStrings(), m_liveStrings);
        EXPECT_EQ(sim::trace::LiveTexts(), m_liveTexts);
        TraceCapture::TearDown();
    }

    // The smart pointer holds the reference, and the returned plain pointer gives access to the
    // test-only members. It must not be used after m_ptrAddon is reset or given another add-on.
    CTestAddon* Make(std::vector<MethodEntry> methods)
    {
        auto* addon = new CTestAddon(&m_journal, std::move(methods));
        m_ptrAddon = static_cast<REP::IReportingExtension*>(addon);
        return addon;
    }

    // The condition is matched as text, so the spelling passed in has to equal the expression in
    // the trace, for example "pPromise != nullptr".
    static std::string Precondition(const char* condition)
    {
        return std::string("Precondition unsatisfied. Function: REP::CAddonComponent::Invoke, Condition: ") +
               condition + ". Will return KO_R_INVALID_ARGUMENTS";
    }

    Journal m_journal;
    CUntouchedArguments m_arguments;
    CUntouchedPromise m_promise;
    CKoPtr<REP::IReportingExtension> m_ptrAddon;

private:
    int64_t m_liveStrings = 0;
    int64_t m_liveTexts = 0;
};

TEST_F(Dispatch, MissingPointersAreRefusedBeforeTheLookup)
{
    Make({{1, 0, 0}});
    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    // Drops the entry of the activation, so that an empty log at the end proves that no Invoke got
    // through.
    m_journal.log.clear();

    struct Case {
        bool arguments;
        bool promise;
        const char* condition;
    };
    // With both pointers missing only pArguments is reported, so it is the first to be checked and
    // a refusal gives a single trace.
    for (const Case& c : {Case{false, false, "pArguments != nullptr"}, Case{false, true, "pArguments != nullptr"},
                          Case{true, false, "pPromise != nullptr"}}) {
        ClearRecords();
        // Id 1 has a method and id 3 has none, yet both give the same result. A lookup made first
        // would answer KO_R_NOT_IMPLEMENTED for id 3.
        for (const uint32_t id : {1u, 3u}) {
            EXPECT_EQ(m_ptrAddon->Invoke(id, c.arguments ? &m_arguments : nullptr, c.promise ? &m_promise : nullptr),
                      KO_R_INVALID_ARGUMENTS);
        }
        EXPECT_EQ(Texts(), (std::vector<std::string>{Precondition(c.condition), Precondition(c.condition)}));
        for (const sim::trace::Record& record : Records()) {
            EXPECT_EQ(record.product, "REP");
            EXPECT_EQ(record.module, "REPCommonLib");
            EXPECT_EQ(record.level, 2);
        }
    }
    EXPECT_TRUE(m_journal.log.empty()) << "a method was called";
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
}

TEST_F(Dispatch, IdsWithoutAMethodAreNotImplementedAndNotTraced)
{
    Make({{1, 0, 0}, {2, 0, 0}});
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), KO_R_NOT_IMPLEMENTED);  // before activation
    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    // Covers both ends of the unsigned range and an id just past the table's last one.
    for (const uint32_t id : {0u, 3u, 0xFFFFFFFFu}) {
        EXPECT_EQ(m_ptrAddon->Invoke(id, &m_arguments, &m_promise), KO_R_NOT_IMPLEMENTED) << id;
    }
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), KO_R_NOT_IMPLEMENTED);  // after the last deactivation
    EXPECT_TRUE(Records().empty());
    // There is no ".Invoke" entry, although id 1 was called both before and after the time its
    // method was in the table.
    EXPECT_EQ(SortedTail(m_journal.log),
              (Log{"m1.Activate", "m2.Activate", "m1.Deactivate", "m2.Deactivate", "m1.~", "m2.~"}));
}

struct ResultCase {
    int32_t methodResult;
    int32_t expected;
    // True for the negative results only.
    bool traced;
};

class DispatchResults : public Dispatch, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DispatchResults, MethodResultIsMapped)
{
    const ResultCase& c = GetParam();
    Make({{2, c.methodResult, 0}});
    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    m_journal.log.clear();
    // Negative results come back unchanged, while zero and all positive ones are turned into 0, so
    // a caller cannot see a method's positive result.
    EXPECT_EQ(m_ptrAddon->Invoke(2, &m_arguments, &m_promise), c.expected);
    EXPECT_EQ(m_journal.log, Log{"m2.Invoke"});
    // The very same pointers must arrive, which rules out a copy or a wrapper.
    EXPECT_EQ(m_journal.lastArguments, &m_arguments);
    EXPECT_EQ(m_journal.lastPromise, &m_promise);

    std::vector<std::string> expectedTraces;
    if (c.traced) {
        // The expected text is built with the formatter from the same code, file and function, so
        // a change of its wording does not break this test.
        const CKoErrorFormatter formatter(c.methodResult, "repcommonlib/addoncomponent",
                                          "REP::CAddonComponent::Invoke");
        expectedTraces.push_back("Call it->second->Invoke(pArguments, pPromise) returned Error. " +
                                 KoSimToUTF8(formatter.Text()));
    }
    EXPECT_EQ(Texts(), expectedTraces);
    if (c.traced) {
        EXPECT_EQ(Records()[0].module, "REPCommonLib");
        // Checks the place literally, since a formatter that dropped it would drop it from the
        // expected text as well.
        EXPECT_NE(Texts()[0].find("(File: repcommonlib/addoncomponent, Func: REP::CAddonComponent::Invoke)"),
                  std::string::npos);
    }
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
}

// Includes 1 and 0x7FFFFFFF as the ends of the positive range, and -1 as a negative value that is
// not one of the named codes.
INSTANTIATE_TEST_SUITE_P(Table, DispatchResults,
                         ::testing::Values(ResultCase{0, 0, false}, ResultCase{1, 0, false},
                                           ResultCase{0x7FFFFFFF, 0, false},
                                           ResultCase{KO_R_INVALID_ARGUMENTS, KO_R_INVALID_ARGUMENTS, true},
                                           ResultCase{KO_R_FAIL, KO_R_FAIL, true}, ResultCase{-1, -1, true}));

TEST_F(Dispatch, FailureIsReturnedButNotTracedBelowLevelTwo)
{
    // The add-on's messages have level 2, so a limit of 1 silences both the failed call and the
    // refused argument below. Their results stay the same.
    sim::trace::SetLevel("REP", "REPCommonLib", 1);
    Make({{1, KO_R_INVALID_OBJECT_STATE, 0}});
    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), KO_R_INVALID_OBJECT_STATE);
    EXPECT_EQ(m_ptrAddon->Invoke(1, nullptr, &m_promise), KO_R_INVALID_ARGUMENTS);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
}

TEST_F(Dispatch, AnIdKeepsItsFirstMethod)
{
    // The table starts empty and the activation adds nothing to it, so it holds just what is
    // offered below.
    CTestAddon* addon = Make({});
    auto* first = new CFakeMethod(&m_journal, "first", 0, 0);
    auto* second = new CFakeMethod(&m_journal, "second", 0, 0);
    addon->Offer(1, first);
    EXPECT_EQ(first->Count(), 1u);  // the table's reference
    addon->Offer(1, second);  // refused: released, and as it was fresh, destroyed
    EXPECT_EQ(m_journal.log, Log{"second.~"});
    // From here on the second pointer is dangling and may no longer be used, not even to read its
    // count.
    EXPECT_EQ(addon->MethodFor(1), first);
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(addon->MethodCountForTest(), 1u);

    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), 0);
    // The activation also reaches a method that was offered beforehand, because it goes through
    // whatever the table holds.
    EXPECT_EQ(m_journal.log, (Log{"second.~", "first.Activate", "first.Invoke"}));
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
}

TEST_F(Dispatch, LastDeactivationDeactivatesInIdOrderAndEmptiesTheTable)
{
    // Entered out of order; the middle one fails its Deactivate.
    CTestAddon* addon = Make({{5, 0, 0}, {1, 0, 0}, {2, 0, KO_R_FAIL}});
    EXPECT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
    // Two activations and one deactivation leave the count at 1, so the methods were activated
    // once and none has been deactivated yet.
    EXPECT_EQ(m_journal.log, (Log{"m1.Activate", "m2.Activate", "m5.Activate"}));
    EXPECT_EQ(addon->MethodCountForTest(), 3u);
    EXPECT_EQ(m_ptrAddon->Invoke(5, &m_arguments, &m_promise), 0);

    m_journal.log.clear();
    // The failure of id 2 neither keeps m5 from being deactivated nor shows in the result, and the
    // check of the records below shows that it is not traced either.
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
    EXPECT_EQ(SortedTail(m_journal.log),
              (Log{"m1.Deactivate", "m2.Deactivate", "m5.Deactivate", "m1.~", "m2.~", "m5.~"}));
    EXPECT_EQ(addon->MethodCountForTest(), 0u);
    EXPECT_EQ(m_journal.liveMethods, 0);
    EXPECT_TRUE(Records().empty());

    // A later first activation fills the table afresh.
    m_journal.log.clear();
    EXPECT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Invoke(2, &m_arguments, &m_promise), 0);
    // The mark in the names proves that these are new objects and not the ones from before.
    EXPECT_EQ(m_journal.log, (Log{"m1'.Activate", "m2'.Activate", "m5'.Activate", "m2'.Invoke"}));
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
}

TEST_F(Dispatch, DestructionWhileActiveReleasesMethodsWithoutDeactivating)
{
    Make({{2, 0, 0}, {1, 0, 0}});
    EXPECT_EQ(m_ptrAddon->Activate(), 0);
    EXPECT_EQ(m_ptrAddon->Activate(), 0);
    // Leaves one activation open, which is the 1 in the expected trace.
    EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
    m_journal.log.clear();
    m_ptrAddon.reset();
    // The methods are released without a Deactivate entry, so being destroyed does not stand in
    // for the missing deactivation.
    EXPECT_EQ(SortedTail(m_journal.log), (Log{"m1.~", "m2.~"}));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Missing number of deactivations. 1"});
    ASSERT_EQ(Records().size(), 1u);
    // The trace belongs to the shared base, hence its product and module instead of the add-on's.
    EXPECT_EQ(Records()[0].product, "PI");
    EXPECT_EQ(Records()[0].module, "Basics");
}

// A host that deactivates for the last time while one of its threads is inside Invoke: the
// invocation holds its method until the call returns, and later invocations find no method.
TEST_F(Dispatch, AnInvocationHoldsItsMethodThroughTheLastDeactivation)
{
    CTestAddon* addon = Make({{1, 0, 0}});
    ASSERT_EQ(m_ptrAddon->Activate(), 0);
    int liveDuringCall = -1;
    m_journal.duringInvoke = [&] {
        // A value of 0 or more means that the hook has already run. The guard keeps a further call
        // from deactivating a second time.
        if (liveDuringCall >= 0) return;
        EXPECT_EQ(m_ptrAddon->Deactivate(), 0);
        EXPECT_EQ(addon->MethodCountForTest(), 0u);
        // The table is already empty here, so the one method still alive is held by the running
        // invocation alone.
        liveDuringCall = m_journal.liveMethods;
    };
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), 0);
    EXPECT_EQ(liveDuringCall, 1) << "the method was destroyed while its Invoke ran";
    EXPECT_EQ(m_journal.liveMethods, 0);
    // The destruction comes after the deactivation and no earlier than the end of the call, when
    // the invocation gives up its reference.
    EXPECT_EQ(m_journal.log, (Log{"m1.Activate", "m1.Invoke", "m1.Deactivate", "m1.~"}));
    EXPECT_EQ(m_ptrAddon->Invoke(1, &m_arguments, &m_promise), KO_R_NOT_IMPLEMENTED);
}

}  // namespace
