// The platform's declarations in a source that sees <windows.h> first: UUID is Windows' own GUID
// (no second declaration, so a GUID from a Windows API passes where the platform asks for a UUID),
// and the platform's interface ids keep their bytes.
#include <gtest/gtest.h>
#include <windows.h>

#include <type_traits>

#include "platform/kotypes.h"

static_assert(std::is_same_v<UUID, GUID>, "UUID is GUID where <windows.h> is seen");

// Made in windows_headers_after_test.cpp, which includes the platform before <windows.h>.
const GUID& IidSeenBeforeWindows();

namespace {

TEST(WindowsHeaders, UuidIsTheSystemGuidInEitherOrder)
{
    // The same id, its bytes in the GUID layout (Data1 little-endian first).
    const GUID& other = IidSeenBeforeWindows();
    EXPECT_TRUE(IsEqualGUID(other, IID_IKoUnknown));
    EXPECT_TRUE(KoIsEqualUUID(other, IID_IKoUnknown));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&IID_IKoUnknown);
    const unsigned char expected[16] = {0x79, 0xF2, 0xF8, 0x1C, 0xF0, 0xA5, 0x67, 0x45,
                                        0xA1, 0x42, 0x8A, 0x43, 0x59, 0xC3, 0x2F, 0xB6};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
}

TEST(WindowsHeaders, KostrIsTheSystemsWideCharacter)
{
    static_assert(sizeof(char16_t) == sizeof(wchar_t), "one UTF-16 unit");
    // A platform string goes to a Windows API as it is.
    const char16_t text[] = u"Pump P101";
    EXPECT_EQ(lstrlenW(reinterpret_cast<const wchar_t*>(text)), 9);
}

}  // namespace
