// Tests of the stand-in trace library: placeholder formatting, parameters, levels from the
// environment and at run time, the record sink, file output and its counters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dasktrace.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/sys/thread_id.h"
#include "tests/common/environment.h"
#include "tests/common/trace_capture.h"

namespace {

namespace st = sim::trace;

// Parameters for one call: each a text or an int32; cleared when the test lets go.
class Params {
public:
    // The copy pushed into m_params takes over whatever trace_param_init gave p. p itself is not
    // cleared, so each parameter is cleared once, by the destructor.
    explicit Params(const std::vector<std::variant<std::string, int32_t>>& values)
    {
        for (const auto& value : values) {
            trace_param p;
            if (const std::string* text = std::get_if<std::string>(&value)) {
                trace_param_init(&p, TRACE_PARAM_TEXT, text->c_str());
            } else {
                // An int32 is handed over by address, like a text, so it needs a named variable
                // that lives until trace_param_init returns.
                const int32_t n = std::get<int32_t>(value);
                trace_param_init(&p, TRACE_PARAM_INT32, &n);
            }
            m_params.push_back(p);
        }
    }
    ~Params() { trace_param_clear(m_params.data(), Count()); }
    // Not copyable: a second object holding the same parameters would clear them again.
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    // An empty vector's data() need not be null, so the empty case is spelled out. A call without
    // values then passes the same null and 0 as a caller that has no parameters.
    const trace_param* Data() const { return m_params.empty() ? nullptr : m_params.data(); }
    // The library takes the count as a uint8_t, so at most 255 values fit; 256 would wrap to 0.
    // The longest list here has nine.
    uint8_t Count() const { return static_cast<uint8_t>(m_params.size()); }

private:
    std::vector<trace_param> m_params;
};

// Takes a text that the library handed out and frees it with trace_free.
std::string Take(char* text)
{
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. After a null the test goes on with an empty string.
    EXPECT_NE(text, nullptr);
    std::string out = text ? text : "";
    trace_free(text);
    return out;
}

// An engine created and destroyed with the test.
struct Engine {
    void* handle = nullptr;
    // Points at the word the library handed out, which it changes when levels change. It is
    // volatile so that each read goes to memory and sees the current level.
    const volatile uint32_t* level = nullptr;
    Engine(const char* product, const char* module, bool enabled = true)
    {
        EXPECT_EQ(trace_engine_create(product, module, 0, 0, enabled, &handle, &level), 0);
    }
    ~Engine() { trace_engine_destroy(handle); }
    // Not copyable: both copies would destroy the same handle.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    uint32_t Level() const { return *level & TRACE_LEVEL_MASK; }
};

// Collects what is written while it lives.
using Captured = testcommon::TraceRecorder;

// Gives each test the same start: neither trace variable set and levels at their defaults.
// Afterwards it checks that the test left no text or engine behind.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variables go before ResetLevels, which reads DASKTRACE_LEVELS again. In the other
        // order, levels from a value set outside the test would stay in force.
        testcommon::UnsetEnv("DASKTRACE_LEVELS");
        testcommon::UnsetEnv("DASKTRACE_FILE");
        st::ResetLevels();
        // The counts are compared with these starting values rather than with zero, so whatever
        // was already alive is not blamed on this test.
        m_texts = st::LiveTexts();
        m_engines = st::LiveEngines();
    }
    // Runs after the test body has returned, so its Engine and Params locals are already destroyed
    // when the counts are compared.
    void TearDown() override
    {
        testcommon::UnsetEnv("DASKTRACE_LEVELS");
        testcommon::UnsetEnv("DASKTRACE_FILE");
        st::ResetLevels();
        EXPECT_EQ(st::LiveTexts(), m_texts) << "a text was not trace_free'd";
        EXPECT_EQ(st::LiveEngines(), m_engines);
    }

private:
    int64_t m_texts = 0;
    int64_t m_engines = 0;
};

// ---- formatting ----

struct FormatCase {
    const char* format;
    // The first value belongs to %1, the second to %2, and so on.
    std::vector<std::variant<std::string, int32_t>> params;
    std::string expected;
};

