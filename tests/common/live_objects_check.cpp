// A global test environment that fails the run when counted objects of the add-on outlive it.
#include <gtest/gtest.h>

#include <cstdint>

#include "framework/kostringholder.h"
#include "framework/liveobjects.h"

#ifndef TALVIK_COUNT_LIVE_OBJECTS
#error "link talvik_objects_counted: the add-on's plain objects count nothing"
#endif

namespace {

// The total of counted objects must be 0 once every test has run: each test owns what it makes.
// String holders are counted apart from the total (the static plug-in keys live as long as the
// library), so they are compared with their number before the first test.
class CLiveObjectsCheck final : public ::testing::Environment {
public:
    void SetUp() override { m_holdersAtStart = Holders(); }

    void TearDown() override
    {
        const int64_t total = KoInternal::KoLiveObjectTotal().load();
        EXPECT_EQ(total, 0) << "counted objects of the add-on are still alive after the last test";
        EXPECT_EQ(Holders(), m_holdersAtStart) << "string holders made during the tests are still alive";
    }

private:
    static int64_t Holders() { return KoInternal::CKoLiveCounter<KoInternal::CKoStringHolder>::Count().load(); }

    int64_t m_holdersAtStart = 0;
};

// gtest owns the environment from here on.
[[maybe_unused]] ::testing::Environment* const g_liveObjectsCheck =
    ::testing::AddGlobalTestEnvironment(new CLiveObjectsCheck());

}  // namespace
