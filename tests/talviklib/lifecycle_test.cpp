// Activation, deactivation and the source call of both methods, as one table per method.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/talviklib/method_fakes.h"

namespace methods_test {
namespace {

// Runs the same lifecycle checks against both reporting methods through a traits type M, which
// supplies the method class, its fake source, its plugin key and its trace names. The main table
// plays a list of Activate, Deactivate and Invoke steps on one method and then compares the
// source's call log, its reference count, the factory calls and the traces. The other tests cover
// interface queries, a missing key, a null promise, the mapping of read results, parallel
// invocations and a deactivation in the middle of Invoke. Plugins and key handles are shared
// between tests, so each test sets up its own registration, and a changed key handle is put back.
constexpr int32_t kSourceActivateFailure = static_cast<int32_t>(0x80001001u);
constexpr int32_t kSourceInitializeFailure = static_cast<int32_t>(0x80001002u);
constexpr int32_t kSourceDeactivateFailure = static_cast<int32_t>(0x80001003u);
constexpr int32_t kSourceReadFailure = static_cast<int32_t>(0x80001004u);

enum class Op { kActivate, kDeactivate, kInvoke };
struct Step {
    Op op;
    // The exact code the step must return; 0 is success.
    int32_t result;
};

// Only kNone changes what the test does: it registers no plugin. kWithoutSourceInterface registers
// the same factory as kSource, and the refusal comes from the row's config, so such a row must
// also use WithoutSourceInterface().
enum class Plugin { kSource, kNone, kWithoutSourceInterface };

struct StateCase {
    const char* name;
    Plugin plugin;
    SourceConfig config;
    std::vector<Step> steps;
    // In call order and complete, so an unexpected extra call fails the row too.
    std::vector<std::string> sourceCalls;  // may hold {read}
    // 1 while the method is active, 0 once it has let the source go or never got it.
    uint32_t sourceRefsHeld;  // by the method after the last step
    // Counts how often the plugin was created. A refused second Activate leaves it at 1, while
    // activating again after a Deactivate makes it 2.
    int factoryCalls;
    std::vector<TraceExpectation> traces;
};

// Takes a pointer to member, so one helper can set whichever int32_t result the row wants to fail;
// the other fields keep their defaults.
SourceConfig Failing(int32_t SourceConfig::*field, int32_t code)
{
    SourceConfig config;
    config.*field = code;
    return config;
}

// The list has one entry, so only the first Deactivate on the source fails. The retry row relies
// on this: its first Deactivate step returns the failure and its last one returns 0.
SourceConfig DeactivateFailsOnce()
{
    SourceConfig config;
    config.deactivateResults = {kSourceDeactivateFailure};
    return config;
}

// The plugin is created but refuses the source interface, which makes Activate fail after the
// factory has already run once.
SourceConfig WithoutSourceInterface()
{
    SourceConfig config;
    config.answersSourceInterface = false;
    return config;
}

// The rows are shared by both methods, so text that differs between them is written as
// placeholders such as {m}, {p}, {K} and {read}, expanded later through the method's names. A row
// lists traces in the order they appear across all its steps. For example, when Initialize fails
// and Invoke follows, the Initialize trace comes first and the null trace from Invoke second.
const std::vector<StateCase>& StateCases()
{
    using T = TraceExpectation;
    static const std::vector<StateCase> cases = {
        {"ActivateSucceeds", Plugin::kSource, {}, {{Op::kActivate, 0}}, {"Activate", "Initialize(nullptr)"}, 1, 1, {}},
        {"SecondActivateIsRefusedWithoutAskingTheFoundation",
         Plugin::kSource,
         {},
         {{Op::kActivate, 0}, {Op::kActivate, KO_R_INVALID_OBJECT_STATE}},
         {"Activate", "Initialize(nullptr)"},
         1,
         1,
         {T::Pre("Activate", "{m} == nullptr", "KO_R_INVALID_OBJECT_STATE")}},
        {"UnknownKeyFailsWithTheFoundationsCode",
         Plugin::kNone,
         {},
         {{Op::kActivate, KO_R_CLASS_NOT_AVAILABLE}, {Op::kInvoke, KO_R_INVALID_POINTER}},
         {},
         0,
         0,
         {T::Call("Activate", "CreateMainPluginByKey({K}, &ptrUnknown)", KO_R_CLASS_NOT_AVAILABLE), T::Null("Invoke")}},
        {"PluginWithoutTheSourceInterfaceIsReleased",
         Plugin::kWithoutSourceInterface,
         WithoutSourceInterface(),
         {{Op::kActivate, KO_R_NO_INTERFACE}},
         {},
         0,
         1,
         {T::Call("Activate", "ptrUnknown->QueryInterface({I}, reinterpret_cast<IKoUnknown**>(&{p}))",
                  KO_R_NO_INTERFACE)}},
        {"SourceActivateFailsAndIsReleasedWithoutDeactivate",
         Plugin::kSource,
         Failing(&SourceConfig::activateResult, kSourceActivateFailure),
         {{Op::kActivate, kSourceActivateFailure}, {Op::kDeactivate, 0}},
         {"Activate"},
         0,
         1,
         {T::Call("Activate", "{p}->Activate()", kSourceActivateFailure)}},
        // The source did activate, so it is deactivated again before it goes.
        {"InitializeFailsAndTheActivatedSourceIsDeactivatedBeforeRelease",
         Plugin::kSource,
         Failing(&SourceConfig::initializeResult, kSourceInitializeFailure),
         {{Op::kActivate, kSourceInitializeFailure}, {Op::kInvoke, KO_R_INVALID_POINTER}},
         {"Activate", "Initialize(nullptr)", "Deactivate"},
         0,
         1,
         {T::Call("Activate", "{p}->Initialize(nullptr)", kSourceInitializeFailure), T::Null("Invoke")}},
        // That undoing fails too: traced, and the activation still answers Initialize's code.
        {"InitializeAndTheUndoingDeactivateFail",
         Plugin::kSource,
         [] {
             // Two failures are needed in one config, so the lambda starts from the Initialize
             // failure and adds the Deactivate one. The activation must still answer 0x80001002,
             // not 0x80001003.
             SourceConfig config = Failing(&SourceConfig::initializeResult, kSourceInitializeFailure);
             config.deactivateResults = {kSourceDeactivateFailure};
             return config;
         }(),
         {{Op::kActivate, kSourceInitializeFailure}, {Op::kInvoke, KO_R_INVALID_POINTER}},
         {"Activate", "Initialize(nullptr)", "Deactivate"},
         0,
         1,
         {T::Call("Activate", "{p}->Initialize(nullptr)", kSourceInitializeFailure),
          T::Call("Activate", "{p}->Deactivate()", kSourceDeactivateFailure), T::Null("Invoke")}},
        {"DeactivateOnANeverActivatedMethodDoesNothing", Plugin::kSource, {}, {{Op::kDeactivate, 0}}, {}, 0, 0, {}},
        {"FullCycleThenANewActivationObtainsTheSourceAgain",
         Plugin::kSource,
         {},
         {{Op::kActivate, 0},
          {Op::kInvoke, 0},
          {Op::kDeactivate, 0},
          {Op::kInvoke, KO_R_INVALID_POINTER},
          {Op::kDeactivate, 0},
          {Op::kActivate, 0}},
         {"Activate", "Initialize(nullptr)", "{read}", "Deactivate", "Activate", "Initialize(nullptr)"},
         1,
         2,
         {T::Null("Invoke")}},
        {"FailedSourceDeactivateKeepsTheMethodActiveUntilARetrySucceeds",
         Plugin::kSource,
         DeactivateFailsOnce(),
         {{Op::kActivate, 0},
          {Op::kDeactivate, kSourceDeactivateFailure},
          {Op::kInvoke, 0},
          {Op::kActivate, KO_R_INVALID_OBJECT_STATE},
          {Op::kDeactivate, 0}},
         {"Activate", "Initialize(nullptr)", "Deactivate", "{read}", "Deactivate"},
         0,
         1,
         {T::Call("Deactivate", "{m}->Deactivate()", kSourceDeactivateFailure),
          T::Pre("Activate", "{m} == nullptr", "KO_R_INVALID_OBJECT_STATE")}},
    };
    return cases;
}

// Instantiated once per traits type, so each TYPED_TEST below runs for both methods.
template <class M> class MethodLifecycleTest : public RegistryTest {
};

using MethodKinds = ::testing::Types<HierarchiesMethod, ChildrenMethod>;
// Gives the typed suites readable suffixes in place of the index GoogleTest would use.
class MethodKindNames {
public:
    template <class T> static std::string GetName(int)
    {
        return std::is_same_v<T, HierarchiesMethod> ? "GetHierarchies" : "GetChildren";
    }
};
TYPED_TEST_SUITE(MethodLifecycleTest, MethodKinds, MethodKindNames);

// Every row gets a fresh source, promise and method, but the steps within a row share one method,
// so each step starts from the state the previous one left.
TYPED_TEST(MethodLifecycleTest, StateTable)
{
    using M = TypeParam;
    const MethodNames names = M::Names();
    for (const StateCase& c : StateCases()) {
        SCOPED_TRACE(c.name);
        // All rows run inside one test, so the registration of an earlier row has to go first; a
        // kNone row would otherwise find a plugin.
        sim::foundation::ClearPlugins();
        // Declared before the method, so the source is still there when the method releases it.
        typename M::Source source(c.config);
        std::atomic<int> factoryCalls{0};
        if (c.plugin != Plugin::kNone) sim::foundation::RegisterPlugin(M::kKey, FactoryFor(&source, &factoryCalls));
        RecordingPromise promise;
        {
            TraceCapture traces;
            CKoPtr<typename M::Method> method(new typename M::Method);
            for (size_t i = 0; i < c.steps.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i));
                const Step& step = c.steps[i];
                int32_t hr = 0;
                switch (step.op) {
                    case Op::kActivate:
                        hr = method->Activate();
                        break;
                    case Op::kDeactivate:
                        hr = method->Deactivate();
                        break;
                    case Op::kInvoke:
                        hr = M::InvokeValid(*method, &promise);
                        break;
                }
                // A mismatch doesn't stop the row: later steps still run, and the scoped traces
                // name the row and the step that differed.
                EXPECT_EQ(hr, step.result);
            }

            std::vector<std::string> expectedCalls;
            // Turns {read} into the name of this method's own read call, so one row fits both
            // sources.
            for (const std::string& call : c.sourceCalls) expectedCalls.push_back(names.Expand(call));
            EXPECT_EQ(source.Calls(), expectedCalls);
            EXPECT_EQ(factoryCalls.load(), c.factoryCalls);
            // Checked while the method still exists; the count after it is destroyed must be 0 for
            // every row, including those that end active with 1.
            EXPECT_EQ(source.Refs(), c.sourceRefsHeld);
            ExpectTraces(traces.Records(), c.traces, names);

            // Destroying the method lets the source go without a further Deactivate.
            method.reset();
            EXPECT_EQ(source.Refs(), 0u);
            EXPECT_EQ(source.Calls(), expectedCalls);
        }
        source.DropReply();
        EXPECT_EQ(M::LiveReplies(), 0);
        EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u) << "a method completed the promise";
        EXPECT_EQ(promise.Refs(), 0u);
        sim::foundation::ClearPlugins();
    }
}

