// The counted string holder: sharing and release, reads of missing strings, wide formatting, the
// UTF-16 edge conversions and the static plug-in keys.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>

#include "framework/kostringholder.h"
#include "pi/pluginkeys.h"
#include "platform/kocore.h"
#include "sim/kocore/kocore_sim.h"

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FWTEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FWTEST_SANITIZED 1
#endif

class StringHolder : public ::testing::Test {
protected:
    void SetUp() override { m_liveBefore = KoSimLiveStrings(); }
    void TearDown() override
    {
        EXPECT_EQ(KoSimLiveStrings(), m_liveBefore) << "a string was leaked or destroyed twice";
    }

    int64_t Made() const { return KoSimLiveStrings() - m_liveBefore; }

private:
    int64_t m_liveBefore = 0;
};

TEST_F(StringHolder, ReleaseDestroysOnTheLastHandleOnly)
{
    CKoStringHandle null;
    null.reset();
    EXPECT_FALSE(null);
    EXPECT_EQ(Made(), 0);

    CKoStringHandle first = CKoStringHandle::FromUTF8("shared");
    ASSERT_TRUE(first);
    EXPECT_EQ(Made(), 1);
    CKoStringHandle second = first;
    CKoStringHandle third = first;
    EXPECT_EQ(first.HolderCount(), 3u);
    EXPECT_EQ(Made(), 1);  // sharing makes no string

    first.reset();
    EXPECT_FALSE(first);
    second.reset();
    EXPECT_EQ(Made(), 1);
    EXPECT_EQ(third.HolderCount(), 1u);
    EXPECT_EQ(std::u16string(third.Read()), u"shared");
    third.reset();
    EXPECT_EQ(Made(), 0);
    third.reset();  // already null: nothing
    EXPECT_EQ(Made(), 0);
}

TEST_F(StringHolder, EmptyHolderIsFreedWithoutAString)
{
    CKoStringHandle empty = CKoStringHandle::MakeEmpty();
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(empty.HolderCount(), 1u);
    empty.reset();
    EXPECT_FALSE(empty);
    EXPECT_EQ(Made(), 0);
}

TEST_F(StringHolder, ReadsOfMissingStringsGiveTheEmptyText)
{
    const CKoStringHandle null;
    ASSERT_NE(null.Read(), nullptr);
    EXPECT_EQ(null.Read()[0], u'\0');
    EXPECT_EQ(null.get(), nullptr);

    const CKoStringHandle empty = CKoStringHandle::MakeEmpty();
    ASSERT_NE(empty.Read(), nullptr);
    EXPECT_EQ(empty.Read()[0], u'\0');

    // A null result of KoCreateString is kept as it comes.
    const CKoStringHandle fromNull = CKoStringHandle::FromWide(nullptr);
    EXPECT_TRUE(fromNull);
    EXPECT_EQ(fromNull.get(), nullptr);
    EXPECT_EQ(fromNull.Read()[0], u'\0');
}

TEST_F(StringHolder, StringForArgumentMakesAnEmptyHolderFirst)
{
    CKoStringHandle handle;
    EXPECT_EQ(handle.StringForArgument(), nullptr);
    EXPECT_TRUE(handle);
    EXPECT_EQ(handle.HolderCount(), 1u);
    EXPECT_EQ(handle.get(), nullptr);

    CKoStringHandle text = CKoStringHandle::FromUTF8("x");
    EXPECT_EQ(text.StringForArgument(), text.get());
    EXPECT_EQ(text.HolderCount(), 1u);
}

TEST_F(StringHolder, CopyOfKeepsItsOwnString)
{
    KOSTR str = KoCreateString(u"copied");
    CKoStringHandle handle = CKoStringHandle::CopyOf(str);
    EXPECT_NE(handle.get(), str);
    KoDestroyString(str);
    EXPECT_EQ(std::u16string(handle.Read()), u"copied");
}

// Formats a text of `length` wide characters through "%ls"; the full text must come back.
class FormatLength : public StringHolder, public ::testing::WithParamInterface<size_t> {};

TEST_P(FormatLength, FullTextComesBack)
{
    const size_t length = GetParam();
    std::wstring text(length, L'x');
    for (size_t i = 0; i < length; i += 97) text[i] = static_cast<wchar_t>(L'a' + (i / 97) % 26);
    CKoStringHandle handle;
    handle.Format(L"%ls", text.c_str());
    ASSERT_TRUE(handle);
    const std::u16string result(handle.Read());
    ASSERT_EQ(result.size(), length);
    EXPECT_EQ(result, std::u16string(text.begin(), text.end()));
}

