// The holders of platform values: which destroy calls they make (also for an empty value, where
// the platform takes one), and what reset, release, put and addressof leave behind.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/koowned.h"
#include "platform/kocore.h"
#include "sim/foundation/foundation_sim.h"

namespace {

// Records every value a holder destroys, in order.
std::vector<int*> g_destroyed;
void RecordDestroy(int* value) { g_destroyed.push_back(value); }

template <KoInternal::EKoDestroyEmpty Policy> using CRecorded = KoInternal::CKoOwned<int*, &RecordDestroy, Policy>;

class OwnedValue : public ::testing::Test {
protected:
    void SetUp() override { g_destroyed.clear(); }
    int m_a = 1;
    int m_b = 2;
};

TEST_F(OwnedValue, EachWayOutDestroysExactlyWhatIsHeld)
{
    using CHolder = CRecorded<KoInternal::EKoDestroyEmpty::kSkip>;
    {
        CHolder holder(&m_a);
        holder.reset(&m_b);  // the old value goes, the new one is owned
        EXPECT_EQ(g_destroyed, std::vector<int*>{&m_a});
        int** slot = holder.put();  // destroys, then hands out the empty slot
        EXPECT_EQ(g_destroyed, (std::vector<int*>{&m_a, &m_b}));
        EXPECT_EQ(*slot, nullptr);
        *slot = &m_a;
        EXPECT_EQ(holder.get(), &m_a);
        EXPECT_EQ(holder.release(), &m_a);  // given away: never destroyed here
        EXPECT_FALSE(holder);
        *holder.addressof() = &m_b;  // filled in place, owned from then on
        CHolder moved(std::move(holder));
        EXPECT_FALSE(holder);  // NOLINT(bugprone-use-after-move): the moved-from state is what is checked
        EXPECT_EQ(moved.get(), &m_b);
    }
    EXPECT_EQ(g_destroyed, (std::vector<int*>{&m_a, &m_b, &m_b}));
}

TEST_F(OwnedValue, AnEmptyValueIsDestroyedOnlyWhereThePolicyAsks)
{
    {
        CRecorded<KoInternal::EKoDestroyEmpty::kSkip> skipped;
    }
    EXPECT_TRUE(g_destroyed.empty());
    {
        CRecorded<KoInternal::EKoDestroyEmpty::kCall> called;
    }
    EXPECT_EQ(g_destroyed, std::vector<int*>{nullptr});
}

TEST(OwnedEvent, AFoundationEventIsDestroyedWithItsHolder)
{
    const int64_t before = sim::foundation::LiveEvents();
    {
        CKoOwnedEvent event(MORVCreateEvent(0, 0, nullptr));
        ASSERT_TRUE(event);
        EXPECT_EQ(sim::foundation::LiveEvents(), before + 1);
    }
    EXPECT_EQ(sim::foundation::LiveEvents(), before);
}

// An interface that counts its references, to see what a variant holder does to its contents.
class CCountingUnknown final : public IKoUnknown {
public:
    uint32_t AddRef() override { return ++m_count; }
    uint32_t Release() override { return --m_count; }
    int32_t QueryInterface(const UUID&, void** ppv) override
    {
        if (ppv) *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }
    uint32_t m_count = 0;
};

KOVARIANT UnknownVariant(IKoUnknown* p)
{
    KOVARIANT v;
    KoVariantInit(&v);
    v.vt = KO_VT_UNKNOWN;
    v.punkVal = p;
    return v;
}

TEST(OwnedVariant, CopiesOwnAReferenceAndEveryWayOutDropsIt)
{
    CCountingUnknown unknown;
    const KOVARIANT borrowed = UnknownVariant(&unknown);  // the test's own, counts nothing
    {
        CKoOwnedVariant copy(kKoCopy, borrowed);
        EXPECT_EQ(copy.get().vt, KO_VT_UNKNOWN);
        EXPECT_EQ(unknown.m_count, 1u);

        CKoOwnedVariant moved(std::move(copy));
        // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked
        EXPECT_EQ(copy.get().vt, KO_VT_EMPTY);
        EXPECT_EQ(unknown.m_count, 1u) << "a move makes no copy";

        // put() empties the variant for an out-parameter.
        KOVARIANT* slot = moved.put();
        EXPECT_EQ(unknown.m_count, 0u);
        EXPECT_EQ(slot->vt, KO_VT_EMPTY);
        ASSERT_EQ(KoVariantCopy(slot, &borrowed), KO_R_OK);
        EXPECT_EQ(unknown.m_count, 1u);

        // release() gives the reference away; the holder keeps nothing.
        KOVARIANT given = moved.release();
        EXPECT_EQ(moved.get().vt, KO_VT_EMPTY);
        EXPECT_EQ(unknown.m_count, 1u);
        moved.reset(given);  // adopted again
        moved.reset();
        EXPECT_EQ(unknown.m_count, 0u);
        EXPECT_EQ(moved.get().vt, KO_VT_EMPTY);

        // addressof() keeps what is there: an in/out argument with a preset value.
        CKoOwnedVariant preset = CKoOwnedVariant::CopyOf(borrowed);
        EXPECT_EQ(preset.addressof()->punkVal, &unknown);
        EXPECT_EQ(unknown.m_count, 1u);
    }
    EXPECT_EQ(unknown.m_count, 0u);
}

TEST(CriticalSection, TheScopedLockIsLeftOnEveryWayOut)
{
    CKoCriticalSection cs;
    try {
        const CKoCriticalSectionLock lock(cs);
        throw 1;
    } catch (int) {
    }
    // The section is recursive for its owner, so only another thread sees a lock left held: it
    // would wait for ever here.
    bool entered = false;
    std::thread other([&] {
        const CKoCriticalSectionLock lock(cs);
        entered = true;
    });
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
