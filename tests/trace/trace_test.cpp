// Tracing through the stand-in trace library: level tests, the plain and the session-prefixed
// form, parameter limits, engine lifetime and flags, and the error formatter's line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/koerrorformatter.h"
#include "platform/morvfoundation.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/trace_capture.h"
#include "trace/trace_basics.h"
#include "trace/trace_commonlib.h"
#include "trace/trace_contextaddon.h"

namespace {

using fwtest::TraceCapture;

// Sample input shared by the tests. The site's function name appears in the precondition messages,
// while its file and function both end up in the error formatter's line.
constexpr KoTrace::CTraceSite kSite{"talviklib/cpmgetchildren", "REP::CCpmGetChildren::Invoke"};
constexpr const char* kEmptyNotice = "%1: Empty result obtained. Will return empty array";

// A thread context that lives on the test's stack: optionally answers IThreadSession with a
// fixed number; counts references and queries.
class CFakeContext final : public IThreadSession {
public:
    // With answersSession false the object behaves like a context that has no session interface at
    // all. With true and session 0 it has the interface but reports no session. The tracing code
    // has to treat both alike.
    CFakeContext(bool answersSession, uint64_t session) noexcept : m_answersSession(answersSession), m_session(session)
    {
    }

    // Both methods only move the counter and delete nothing, because the object lives on the
    // test's stack. The count starts at 0, so a balanced user brings it back there.
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override { return --m_count; }
    int32_t QueryInterface(const UUID& iid, void** ppv) override
    {
        // The call is logged before any check, so refused queries also show up in m_calls.
        m_calls.push_back("QueryInterface");
        if (!ppv) return KO_R_INVALID_POINTER;
        // The base interface is granted in either mode. IThreadSession is granted only on request
        // of the constructor; any other identifier gets a null pointer and KO_R_NO_INTERFACE.
        if (KoIsEqualUUID(iid, IID_IKoUnknown) || (m_answersSession && KoIsEqualUUID(iid, IID_IThreadSession))) {
            AddRef();
            *ppv = static_cast<IThreadSession*>(this);
            return KO_R_OK;
        }
        *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }
    int32_t ThreadSessionReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ThreadSessionReserved5() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t ThreadSessionReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t GetSessionId(uint64_t* pId) override
    {
        m_calls.push_back("GetSessionId");
        *pId = m_session;
        return KO_R_OK;
    }

    // Left public so that a test can compare the count and the call order directly.
    uint32_t m_count = 0;
    std::vector<std::string> m_calls;

private:
    bool m_answersSession;
    uint64_t m_session;
};

// Adds a leak check to the capture fixture: texts of the trace library and core-library strings
// alive after a test must match the numbers from before it.
class Tracing : public TraceCapture {
protected:
    void SetUp() override
    {
        TraceCapture::SetUp();
        // Baselines are recorded instead of assuming zero, so objects that were alive before the
        // test do not count as its leaks.
        m_liveTexts = sim::trace::LiveTexts();
        m_liveStrings = KoSimLiveStrings();
    }
    void TearDown() override
    {
        // Clearing the context first keeps a session number set by one test from adding a prefix
        // to messages of the next.
        sim::foundation::SetThreadContext(nullptr);
        EXPECT_EQ(sim::trace::LiveTexts(), m_liveTexts) << "a text of the trace library was not freed";
        EXPECT_EQ(KoSimLiveStrings(), m_liveStrings) << "a core-library string was leaked";
        TraceCapture::TearDown();
    }