TEST_F(TraceTest, PlaceholderTable)
{
    // A placeholder is '%' and one digit from 1 to 9, replaced only when that parameter was
    // passed; everything else stays as written. So "%10" is %1 followed by a plain 0, giving "A0".
    // In "%%1" the first '%' is no placeholder and is kept, then %1 becomes "a", giving "%a".
    const std::vector<FormatCase> cases = {
        {"no placeholders", {}, "no placeholders"},
        {"%1", {std::string("a")}, "a"},
        {"Function: %1, Condition: %2. Will return %3",
         {std::string("REP::CCpmGetChildren::Invoke"), std::string("pPromise != nullptr"),
          std::string("KO_R_INVALID_POINTER")},
         "Function: REP::CCpmGetChildren::Invoke, Condition: pPromise != nullptr. Will return KO_R_INVALID_POINTER"},
        {"%1%2%3%4%5%6%7%8%9",
         {std::string("1"), std::string("2"), std::string("3"), std::string("4"), std::string("5"), std::string("6"),
          std::string("7"), std::string("8"), std::string("9")},
         "123456789"},
        {"%2 before %1", {std::string("one"), std::string("two")}, "two before one"},
        {"%1 and %1", {std::string("x")}, "x and x"},
        {"[%1]", {std::string("x%1y%2")}, "[x%1y%2]"},  // a parameter is never a format
        {"%1 %2", {std::string("%2"), std::string("b")}, "%2 b"},
        {"%3 missing", {std::string("a"), std::string("b")}, "%3 missing"},
        {"%1 none", {}, "%1 none"},
        {"%0 zero", {std::string("a")}, "%0 zero"},
        {"%% percent", {std::string("a")}, "%% percent"},
        {"%%1", {std::string("a")}, "%a"},
        {"%a letter", {std::string("a")}, "%a letter"},
        {"trailing %", {std::string("a")}, "trailing %"},
        {"%10", {std::string("A")}, "A0"},
        {"Missing number of deactivations. %1", {int32_t{3}}, "Missing number of deactivations. 3"},
        {"%1|%2", {int32_t{-5}, int32_t{INT32_MIN}}, "-5|-2147483648"},
        {"%1", {std::string("")}, ""},
        {"%1", {std::string("\xC3\xA9\xF0\x9F\x98\x80")}, "\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const FormatCase& c : cases) {
        Params params(c.params);
        // Read just before the call, so that the check below shows that one trace_param_format
        // raises the counter by exactly one.
        const uint64_t calls = st::FormatCalls();
        EXPECT_EQ(Take(trace_param_format(c.format, 0, params.Count(), params.Data())), c.expected) << c.format;
        EXPECT_EQ(st::FormatCalls(), calls + 1);
    }
}

TEST_F(TraceTest, FormatEdgeArguments)
{
    // Even a null format yields a text of its own, an empty one, which still has to be freed; Take
    // fails on a null result.
    EXPECT_EQ(Take(trace_param_format(nullptr, 0, 0, nullptr)), "");
    // A count of 3 with no array behind it must not be followed: the placeholder stays.
    EXPECT_EQ(Take(trace_param_format("%1", 0, 3, nullptr)), "%1");
    // A parameter slot that was never given a known type is not substituted.
    trace_param unknown[1];
    trace_param_init(&unknown[0], 7, "ignored");
    EXPECT_EQ(Take(trace_param_format("<%1>", 0, 1, unknown)), "<%1>");
    trace_param_clear(unknown, 1);
    trace_param nullText[1];
    // Unlike the unknown type above, a null text has a known type, so its placeholder is replaced,
    // by "(null)".
    trace_param_init(&nullText[0], TRACE_PARAM_TEXT, nullptr);
    EXPECT_EQ(Take(trace_param_format("<%1>", 0, 1, nullText)), "<(null)>");
    trace_param_clear(nullText, 1);
    // These three calls return nothing to check: the test passes if null is accepted, even with a
    // count of 3.
    trace_param_init(nullptr, TRACE_PARAM_TEXT, "x");
    trace_param_clear(nullptr, 3);
    trace_free(nullptr);
}

TEST_F(TraceTest, ParameterKeepsItsOwnCopy)
{
    char buffer[] = "original";
    int32_t number = 11;
    trace_param params[2];
    trace_param_init(&params[0], TRACE_PARAM_TEXT, buffer);
    trace_param_init(&params[1], TRACE_PARAM_INT32, &number);
    // Both texts are 8 characters and a terminator, so the 9 bytes of sizeof buffer overwrite the
    // old text exactly. Changing both sources between init and format shows that the parameters
    // hold copies, not pointers.
    std::memcpy(buffer, "changed!", sizeof buffer);
    number = 12;
    EXPECT_EQ(Take(trace_param_format("%1 %2", 0, 2, params)), "original 11");
    trace_param_clear(params, 2);
}

struct WideCase {
    std::u16string wide;
    std::string narrow;
};

TEST_F(TraceTest, WideToNarrow)
{
    // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and conversion goes on
    // with the next unit. In D83D D83D DE00 the first unit is alone and is replaced, while the
    // second pairs with DE00 and gives the four-byte F0 9F 98 80. One expected literal is split
    // before its "b", which would otherwise be read as another digit of the hex escape.
    const std::vector<WideCase> cases = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string{char16_t(0xDC00)}, "\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
    };
    for (const WideCase& c : cases) EXPECT_EQ(Take(trace_string_wide_to_narrow(c.wide.c_str())), c.narrow);
    EXPECT_EQ(Take(trace_string_wide_to_narrow(nullptr)), "");
}

