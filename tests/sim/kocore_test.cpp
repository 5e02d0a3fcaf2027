// Tests of the stand-in core library: UTF-8 strings, comparison, variants, REFs, UUIDs, critical
// sections, error texts, live counters and fault knobs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kocore.h"
#include "platform/morvfoundation.h"
#include "sim/common/simobject.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/counting_fakes.h"

namespace {

using StrPtr = sim::String;
using RefPtr = sim::Ref;
// A variant that is cleared when the test lets go of it.
using Variant = sim::Variant;

// A pointer value that no call may leave behind in an out-parameter.
template <class T> T* Garbage() { return reinterpret_cast<T*>(uintptr_t{0x1234}); }

// Every test must give back every string and REF it got.
class KoCoreTest : public ::testing::Test {
protected:
    // The baseline is read per test instead of being taken as zero, so strings or REFs still alive
    // from earlier code in the process do not count against this test. TearDown compares with
    // these two numbers.
    void SetUp() override
    {
        m_strings = KoSimLiveStrings();
        m_refs = KoSimLiveRefs();
    }
    void TearDown() override
    {
        // The knobs live in the library, not in the fixture. A test that stops at a fatal ASSERT
        // may leave failures armed, and without this reset they would hit the next test that makes
        // or copies a REF.
        KoSimFailNextCreateREF(0);
        KoSimFailNextCopyREF(0);
        // The locals of the test body are already destroyed when TearDown runs, so the holders
        // have given back their values by now. Whatever still differs from the baseline was
        // created and not released, or released once too often.
        EXPECT_EQ(KoSimLiveStrings(), m_strings) << "a string was not destroyed";
        EXPECT_EQ(KoSimLiveRefs(), m_refs) << "a REF was not destroyed";
    }

private:
    int64_t m_strings = 0;
    int64_t m_refs = 0;
};

// Null and the empty string both come out as an empty u16string. A comparison with u"" therefore
// cannot tell them apart, which is why tests that care check the pointer against null as well.
std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }

// ---- UTF-8 ----

struct Utf8Good {
    // The bytes go in and the code units must come out. Code points above U+FFFF take two units,
    // so U+1F600 is four bytes but the pair 0xD83D 0xDE00 in the result.
    std::string utf8;
    std::u16string utf16;
};

TEST_F(KoCoreTest, ConvertsValidUtf8IncludingNonBmp)
{
    // The cases sit on the borders of the encoding: U+07FF is the last two-byte code point and
    // U+0800 the first with three bytes, U+D7FF and U+E000 enclose the surrogates, U+FFFF and
    // U+10000 part three bytes from four, and U+10FFFF is the last of all. The two long texts add
    // runs of ASCII, one of them broken by longer sequences.
    const std::vector<Utf8Good> cases = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xDF\xBF", u"\u07FF"},
        {"\xE0\xA0\x80", u"\u0800"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xED\x9F\xBF", u"\uD7FF"},
        {"\xEE\x80\x80", u"\uE000"},
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"\xF0\x90\x80\x80", u"\U00010000"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"Long ASCII run, more than eight bytes at a time", u"Long ASCII run, more than eight bytes at a time"},
        {"abcdefghij\xC3\xA9klmnopqrstu\xF0\x9F\x98\x80xyz", u"abcdefghij\u00E9klmnopqrstu\U0001F600xyz"},
    };
    for (const Utf8Good& c : cases) {
        KOSTR out = Garbage<char16_t>();
        ASSERT_EQ(KoCreateKOSTRfromUTF8(c.utf8.c_str(), KO_UTF8_ZERO_TERMINATED, &out), KO_R_OK) << c.utf8;
        // The holder takes the string before the next fatal check, so leaving the test there still
        // destroys it and the fixture does not report a second, misleading error.
        StrPtr holder(out);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Text(out), c.utf16) << c.utf8;
        // The same with an explicit length.
        KOSTR counted = nullptr;
        // The count is in bytes and leaves out the terminating zero. Both ways of giving the
        // length must yield the same text.
        ASSERT_EQ(KoCreateKOSTRfromUTF8(c.utf8.data(), static_cast<uint32_t>(c.utf8.size()), &counted), KO_R_OK);
        StrPtr countedHolder(counted);
        EXPECT_EQ(Text(counted), c.utf16);
    }
}

