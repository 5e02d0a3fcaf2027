// Shared pieces of the value-object tests: the counting fake, owned test variants and a leak-checking fixture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "framework/koowned.h"
#include "framework/liveobjects.h"
#include "platform/kocore.h"
#include "platform/kotypes.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/counting_fakes.h"

namespace valuestest {

using CCountingUnknown = testcommon::CountingUnknown;

// A variant owned by the test, cleared when it goes.
using CTestVariant = CKoOwnedVariant;

inline void SetInt(KOVARIANT& v, int32_t value)
{
    KoVariantClear(&v);
    v.vt = KO_VT_INT32;
    v.lVal = value;
}

inline void SetString(KOVARIANT& v, const char16_t* text)
{
    KoVariantClear(&v);
    v.vt = KO_VT_STRING;
    v.strVal = KoCreateString(text);
}

// The variant takes a reference of its own.
inline void SetUnknown(KOVARIANT& v, IKoUnknown* p)
{
    KoVariantClear(&v);
    v.vt = KO_VT_UNKNOWN;
    v.punkVal = p;
    p->AddRef();
}

// A recognisable value that a call must leave alone: an int that owns nothing.
inline KOVARIANT Sentinel()
{
    KOVARIANT v{};
    v.vt = KO_VT_INT32;
    v.lVal = 0x5a5a;
    return v;
}

inline std::u16string Text(const char16_t* s) { return s ? std::u16string(s) : std::u16string(u"<null>"); }

class CLeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strings = KoSimLiveStrings();
        m_refs = KoSimLiveRefs();
        m_objects = KoInternal::KoLiveObjectTotal().load();
    }
    void TearDown() override
    {
        EXPECT_EQ(KoSimLiveStrings(), m_strings) << "strings leaked or destroyed twice";
        EXPECT_EQ(KoSimLiveRefs(), m_refs) << "REFs leaked or destroyed twice";
        EXPECT_EQ(KoInternal::KoLiveObjectTotal().load(), m_objects) << "counted objects leaked";
    }

private:
    int64_t m_strings = 0;
    int64_t m_refs = 0;
    int64_t m_objects = 0;
};

}  // namespace valuestest