    // Builds the line with the real formatter and returns it as UTF-8. Tests that use it check how
    // the line travels into a message; its exact wording is checked by the ErrorFormatter cases.
    static std::string FormatterLine(int32_t result, const char* file, const char* function)
    {
        const CKoErrorFormatter formatter(result, file, function);
        return KoSimToUTF8(formatter.Text());
    }

private:
    int64_t m_liveTexts = 0;
    int64_t m_liveStrings = 0;
};

// One row of the level table: the level set for the engine, then whether the error-level failure
// (2) and the notice (3) are expected to be written.
struct LevelCase {
    uint32_t level;
    bool failureWritten;
    bool noticeWritten;
};

class TracingLevels : public Tracing, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(TracingLevels, LevelDecidesWhatIsWritten)
{
    const LevelCase& c = GetParam();
    sim::trace::SetLevel("REP", "REPContextAddon", c.level);
    // A session makes each written message take the prefixed form, which costs one format call
    // when the message has parameters. With session 0 the format counter below would not move.
    sim::foundation::SetThreadSession(7);
    // The counters run across tests, so only the differences from these starting values are
    // compared.
    const uint64_t lookups = sim::foundation::ThreadContextLookups();
    const uint64_t formats = sim::trace::FormatCalls();

    // The result must come back unchanged even when the level suppresses the message, since
    // callers can return the value of this call directly.
    EXPECT_EQ(KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, kSite, "ptrViewSource->Activate()", KO_R_FAIL),
              KO_R_FAIL);
    KoTrace::TraceWithText(KoTrace::g_engineContextAddon, KoTrace::kLevelNotice, kEmptyNotice,
                           "REP::CCpmGetHierarchiesReadReply::OnGetHierarchies");

    // The expected texts are listed in call order, failure before notice, because the whole list
    // is compared at once.
    std::vector<std::string> expected;
    if (c.failureWritten) {
        expected.push_back("session: 0007, trace: Call ptrViewSource->Activate() returned Error. " +
                           FormatterLine(KO_R_FAIL, kSite.sourceFile, kSite.function));
    }
    if (c.noticeWritten) {
        expected.push_back(
            "session: 0007, trace: REP::CCpmGetHierarchiesReadReply::OnGetHierarchies: Empty result obtained. Will "
            "return empty array");
    }
    EXPECT_EQ(Texts(), expected);
    const uint64_t writes = expected.size();
    // One context lookup per written message, none for a suppressed one.
    EXPECT_EQ(sim::foundation::ThreadContextLookups() - lookups, writes);
    EXPECT_EQ(sim::trace::FormatCalls() - formats, writes);
    for (const sim::trace::Record& record : Records()) {
        EXPECT_EQ(record.product, "REP");
        EXPECT_EQ(record.module, "REPContextAddon");
    }
    // The notice is traced last, so when it is written it is the last record.
    if (c.noticeWritten) {
        EXPECT_EQ(Records().back().level, 3);
    }
}

// The rows surround both thresholds: 1 is just below the error level, 2 lets only the failure
// through, 3 lets both through, and 7 shows that a higher level still includes the lower ones.
INSTANTIATE_TEST_SUITE_P(Table, TracingLevels,
                         ::testing::Values(LevelCase{0, false, false}, LevelCase{1, false, false},
                                           LevelCase{2, true, false}, LevelCase{3, true, true},
                                           LevelCase{7, true, true}));

// No session is set here, so Write hands the format and its three parameters to the engine. The
// text still arrives complete, yet the separate format call is never made.
TEST_F(Tracing, PlainFormLeavesFormattingToTheLibrary)
{
    const uint64_t formats = sim::trace::FormatCalls();
    // The result is passed twice: the name as text fills %3 in the message, the number is the
    // value itself.
    KoTrace::TracePrecondition(KoTrace::g_engineCommonLib, kSite, "pPromise != nullptr", "KO_R_INVALID_ARGUMENTS",
                               KO_R_INVALID_ARGUMENTS);
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].text,
              "Precondition unsatisfied. Function: REP::CCpmGetChildren::Invoke, Condition: pPromise != nullptr. Will "
              "return KO_R_INVALID_ARGUMENTS");
    EXPECT_EQ(Records()[0].module, "REPCommonLib");
    EXPECT_EQ(Records()[0].level, 2);
    EXPECT_EQ(sim::trace::FormatCalls(), formats);
}

