// The host's command-line value parsers: what each reads, what it refuses, and that every value it
// reads prints back, through its formatter, as a text that reads as the same value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <chrono>
#include <string>
#include <vector>

#include "sim/host/cli/cli_options.h"
#include "sim/host/cli/cli_output.h"
#include "sim/host/cli/cli_parse.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/models/locales.h"

namespace {

// A code may be written as a signed or an unsigned 32-bit number, so the accepted decimals run
// from -2147483648 to 4294967295, and the upper half wraps to negative: 4294967295 reads as -1.
// One step beyond either end is refused.
TEST(CliParseCode, NamesAndNumbersInDecimalOrHexadecimal)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t code;
    };
    const Case cases[] = {
        {"KO_R_INVALID_ARGUMENTS", true, KO_R_INVALID_ARGUMENTS},
        {"0x80000000", true, KO_R_FAIL},
        {"0X80000004", true, KO_R_INVALID_ARGUMENTS},
        {"010", true, 10},  // decimal, not octal
        {"-2147483648", true, INT32_MIN},
        {"4294967295", true, -1},
        {"4294967296", false, 0},
        {"-2147483649", false, 0},
        {"0x", false, 0},
        {"0x1g", false, 0},
        {" 1", false, 0},
        {"+1", false, 0},
        {"KO_R_NOPE", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no case yields, to show that a refused text leaves the output as it was.
        int32_t code = 12345;
        EXPECT_EQ(host::ParseCode(c.text, code), c.ok);
        EXPECT_EQ(code, c.ok ? c.code : 12345);
        if (!c.ok) continue;
        int32_t again = 0;
        // The formatter may answer with a name or a number; either has to read as the same code.
        EXPECT_TRUE(host::ParseCode(host::CodeName(code), again));
        EXPECT_EQ(again, code);
    }
}