// All three interface ids must yield the same address, the one of the primary interface, and each
// successful query must add one reference.
TYPED_TEST(MethodLifecycleTest, AnswersItsThreeInterfacesWithThePrimaryOne)
{
    using M = TypeParam;
    CKoPtr<typename M::Method> method(new typename M::Method);
    // Converting to the interface first matters, because the comparison is between raw addresses
    // and another base of the class could sit at a different one.
    REP::IReportingMethod* primary = method.get();
    for (const UUID& iid : {IID_IKoUnknown, REP::IID_IReportingMethod, IID_IKoComponentLifecycle}) {
        void* pv = nullptr;
        ASSERT_EQ(method->QueryInterface(iid, &pv), KO_R_OK);
        EXPECT_EQ(pv, static_cast<void*>(primary));
        // One reference belongs to the smart pointer and one to the query. The Release below
        // brings the count back to 1 for the next interface.
        EXPECT_EQ(method->RefCountForTest(), 2u);
        static_cast<IKoUnknown*>(pv)->Release();
    }
    // Starts as a non-null value, so finding null afterwards proves that the failed query cleared
    // the output.
    void* pv = &pv;
    EXPECT_EQ(method->QueryInterface(PI::IID_IViewNodeReadReply, &pv), KO_R_NO_INTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(method->RefCountForTest(), 1u);
}

// The key could not be made at start-up: the method makes an empty holder and hands its null
// string to the foundation, which refuses it.
TYPED_TEST(MethodLifecycleTest, NullKeyHandleBecomesAnEmptyHolder)
{
    using M = TypeParam;
    typename M::Source source;
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin(M::kKey, FactoryFor(&source, &factoryCalls));
    // The key handle is shared by all instances of the method, so it is saved here and put back at
    // the end; later tests would otherwise activate without a key.
    const CKoStringHandle saved = M::KeyHandle();
    M::KeyHandle() = CKoStringHandle();
    {
        TraceCapture traces;
        CKoPtr<typename M::Method> method(new typename M::Method);
        EXPECT_EQ(method->Activate(), KO_R_INVALID_ARGUMENTS);
        // The handle is now set, yet the string inside it is null: a holder exists, but it holds
        // nothing.
        EXPECT_TRUE(M::KeyHandle());
        EXPECT_EQ(M::KeyHandle().get(), nullptr);
        // The shared handle is the only holder, so Activate left no additional reference behind.
        EXPECT_EQ(M::KeyHandle().HolderCount(), 1u);
        ExpectTraces(
            traces.Records(),
            {TraceExpectation::Call("Activate", "CreateMainPluginByKey({K}, &ptrUnknown)", KO_R_INVALID_ARGUMENTS)},
            M::Names());
    }
    // The checks above are EXPECTs, which don't leave the test, so the key is restored even when
    // one of them fails.
    M::KeyHandle() = saved;
    // The plugin is registered under the real key, so 0 calls shows that the foundation refused
    // the null string before any lookup led to the factory.
    EXPECT_EQ(factoryCalls.load(), 0);
    EXPECT_EQ(source.Refs(), 0u);
}

// The promise is tested before the state: an inactive method still answers 0x80000004.
TYPED_TEST(MethodLifecycleTest, NullPromiseIsRefusedBeforeTheState)
{
    using M = TypeParam;
    TraceCapture traces;
    CKoPtr<typename M::Method> method(new typename M::Method);
    RecordingArguments arguments({Arg::Ref(), Arg::Int32(1033)});
    EXPECT_EQ(method->Invoke(&arguments, nullptr), KO_R_INVALID_ARGUMENTS);
    // The refusal must come before the arguments are touched.
    EXPECT_TRUE(arguments.Read().empty());
    ExpectTraces(traces.Records(), {TraceExpectation::Pre("Invoke", "pPromise != nullptr", "KO_R_INVALID_ARGUMENTS")},
                 M::Names());
}

// One outcome of the source's read call, with the result and trace Invoke should give for it.
struct ReadResultCase {
    const char* name;
    int32_t sourceResult;
    // True makes the source hold on to the reply after its read call returns, even when that call
    // reports failure.
    bool keepReply;
    int32_t expected;
    bool traced;
};

// What the source's read call returns becomes Invoke's result; the reply lives exactly as long as
// someone holds it, and the method never completes the promise itself.
TYPED_TEST(MethodLifecycleTest, ReadResultTable)
{
    using M = TypeParam;
    // Every non-negative code counts as success and is flattened to 0, so 1 and 0x7FFFFFFF both
    // give 0. A failure such as 0x80001004 has the top bit set and is passed through unchanged,
    // with a trace.
    const ReadResultCase cases[] = {
        {"ZeroGivesZero", 0, false, 0, false},
        {"PositiveSuccessGivesZero", 1, false, 0, false},
        {"LargestSuccessGivesZero", 0x7FFFFFFF, true, 0, false},
        {"FailureIsReturnedUnchanged", kSourceReadFailure, false, kSourceReadFailure, true},
        {"FailureWithAKeptReply", KO_R_FAIL, true, KO_R_FAIL, true},
    };
    for (const ReadResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        sim::foundation::ClearPlugins();
        SourceConfig config;
        config.readResult = c.sourceResult;
        config.keepReply = c.keepReply;
        typename M::Source source(config);
        std::atomic<int> factoryCalls{0};
        sim::foundation::RegisterPlugin(M::kKey, FactoryFor(&source, &factoryCalls));
        RecordingPromise promise;
        CKoPtr<typename M::Method> method(new typename M::Method);
        ASSERT_EQ(method->Activate(), KO_R_OK);

        // Starts after Activate, so the capture holds only what Invoke writes.
        TraceCapture traces;
        EXPECT_EQ(M::InvokeValid(*method, &promise), c.expected);
        std::vector<TraceExpectation> expected;
        if (c.traced) expected.push_back(TraceExpectation::Call("Invoke", "{readCall}", c.sourceResult));
        ExpectTraces(traces.Records(), expected, M::Names());

        EXPECT_EQ(M::LiveReplies(), c.keepReply ? 1 : 0);
        // The reply owns one reference to the promise. If the source keeps the reply the count is
        // 1, otherwise both are gone by the time Invoke returns.
        EXPECT_EQ(promise.Refs(), c.keepReply ? 1u : 0u) << "the reply's reference to the promise";
        source.DropReply();
        EXPECT_EQ(M::LiveReplies(), 0);
        EXPECT_EQ(promise.Refs(), 0u);
        // Neither success nor failure of the read call may complete the promise from Invoke; a
        // failure reaches the caller only as the return value.
        EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u);
        method.reset();
        sim::foundation::ClearPlugins();
    }
}

