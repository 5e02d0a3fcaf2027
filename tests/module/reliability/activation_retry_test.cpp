// A first activation that fails at any stage of either source, once: the component stays
// inactive and answers no invocation, everything that activation had started on the platform is
// undone, and the next activation succeeds with both methods answering.
#include <gtest/gtest.h>

#include "host_support.h"
#include "reliability_fixture.h"

namespace reliability {
namespace {

using sim::plant::Stage;

struct RetryRow {
    const char* name;
    Stage stage;
    bool method1;  // the stage belongs to method 1's source
};

const RetryRow kRetryRows[] = {
    {"CreateCpm", Stage::CreateCpmSource, true},   {"CpmActivate", Stage::CpmActivate, true},
    {"CpmInitialize", Stage::CpmInitialize, true}, {"CreateView", Stage::CreateViewSource, false},
    {"ViewActivate", Stage::ViewActivate, false},  {"ViewInitialize", Stage::ViewInitialize, false},
};

// Activations of a source that succeeded: its Activate calls, less the one made to fail.
uint32_t Activated(const sim::plant::Counters& c, Stage activate, Stage failed)
{
    return c.Calls(activate) - (failed == activate ? 1u : 0u);
}

class ActivationRetry : public AddonFixture, public ::testing::WithParamInterface<size_t> {
protected:
    // Invokes a method and returns Invoke's result; completions go to `log`.
    int32_t InvokeMethod(uint32_t method, const std::shared_ptr<PromiseLog>& log)
    {
        std::vector<KOVARIANT> values;
        if (method == 2) {
            const sim::plant::UniqueRef ref = sim::plant::MakeNodeRef(NodeWithChildren(platform().model()));
            values.push_back(RefValue(ref.get()));
        }
        CKoPtr<CFakeArguments> ptrArgs(new CFakeArguments(std::move(values)));
        CKoPtr<CFakePromise> ptrPromise(new CFakePromise(log));
        return component()->Invoke(method, ptrArgs.get(), ptrPromise.get());
    }
};

TEST_P(ActivationRetry, AFailedFirstActivationIsUndoneAndTheRetrySucceeds)
{
    const RetryRow& row = kRetryRows[GetParam()];
    StartPlatform(sim::plant::Options{2, false});
    platform().faults().FailCall(row.stage, KO_R_FAIL);
    ASSERT_TRUE(CreateComponent());

    EXPECT_EQ(component()->Activate(), KO_R_FAIL);
    // Inactive: neither method reaches the platform, and no promise is completed.
    for (uint32_t method : {1u, 2u}) {
        auto log = std::make_shared<PromiseLog>();
        EXPECT_LT(InvokeMethod(method, log), 0) << "method " << method << " answered while inactive";
        ASSERT_TRUE(log->WaitReleased());
        EXPECT_TRUE(log->Completions().empty()) << "method " << method;
    }
    EXPECT_EQ(platform().counters().Calls(Stage::GetHierarchies), 0u);
    EXPECT_EQ(platform().counters().Calls(Stage::GetChildren), 0u);
    {
        // Nothing the failed attempt started is left activated on the platform.
        const sim::plant::Counters c = platform().counters();
        EXPECT_EQ(Activated(c, Stage::CpmActivate, row.stage), c.Calls(Stage::CpmDeactivate));
        EXPECT_EQ(Activated(c, Stage::ViewActivate, row.stage), c.Calls(Stage::ViewDeactivate));
        if (row.method1) {
            EXPECT_EQ(c.Calls(Stage::CreateViewSource), 0u) << "method 2 activated after method 1 failed";
        }
    }

    platform().faults().Clear();
    ASSERT_EQ(component()->Activate(), KO_R_OK) << "the retry after a transient failure";
    for (uint32_t method : {1u, 2u}) {
        auto log = std::make_shared<PromiseLog>();
        EXPECT_EQ(InvokeMethod(method, log), KO_R_OK) << "method " << method;
        ASSERT_TRUE(log->WaitReleased());
        const std::vector<Completion> got = log->Completions();
        ASSERT_EQ(got.size(), 1u) << "method " << method;
        EXPECT_FALSE(got[0].isError) << "method " << method;
        EXPECT_GT(got[0].size, 0u) << "method " << method;
    }
    platform().WaitIdle();
    EXPECT_EQ(component()->Deactivate(), KO_R_OK);

    const sim::plant::Counters c = platform().counters();
    EXPECT_EQ(Activated(c, Stage::CpmActivate, row.stage), c.Calls(Stage::CpmDeactivate));
    EXPECT_EQ(Activated(c, Stage::ViewActivate, row.stage), c.Calls(Stage::ViewDeactivate));
    EXPECT_GE(c.Calls(Stage::CpmDeactivate), 1u);
    EXPECT_GE(c.Calls(Stage::ViewDeactivate), 1u);
    StopComponentAndCheckNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Stages, ActivationRetry, ::testing::Range<size_t>(0, std::size(kRetryRows)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kRetryRows[info.param].name; });

}  // namespace
}  // namespace reliability