// ---- levels ----

TEST(TraceLevelParse, Table)
{
    struct Case {
        std::string text;
        bool hasDefault;
        // Compared only when hasDefault is true; in the other rows the value is not checked.
        uint32_t defaultLevel;
        std::vector<std::pair<std::string, uint32_t>> engines;
    };
    // Items are separated by commas, and spaces around names, '/' and '=' are dropped. A level is
    // a single digit from 0 to 7, and an engine needs exactly one '/' with a name on both sides.
    // An item that breaks a rule is skipped without spoiling the others, and a repeated engine
    // keeps one entry with the last level: "a/b=3,a/b=4" gives a/b 4.
    const std::vector<Case> cases = {
        {"", false, 2, {}},
        {"2,REP/REPContextAddon=3,PI/Basics=1", true, 2, {{"REP/REPContextAddon", 3}, {"PI/Basics", 1}}},
        {" 5 ", true, 5, {}},
        {"0", true, 0, {}},
        {"7,1", true, 1, {}},  // the last bare number wins
        {"8", false, 2, {}},
        {"x,-1,22", false, 2, {}},
        {"REP=3,/m=3,p/=3,a/b=,a/b=9,a/b/c=1,a/b=x", false, 2, {}},
        {"a/b=3,a/b=4", false, 2, {{"a/b", 4}}},
        {" REP / REPCommonLib = 6 ,,", false, 2, {{"REP/REPCommonLib", 6}}},
    };
    for (const Case& c : cases) {
        const st::internal::LevelConfig config = st::internal::ParseLevels(c.text);
        EXPECT_EQ(config.hasDefault, c.hasDefault) << c.text;
        if (c.hasDefault) {
            EXPECT_EQ(config.defaultLevel, c.defaultLevel) << c.text;
        }
        EXPECT_EQ(config.engines, c.engines) << c.text;
    }
}

TEST_F(TraceTest, LevelsComeFromTheEnvironment)
{
    {
        Engine plain("X", "Y");
        EXPECT_EQ(plain.Level(), 2u);  // nothing set
    }
    testcommon::SetEnv("DASKTRACE_LEVELS", "4,REP/REPContextAddon=3,PI/Basics=1");
    // Setting the variable is not enough by itself: ResetLevels makes the library read it again.
    st::ResetLevels();
    Engine addon("REP", "REPContextAddon");
    Engine basics("PI", "Basics");
    Engine common("REP", "REPCommonLib");
    EXPECT_EQ(addon.Level(), 3u);
    EXPECT_EQ(basics.Level(), 1u);
    // This engine has no entry of its own, so it gets the bare 4.
    EXPECT_EQ(common.Level(), 4u);
    // Bits above the low three belong to the library.
    EXPECT_NE(*addon.level & ~TRACE_LEVEL_MASK, 0u);

    testcommon::UnsetEnv("DASKTRACE_LEVELS");
    // The engines are still alive here, so this also shows that a reset reaches words handed out
    // earlier.
    st::ResetLevels();
    EXPECT_EQ(addon.Level(), 2u);
    EXPECT_EQ(basics.Level(), 2u);
}

TEST_F(TraceTest, RunTimeLevelsReachTheWordHandedOut)
{
    testcommon::SetEnv("DASKTRACE_LEVELS", "PI/Basics=1");
    st::ResetLevels();
    Engine addon("REP", "REPContextAddon");
    Engine basics("PI", "Basics");
    // Kept from before the change, to prove that SetLevel updates this same word instead of
    // handing out another.
    const volatile uint32_t* word = addon.level;

    st::SetLevel("REP", "REPContextAddon", 5);
    EXPECT_EQ(*word & TRACE_LEVEL_MASK, 5u);
    EXPECT_EQ(basics.Level(), 1u);

    // The default moves engines without a level of their own only.
    st::SetDefaultLevel(6);
    Engine common("REP", "REPCommonLib");
    EXPECT_EQ(common.Level(), 6u);
    EXPECT_EQ(addon.Level(), 5u);
    EXPECT_EQ(basics.Level(), 1u);

    // Levels set before an engine exists apply when it is made.
    st::SetLevel("New", "Engine", 0);
    {
        Engine later("New", "Engine");
        EXPECT_EQ(later.Level(), 0u);
    }
    st::SetLevel("PI", "Basics", 7);
    EXPECT_EQ(basics.Level(), 7u);
    // 0xFFFFFFF9 ends in the bits 001, so the level becomes 1. It was 7 just before, so the 1 can
    // only come from this call.
    st::SetLevel("PI", "Basics", 0xFFFFFFF9u);  // only the low three bits count
    EXPECT_EQ(basics.Level(), 1u);

    // The reset drops the levels set at run time and reads the environment again. DASKTRACE_LEVELS
    // still names PI/Basics, so that engine returns to 1 while the others return to 2.
    st::ResetLevels();
    EXPECT_EQ(addon.Level(), 2u);
    EXPECT_EQ(common.Level(), 2u);
    EXPECT_EQ(basics.Level(), 1u);
}

