// The host's command-line value parsers: what each reads, what it refuses, and that every value it
// reads prints back, through its formatter, as a text that reads as the same value.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/host/cli_parse.h"
#include "sim/kocore/kocore_sim.h"
#include "sim/plant/locales.h"

namespace {

TEST(CliParseCode, NamesAndNumbersInDecimalOrHexadecimal)
{
    // For a refused text the code column is not used; the loop compares with its own start value
    // instead.
    struct Case {
        const char* text;
        bool ok;
        int32_t code;
    };
    // The accepted range runs from -2147483648 to 4294967295, so a code can be written signed or
    // unsigned. The upper half keeps its 32 bits: 4294967295 is 0xFFFFFFFF and reads as -1. One
    // step beyond either end is refused.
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
        // A start value that no row expects, so the check below shows that a refused text leaves
        // the caller's variable alone.
        int32_t code = 12345;
        EXPECT_EQ(host::ParseCode(c.text, code), c.ok);
        EXPECT_EQ(code, c.ok ? c.code : 12345);
        if (!c.ok) continue;
        int32_t again = 0;
        // CodeName gives a name for a code it knows and hexadecimal for others; ParseCode has to
        // read both forms back to the same number.
        EXPECT_TRUE(host::ParseCode(host::CodeName(code), again));
        EXPECT_EQ(again, code);
    }
}

TEST(CliParseLcid, DecimalOrALocaleNameAndBackAgain)
{
    // The error column is a fragment, which leaves the rest of the message free to change.
    struct Case {
        const char* text;
        bool ok;
        int32_t lcid;
        const char* error;  // part of the message when refused
    };
    // Names match without regard to case, and with an underscore for the hyphen. A bare language
    // or an unlisted region falls back to the language: de gives 1031, en-AU gives 1033.
    // Hexadecimal is refused here, unlike for codes. A number too long for any integer type is
    // still reported as out of range, not as no number.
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
        // Accepted values start at 0, so -1 can stand for "not written".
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
        // The formatter may choose its own spelling, since the round trip is judged by the number
        // and not by the text.
        EXPECT_TRUE(host::ParseLcid(host::FormatLcid(lcid), again, error));
        EXPECT_EQ(again, lcid);
    }
    // The text offered to users pairs each name with its number, in the form they can type.
    EXPECT_NE(host::KnownLocaleNames().find("de-DE 1031"), std::string::npos) << host::KnownLocaleNames();
}

// The explorer's language menu names what a locale name can select: a locale added without a
// language name would show as a bare number.
TEST(CliParseLcid, EveryLocaleNamesItsLanguage)
{
    // LanguageOf answers an unknown number with an empty text, as the last check shows for 4242,
    // so emptiness is what reveals a locale without a language name.
    for (const auto& entry : sim::plant::KnownLocales()) {
        EXPECT_FALSE(sim::plant::LanguageOf(entry.lcid).empty()) << entry.locale << " " << entry.lcid;
    }
    EXPECT_EQ(sim::plant::LanguageOf(127), "Invariant");
    EXPECT_EQ(sim::plant::LanguageOf(3079), "German (Austria)");
    EXPECT_TRUE(sim::plant::LanguageOf(4242).empty());
}

TEST(CliParseTimeout, PositiveFiniteSecondsUpToADay)
{
    // Both ends of the range are here: a nanosecond is accepted, and so is exactly one day,
    // written as 86400 and as 8.64e4.
    for (const char* good : {"10", "0.5", "1e-9", "86400", "8.64e4", "0.1", "3.14159265358979"}) {
        SCOPED_TRACE(good);
        double seconds = 0;
        std::string error;
        ASSERT_TRUE(host::ParseTimeout(good, seconds, error)) << error;
        double again = 0;
        EXPECT_TRUE(host::ParseTimeout(host::FormatTimeout(seconds), again, error)) << host::FormatTimeout(seconds);
        // Compared exactly, without a tolerance: the formatter must print enough digits for values
        // such as 0.1 to read back as the very same double.
        EXPECT_EQ(again, seconds);
        // The duration counts milliseconds. 1e-9 seconds would round to none and is raised to 1,
        // and a day is 86400000.
        EXPECT_GE(host::TimeoutDuration(seconds).count(), 1);
        EXPECT_LE(host::TimeoutDuration(seconds).count(), 86400000);
    }
    // Some of these would pass a plain strtod: nan, inf, 0x10 and the leading blank. 1e999 is
    // beyond the range of a double, and 86400.001 is just over the day.
    for (const char* bad : {"0", "-1", "86400.001", "1e10", "1e300", "1e999", "nan", "inf", "0x10", " 1", "1s", ""}) {
        SCOPED_TRACE(bad);
        double seconds = 7;
        std::string error;
        EXPECT_FALSE(host::ParseTimeout(bad, seconds, error));
        EXPECT_EQ(seconds, 7);
        EXPECT_FALSE(error.empty());
        // Printed in plain decimal, 1e300 alone has 301 digits, so this limit keeps such a number
        // from being written out in the message.
        EXPECT_LT(error.size(), 120u) << error;
    }
    // 0.4 ms goes up to 1 ms, not down to a wait of zero.
    EXPECT_EQ(host::TimeoutDuration(0.0004).count(), 1);
    // The parser refuses this value, but the conversion limits it on its own as well, because
    // 1e303 milliseconds fit no integer.
    EXPECT_EQ(host::TimeoutDuration(1e300).count(), 86400000);
}

TEST(CliParseRef, SixHexadecimalFieldsAndBackAgain)
{
    sim::Ref ref;
    std::string error;
    // Capitals and leading zeros are accepted, and the printed form has neither: 0a comes back as
    // a.
    ASSERT_TRUE(host::ParseRef("54564B31.0a.0.0.0.0", ref, error)) << error;
    EXPECT_EQ(host::FormatRef(ref.get()), "54564b31.a.0.0.0.0");
    sim::Ref again;
    EXPECT_TRUE(host::ParseRef(host::FormatRef(ref.get()), again, error));
    // The printed form is the same for equal references, so comparing the texts compares the
    // references.
    EXPECT_EQ(host::FormatRef(again.get()), host::FormatRef(ref.get()));
    // Too few fields, too many, a first field of nine digits where eight fill 32 bits, and a
    // letter outside a to f. The word null is no reference either.
    for (const char* bad : {"", "null", "1.2.3", "1.2.3.4.5.6.7", "123456789.0.0.0.0.0", "g.0.0.0.0.0"}) {
        SCOPED_TRACE(bad);
        sim::Ref none;
        EXPECT_FALSE(host::ParseRef(bad, none, error));
        // A refused text leaves the reference empty, so a caller cannot go on with half of one.
        EXPECT_FALSE(none);
        EXPECT_NE(error.find("does not parse"), std::string::npos) << error;
    }
}

TEST(CliParseFault, EveryKindReadsAndPrintsBack)
{
    // A fault is a kind or a stage, then '=', then its value. empty-item appears with and without
    // an index, because the printed form has to keep the two apart.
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
        // Compared field for field through the fault's own operator, with the printed form as the
        // message, since that is what a reader can compare with the input.
        EXPECT_TRUE(again == fault) << host::FormatFault(fault);
    }
    struct Bad {
        const char* text;
        const char* error;
    };
    // Each message names the part that is wrong. cpm-activate is a known stage, as the list above
    // shows, yet twice refuses it because it is no read stage. An index that empty-item takes is
    // refused by twice, and batches refuses 0 although it is a number.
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

}  // namespace
