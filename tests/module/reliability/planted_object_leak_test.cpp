// Deliberate leaks through the counted variant of the add-on: the end-of-test check of the dlopen
// suites must name what the host kept alive, and be clean again once the host lets it go. A check
// that counted nothing would pass the plants silently.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_support.h"
#include "reliability_fixture.h"

namespace reliability {
namespace {

// The kit's promise, keeping every result array it is handed, as a host that forgets to drop one
// would.
class CHoardingPromise final : public host::CPromise {
public:
    explicit CHoardingPromise(std::shared_ptr<PromiseLog> log) : m_log(std::move(log)) {}

    int32_t SetError(int32_t code, void*) override
    {
        Completion c;
        c.isError = true;
        c.code = code;
        Add(std::move(c), nullptr);
        return KO_R_OK;
    }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        Completion c;
        c.nullArray = pResult == nullptr;
        if (pResult) pResult->GetSize(&c.size);
        Add(std::move(c), pResult);
        return KO_R_OK;
    }

    // The arrays kept so far; the promise lets go of them.
    std::vector<CKoPtr<IKoArrayVariant>> TakeKept()
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        return std::move(m_kept);
    }

private:
    void Add(Completion c, IKoArrayVariant* pResult)
    {
        std::lock_guard<std::mutex> lock(m_log->mutex);
        if (pResult) m_kept.emplace_back(pResult);
        m_log->completions.push_back(std::move(c));
        m_log->changed.notify_all();
    }

    std::shared_ptr<PromiseLog> m_log;
    std::vector<CKoPtr<IKoArrayVariant>> m_kept;
};

enum class Plant {
    kComponentReference,  // the host holds on to the component past KoExitModule
    kResultArray,  // the host keeps a completed result array
};

struct PlantRow {
    const char* name;
    Plant plant;
    std::vector<std::string> reported;  // each must be named by one failure of the check
};

const PlantRow kPlants[] = {
    {"ComponentReference", Plant::kComponentReference, {"components left alive"}},
    {"ResultArray", Plant::kResultArray, {"arrays left alive", "maps left alive", "strings left alive"}},
};

class PlantedObjectLeak : public AddonFixture, public ::testing::WithParamInterface<size_t> {};

TEST_P(PlantedObjectLeak, IsReportedByTheEndOfTestCheck)
{
    const PlantRow& row = kPlants[GetParam()];
    StartPlatform({2, false});
    ASSERT_TRUE(CreateComponent());
    ASSERT_EQ(component()->Activate(), KO_R_OK);

    // The plants, made through the host side only.
    CKoPtr<REP::IReportingExtension> ptrKeptComponent;
    if (row.plant == Plant::kComponentReference) ptrKeptComponent = CKoPtr<REP::IReportingExtension>(component());
    auto log = std::make_shared<PromiseLog>();
    CKoPtr<CHoardingPromise> ptrPromise(new CHoardingPromise(log));
    {
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments());
        ASSERT_EQ(component()->Invoke(1, ptrArgs.get(), ptrPromise.get()), KO_R_OK);
    }
    platform().WaitIdle();
    ASSERT_EQ(log->Completions().size(), 1u);
    ASSERT_FALSE(log->Completions()[0].isError);
    ASSERT_GT(log->Completions()[0].size, 0u);
    std::vector<CKoPtr<IKoArrayVariant>> kept = ptrPromise->TakeKept();
    ptrPromise.reset();
    if (row.plant != Plant::kResultArray) kept.clear();
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);

    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        StopComponent();
        CheckNothingLeft();
    }
    std::vector<std::string> messages;
    for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
    for (const std::string& expected : row.reported) {
        bool named = false;
        for (const std::string& message : messages) named = named || message.find(expected) != std::string::npos;
        EXPECT_TRUE(named) << "the check did not report \"" << expected << "\"";
    }
    for (const std::string& message : messages)
        EXPECT_NE(message.find(" left"), std::string::npos) << "a failure other than a leak: " << message;

    // The host lets go: what the plant kept goes, and the same check passes.
    kept.clear();
    ptrKeptComponent.reset();
    CheckNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(ThroughTheHost, PlantedObjectLeak, ::testing::Range<size_t>(0, std::size(kPlants)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kPlants[info.param].name; });

}  // namespace
}  // namespace reliability