TEST_F(TraceTest, DisabledEngineHasLevelZero)
{
    // With the default at 7, a level of 0 can only come from the engine being disabled.
    st::SetDefaultLevel(7);
    Engine off("Off", "Engine", false);
    EXPECT_EQ(off.Level(), 0u);
}

// ---- engines, flags, writing ----

TEST_F(TraceTest, EnginesAndFlags)
{
    const int64_t engines = st::LiveEngines();
    {
        Engine engine("REP", "REPCommonLib");
        EXPECT_EQ(st::LiveEngines(), engines + 1);
        // NFR and PERFORMANCE come twice: registering a flag again succeeds, but the list below
        // holds it once, at its first position.
        for (const char* flag : {"NFR", "PERFORMANCE", "CALLCHECKS", "NFR", "PROFILING", "PERFORMANCE"}) {
            EXPECT_EQ(trace_engine_register_flag(engine.handle, flag, 0), 0);
        }
        EXPECT_EQ(st::RegisteredFlags("REP", "REPCommonLib"),
                  (std::vector<std::string>{"NFR", "PERFORMANCE", "CALLCHECKS", "PROFILING"}));
        EXPECT_NE(trace_engine_register_flag(nullptr, "NFR", 0), 0);
        EXPECT_NE(trace_engine_register_flag(engine.handle, nullptr, 0), 0);
    }
    EXPECT_EQ(st::LiveEngines(), engines);
    EXPECT_TRUE(st::RegisteredFlags("REP", "REPCommonLib").empty());
    trace_engine_destroy(nullptr);

    // Starts as a non-null junk value, so that the check below proves the failed create set it to
    // null.
    void* handle = reinterpret_cast<void*>(uintptr_t{0x1234});
    const volatile uint32_t* level = nullptr;
    EXPECT_NE(trace_engine_create("a", "b", 0, 0, true, &handle, nullptr), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(trace_engine_create("a", "b", 0, 0, true, nullptr, &level), 0);
    EXPECT_EQ(st::LiveEngines(), engines);
}

TEST_F(TraceTest, SinkReceivesEngineLevelAndText)
{
    Engine addon("REP", "REPContextAddon");
    Engine basics("PI", "Basics");
    Captured captured;
    const uint64_t formatCalls = st::FormatCalls();
    {
        Params params({std::string("REP::CCpmGetChildren::Invoke")});
        trace_engine_write(addon.handle, 0, 0, 3, "%1: Empty result obtained. Will return empty array", 0,
                           params.Count(), params.Data());
    }
    // Without parameters the text goes as it is, placeholders included.
    trace_engine_write(basics.handle, 0, 0, 2, "session: 0007, trace: 100% %1", 0, 0, nullptr);
    // A null text is still recorded, as an empty one, whereas the null engine on the next call
    // records nothing. Five writes therefore give four records.
    trace_engine_write(basics.handle, 0, 0, 2, nullptr, 0, 0, nullptr);
    trace_engine_write(nullptr, 0, 0, 2, "dropped", 0, 0, nullptr);
    // The write records whatever the caller chose to write: the level test is the caller's.
    trace_engine_write(basics.handle, 0, 0, 7, "above the level", 0, 0, nullptr);

    const std::vector<st::Record> records = captured.Records();
    // ASSERT, because the lines below index into the records.
    ASSERT_EQ(records.size(), 4u);
    const st::Record& first = records[0];
    EXPECT_EQ(first.product, "REP");
    EXPECT_EQ(first.module, "REPContextAddon");
    EXPECT_EQ(first.level, 3);
    EXPECT_EQ(first.text, "REP::CCpmGetChildren::Invoke: Empty result obtained. Will return empty array");
    EXPECT_EQ(records[1].product, "PI");
    EXPECT_EQ(records[1].module, "Basics");
    EXPECT_EQ(records[1].text, "session: 0007, trace: 100% %1");
    EXPECT_EQ(records[2].text, "");
    EXPECT_EQ(records[3].level, 7);
    EXPECT_EQ(st::FormatCalls(), formatCalls);  // the library's own formatting is not counted
}

TEST_F(TraceTest, WritesFromManyThreadsAreSerialised)
{
    Engine engine("REP", "REPCommonLib");
    long calls = 0;  // not atomic: the library serialises the sink's calls
    std::vector<std::string> texts;
    // The sink holds references to calls and texts, so it has to be removed before they go out of
    // scope.
    st::SetSink([&](const st::Record& r) {
        ++calls;
        texts.push_back(r.text);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&engine, t] {
            for (int i = 0; i < 200; ++i) {
                // The number i goes into both parameters, so a record can be checked on its own:
                // thread 3 at i = 17 writes "3:17 #17".
                const std::string id = std::to_string(t) + ":" + std::to_string(i);
                Params params({id, int32_t{i}});
                trace_engine_write(engine.handle, 0, 0, 2, "%1 #%2", 0, params.Count(), params.Data());
            }
        });
    }
    // All writers must be done before the sink is removed and the unguarded counter and vector are
    // read.
    for (std::thread& t : threads) t.join();
    st::SetSink({});
    // 8 threads with 200 writes each.
    EXPECT_EQ(calls, 1600);
    ASSERT_EQ(texts.size(), 1600u);
    for (const std::string& text : texts) {
        const size_t colon = text.find(':');
        const size_t hash = text.find(" #");
        ASSERT_NE(colon, std::string::npos);
        ASSERT_NE(hash, std::string::npos);
        // Compares what stands between ':' and " #" with what follows " #"; for "3:17 #17" both
        // are "17". A text mixed from two calls with different numbers would fail.
        EXPECT_EQ(text.substr(colon + 1, hash - colon - 1), text.substr(hash + 2)) << text;
    }
}