// Invocations prepare in parallel, but their calls into the source never overlap.
TYPED_TEST(MethodLifecycleTest, SourceCallsAreSerialised)
{
    using M = TypeParam;
    typename M::Source source;
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin(M::kKey, FactoryFor(&source, &factoryCalls));
    RecordingPromise promise;
    CKoPtr<typename M::Method> method(new typename M::Method);
    ASSERT_EQ(method->Activate(), KO_R_OK);

    constexpr int kThreads = 4;
    constexpr int kInvocations = 200;
    // The threads only add to this counter, and the one check is made after they have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kInvocations; ++i)
                if (M::InvokeValid(*method, &promise) != KO_R_OK) failures.fetch_add(1);
        });
    }
    // The threads use the method, the promise and the counter by reference, so all of them must
    // finish before anything is checked or destroyed.
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(failures.load(), 0);
    // The fake source counts calls that enter while another is still running; 0 means the method
    // let them in one at a time.
    EXPECT_EQ(source.Overlaps(), 0u);
    // Activate and Initialize make 2 calls, and 4 threads with 200 invocations each add 800 reads,
    // so the log must hold 802 entries. A lost or repeated read would change the total.
    EXPECT_EQ(source.Calls().size(), 2u + kThreads * kInvocations);
    EXPECT_EQ(M::LiveReplies(), 0);
    EXPECT_EQ(promise.Refs(), 0u);
    EXPECT_EQ(method->Deactivate(), KO_R_OK);
    EXPECT_EQ(source.Refs(), 0u);
}