// One row of the session table. The name is used only as the suffix of the generated test name.
struct SessionCase {
    const char* name;
    uint64_t session;
    const char* prefix;  // null: the plain form
};

class TracingSessions : public Tracing, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(TracingSessions, PrefixCarriesTheSessionNumber)
{
    const SessionCase& c = GetParam();
    sim::foundation::SetThreadSession(c.session);
    const uint64_t formats = sim::trace::FormatCalls();
    // The member name alone is passed; the "nullptr != " in front of it comes from the message
    // format.
    KoTrace::TraceNullMember(KoTrace::g_engineContextAddon, kSite, "m_ptrViewSource");
    const std::string message =
        "Precondition unsatisfied. Function: REP::CCpmGetChildren::Invoke, Condition: nullptr != m_ptrViewSource. Will "
        "return KO_R_INVALID_POINTER";
    ASSERT_EQ(Records().size(), 1u);
    // The message body is the same for every row, so a difference can come only from the prefix.
    EXPECT_EQ(Records()[0].text, (c.prefix ? std::string(c.prefix) : std::string()) + message);
    EXPECT_EQ(sim::trace::FormatCalls() - formats, c.prefix ? 1u : 0u);
}

// The rows cover the width of the number: 1 and 7 are padded to four digits, 9999 fills them
// exactly, 12345 needs a fifth, and the largest value has twenty. The longer ones also exercise
// the buffer size computed in CTraceRecord::Write.
INSTANTIATE_TEST_SUITE_P(Table, TracingSessions,
                         ::testing::Values(SessionCase{"none", 0, nullptr},
                                           SessionCase{"one", 1, "session: 0001, trace: "},
                                           SessionCase{"seven", 7, "session: 0007, trace: "},
                                           SessionCase{"four", 9999, "session: 9999, trace: "},
                                           SessionCase{"five", 12345, "session: 12345, trace: "},
                                           SessionCase{"max", UINT64_MAX, "session: 18446744073709551615, trace: "}),
                         [](const ::testing::TestParamInfo<SessionCase>& info) {
                             // Test names must be unique and free of special characters, which is
                             // why the rows carry short plain words.
                             return std::string(info.param.name);
                         });

// Covers the two ways a present context still yields session 0: it refuses IThreadSession, or it
// answers and reports 0.
TEST_F(Tracing, ContextWithoutSessionOrWithSessionZeroGivesThePlainForm)
{
    for (const bool answersSession : {false, true}) {
        // Both rounds run in one test, and Texts() is compared as a whole, so the first round's
        // record has to go.
        ClearRecords();
        CFakeContext context(answersSession, 0);
        sim::foundation::SetThreadContext(&context);
        // The count is measured after the context is set, so the later comparison isolates the
        // references taken by the lookup from those held by the foundation.
        const uint32_t heldByFoundation = context.m_count;
        KoTrace::TraceWithText(KoTrace::g_engineContextAddon, KoTrace::kLevelError, "%1 failed", "Read");
        EXPECT_EQ(Texts(), std::vector<std::string>{"Read failed"});
        EXPECT_EQ(context.m_count, heldByFoundation) << "the lookup did not release what it took";
        // GetSessionId may be called only after the query has delivered an interface, so the
        // refusing context sees a single call.
        const std::vector<std::string> expectedCalls = answersSession
                                                           ? std::vector<std::string>{"QueryInterface", "GetSessionId"}
                                                           : std::vector<std::string>{"QueryInterface"};
        EXPECT_EQ(context.m_calls, expectedCalls);
        // The context must be detached inside the loop body. It is destroyed at the end of each
        // round, and waiting for TearDown would leave the foundation with a pointer to a dead
        // stack object.
        sim::foundation::SetThreadContext(nullptr);
        EXPECT_EQ(context.m_count, 0u);
    }
}