TEST(CliParseLcid, DecimalOrALocaleNameAndBackAgain)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t lcid;
        // Empty for accepted rows, where it is not looked at.
        const char* error;  // part of the message when refused
    };
    // Names match whatever their case and with '_' for '-', so "EN_us" gives 1033. Hexadecimal is
    // refused here, unlike for result codes. A text of digits, with or without a minus, that does
    // not fit is reported as out of range and not as malformed, even at 23 digits.
    const Case cases[] = {
        {"1031", true, 1031, ""},
        {"01031", true, 1031, ""},
        {"0", true, 0, ""},
        {"2147483647", true, INT32_MAX, ""},
        {"de-DE", true, 1031, ""},
        {"de", true, 1031, ""},
        {"EN_us", true, 1033, ""},
        {"en-AU", true, 1033, ""},
        {"0x407", false, 0, "not a number"},
        {"abc", false, 0, "not a number"},
        {"", false, 0, "not a number"},
        {"12 ", false, 0, "not a number"},
        {"-5", false, 0, "not in range"},
        {"2147483648", false, 0, "not in range"},
        {"99999999999999999999999", false, 0, "not in range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Negative numbers are refused by the parser, so -1 afterwards proves that nothing was
        // written.
        int32_t lcid = -1;
        std::string error;
        EXPECT_EQ(host::ParseLcid(c.text, lcid, error), c.ok);
        if (!c.ok) {
            EXPECT_EQ(lcid, -1);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(lcid, c.lcid);
        int32_t again = -1;
        EXPECT_TRUE(host::ParseLcid(host::FormatLcid(lcid), again, error));
        EXPECT_EQ(again, lcid);
    }
    EXPECT_NE(host::KnownLocaleNames().find("de-DE 1031"), std::string::npos) << host::KnownLocaleNames();
}

// The explorer's language menu names what a locale name can select: a locale added without a
// language name would show as a bare number.
TEST(CliParseLcid, EveryLocaleNamesItsLanguage)
{
    // An empty language is how LanguageOf says that it does not know an id, as the last check of
    // this test shows with 4242.
    for (const auto& entry : sim::plant::KnownLocales()) {
        EXPECT_FALSE(sim::plant::LanguageOf(entry.lcid).empty()) << entry.locale << " " << entry.lcid;
    }
    EXPECT_EQ(sim::plant::LanguageOf(127), "Invariant");
    EXPECT_EQ(sim::plant::LanguageOf(3079), "German (Austria)");
    EXPECT_TRUE(sim::plant::LanguageOf(4242).empty());
}

// Accepted are values above 0 and up to 86400 seconds, in plain or exponent notation. "86400.001"
// is just outside, and "nan" and "inf" are refused although C's number readers know them.
TEST(CliParseTimeout, PositiveFiniteSecondsUpToADay)
{
    for (const char* good : {"10", "0.5", "1e-9", "86400", "8.64e4", "0.1", "3.14159265358979"}) {
        SCOPED_TRACE(good);
        double seconds = 0;
        std::string error;
        ASSERT_TRUE(host::ParseTimeout(good, seconds, error)) << error;
        double again = 0;
        EXPECT_TRUE(host::ParseTimeout(host::FormatTimeout(seconds), again, error)) << host::FormatTimeout(seconds);
        // Compared exactly, without a tolerance: the formatter has to print enough digits for 0.1
        // or 3.14159265358979 to come back as the same double.
        EXPECT_EQ(again, seconds);
        // The duration is in milliseconds and is at least 1, so even 1e-9 seconds does not become
        // a zero wait; the upper bound is 86400 seconds times 1000.
        EXPECT_GE(host::TimeoutDuration(seconds).count(), 1);
        EXPECT_LE(host::TimeoutDuration(seconds).count(), 86400000);
    }
    // The whole text is the number: junk after a number's first part is refused, not cut off.
    for (const char* bad : {"0", "-1", "86400.001", "1e10", "1e300", "1e999", "nan", "inf", "0x10", " 1", "1s", "",
                            "1.5.5", "1e", "1e+", "2..", "5-1", "1e5e", "1 "}) {
        SCOPED_TRACE(bad);
        // A value that must survive the refusal, so a caller's default is not lost to a bad text.
        double seconds = 7;
        std::string error;
        EXPECT_FALSE(host::ParseTimeout(bad, seconds, error));
        EXPECT_EQ(seconds, 7);
        EXPECT_FALSE(error.empty());
        // Keeps the message short for huge values too: 1e300 written out in plain decimals would
        // alone take 301 digits.
        EXPECT_LT(error.size(), 120u) << error;
    }
    // TimeoutDuration clamps by itself, without relying on the parser: 0.4 ms is raised to 1, and
    // 1e300 seconds is cut to one day instead of overflowing the integer count.
    EXPECT_EQ(host::TimeoutDuration(0.0004).count(), 1);
    EXPECT_EQ(host::TimeoutDuration(1e300).count(), 86400000);
}

// A REF is written as six hexadecimal fields separated by dots. Reading takes either case and
// leading zeros, while printing gives lower case without them, so "54564B31.0a" comes back as
// "54564b31.a".
TEST(CliParseRef, SixHexadecimalFieldsAndBackAgain)
{
    sim::Ref ref;
    std::string error;
    ASSERT_TRUE(host::ParseRef("54564B31.0a.0.0.0.0", ref, error)) << error;
    EXPECT_EQ(host::FormatRef(ref.get()), "54564b31.a.0.0.0.0");
    sim::Ref again;
    EXPECT_TRUE(host::ParseRef(host::FormatRef(ref.get()), again, error));
    EXPECT_EQ(host::FormatRef(again.get()), host::FormatRef(ref.get()));
    // Besides wrong field counts, this covers a first field of nine digits, which is more than 32
    // bits hold, and a letter that is not hexadecimal.
    for (const char* bad : {"", "null", "1.2.3", "1.2.3.4.5.6.7", "123456789.0.0.0.0.0", "g.0.0.0.0.0"}) {
        SCOPED_TRACE(bad);
        sim::Ref none;
        EXPECT_FALSE(host::ParseRef(bad, none, error));
        // A refused text leaves the Ref empty, so it cannot be used by mistake as a parsed one.
        EXPECT_FALSE(none);
        EXPECT_NE(error.find("does not parse"), std::string::npos) << error;
    }
}

// The texts take the form kind=stage with an optional :value, or stage=code where a call itself is
// to fail.
TEST(CliParseFault, EveryKindReadsAndPrintsBack)
{
    for (const char* text :
         {"readnodes=KO_R_FAIL", "cpm-activate=0x80001234", "create-view=1",
          "callback=getchildren:KO_R_INVALID_OBJECT_STATE", "null-list=gethierarchies", "empty-item=readnodes",
          "empty-item=readnodes:3", "twice=readviews", "never=getchildren", "batches=readnodes:4"}) {
        SCOPED_TRACE(text);
        host::PlatformFault fault;
        std::string error;
        ASSERT_TRUE(host::ParseFault(text, fault, error)) << error;
        host::PlatformFault again;
        ASSERT_TRUE(host::ParseFault(host::FormatFault(fault), again, error)) << host::FormatFault(fault);
        // The parsed faults are compared and not their texts, since the formatter may spell a code
        // differently from what was typed.
        EXPECT_TRUE(again == fault) << host::FormatFault(fault);
    }
    struct Bad {
        const char* text;
        const char* error;
    };
    // The message names the part that is wrong. "cpm-activate" is a known stage, yet "twice"
    // refuses it because it applies to read stages; "readnodez" is not known at all. A batch count
    // of 0 is refused, whereas "empty-item" takes an index.
    const Bad bad[] = {
        {"readnodez=KO_R_FAIL", "unknown stage 'readnodez'"},
        {"readnodes=KO_R_NOPE", "'KO_R_NOPE' is not a result code"},
        {"twice=cpm-activate", "'cpm-activate' is not a read stage"},
        {"callback=readnodez:1", "unknown stage 'readnodez'"},
        {"batches=readnodes:0", "batches needs a count of 1 or more"},
        {"empty-item=readnodes:-1", "is not an index"},
        {"twice=readnodes:5", "takes a stage only"},
        {"nonsense", "no '='"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        host::PlatformFault fault;
        std::string error;
        EXPECT_FALSE(host::ParseFault(b.text, fault, error));
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
    }
}

// ---- the argument reader ----

// A small command line: two commands, options shared, one command's own, values collected.
struct Line {
    // The option callbacks below capture this, so a Line must stay where it was built: a copy's
    // parser would write into the original. The callbacks also add to the lists, which is why each
    // case gets a Line of its own.
    host::cli::Parser parser{"prog", "A program."};
    int number = 0;
    bool flag = false;
    std::vector<std::string> each, words;

    Line()
    {
        using host::cli::Take;
        parser.AddCommand({"list", "Lists", {}, ""});
        // The true marks ID as required: "show" alone is a mistake, while "list" has no arguments
        // and refuses any.
        parser.AddCommand({"show", "Shows one", {{"ID", "The id", true}}, ""});
        parser.AddOption({"--number",
                          "N",
                          "A number",
                          "Options",
                          {},
                          Take::One,
                          [this](const std::string& text, std::string& error) {
                              // The check for digits comes first because stoi stops at the first
                              // character it cannot use and would read "5x" as 5.
                              if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
                                  // The option's name is left out here, as Parse puts it in front:
                                  // the user sees "--number: 'x' is not a number".
                                  error = "'" + text + "' is not a number";
                                  return false;
                              }
                              number = std::stoi(text);
                              return true;
                          }});
        parser.AddOption(
            {"--flag", "", "A flag", "Options", {}, Take::Nothing, [this](const std::string&, std::string&) {
                 flag = true;
                 return true;
             }});
        // Take::Each takes one value per use of the option, so collecting two needs "--each a
        // --each b".
        parser.AddOption(
            {"--each", "X", "Collected", "Options", {}, Take::Each, [this](const std::string& text, std::string&) {
                 each.push_back(text);
                 return true;
             }});
        // Take::Words takes several values after a single use and calls this once for each word,
        // so "--words a b" adds two entries.
        parser.AddOption({"--words",
                          "W",
                          "Collected words",
                          "Options",
                          {},
                          Take::Words,
                          [this](const std::string& text, std::string&) {
                              words.push_back(text);
                              return true;
                          }});
        // The list {"show"} ties the option to that command: "list --mine" is refused, and
        // suggestions and help for "list" leave it out. The callback has nothing to store, as the
        // tests look at the parser's answers alone.
        parser.AddOption({"--mine",
                          "",
                          "Only for show",
                          "Options of show",
                          {"show"},
                          Take::Nothing,
                          [](const std::string&, std::string&) { return true; }});
    }
};

TEST(CliArguments, OptionsAnywhereTheLastWinsAndDashDashEndsThem)
{
    struct Case {
        std::vector<std::string> words;
        std::string command;
        std::vector<std::string> arguments;
        int number;
        // What the callbacks should have collected; the underscore sets words_ apart from the
        // input words above.
        std::vector<std::string> each, words_;
    };
    // The same word can play two parts: in "--words a b list" the command is still missing, so
    // "list" ends the collecting and becomes the command, while in "list --words a list" the
    // command is known and the second "list" is collected. After "--", "--number" is a plain
    // argument, and a lone "-" is one anywhere.
    const Case cases[] = {
        {{"list"}, "list", {}, 0, {}, {}},
        {{"--number", "1", "list", "--number", "2"}, "list", {}, 2, {}, {}},
        {{"--number=3", "list"}, "list", {}, 3, {}, {}},
        {{"show", "--", "--number"}, "show", {"--number"}, 0, {}, {}},
        {{"--", "show", "-x"}, "show", {"-x"}, 0, {}, {}},
        {{"show", "-"}, "show", {"-"}, 0, {}, {}},
        {{"--each", "a", "--each", "b", "list"}, "list", {}, 0, {"a", "b"}, {}},
        // Collected words stop at an option, at `--` and, before the command, at a command's name.
        {{"--words", "a", "b", "list"}, "list", {}, 0, {}, {"a", "b"}},
        {{"list", "--words", "a", "list"}, "list", {}, 0, {}, {"a", "list"}},
        {{"--words", "a", "--number", "4", "list"}, "list", {}, 4, {}, {"a"}},
        {{"show", "--words", "a", "--", "7"}, "show", {"7"}, 0, {}, {"a"}},
        // A value may begin with '-'.
        {{"--each", "-v", "list"}, "list", {}, 0, {"-v"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Line line;
        const host::cli::Parsed parsed = line.parser.Parse(c.words);
        // An assertion that stops the case, because the other fields mean little when the words
        // were refused.
        ASSERT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.arguments, c.arguments);
        EXPECT_EQ(line.number, c.number);
        EXPECT_EQ(line.each, c.each);
        EXPECT_EQ(line.words, c.words_);
    }
}

// The texts are compared in full, since they are what the user reads. Parse reports the first
// mistake it meets: in "--number x --number 1" the bad value is an error even though a later one
// would win.
TEST(CliArguments, EveryMistakeIsOneSentenceOfTheProgramsOwn)
{
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // A suggestion needs a near name: "lsit" is one swap away from "list", but "lisssst" is three
    // letters too long and gets the plain list of commands. "--mien" leads to "--mine" where the
    // command is show or not given; with list, which does not take that option, the message points
    // to the help instead.
    const Case cases[] = {
        {{"lsit"}, "unknown command 'lsit'; did you mean 'list'? (commands: list, show)"},
        {{"shwo", "1"}, "unknown command 'shwo'; did you mean 'show'? (commands: list, show)"},
        {{"lisssst"}, "unknown command 'lisssst'; commands: list, show"},
        {{"list", "--numbr", "1"}, "unknown option '--numbr'; did you mean '--number'?"},
        {{"list", "--zzzzzz"}, "unknown option '--zzzzzz' ('prog list --help' lists the options it takes)"},
        {{"list", "-n"}, "unknown option '-n' ('prog list --help' lists the options it takes)"},
        {{"--zzzzzz"}, "unknown option '--zzzzzz'"},
        // The nearest option of the command's own (found also after the mistake) and the general
        // ones, never one the command would refuse.
        {{"list", "--mien"}, "unknown option '--mien' ('prog list --help' lists the options it takes)"},
        {{"--mien", "list"}, "unknown option '--mien' ('prog list --help' lists the options it takes)"},
        {{"--mien", "show", "1"}, "unknown option '--mien'; did you mean '--mine'?"},
        {{"--mien"}, "unknown option '--mien'; did you mean '--mine'?"},
        {{"show", "--hlep"}, "unknown option '--hlep'; did you mean '--help'?"},
        {{"list", "--number"}, "--number needs a value (N)"},
        {{"list", "--number", "x"}, "--number: 'x' is not a number"},
        {{"list", "--number", "x", "--number", "1"}, "--number: 'x' is not a number"},
        {{"list", "--flag=1"}, "--flag takes no value ('--flag=1')"},
        {{"list", "--mine"}, "'list' takes no --mine (an option of show)"},
        {{"list", "extra"}, "unexpected argument 'extra' ('list' takes none)"},
        {{"show", "1", "2"}, "unexpected argument '2' ('show' takes ID)"},
        {{"show"}, "'show' needs ID (usage: prog show ID)"},
        {{"--words"}, "--words needs a value (W)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        Line line;
        EXPECT_EQ(line.parser.Parse(c.words).error, c.error);
    }
}

TEST(CliArguments, HelpAndVersionAndJsonAreSeenWhateverElseIsWrong)
{
    Line line;
    // The bad value comes before --help, yet the error stays empty: someone who asks for help gets
    // it and not a complaint.
    host::cli::Parsed parsed = line.parser.Parse({"show", "--number", "x", "--help"});
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(parsed.command, "show");
    EXPECT_EQ(parsed.error, "");
    parsed = line.parser.Parse({"-h"});
    EXPECT_TRUE(parsed.help);
    EXPECT_EQ(parsed.command, "");
    // Unlike a result, line keeps its state between these calls. The 5 checked below shows that
    // the remaining options are still applied when --version is present.
    parsed = line.parser.Parse({"--version", "--number", "5"});
    EXPECT_TRUE(parsed.version);
    EXPECT_EQ(line.number, 5);
    // --json is seen for the error object even when the words do not parse; not after `--`.
    EXPECT_TRUE(line.parser.Parse({"--json", "nope"}).json);
    EXPECT_TRUE(line.parser.Parse({"--json-lines", "nope"}).json) << "JSON lines ask for JSON errors as well";
    // Behind "--" the word is an argument of show and no longer an option.
    EXPECT_FALSE(line.parser.Parse({"show", "--", "--json"}).json);
}

// This is the distance behind the "did you mean" suggestions, so its costs decide which typing
// errors are recognised.
TEST(CliArguments, EditDistanceCountsASwapOfNeighboursAsOne)
{
    EXPECT_EQ(host::cli::EditDistance("tree", "tree"), 0u);
    // Without the swap rule this would cost two changes, as would "chilrden" below.
    EXPECT_EQ(host::cli::EditDistance("tere", "tree"), 1u);
    EXPECT_EQ(host::cli::EditDistance("tre", "tree"), 1u);
    EXPECT_EQ(host::cli::EditDistance("trees", "tree"), 1u);
    EXPECT_EQ(host::cli::EditDistance("chilrden", "children"), 1u);
    // Three steps: 'i' becomes 'y', and 'e' and 's' are dropped.
    EXPECT_EQ(host::cli::EditDistance("hierarchies", "hierarchy"), 3u);
    EXPECT_EQ(host::cli::EditDistance("", "abc"), 3u);
}

TEST(CliHelp, WrappedAtAHundredColumnsWithEveryWordKept)
{
    std::string text;
    for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
    // At over 100 characters it cannot fit the 70 columns left beside the indent, so it must stand
    // alone and stay unbroken.
    text += "a-very-long-word-that-is-longer-than-any-line-could-ever-be-and-so-it-stays-whole-on-a-line-of-its-own-x";
    const std::string wrapped = host::cli::Wrap(text, 30, 30);
    std::string words;
    size_t lines = 0;
    for (size_t at = 0; at < wrapped.size();) {
        // The last line has no newline, so find gives npos and the minimum turns that into the end
        // of the text.
        const size_t end = std::min(wrapped.find('\n', at), wrapped.size());
        const std::string line = wrapped.substr(at, end - at);
        if (line.size() + (lines == 0 ? 30 : 0) > 100) {
            // The search starts behind the indent: a line over the limit is accepted if it holds
            // no further space, which means a single word.
            EXPECT_EQ(line.find(' ', 30), std::string::npos) << "only a word too long for any line: " << line;
        }
        // Taking off the indent and putting one space back for each line break rebuilds the input,
        // so the comparison after the loop catches words that were lost, doubled or split.
        words += line.substr(lines == 0 ? 0 : 30) + " ";
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(words, text + " ");
    // Guards against text that was not wrapped at all: the 60 short words take 410 columns with
    // their spaces, which is about six lines of 70.
    EXPECT_GT(lines, 4u);

    Line line;
    const std::string top = line.parser.Help();
    const std::string show = line.parser.Help("show");
    EXPECT_NE(top.find("--mine"), std::string::npos);
    EXPECT_NE(show.find("--mine"), std::string::npos);
    EXPECT_NE(show.find("--number N"), std::string::npos);
    // The general help and that of show list the option, but the help of a command that would
    // refuse it must not.
    EXPECT_EQ(line.parser.Help("list").find("--mine"), std::string::npos);
}

// ---- what the command line writes ----

TEST(CliOutput, EveryControlCharacterIsEscapedInText)
{
    for (unsigned c = 0; c < 0x20; ++c) {
        const std::string text(1, static_cast<char>(c));
        const std::string escaped = host::cli::TextEscaped(text);
        // Tab and newline have short forms; the others, carriage return among them, print as two
        // hexadecimal digits, so 0x0d becomes \x0d.
        if (c == '\t') {
            EXPECT_EQ(escaped, "\\t");
        } else if (c == '\n') {
            EXPECT_EQ(escaped, "\\n");
        } else {
            char expected[8];
            std::snprintf(expected, sizeof expected, "\\x%02x", c);
            EXPECT_EQ(escaped, expected);
        }
    }
    // DEL lies outside the loop's range but is a control character too. The backslash is doubled
    // so that a typed "\n" can be told from an escaped newline.
    EXPECT_EQ(host::cli::TextEscaped("\x7f"), "\\x7f");
    EXPECT_EQ(host::cli::TextEscaped("\\"), "\\\\");
    // C1 controls are code points U+0080 to U+009F (C2 80 to C2 9F); the letters after them are not.
    EXPECT_EQ(host::cli::TextEscaped("\xc2\x80\xc2\x9b\xc2\x9f"), "\\u0080\\u009b\\u009f");
    // A no-break space, an umlaut and the euro sign pass unchanged. The last two contain the bytes
    // 84 and 82, so the test for C1 controls has to go by code points: by single bytes it would
    // break these letters.
    EXPECT_EQ(host::cli::TextEscaped("\xc2\xa0\xc3\x84\xe2\x82\xac"), "\xc2\xa0\xc3\x84\xe2\x82\xac");
    // Escaping ESC and BEL is enough to disarm colour and title sequences; the rest stays readable
    // as text.
    EXPECT_EQ(host::cli::TextEscaped("\x1b[31mRED\x1b]0;title\x07"), "\\x1b[31mRED\\x1b]0;title\\x07");
    // MessageEscaped differs in keeping the tab as it is, while ESC is still escaped.
    EXPECT_EQ(host::cli::MessageEscaped("a\tb\x1b"), "a\tb\\x1b");
}

TEST(CliOutput, JsonStringsEscapeQuotesBackslashesAndControls)
{
    std::string out;
    // A zero inside the text too.
    host::cli::AppendJsonString(out, std::string("a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\x84\0", 16));
    EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\x84\\u0000\"");
}

TEST(CliOutput, AFailedWriteIsKeptAndNothingAfterItGoesOut)
{
    // This Linux device opens normally but answers each write with ENOSPC, which gives a full disk
    // without needing one.
    const int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    {
        // The inner block ends the Output before the descriptor is closed, so whatever its
        // destruction does still finds fd open.
        host::cli::Output out(fd);
        out << "some text";
        EXPECT_FALSE(out.Flush());
        EXPECT_TRUE(out.failed());
        // The reason is kept as text, so it can be reported later, when errno may have changed.
        EXPECT_EQ(out.error(), std::strerror(ENOSPC));
        out << "more";
        // The failure is lasting: a later Flush reports it again, so a caller may check once at
        // the end.
        EXPECT_FALSE(out.Flush());
    }
    ::close(fd);
}

}  // namespace