// A host may invoke while the last deactivation runs. A deactivation between the not-active test
// and the source call (here from inside the argument list's Count) makes the invocation answer as
// an inactive method: no read, no reply left, the promise untouched.
TYPED_TEST(MethodLifecycleTest, DeactivationDuringTheInvocationAnswersInactive)
{
    using M = TypeParam;
    typename M::Source source;
    std::atomic<int> factoryCalls{0};
    sim::foundation::RegisterPlugin(M::kKey, FactoryFor(&source, &factoryCalls));
    RecordingPromise promise;
    CKoPtr<typename M::Method> method(new typename M::Method);
    ASSERT_EQ(method->Activate(), KO_R_OK);

    // One argument of a type that suits the method under test, so the refusal can't come from the
    // argument rules.
    RecordingArguments arguments({std::is_same_v<M, HierarchiesMethod> ? Arg::Int32(1033) : Arg::Ref()});
    // Deactivating from inside Count puts the change at a fixed point of Invoke on the same
    // thread, so the test needs no second thread and doesn't depend on timing.
    arguments.OnCount([&] { EXPECT_EQ(method->Deactivate(), KO_R_OK); });
    TraceCapture traces;
    // The same code and the same single trace as for a method that was inactive from the start.
    EXPECT_EQ(method->Invoke(&arguments, &promise), KO_R_INVALID_POINTER);
    ExpectTraces(traces.Records(), {TraceExpectation::Null("Invoke")}, M::Names());

    // No read call appears after Deactivate, so the source isn't used once it has been
    // deactivated.
    EXPECT_EQ(source.Calls(), (std::vector<std::string>{"Activate", "Initialize(nullptr)", "Deactivate"}));
    EXPECT_EQ(source.Refs(), 0u);
    EXPECT_EQ(M::LiveReplies(), 0);
    EXPECT_EQ(promise.Refs(), 0u);
    EXPECT_EQ(promise.SetErrorCount() + promise.SetResultCount(), 0u);
}

}  // namespace
}  // namespace methods_test