// Without parameters FormattedText returns the format string itself, so the prefix is put in front
// of it with no format call.
TEST_F(Tracing, PrefixedMessageWithoutParametersIsNotFormatted)
{
    sim::foundation::SetThreadSession(7);
    const uint64_t formats = sim::trace::FormatCalls();
    KoTrace::TraceText(KoTrace::g_engineBasics, KoTrace::kLevelError, "Component already deactivated");
    EXPECT_EQ(Texts(), std::vector<std::string>{"session: 0007, trace: Component already deactivated"});
    EXPECT_EQ(sim::trace::FormatCalls(), formats);
    EXPECT_EQ(Records()[0].product, "PI");
    EXPECT_EQ(Records()[0].module, "Basics");
}

TEST_F(Tracing, TenthParameterIsDropped)
{
    static const char* const kTexts[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // Session 0 leaves formatting to the engine write, 42 goes through FormattedText; both must
    // give the same message body.
    for (const uint64_t session : {uint64_t{0}, uint64_t{42}}) {
        ClearRecords();
        sim::foundation::SetThreadSession(session);
        KoTrace::CTraceRecord record("%1%2%3%4%5%6%7%8%9|%10");
        // Ten texts are offered and "a" to "i" are kept; "j" is dropped without an error.
        for (const char* text : kTexts) record.AddText(text);
        EXPECT_EQ(record.Count(), 9);
        // The limit is shared by both kinds of parameter, so an integer is refused by a full
        // record too.
        record.AddInt32(10);
        EXPECT_EQ(record.Count(), 9);
        // Write takes the session as an argument and does not look it up, so the value given here
        // decides the form.
        record.Write(KoTrace::g_engineContextAddon, KoTrace::kLevelError, session);
        EXPECT_EQ(record.Count(), 0);  // cleared by the write
        // The library reads "%10" as the first parameter followed by a zero.
        const std::string message = "abcdefghi|a0";
        EXPECT_EQ(Texts(), std::vector<std::string>{session ? "session: 0042, trace: " + message : message});
    }
}

TEST_F(Tracing, IntegerParameter)
{
    KoTrace::TraceWithInt32(KoTrace::g_engineBasics, KoTrace::kLevelError, "Missing number of deactivations. %1", 3);
    EXPECT_EQ(Texts(), std::vector<std::string>{"Missing number of deactivations. 3"});
}

// Destroy points the engine at the zero level word, so the level test fails and neither a record
// nor a context lookup results.
TEST_F(Tracing, NothingIsWrittenAfterTheEngineIsDestroyed)
{
    sim::foundation::SetThreadSession(7);
    const int64_t engines = sim::trace::LiveEngines();
    KoTrace::g_engineBasics.Destroy();
    EXPECT_EQ(sim::trace::LiveEngines(), engines - 1);
    EXPECT_EQ(KoTrace::g_engineBasics.Handle(), nullptr);
    const uint64_t lookups = sim::foundation::ThreadContextLookups();
    EXPECT_FALSE(KoTrace::g_engineBasics.IsEnabled(1));
    KoTrace::TraceText(KoTrace::g_engineBasics, KoTrace::kLevelError, "Component already deactivated");
    KoTrace::TraceWithInt32(KoTrace::g_engineBasics, KoTrace::kLevelError, "Missing number of deactivations. %1", 1);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(sim::foundation::ThreadContextLookups(), lookups);

    // The engine is a global shared with the other tests, so it has to be restored. Create does
    // not register flags; without the second call the flag test could find none for this engine.
    KoTrace::g_engineBasics.Create();
    KoTrace::g_engineBasics.RegisterFlags();
    EXPECT_EQ(sim::trace::LiveEngines(), engines);
    KoTrace::TraceText(KoTrace::g_engineBasics, KoTrace::kLevelError, "Component already deactivated");
    EXPECT_EQ(Texts(), std::vector<std::string>{"session: 0007, trace: Component already deactivated"});
}

// The test registers nothing itself: the flags come from the engine headers included above, whose
// static objects register them before main runs.
TEST_F(Tracing, FlagsAreRegisteredPerEngineInTableOrder)
{
    using Flags = std::vector<std::string>;
    EXPECT_EQ(sim::trace::RegisteredFlags("REP", "REPContextAddon"),
              (Flags{"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING"}));
    EXPECT_EQ(sim::trace::RegisteredFlags("REP", "REPCommonLib"),
              (Flags{"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "INFO", "THREADINFO"}));
    EXPECT_EQ(sim::trace::RegisteredFlags("PI", "Basics"),
              (Flags{"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING", "CALL_DETAILS"}));
}

// One row of the formatter table: the three inputs and the complete line expected from them.
struct FormatterCase {
    int32_t result;
    const char* file;
    const char* function;
    const char* line;
};

class ErrorFormatter : public Tracing, public ::testing::WithParamInterface<FormatterCase> {};

TEST_P(ErrorFormatter, Line)
{
    const FormatterCase& c = GetParam();
    EXPECT_EQ(FormatterLine(c.result, c.file, c.function), c.line);
}

// The rows cover a known code, a code without name or description (both fields stay empty, leaving
// two spaces), null file and function shown as empty, and two-byte and four-byte UTF-8 sequences
// that must survive the way through wide text.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorFormatter,
    ::testing::Values(
        FormatterCase{KO_R_INVALID_OBJECT_STATE, "talviklib/cpmgetchildren", "REP::CCpmGetChildren::Invoke",
                      "ResultCode: 0x8000000a Error: KO_R_INVALID_OBJECT_STATE Description: The object is not in a "
                      "state that allows the operation. (File: talviklib/cpmgetchildren, Func: "
                      "REP::CCpmGetChildren::Invoke)"},
        FormatterCase{1, "talviklib/talvik", "REP::CTalvik::OnFirstActivation",
                      "ResultCode: 0x00000001 Error:  Description:  (File: talviklib/talvik, Func: "
                      "REP::CTalvik::OnFirstActivation)"},
        FormatterCase{KO_R_INVALID_ARGUMENTS, nullptr, nullptr,
                      "ResultCode: 0x80000004 Error: KO_R_INVALID_ARGUMENTS Description: One or more arguments are "
                      "invalid. (File: , Func: )"},
        FormatterCase{KO_R_FAIL, "f\xC3\xA4il", "F::\xF0\x9F\x98\x80",
                      "ResultCode: 0x80000000 Error: KO_R_FAIL Description: The operation failed. (File: f\xC3\xA4il, "
                      "Func: F::\xF0\x9F\x98\x80)"}));

// The formatter's text is wide while trace parameters are narrow, so a four-byte character in the
// function name must survive both conversions.
TEST_F(Tracing, FailedCallCarriesTheFormatterLineThroughTheNarrowConversion)
{
    constexpr KoTrace::CTraceSite kUnicodeSite{"talviklib/talvik", "REP::\xF0\x9F\x98\x80"};
    KoTrace::TraceFailedCall(KoTrace::g_engineCommonLib, kUnicodeSite, "x->Activate()", KO_R_NO_INTERFACE);
    EXPECT_EQ(Texts(), std::vector<std::string>{
                           "Call x->Activate() returned Error. " +
                           FormatterLine(KO_R_NO_INTERFACE, kUnicodeSite.sourceFile, kUnicodeSite.function)});
    ASSERT_EQ(Texts().size(), 1u);
    // Checked against literal bytes as well, since the comparison above takes its expected text
    // from the same formatter and would not notice a character lost there.
    EXPECT_NE(Texts()[0].find("Func: REP::\xF0\x9F\x98\x80)"), std::string::npos);
}

}  // namespace