TEST_F(KoCoreTest, RejectsEveryKindOfInvalidUtf8)
{
    // An overlong form spells a code point with more bytes than it needs: E0 80 AF carries the
    // bits of 0x2F, which fits in one byte, and F0 8F BF BF carries 0xFFFF, which fits in three.
    // Such forms must be refused although their bit pattern is well formed. F4 90 80 80 carries
    // 0x110000, one past the last code point.
    const std::vector<std::string> cases = {
        "\x80",  // stray continuation byte
        "a\xBF"  // NOLINT(bugprone-suspicious-missing-comma): the split ends the hex escape
        "b",  // stray continuation byte inside text
        "\xC0\x80",  // overlong NUL
        "\xC1\xBF",  // overlong 2-byte
        "\xE0\x80\xAF",  // overlong 3-byte
        "\xE0\x9F\xBF",  // overlong 3-byte, top of range
        "\xF0\x80\x80\xAF",  // overlong 4-byte
        "\xF0\x8F\xBF\xBF",  // overlong 4-byte, top of range
        "\xED\xA0\x80",  // high surrogate U+D800 encoded
        "\xED\xBF\xBF",  // low surrogate U+DFFF encoded
        "\xED\xA0\xBD\xED\xB8\x80",  // surrogate pair encoded as two 3-byte sequences
        "\xF4\x90\x80\x80",  // U+110000
        "\xF5\x80\x80\x80",  // lead byte beyond the range
        "\xFE",
        "\xFF",
        "\xC3",  // truncated 2-byte at the end
        "\xE2\x82",  // truncated 3-byte
        "\xF0\x9F\x98",  // truncated 4-byte
        "\xE2\x82x",  // continuation replaced by ASCII
        "\xC3\xC3\xA9",  // lead byte where a continuation belongs
        "abcdefghijklmnop\x80",  // invalid after the ASCII fast path
    };
    for (const std::string& bad : cases) {
        // The out-parameter starts as a non-null garbage pointer, so the null check below passes
        // only if the failing call itself wrote null. A caller may then destroy the result without
        // looking at the return code.
        KOSTR out = Garbage<char16_t>();
        EXPECT_EQ(KoCreateKOSTRfromUTF8(bad.c_str(), KO_UTF8_ZERO_TERMINATED, &out), KO_R_INVALID_ARGUMENTS)
            << ::testing::PrintToString(bad);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(KoCoreTest, ExplicitLengthCoversExactlyThoseBytes)
{
    KOSTR out = nullptr;
    ASSERT_EQ(KoCreateKOSTRfromUTF8("abcdef", 3, &out), KO_R_OK);
    EXPECT_EQ(Text(out), u"abc");
    KoDestroyString(out);

    // A length of zero is a valid request and gives an allocated empty string, not null, so the
    // caller has something to destroy here too.
    ASSERT_EQ(KoCreateKOSTRfromUTF8("abc", 0, &out), KO_R_OK);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Text(out), u"");
    KoDestroyString(out);

    // A length that cuts a sequence leaves it truncated.
    out = Garbage<char16_t>();
    // The bytes are a whole two-byte sequence, but the length covers only the lead byte 0xC3. The
    // converter must judge by the length and not look at the byte behind it.
    EXPECT_EQ(KoCreateKOSTRfromUTF8("\xC3\xA9", 1, &out), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(out, nullptr);

    // A zero byte inside the counted bytes cannot be carried by a zero-terminated string.
    out = Garbage<char16_t>();
    EXPECT_EQ(KoCreateKOSTRfromUTF8("ab\0cd", 5, &out), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(out, nullptr);
    out = Garbage<char16_t>();
    // Here the zero is at index 10 of 17 counted bytes, past the first eight, so the check must
    // also hold after a run of plain text has been widened.
    EXPECT_EQ(KoCreateKOSTRfromUTF8("abcdefghij\0klmnop", 17, &out), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(out, nullptr);
}

// The ASCII text around a byte of another kind, at every length and place: the widening of plain
// runs hands over to the full decoder at the right point, and none of its pieces (eight bytes,
// four, one) lets a zero, a top-bit byte or an invalid sequence through or drops a byte.
TEST_F(KoCoreTest, Utf8AtEveryLengthAndPlace)
{
    // Each entry replaces one character of a plain text. An empty units field marks bytes that
    // must be refused, so a valid entry needs at least one unit. The zero byte is built with
    // std::string(1, '\0'), since a "\0" literal would convert to an empty string.
    struct Insert {
        const char* name;
        std::string bytes;
        std::u16string units;  // empty: the text is refused
    };
    const std::vector<Insert> inserts = {
        {"lowest ASCII", "\x01", u"\x01"},
        {"highest ASCII", "\x7F", u"\x7F"},
        {"two-byte sequence", "\xC3\xA9", u"\u00E9"},
        {"four-byte sequence", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"stray continuation byte", "\x80", u""},
        {"invalid byte", "\xFF", u""},
        {"zero byte (counted length only)", std::string(1, '\0'), u""},
    };
    // Lengths 0 to 40 cover several pieces of eight with every possible remainder from 0 to 7, so
    // each mix of eight-byte, four-byte and single-byte steps at the end of a text is reached.
    for (size_t n = 0; n <= 40; ++n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i) plain += static_cast<char>('A' + i % 26);
        // Widening char by char is right only because the text is plain A to Z, where each byte
        // equals its UTF-16 code unit.
        const std::u16string plainUnits(plain.begin(), plain.end());
        KOSTR out = Garbage<char16_t>();
        ASSERT_EQ(KoCreateKOSTRfromUTF8(plain.c_str(), KO_UTF8_ZERO_TERMINATED, &out), KO_R_OK) << n;
        EXPECT_EQ(Text(out), plainUnits) << n;
        KoDestroyString(out);

        for (size_t at = 0; at < n; ++at) {
            for (const Insert& insert : inserts) {
                // One character is swapped for the inserted bytes, so the text may grow. With n =
                // 3, at = 1 and the two-byte sequence, "ABC" becomes A, C3, A9, C: four bytes in,
                // three units out. At n = 0 this loop does not run, and only the plain text above
                // is tested.
                const std::string text = plain.substr(0, at) + insert.bytes + plain.substr(at + 1);
                const std::u16string units = plainUnits.substr(0, at) + insert.units + plainUnits.substr(at + 1);
                const bool valid = !insert.units.empty();
                out = Garbage<char16_t>();
                // The length is passed explicitly because a zero-terminated call would stop at the
                // inserted zero byte and accept the shorter text.
                const int32_t hr = KoCreateKOSTRfromUTF8(text.data(), static_cast<uint32_t>(text.size()), &out);
                if (valid) {
                    ASSERT_EQ(hr, KO_R_OK) << insert.name << " at " << at << " of " << n;
                    EXPECT_EQ(Text(out), units) << insert.name << " at " << at << " of " << n;
                    KoDestroyString(out);
                } else {
                    EXPECT_EQ(hr, KO_R_INVALID_ARGUMENTS) << insert.name << " at " << at << " of " << n;
                    EXPECT_EQ(out, nullptr);
                }
            }
        }
    }
}

TEST_F(KoCoreTest, Utf8NullArguments)
{
    KOSTR out = Garbage<char16_t>();
    // A null source is reported as a bad pointer, not as bad text, and the out-parameter is still
    // set to null. With a null out-parameter there is nowhere to put a result, so the call must
    // return before creating a string.
    EXPECT_EQ(KoCreateKOSTRfromUTF8(nullptr, KO_UTF8_ZERO_TERMINATED, &out), KO_R_INVALID_POINTER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KoCreateKOSTRfromUTF8("abc", KO_UTF8_ZERO_TERMINATED, nullptr), KO_R_INVALID_POINTER);
}

TEST_F(KoCoreTest, SimConversionsAreLossySafe)
{
    // Unlike KoCreateKOSTRfromUTF8, this conversion does not refuse bad input but puts U+FFFD in
    // its place. The literal is split because a "b" right after \xFF would be read as one more hex
    // digit of the escape.
    EXPECT_EQ(KoSimFromUTF8("a\xFF"
                            "b"),
              u"a\uFFFDb");
    // The truncated sequence gives one U+FFFD for each of its two bytes, not one for the sequence
    // as a whole.
    EXPECT_EQ(KoSimFromUTF8("\xE2\x82"), u"\uFFFD\uFFFD");
    EXPECT_EQ(KoSimFromUTF8("\xF0\x9F\x98\x80 ok"), u"\U0001F600 ok");
    EXPECT_EQ(KoSimToUTF8(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
    // The high surrogate is followed by an ordinary letter, so it has no partner. It becomes
    // U+FFFD, which is EF BF BD in UTF-8, and the letter after it must survive.
    const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
    EXPECT_EQ(KoSimToUTF8(loneHigh),
              "a\xEF\xBF\xBD"
              "b");
    const char16_t loneLow[] = {0xDC00, 0};
    EXPECT_EQ(KoSimToUTF8(loneLow), "\xEF\xBF\xBD");
    EXPECT_EQ(KoSimToUTF8(nullptr), "");
}

// ---- strings and comparison ----

TEST_F(KoCoreTest, CreateAndCopyMakeIndependentStrings)
{
    // Null passes through create and copy as null and makes no string, and destroying null is
    // allowed. Callers can therefore hand on an optional string without a check.
    EXPECT_EQ(KoCreateString(nullptr), nullptr);
    EXPECT_EQ(KoCopyString(nullptr), nullptr);
    KoDestroyString(nullptr);

    const int64_t before = KoSimLiveStrings();
    StrPtr a(KoCreateString(u"node"));
    StrPtr b(KoCopyString(a.get()));
    EXPECT_EQ(KoSimLiveStrings(), before + 2);
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(Text(b.get()), u"node");
    // Writing through the first string and reading the second proves that they do not share a
    // buffer, which differing pointers alone would not show.
    a.get()[0] = u'N';
    EXPECT_EQ(Text(b.get()), u"node");

    StrPtr empty(KoCreateString(u""));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(Text(empty.get()), u"");
}

// Strings of every length up to past the small blocks' largest, starting at every unit of an
// aligned block: made from zero-terminated text, copied, made from a counted text that has no zero
// after it, and copied as a variant's value, each has exactly the text's units and its own zero.
TEST_F(KoCoreTest, StringsOfEveryLengthAndPlaceCopyExactly)
{
    // Offsets 0 to 7 of two-byte units visit every even address within a 16-byte block. The
    // largest index used is 7 + 140 = 147, for the terminating zero, so 200 units leave filled
    // space behind every text.
    alignas(16) char16_t buffer[200];
    for (size_t length = 0; length <= 140; ++length) {
        for (size_t offset = 0; offset < 8; ++offset) {
            // The buffer is refilled on every pass because the pass before wrote a terminating
            // zero into it. A leftover zero right after the text would hide a counted copy that
            // looks for the terminator.
            for (char16_t& unit : buffer) unit = 0xFFFF;  // no zero before the text or after it
            char16_t* text = buffer + offset;
            // The factor gives both bytes of a unit the same non-zero value, from 0x0101 up to
            // 0x8C8C at the longest length. No unit is zero or equal to the filler 0xFFFF, and
            // neighbours differ, so a dropped, shifted or surplus unit shows in the comparison.
            for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(0x0101 * (1 + i % 200));
            const std::u16string expected(text, length);
            const std::string where = std::to_string(length) + " units at " + std::to_string(offset);

            // Counted: the unit after the text is not a zero.
            StrPtr counted(KoSimCreateStringN(text, length));
            ASSERT_NE(counted.get(), nullptr) << where;
            EXPECT_EQ(Text(counted.get()), expected) << where;

            // The terminator may be written only after the counted string has been made, since
            // that call must work without one. The two calls below find the end of the text by
            // this zero.
            text[length] = 0;
            StrPtr created(KoCreateString(text));
            StrPtr copied(KoCopyString(text));
            ASSERT_NE(created.get(), nullptr) << where;
            ASSERT_NE(copied.get(), nullptr) << where;
            EXPECT_EQ(Text(created.get()), expected) << where;
            EXPECT_EQ(Text(copied.get()), expected) << where;

            Variant source;
            // Setting tag and pointer by hand passes the new string to the variant, which destroys
            // it at the end of the pass.
            source.addressof()->vt = KO_VT_STRING;
            source.addressof()->strVal = KoCreateString(text);
            Variant copy;
            ASSERT_EQ(KoVariantCopy(copy.addressof(), source.addressof()), KO_R_OK) << where;
            EXPECT_EQ(Text(copy.addressof()->strVal), expected) << where;
            // The start value 1 is not the expected 0, so a call that leaves the result unwritten
            // fails the check below.
            int32_t order = 1;
            ASSERT_EQ(KoCompareString(copy.addressof()->strVal, text, &order), KO_R_OK);
            EXPECT_EQ(order, 0) << where;
        }
    }
}

// Only the sign of the comparison is laid down, not its size; null is a legal operand on either
// side.
struct CompareCase {
    const char16_t* a;
    const char16_t* b;
    int sign;
};

TEST_F(KoCoreTest, CompareIsOrdinalByCodeUnitWithNullsFirst)
{
    // Null sorts before everything, even the empty string, and equals only itself. A text that is
    // the beginning of another sorts before it.
    const std::vector<CompareCase> cases = {
        {nullptr, nullptr, 0},
        {nullptr, u"", -1},
        {u"", nullptr, 1},
        {nullptr, u"a", -1},
        {u"", u"", 0},
        {u"abc", u"abc", 0},
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        {u"B", u"a", -1},  // no case folding
        {u"\U0001F600", u"\uFFFF", -1},  // surrogate 0xD83D orders before 0xFFFF
        {u"\u00E9", u"e", 1},
    };
    for (const CompareCase& c : cases) {
        int32_t result = 1;
        ASSERT_EQ(KoCompareString(c.a, c.b, &result), KO_R_OK);
        // The result is reduced to -1, 0 or 1, so an implementation that returns the difference of
        // two code units passes as well.
        const int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << (c.a ? KoSimToUTF8(c.a) : "null") << " vs " << (c.b ? KoSimToUTF8(c.b) : "null");
    }
    EXPECT_EQ(KoCompareString(u"a", u"b", nullptr), KO_R_INVALID_POINTER);
}

// ---- variants ----

TEST_F(KoCoreTest, VariantCopyAndClearOwnTheirValues)
{
    // The counter is declared outside the block, so it outlives the variants that point to it. It
    // starts at zero references: the manual AddRef makes 1 and the first copy makes 2.
    testcommon::CountingUnknown unknown;
    {
        Variant source;
        source.addressof()->vt = KO_VT_UNKNOWN;
        source.addressof()->punkVal = &unknown;
        // A variant releases its interface when it is cleared. Writing punkVal directly adds no
        // reference, so without this call the source would give back one that it never took.
        unknown.AddRef();  // the source's own reference

        Variant target;
        ASSERT_EQ(KoVariantCopy(target.addressof(), source.addressof()), KO_R_OK);
        EXPECT_EQ(target.addressof()->vt, KO_VT_UNKNOWN);
        EXPECT_EQ(target.addressof()->punkVal, &unknown);
        // One reference belongs to the source and one to the target, because copying an interface
        // variant shares the object and adds a reference.
        EXPECT_EQ(unknown.Refs(), 2u);

        // Copying onto itself changes nothing.
        ASSERT_EQ(KoVariantCopy(target.addressof(), target.addressof()), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 2u);

        ASSERT_EQ(KoVariantClear(target.addressof()), KO_R_OK);
        EXPECT_EQ(target.addressof()->vt, KO_VT_EMPTY);
        EXPECT_EQ(unknown.Refs(), 1u);

        // Copying a string over an interface releases the interface.
        ASSERT_EQ(KoVariantCopy(target.addressof(), source.addressof()), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 2u);
        Variant text;
        text.addressof()->vt = KO_VT_STRING;
        text.addressof()->strVal = KoCreateString(u"text");
        // The old interface must be released when the target is overwritten, so the count falls
        // from 2 to 1. The string itself is duplicated, and the pointers must differ or both
        // variants would destroy the same block.
        ASSERT_EQ(KoVariantCopyInd(target.addressof(), text.addressof()), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 1u);
        EXPECT_EQ(target.addressof()->vt, KO_VT_STRING);
        EXPECT_NE(target.addressof()->strVal, text.addressof()->strVal);
        EXPECT_EQ(Text(target.addressof()->strVal), u"text");
    }
    // Both variants are gone here. Besides the zero balance, the totals of AddRef and Release
    // calls must match.
    EXPECT_EQ(unknown.Refs(), 0u);
    EXPECT_EQ(unknown.AddRefs(), unknown.Releases());
}

TEST_F(KoCoreTest, VariantCopyIsDeepForStringsAndRefs)
{
    Variant ref;
    ref.addressof()->vt = KO_VT_REF;
    ref.addressof()->refVal = KoSimMakeREF({1, 2, 3, 4, 5, 6});
    // The count is taken after the source REF exists, so the difference of one below belongs to
    // the copy alone.
    const int64_t refs = KoSimLiveRefs();
    Variant copy;
    ASSERT_EQ(KoVariantCopy(copy.addressof(), ref.addressof()), KO_R_OK);
    EXPECT_EQ(KoSimLiveRefs(), refs + 1);
    ASSERT_NE(copy.addressof()->refVal, ref.addressof()->refVal);
    EXPECT_EQ(KoSimRefToText(copy.addressof()->refVal), "1.2.3.4.5.6");
    KoVariantClear(copy.addressof());
    EXPECT_EQ(KoSimLiveRefs(), refs);

    // A string variant holding a null string copies as null.
    Variant nullString;
    nullString.addressof()->vt = KO_VT_STRING;
    ASSERT_EQ(KoVariantCopy(copy.addressof(), nullString.addressof()), KO_R_OK);
    EXPECT_EQ(copy.addressof()->vt, KO_VT_STRING);
    EXPECT_EQ(copy.addressof()->strVal, nullptr);
}

// A copy is a clean value: the reserved fields zero, a true BOOL exactly 1 and nothing of the
// source's other value bytes, a number's value word as it was; a tag the library does not know
// leaves the target as it was.
TEST_F(KoCoreTest, VariantCopyWritesACleanValue)
{
    // The raw field is the full 64-bit value word of the source, and copied is what the target's
    // word must be afterwards.
    struct CopyCase {
        uint16_t vt;
        uint64_t raw;
        uint64_t copied;
    };
    // For a BOOL only the lowest byte counts: 0x...7705 ends in 05 and becomes exactly 1, while
    // 0x...7700 ends in 00 and becomes 0 although the bytes above it are set. For the two integer
    // tags the whole word is carried over, including the upper half that a 32-bit number does not
    // use.
    const std::vector<CopyCase> cases = {
        {KO_VT_EMPTY, 0x1122334455667788ull, 0},
        {KO_VT_BOOL, 0x1122334455667705ull, 1},
        {KO_VT_BOOL, 0x1122334455667700ull, 0},
        {KO_VT_INT32, 0x00000000FFFFFFFEull, 0x00000000FFFFFFFEull},
        {KO_VT_UINT32, 0x1122334455667788ull, 0x1122334455667788ull},
    };
    for (const CopyCase& c : cases) {
        // The source is a bare KOVARIANT without cleanup, which is enough because none of these
        // tags owns anything. It starts uninitialised, so tag, reserved fields and value word are
        // all set by hand.
        KOVARIANT source;
        source.vt = c.vt;
        source.wReserved1 = source.wReserved2 = source.wReserved3 = 0xABCD;
        source.rawVal = c.raw;
        Variant target;
        ASSERT_EQ(KoVariantCopy(target.addressof(), &source), KO_R_OK) << c.vt;
        const KOVARIANT& copy = *target.addressof();
        EXPECT_EQ(copy.vt, c.vt);
        // The OR of the three fields is zero only if each of them is zero.
        EXPECT_EQ(copy.wReserved1 | copy.wReserved2 | copy.wReserved3, 0) << c.vt;
        EXPECT_EQ(copy.rawVal, c.copied) << c.vt;
    }

    Variant target;
    target.addressof()->vt = KO_VT_STRING;
    target.addressof()->strVal = KoCreateString(u"kept");
    KOVARIANT unknownTag{};
    unknownTag.vt = 77;
    // The copy must check the source's tag before it clears the target. In the other order the
    // string "kept" would be gone by the time the call fails.
    EXPECT_EQ(KoVariantCopy(target.addressof(), &unknownTag), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(target.addressof()->vt, KO_VT_STRING);
    EXPECT_EQ(Text(target.addressof()->strVal), u"kept");
}

TEST_F(KoCoreTest, VariantArgumentErrors)
{
    Variant v;
    EXPECT_EQ(KoVariantInit(nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoVariantClear(nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoVariantCopy(nullptr, v.addressof()), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoVariantCopy(v.addressof(), nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoVariantChangeType(nullptr, v.addressof(), 0, KO_VT_INT32), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoVariantChangeType(v.addressof(), nullptr, 0, KO_VT_INT32), KO_R_INVALID_POINTER);

    // A tag the library does not know is not copied; the target keeps its value.
    KOVARIANT odd;
    KoVariantInit(&odd);
    odd.vt = 99;
    v.addressof()->vt = KO_VT_INT32;
    v.addressof()->lVal = 5;
    EXPECT_EQ(KoVariantCopy(v.addressof(), &odd), KO_R_INVALID_ARGUMENTS);
    EXPECT_EQ(v.addressof()->vt, KO_VT_INT32);
    EXPECT_EQ(v.addressof()->lVal, 5);
}

// Builders for the conversion table; each returns a variant that owns its value.
KOVARIANT Empty()
{
    KOVARIANT v;
    KoVariantInit(&v);
    return v;
}
KOVARIANT I32(int32_t x)
{
    KOVARIANT v = Empty();
    v.vt = KO_VT_INT32;
    v.lVal = x;
    return v;
}
KOVARIANT U32(uint32_t x)
{
    KOVARIANT v = Empty();
    v.vt = KO_VT_UINT32;
    v.ulVal = x;
    return v;
}
KOVARIANT Bool(bool b)
{
    KOVARIANT v = Empty();
    v.vt = KO_VT_BOOL;
    v.boolVal = b ? 1 : 0;
    return v;
}
// The string is newly allocated, so the result must be put into a Variant or cleared by hand. The
// builders return a plain struct that releases nothing itself.
KOVARIANT Str(const char16_t* s)
{
    KOVARIANT v = Empty();
    v.vt = KO_VT_STRING;
    v.strVal = KoCreateString(s);
    return v;
}
// The parameter is a reference to an array of six, so a list of any greater length does not
// compile.
KOVARIANT Ref(const uint32_t (&f)[6])
{
    KOVARIANT v = Empty();
    v.vt = KO_VT_REF;
    v.refVal = KoSimMakeREF(f);
    return v;
}
// Sets a tag and assigns no value, for tags that have no builder of their own, such as the
// unassigned 99.
KOVARIANT Tag(uint16_t vt)
{
    KOVARIANT v = Empty();
    v.vt = vt;
    return v;
}

// Tag and value go into one text, so a single comparison checks both: INT32 1 and UINT32 1 differ.
// A null string reads like an empty one, and an interface is shown without its pointer, so tests
// about those compare the fields directly.
std::string Describe(const KOVARIANT& v)
{
    switch (v.vt) {
        case KO_VT_EMPTY:
            return "EMPTY";
        case KO_VT_BOOL:
            return std::string("BOOL ") + (v.boolVal ? "true" : "false");
        case KO_VT_INT32:
            return "INT32 " + std::to_string(v.lVal);
        case KO_VT_UINT32:
            return "UINT32 " + std::to_string(v.ulVal);
        case KO_VT_STRING:
            return "STRING \"" + KoSimToUTF8(v.strVal) + "\"";
        case KO_VT_REF:
            return "REF " + KoSimRefToText(v.refVal);
        case KO_VT_UNKNOWN:
            return "UNKNOWN";
        default:
            return "tag " + std::to_string(v.vt);
    }
}

// The source is a function, not a value, because every case runs twice and each run needs a fresh
// variant that owns its contents. A finished KOVARIANT in the table would have no owner to release
// it.
struct ChangeCase {
    std::string name;
    std::function<KOVARIANT()> source;
    uint16_t vt;
    int32_t hr;
    std::string expected;  // Describe() of the result when hr is KO_R_OK
};

TEST_F(KoCoreTest, ChangeTypeTable)
{
    // The values 0xa and 0xffffffff show that REF text is lower-case hexadecimal without padding.
    // The lambdas capture this array by reference, which holds because they are called only inside
    // this test.
    const uint32_t fields[6] = {1, 0xa, 0, 0, 0, 0xffffffff};
    // Numbers convert only when the value fits the target type, so 2147483648 is refused for int32
    // but would fit uint32. Text must match completely, without blanks, plus sign or trailing
    // characters, and only the exact words true and false or the digits 1 and 0 become a BOOL. A
    // conversion to the same tag acts as a copy for known tags.
    const std::vector<ChangeCase> cases = {
        {"int32 to uint32", [] { return I32(5); }, KO_VT_UINT32, KO_R_OK, "UINT32 5"},
        {"negative int32 to uint32", [] { return I32(-1); }, KO_VT_UINT32, KO_R_INVALID_ARGUMENTS, ""},
        {"uint32 max int to int32", [] { return U32(0x7FFFFFFF); }, KO_VT_INT32, KO_R_OK, "INT32 2147483647"},
        {"uint32 too big for int32", [] { return U32(0x80000000u); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"bool true to int32", [] { return Bool(true); }, KO_VT_INT32, KO_R_OK, "INT32 1"},
        {"bool false to uint32", [] { return Bool(false); }, KO_VT_UINT32, KO_R_OK, "UINT32 0"},
        {"int32 to bool", [] { return I32(-7); }, KO_VT_BOOL, KO_R_OK, "BOOL true"},
        {"zero int32 to bool", [] { return I32(0); }, KO_VT_BOOL, KO_R_OK, "BOOL false"},
        {"uint32 to bool", [] { return U32(1); }, KO_VT_BOOL, KO_R_OK, "BOOL true"},
        {"int32 to string", [] { return I32(-42); }, KO_VT_STRING, KO_R_OK, "STRING \"-42\""},
        {"int32 min to string", [] { return I32(INT32_MIN); }, KO_VT_STRING, KO_R_OK, "STRING \"-2147483648\""},
        {"uint32 to string", [] { return U32(4294967295u); }, KO_VT_STRING, KO_R_OK, "STRING \"4294967295\""},
        {"bool to string", [] { return Bool(true); }, KO_VT_STRING, KO_R_OK, "STRING \"true\""},
        {"string to int32", [] { return Str(u"123"); }, KO_VT_INT32, KO_R_OK, "INT32 123"},
        {"string int32 min", [] { return Str(u"-2147483648"); }, KO_VT_INT32, KO_R_OK, "INT32 -2147483648"},
        {"string above int32", [] { return Str(u"2147483648"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"string below int32", [] { return Str(u"-2147483649"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"string uint32 max", [] { return Str(u"4294967295"); }, KO_VT_UINT32, KO_R_OK, "UINT32 4294967295"},
        {"string above uint32", [] { return Str(u"4294967296"); }, KO_VT_UINT32, KO_R_INVALID_ARGUMENTS, ""},
        {"negative string to uint32", [] { return Str(u"-1"); }, KO_VT_UINT32, KO_R_INVALID_ARGUMENTS, ""},
        {"huge string", [] { return Str(u"99999999999999999999999"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"empty string to int32", [] { return Str(u""); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"lone minus", [] { return Str(u"-"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"leading blank", [] { return Str(u" 1"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"trailing garbage", [] { return Str(u"1x"); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"plus sign", [] { return Str(u"+1"); }, KO_VT_UINT32, KO_R_INVALID_ARGUMENTS, ""},
        {"string true", [] { return Str(u"true"); }, KO_VT_BOOL, KO_R_OK, "BOOL true"},
        {"string 1", [] { return Str(u"1"); }, KO_VT_BOOL, KO_R_OK, "BOOL true"},
        {"string false", [] { return Str(u"false"); }, KO_VT_BOOL, KO_R_OK, "BOOL false"},
        {"string 0", [] { return Str(u"0"); }, KO_VT_BOOL, KO_R_OK, "BOOL false"},
        {"string TRUE", [] { return Str(u"TRUE"); }, KO_VT_BOOL, KO_R_INVALID_ARGUMENTS, ""},
        {"string yes", [] { return Str(u"yes"); }, KO_VT_BOOL, KO_R_INVALID_ARGUMENTS, ""},
        {"ref to string", [&] { return Ref(fields); }, KO_VT_STRING, KO_R_OK, "STRING \"1.a.0.0.0.ffffffff\""},
        {"string to ref", [] { return Str(u"1.a.0.0.0.ffffffff"); }, KO_VT_REF, KO_R_OK, "REF 1.a.0.0.0.ffffffff"},
        {"bad string to ref", [] { return Str(u"1.2.3"); }, KO_VT_REF, KO_R_INVALID_ARGUMENTS, ""},
        {"non-ASCII string to ref", [] { return Str(u"1.2.3.4.5.\u00E9"); }, KO_VT_REF, KO_R_INVALID_ARGUMENTS, ""},
        {"string to string", [] { return Str(u"same"); }, KO_VT_STRING, KO_R_OK, "STRING \"same\""},
        {"ref to ref", [&] { return Ref(fields); }, KO_VT_REF, KO_R_OK, "REF 1.a.0.0.0.ffffffff"},
        {"empty to empty", [] { return Empty(); }, KO_VT_EMPTY, KO_R_OK, "EMPTY"},
        {"empty to int32", [] { return Empty(); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"unknown to string", [] { return Tag(KO_VT_UNKNOWN); }, KO_VT_STRING, KO_R_INVALID_ARGUMENTS, ""},
        {"string to unknown", [] { return Str(u"x"); }, KO_VT_UNKNOWN, KO_R_INVALID_ARGUMENTS, ""},
        {"int32 to ref", [] { return I32(1); }, KO_VT_REF, KO_R_INVALID_ARGUMENTS, ""},
        {"ref to int32", [&] { return Ref(fields); }, KO_VT_INT32, KO_R_INVALID_ARGUMENTS, ""},
        {"int32 to unknown tag", [] { return I32(1); }, 99, KO_R_INVALID_ARGUMENTS, ""},
        {"unknown tag to itself", [] { return Tag(99); }, 99, KO_R_INVALID_ARGUMENTS, ""},
        {"int32 to empty", [] { return I32(1); }, KO_VT_EMPTY, KO_R_INVALID_ARGUMENTS, ""},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Into a separate target that already holds a string.
        {
            Variant source;
            *source.put() = c.source();
            // The source is described before the call, so the check below can show that a
            // conversion into another variant leaves it alone, whether it works or fails.
            const std::string sourceBefore = Describe(source.get());
            Variant target;
            *target.put() = Str(u"previous");
            ASSERT_EQ(KoVariantChangeType(target.addressof(), source.addressof(), 0, c.vt), c.hr);
            // The target holds a string beforehand, so this covers both outcomes: on success the
            // old string is replaced and released, which the fixture's count confirms, and on
            // failure it is still there.
            EXPECT_EQ(Describe(target.get()), c.hr == KO_R_OK ? c.expected : "STRING \"previous\"");
            EXPECT_EQ(Describe(source.get()), sourceBefore);
        }
        // In place: on failure the value stays as it was.
        {
            Variant v;
            *v.put() = c.source();
            const std::string before = Describe(v.get());
            // Source and target are the same variant here. The new value must be complete before
            // the old one is released, since the conversion still reads from it and a failure has
            // to leave it as it was.
            ASSERT_EQ(KoVariantChangeType(v.addressof(), v.addressof(), 0, c.vt), c.hr);
            EXPECT_EQ(Describe(v.get()), c.hr == KO_R_OK ? c.expected : before);
        }
    }
}

TEST_F(KoCoreTest, ChangeTypeKeepsInterfaceReferencesBalanced)
{
    testcommon::CountingUnknown unknown;
    {
        Variant v;
        v.addressof()->vt = KO_VT_UNKNOWN;
        v.addressof()->punkVal = &unknown;
        unknown.AddRef();
        Variant copy;
        // Converting an interface to its own tag counts as a copy: the object is shared and gains
        // one reference.
        ASSERT_EQ(KoVariantChangeType(copy.addressof(), v.addressof(), 0, KO_VT_UNKNOWN), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 2u);
        // In place the same request must come out even. Releasing first could drop the last
        // reference, and adding without releasing would leave 3.
        ASSERT_EQ(KoVariantChangeType(v.addressof(), v.addressof(), 0, KO_VT_UNKNOWN), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 2u);
        EXPECT_EQ(KoVariantChangeType(v.addressof(), v.addressof(), 0, KO_VT_STRING), KO_R_INVALID_ARGUMENTS);
        EXPECT_EQ(unknown.Refs(), 2u);
        EXPECT_EQ(v.addressof()->punkVal, &unknown);
        // Converting over a target that holds an interface releases it.
        Variant number;
        *number.put() = I32(3);
        // The target's reference goes away when the string "3" replaces the interface, which
        // leaves only the one held by v.
        ASSERT_EQ(KoVariantChangeType(copy.addressof(), number.addressof(), 0, KO_VT_STRING), KO_R_OK);
        EXPECT_EQ(unknown.Refs(), 1u);
    }
    EXPECT_EQ(unknown.Refs(), 0u);
}

// ---- REFs ----

TEST_F(KoCoreTest, RefsAreZeroedCopiedAndCounted)
{
    const int64_t before = KoSimLiveRefs();
    RefPtr ref(KoCreateREF());
    ASSERT_NE(ref, nullptr);
    for (uint32_t f : ref.get()->m_fields) EXPECT_EQ(f, 0u);
    EXPECT_EQ(KoSimLiveRefs(), before + 1);

    // Only one field is set, after creation, so finding 77 in the copy shows that the contents
    // were copied and not just a new zeroed REF made.
    ref.get()->m_fields[2] = 77;
    REF copy = Garbage<KoRefBlock>();
    ASSERT_EQ(KoCopyREF(ref.get(), &copy), KO_R_OK);
    RefPtr copyHolder(copy);
    ASSERT_NE(copy, ref.get());
    EXPECT_EQ(copy->m_fields[2], 77u);
    EXPECT_EQ(KoSimLiveRefs(), before + 2);

    REF out = Garbage<KoRefBlock>();
    EXPECT_EQ(KoCopyREF(nullptr, &out), KO_R_INVALID_POINTER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KoCopyREF(ref.get(), nullptr), KO_R_INVALID_POINTER);
    KoDestroyREF(nullptr);
}

TEST_F(KoCoreTest, RefTextRoundTrip)
{
    const std::vector<std::vector<uint32_t>> cases = {
        {0, 0, 0, 0, 0, 0},
        {1, 2, 3, 4, 5, 6},
        {0xffffffff, 0x80000000, 0x1a, 0, 0xdeadbeef, 7},
    };
    for (const auto& f : cases) {
        // KoSimMakeREF is called with an array of exactly six, so the vector's elements are laid
        // out one by one. The same array is the reference for the byte comparison after parsing.
        const uint32_t fields[6] = {f[0], f[1], f[2], f[3], f[4], f[5]};
        RefPtr ref(KoSimMakeREF(fields));
        const std::string text = KoSimRefToText(ref.get());
        REF parsed = nullptr;
        ASSERT_TRUE(KoSimRefFromText(text, &parsed)) << text;
        RefPtr parsedHolder(parsed);
        EXPECT_EQ(std::memcmp(parsed->m_fields, fields, sizeof fields), 0) << text;
    }
    RefPtr sample(KoSimMakeREF({0xdeadbeef, 0, 0x1a, 1, 2, 3}));
    EXPECT_EQ(KoSimRefToText(sample.get()), "deadbeef.0.1a.1.2.3");
    EXPECT_EQ(KoSimRefToText(nullptr), "null");

    REF upper = nullptr;
    // The reader accepts upper-case digits and leading zeros, while the writer gives lower case
    // without padding. Going from text to REF and back therefore normalises: 00F returns as f.
    ASSERT_TRUE(KoSimRefFromText("A.B.C.D.E.00F", &upper));
    RefPtr upperHolder(upper);
    EXPECT_EQ(KoSimRefToText(upper), "a.b.c.d.e.f");
}

TEST_F(KoCoreTest, RefTextRejectsBadTexts)
{
    // A REF text is exactly six groups of one to eight hexadecimal digits with single dots between
    // them. Nine digits cannot fit 32 bits, and "null" is what the writer prints for a null
    // pointer but is not read back. The last entry has the eleven valid characters and a zero as
    // the twelfth, so the reader must go by the string's size.
    const std::vector<std::string> bad = {
        "",
        "null",
        "1.2.3.4.5",
        "1.2.3.4.5.6.7",
        "1..3.4.5.6",
        "1.2.3.4.5.6.",
        ".1.2.3.4.5.6",
        "123456789.0.0.0.0.0",
        "g.0.0.0.0.0",
        " 1.2.3.4.5.6",
        "1.2.3.4.5.6 ",
        "0x1.2.3.4.5.6",
        "-1.2.3.4.5.6",
        "1,2,3,4,5,6",
        std::string("1.2.3.4.5.6\0", 12),
    };
    for (const std::string& text : bad) {
        REF out = Garbage<KoRefBlock>();
        EXPECT_FALSE(KoSimRefFromText(text, &out)) << ::testing::PrintToString(text);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_FALSE(KoSimRefFromText("1.2.3.4.5.6", nullptr));
}

TEST_F(KoCoreTest, FaultKnobsFailTheNextCalls)
{
    // The argument is the number of calls that will fail. With 2 armed, two calls return null and
    // the third works again without a reset.
    KoSimFailNextCreateREF(2);
    EXPECT_EQ(KoCreateREF(), nullptr);
    EXPECT_EQ(KoCreateREF(), nullptr);
    RefPtr ok(KoCreateREF());
    EXPECT_NE(ok, nullptr);

    KoSimFailNextCopyREF(1);
    REF out = Garbage<KoRefBlock>();
    EXPECT_EQ(KoCopyREF(ok.get(), &out), KO_R_FAIL);
    EXPECT_EQ(out, nullptr);
    // Only the exported KoCopyREF consumes the knob; variant copies go on working.
    KoSimFailNextCopyREF(1);
    Variant v;
    v.addressof()->vt = KO_VT_REF;
    v.addressof()->refVal = KoSimMakeREF({9, 9, 9, 9, 9, 9});
    Variant copy;
    EXPECT_EQ(KoVariantCopy(copy.addressof(), v.addressof()), KO_R_OK);
    // The failure armed before the variant copy is still pending, so it strikes here. The call
    // after it succeeds, which shows that the knob was used up once.
    EXPECT_EQ(KoCopyREF(ok.get(), &out), KO_R_FAIL);
    ASSERT_EQ(KoCopyREF(ok.get(), &out), KO_R_OK);
    RefPtr outHolder(out);

    // The knobs hold across threads: each armed failure is taken exactly once.
    KoSimFailNextCreateREF(50);
    // Four threads make 25 calls each, 100 in all, against 50 armed failures. A countdown that
    // reads and writes in separate steps could let two threads take the same failure, and the
    // total would miss 50.
    std::atomic<int> nulls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                REF r = KoCreateREF();
                if (!r) nulls.fetch_add(1);
                // Runs for failed calls as well, since destroying null is allowed.
                KoDestroyREF(r);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(nulls.load(), 50);
}

// ---- UUIDs ----

TEST_F(KoCoreTest, UuidParsesStrictText)
{
    UUID id;
    // Filling the UUID with 0xFF makes sure that the result comes from the call. In the loop below
    // it also proves that a failed parse writes all zeros instead of leaving the old bytes or half
    // a result.
    std::memset(&id, 0xFF, sizeof id);
    ASSERT_EQ(KoUUIDFromString("1A0B0F35-6568-4220-9DB1-F01A444AEFC3", &id), KO_R_OK);
    EXPECT_TRUE(KoIsEqualUUID(id, IID_IThreadSession));
    ASSERT_EQ(KoUUIDFromString("1a0b0f35-6568-4220-9db1-f01a444aefc3", &id), KO_R_OK);
    EXPECT_TRUE(KoIsEqualUUID(id, IID_IThreadSession));

    // Several entries keep the right length of 36 and break only one rule: a digit in place of a
    // hyphen, a hyphen one place too early, a letter that is not a hexadecimal digit, a blank for
    // a hyphen. A check of the length alone would let them pass.
    const std::vector<const char*> bad = {
        "",
        "{1A0B0F35-6568-4220-9DB1-F01A444AEFC3}",
        "1A0B0F35-6568-4220-9DB1-F01A444AEFC",
        "1A0B0F35-6568-4220-9DB1-F01A444AEFC33",
        "1A0B0F3506568-4220-9DB1-F01A444AEFC3",
        "1A0B0F3-56568-4220-9DB1-F01A444AEFC3",
        "1A0B0F35-6568-4220-9DB1-F01A444AEFCG",
        "1A0B0F35-6568-4220-9DB1 F01A444AEFC3",
        " 1A0B0F35-6568-4220-9DB1-F01A444AEFC3",
        "1A0B0F35-6568-4220-9DB1-F01A444AEFC3 ",
    };
    for (const char* text : bad) {
        std::memset(&id, 0xFF, sizeof id);
        EXPECT_EQ(KoUUIDFromString(text, &id), KO_R_INVALID_ARGUMENTS) << text;
        EXPECT_TRUE(KoIsEqualUUID(id, UUID{})) << text;
    }
    std::memset(&id, 0xFF, sizeof id);
    EXPECT_EQ(KoUUIDFromString(nullptr, &id), KO_R_INVALID_POINTER);
    EXPECT_TRUE(KoIsEqualUUID(id, UUID{}));
    EXPECT_EQ(KoUUIDFromString("1A0B0F35-6568-4220-9DB1-F01A444AEFC3", nullptr), KO_R_INVALID_POINTER);
}

// ---- critical sections ----

TEST_F(KoCoreTest, CriticalSectionIsRecursiveAndExcludes)
{
    // The handle is a plain pointer variable, and the calls take its address, so the library can
    // fill it in on creation and set it back to null on deletion.
    void* cs = nullptr;
    ASSERT_EQ(KoInitializeCriticalSection(&cs), KO_R_OK);
    ASSERT_NE(cs, nullptr);
    ASSERT_EQ(KoEnterCriticalSection(&cs), KO_R_OK);
    ASSERT_EQ(KoEnterCriticalSection(&cs), KO_R_OK);  // the same thread may enter twice
    ASSERT_EQ(KoLeaveCriticalSection(&cs), KO_R_OK);
    ASSERT_EQ(KoLeaveCriticalSection(&cs), KO_R_OK);

    // Unsynchronised increments would lose counts (and TSan would report them).
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KoEnterCriticalSection(&cs);
                // The second entry puts the increment two levels deep, so recursion is tested
                // while other threads are waiting. Each entry needs its own leave, or the section
                // would stay held and the other threads would hang.
                KoEnterCriticalSection(&cs);
                ++counter;
                KoLeaveCriticalSection(&cs);
                KoLeaveCriticalSection(&cs);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 80000);

    // Deleting sets the handle to null. That is what lets later enter and leave calls report a bad
    // pointer, and makes a second delete succeed without doing anything.
    ASSERT_EQ(KoDeleteCriticalSection(&cs), KO_R_OK);
    EXPECT_EQ(cs, nullptr);
    EXPECT_EQ(KoEnterCriticalSection(&cs), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoLeaveCriticalSection(&cs), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoDeleteCriticalSection(&cs), KO_R_OK);
    EXPECT_EQ(KoInitializeCriticalSection(nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoEnterCriticalSection(nullptr), KO_R_INVALID_POINTER);
}

// ---- error texts ----

TEST_F(KoCoreTest, ErrorTextsForEveryNamedCode)
{
    // The text of a code is the spelling of its constant, so a new named code needs a row here and
    // a text in the library.
    const std::vector<std::pair<int32_t, std::u16string>> codes = {
        {KO_R_OK, u"KO_R_OK"},
        {KO_R_FAIL, u"KO_R_FAIL"},
        {KO_R_NOT_IMPLEMENTED, u"KO_R_NOT_IMPLEMENTED"},
        {KO_R_INVALID_ARGUMENTS, u"KO_R_INVALID_ARGUMENTS"},
        {KO_R_INVALID_POINTER, u"KO_R_INVALID_POINTER"},
        {KO_R_NO_INTERFACE, u"KO_R_NO_INTERFACE"},
        {KO_R_INVALID_OBJECT_STATE, u"KO_R_INVALID_OBJECT_STATE"},
        {KO_R_NO_MORE_DATA, u"KO_R_NO_MORE_DATA"},
        {KO_R_CLASS_NOT_AVAILABLE, u"KO_R_CLASS_NOT_AVAILABLE"},
    };
    std::vector<std::u16string> descriptions;
    for (const auto& [code, name] : codes) {
        KOSTR text = nullptr;
        ASSERT_EQ(KoErrorInfoGetText(code, &text), KO_R_OK) << code;
        StrPtr textHolder(text);
        EXPECT_EQ(Text(text), name);
        KOSTR description = nullptr;
        ASSERT_EQ(KoErrorInfoGetDescription(code, &description), KO_R_OK) << code;
        StrPtr descriptionHolder(description);
        const std::u16string d = Text(description);
        // This check must be fatal: it also guarantees that the string is not empty, which back()
        // requires.
        ASSERT_GT(d.size(), 5u);
        EXPECT_EQ(d.back(), u'.');
        descriptions.push_back(d);
    }
    // Every pair is compared once, so two codes cannot share a description that was copied and
    // left unchanged.
    for (size_t i = 0; i < descriptions.size(); ++i) {
        for (size_t j = i + 1; j < descriptions.size(); ++j) EXPECT_NE(descriptions[i], descriptions[j]);
    }

    // The list includes the positive value 1, so a lookup that refuses only negative codes would
    // fail. Just the sign of the return value is tested, together with the null out-parameter.
    for (int32_t unknown : {1, -1, static_cast<int32_t>(0x80000002u), static_cast<int32_t>(0x8000FFFFu)}) {
        KOSTR out = Garbage<char16_t>();
        EXPECT_LT(KoErrorInfoGetText(unknown, &out), 0);
        EXPECT_EQ(out, nullptr);
        out = Garbage<char16_t>();
        EXPECT_LT(KoErrorInfoGetDescription(unknown, &out), 0);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(KoErrorInfoGetText(KO_R_FAIL, nullptr), KO_R_INVALID_POINTER);
    EXPECT_EQ(KoErrorInfoGetDescription(KO_R_FAIL, nullptr), KO_R_INVALID_POINTER);
}

// The fixture's own check: a string that is not destroyed shows in the live count.
TEST(KoCoreCounters, LiveCountsFollowCreateAndDestroy)
{
    // This test runs without the fixture, so it takes its own baselines and compares them itself,
    // first while the values are alive and again after they are destroyed.
    const int64_t strings = KoSimLiveStrings();
    const int64_t refs = KoSimLiveRefs();
    KOSTR s = KoCreateString(u"x");
    KOSTR u = nullptr;
    KoCreateKOSTRfromUTF8("y", KO_UTF8_ZERO_TERMINATED, &u);
    REF r = KoCreateREF();
    REF c = nullptr;
    KoCopyREF(r, &c);
    // Two strings come from two different creating functions, and the two REFs below from create
    // and copy. Each way of making one must raise the count.
    EXPECT_EQ(KoSimLiveStrings(), strings + 2);
    EXPECT_EQ(KoSimLiveRefs(), refs + 2);
    KoDestroyString(s);
    KoDestroyString(u);
    KoDestroyREF(r);
    KoDestroyREF(c);
    EXPECT_EQ(KoSimLiveStrings(), strings);
    EXPECT_EQ(KoSimLiveRefs(), refs);
}

// Strings made on threads that end and destroyed on others (a platform's pool and a host): the
// recycled blocks are never handed out twice, the texts stay intact, and the counts of threads
// that have ended are still part of the total.
TEST(KoCoreCounters, StringsMovingBetweenThreadsThatEndStayIntactAndCounted)
{
    constexpr int kThreads = 4;
    constexpr int kStrings = 3000;  // several batches of free blocks per thread
    const int64_t before = KoSimLiveStrings();
    // The outer vector gets its full size before any thread starts, and each maker appends only to
    // its own element. The threads therefore need no lock around the lists.
    std::vector<std::vector<KOSTR>> made(kThreads);
    // The rounds after the first start when threads have already ended and freed strings, so
    // blocks given back in one round can be handed out in the next.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> makers;
        for (int t = 0; t < kThreads; ++t) {
            makers.emplace_back([&, t] {
                for (int i = 0; i < kStrings; ++i) {
                    // The text is five units of "node ", the maker's letter at index 5 and i % 7
                    // times x, so its length is 6 + i % 7. For t = 1 and i = 10 it is "node bxxx"
                    // with 9 units.
                    const std::u16string text = u"node " + std::u16string(1, char16_t(u'a' + t)) +
                                                std::u16string(static_cast<size_t>(i % 7), u'x');
                    made[t].push_back(KoCreateString(text.c_str()));
                }
            });
        }
        for (std::thread& thread : makers) thread.join();
        EXPECT_EQ(KoSimLiveStrings(), before + kThreads * kStrings) << "round " << round;

        // All 12000 strings are alive at this point, so their addresses must all differ. The set
        // compares pointers, not texts.
        std::set<KOSTR> distinct;
        for (const auto& strings : made) distinct.insert(strings.begin(), strings.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kStrings)) << "a live block was handed out twice";

        std::atomic<int> damaged{0};
        std::vector<std::thread> droppers;
        for (int t = 0; t < kThreads; ++t) {
            droppers.emplace_back([&, t] {
                // Each thread destroys the strings of the next maker, with thread 3 taking those
                // of maker 0, so no list is dropped by the thread number that made it.
                const int owner = (t + 1) % kThreads;
                for (size_t i = 0; i < made[owner].size(); ++i) {
                    KOSTR str = made[owner][i];
                    // The index in the list equals the maker's i, because one thread appended in
                    // order. Letter and length can therefore be worked out again here, and a block
                    // that was shared or overwritten shows up as damage.
                    if (str[5] != char16_t(u'a' + owner) || std::char_traits<char16_t>::length(str) != 6 + i % 7)
                        damaged.fetch_add(1);
                    KoDestroyString(str);
                }
            });
        }
        for (std::thread& thread : droppers) thread.join();
        // Only the pointers are dropped, as the strings are already destroyed. Without this the
        // next round would append behind dangling pointers and its indices would no longer match
        // the texts.
        for (auto& strings : made) strings.clear();
        EXPECT_EQ(damaged.load(), 0) << "round " << round;
        EXPECT_EQ(KoSimLiveStrings(), before) << "round " << round;
    }
}

// Work that a thread does after the library's own end-of-thread work (a thread_local destructor
// that runs after it, as on Linux): strings and REFs made and dropped then are still counted, and
// the blocks dropped then are handed out again intact, once each. The destructor reads nothing of
// its own object: on Windows an executable's thread_local storage may be gone when it runs.
std::atomic<KOSTR> g_keptForLateWork{nullptr};
// The result is kept in a global because the destructor that reports it runs at the end of a
// thread, where no test assertion is waiting and its own object must not be read.
std::atomic<int> g_lateWorkDamaged{0};
struct LateThreadWork {
    bool armed = false;  // set to make the thread construct it; never read
    ~LateThreadWork()
    {
        // The exchange takes the string over and leaves null behind, so it is destroyed only once
        // and the next round finds the slot empty.
        KOSTR kept = g_keptForLateWork.exchange(nullptr);
        if (!kept || Text(kept) != u"made early") g_lateWorkDamaged.fetch_add(1);
        KoDestroyString(kept);
        std::vector<KOSTR> late;
        // All 300 strings are made before the first is checked, so they are alive together and a
        // block handed out twice would be seen as two equal pointers destroyed twice.
        for (int i = 0; i < 300; ++i) late.push_back(KoCreateString(u"made late"));
        for (KOSTR s : late) {
            if (!s || Text(s) != u"made late") g_lateWorkDamaged.fetch_add(1);
            KoDestroyString(s);
        }
        REF ref = KoCreateREF();
        if (!ref) g_lateWorkDamaged.fetch_add(1);
        KoDestroyREF(ref);
    }
};
// Each thread that uses the variable gets its own object. C++ destroys the thread_local objects of
// a thread in reverse order of their construction, and the test below relies on that order.
thread_local LateThreadWork t_lateWork;

TEST(KoCoreCounters, WorkAfterAThreadsEndIsCountedAndItsBlocksReused)
{
    const int64_t strings = KoSimLiveStrings();
    const int64_t refs = KoSimLiveRefs();
    g_lateWorkDamaged = 0;
    for (int round = 0; round < 3; ++round) {
        std::thread worker([] {
            // Made before the thread's first string, so destroyed after the library's hooks.
            t_lateWork.armed = true;
            // This string is made in the thread's normal life and destroyed only in the
            // destructor, so it crosses the library's own end-of-thread work.
            g_keptForLateWork = KoCreateString(u"made early");
            for (int i = 0; i < 600; ++i) KoDestroyString(KoCreateString(u"ordinary work"));
        });
        // A join returns only after the thread's thread_local destructors have finished, so the
        // counts read next already include the late work.
        worker.join();
        EXPECT_EQ(KoSimLiveStrings(), strings) << "round " << round;
        EXPECT_EQ(KoSimLiveRefs(), refs) << "round " << round;
    }
    EXPECT_EQ(g_lateWorkDamaged.load(), 0);

    // The blocks given back one at a time come out again once each, among the others.
    std::thread taker([&] {
        std::vector<KOSTR> made;
        // The strings are all kept alive until the addresses have been compared. Destroying them
        // one by one would let a block come back legitimately and the set would be smaller.
        for (int i = 0; i < 3000; ++i) made.push_back(KoCreateString(u"again"));
        const std::set<KOSTR> distinct(made.begin(), made.end());
        EXPECT_EQ(distinct.size(), made.size()) << "a live block was handed out twice";
        for (KOSTR s : made) {
            // The texts are read only after all 3000 were written, so two strings that overlap in
            // memory would have spoiled each other by now.
            EXPECT_EQ(Text(s), u"again");
            KoDestroyString(s);
        }
    });
    taker.join();
    EXPECT_EQ(KoSimLiveStrings(), strings);
}

}  // namespace