TEST_F(TraceTest, FileOutputAppendsOneLinePerRecord)
{
    const std::string path =
        ::testing::TempDir() + "dasktrace_test_" + std::to_string(sim::sys::CurrentThreadId()) + ".log";
    {
        // Truncating drops anything left under this name. The block closes the stream, so the line
        // is in the file before the library appends to it.
        std::ofstream existing(path, std::ios::trunc);
        existing << "existing line\n";
    }
    // No ResetLevels follows: the file variable takes effect for the writes below without it.
    testcommon::SetEnv("DASKTRACE_FILE", path.c_str());
    {
        Engine engine("REP", "REPContextAddon");
        Params params({std::string("ptrCpmSource->Activate()"), std::string("ResultCode: 0x80000004")});
        trace_engine_write(engine.handle, 0, 0, 2, "Call %1 returned Error. %2", 0, params.Count(), params.Data());
        trace_engine_write(engine.handle, 0, 0, 3, "second", 0, 0, nullptr);
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The line that was there before, then one for each of the two writes.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "existing line");
    const std::string tid = "[" + std::to_string(sim::sys::CurrentThreadId()) + "]";
    // Searched for rather than compared whole, because the time at the start of the line varies.
    EXPECT_NE(lines[1].find(tid + " REP/REPContextAddon 2: Call ptrCpmSource->Activate() returned Error. "
                                  "ResultCode: 0x80000004"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" REP/REPContextAddon 3: second"), std::string::npos) << lines[2];
    // Each line starts with the local time, "YYYY-MM-DD hh:mm:ss.mmm".
    ASSERT_GE(lines[1].size(), 23u);
    // In that pattern index 4 is the first '-', index 10 the space before the hour and index 19
    // the '.' before the milliseconds; the whole is 23 characters long.
    EXPECT_EQ(lines[1][4], '-');
    EXPECT_EQ(lines[1][10], ' ');
    EXPECT_EQ(lines[1][19], '.');

    // With a sink installed nothing goes to the file.
    {
        // DASKTRACE_FILE is still set here, so it is the sink alone that keeps this record out of
        // the file.
        Engine engine("REP", "REPContextAddon");
        Captured captured;
        trace_engine_write(engine.handle, 0, 0, 2, "to the sink", 0, 0, nullptr);
        EXPECT_EQ(captured.Records().size(), 1u);
    }
    // A new stream, since the first one has already been read to its end.
    std::ifstream again(path);
    size_t count = 0;
    for (std::string line; std::getline(again, line);) ++count;
    EXPECT_EQ(count, 3u);
    std::remove(path.c_str());
}

}  // namespace