// 2046 fits the first attempt (bound 2047 with the terminator); 2047 and 3000 need the second,
// 6142 is the most the second holds, 6143 needs the third.
INSTANTIATE_TEST_SUITE_P(AttemptBoundaries, FormatLength,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{2046}, size_t{2047}, size_t{3000}, size_t{6142},
                                           size_t{6143}, size_t{24574}, size_t{24575}));

TEST_F(StringHolder, FormatReplacesTheHandleAfterReadingItsOldText)
{
    CKoStringHandle handle = CKoStringHandle::FromUTF8("old");
    CKoStringHandle shared = handle;
    const std::wstring old(handle.Read(), handle.Read() + 3);
    handle.Format(L"%ls and %d", old.c_str(), 42);
    EXPECT_EQ(std::u16string(handle.Read()), u"old and 42");
    EXPECT_EQ(handle.HolderCount(), 1u);
    EXPECT_EQ(shared.HolderCount(), 1u);  // the old holder lost this handle's count
    EXPECT_EQ(std::u16string(shared.Read()), u"old");
}

TEST_F(StringHolder, TextTooLongForTheSixthAttemptYieldsAPrefix)
{
    // 1024 * 2 * 3 * 4 * 5 * 6 * 7 wide characters in the sixth attempt; this text needs one more.
    constexpr size_t kSixthCapacity = 5160960;
#if defined(__GLIBC__) && !defined(FWTEST_SANITIZED)
    // Serve the big buffers from the heap and fill fresh blocks with garbage, so that a character
    // the print did not write cannot pass as a terminator.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_PERTURB, 0x5a);
#endif
    std::wstring text(kSixthCapacity + 10, L'y');
    for (size_t i = 0; i < text.size(); i += 1000) text[i] = L'z';
    CKoStringHandle handle;
    handle.Format(L"%ls", text.c_str());
#if defined(__GLIBC__) && !defined(FWTEST_SANITIZED)
    mallopt(M_PERTURB, 0);
#endif
    ASSERT_TRUE(handle);
    const std::u16string result(handle.Read());
    EXPECT_GT(result.size(), kSixthCapacity - 16);
    EXPECT_LE(result.size(), kSixthCapacity - 1);
    // Compared by hand: a failure message with five million characters helps nobody.
    size_t mismatch = 0;
    while (mismatch < result.size() && result[mismatch] == static_cast<char16_t>(text[mismatch])) ++mismatch;
    EXPECT_EQ(mismatch, result.size()) << "not a prefix of the text: character " << mismatch << " of " << result.size()
                                       << " is U+" << std::hex << static_cast<unsigned>(result[mismatch]);
}

TEST_F(StringHolder, NonBmpCharactersSurviveTheEdgeConversions)
{
    const std::u16string utf16 = u"a\U0001F600b\U00010348";  // two surrogate pairs
    const std::wstring wide = KoToWide(utf16.c_str());
    EXPECT_EQ(wide, L"a\U0001F600b\U00010348");
    EXPECT_EQ(KoFromWide(wide.c_str(), wide.size()), utf16);

    CKoStringHandle handle;
    handle.Format(L"[%ls]", wide.c_str());
    EXPECT_EQ(std::u16string(handle.Read()), u"[a\U0001F600b\U00010348]");

    const CKoStringHandle fromUtf8 = CKoStringHandle::FromUTF8("\xF0\x9F\x98\x80");
    EXPECT_EQ(std::u16string(fromUtf8.Read()), u"\U0001F600");
}

TEST_F(StringHolder, BoundedNarrowPrintTruncates)
{
    char buffer[8];
    EXPECT_EQ(KoPrintNarrow(buffer, sizeof buffer, "session: %.4llu", 7ull), 13);
    EXPECT_STREQ(buffer, "session");
}

TEST(PluginKeys, ReadBackTheirTexts)
{
    ASSERT_TRUE(PI::CN_CpmSource);
    ASSERT_TRUE(PI::CN_ViewSource);
    EXPECT_EQ(KoSimToUTF8(PI::CN_CpmSource.Read()), "PICpmSource");
    EXPECT_EQ(KoSimToUTF8(PI::CN_ViewSource.Read()), "PIViewSource");
}

}  // namespace
