// A fixture for tests that drive the dlopen'ed add-on against a fresh simulated platform per
// test: loads the counted variant once per suite, silences the add-on's traces, and checks at the
// end of each test that the add-on and the platform libraries hold nothing of the test's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "host_support.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"

namespace reliability {

class AddonFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Many cases fail on purpose: their traces would bury the test output.
        sim::trace::SetSink([](const sim::trace::Record&) {});
        s_addon = new CAddonLibrary(TALVIK_COUNTED_PATH);
    }
    static void TearDownTestSuite()
    {
        delete s_addon;
        s_addon = nullptr;
        sim::trace::SetSink({});
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_addon->ok()) << s_addon->error();
        ASSERT_TRUE(s_addon->counted());
        m_stringsAtStart = s_addon->LiveOf("strings");
        m_koStrings = KoSimLiveStrings();
        m_koRefs = KoSimLiveRefs();
        m_events = sim::foundation::LiveEvents();
    }

    void StartPlatform(sim::plant::Options options, sim::plant::Model model = WideModel())
    {
        m_platform = std::make_unique<sim::plant::Platform>(std::move(model), options);
        m_platform->Register();
    }
    sim::plant::Platform& platform() { return *m_platform; }

    bool CreateComponent()
    {
        if (KoFailed(s_addon->Init())) return false;
        m_component = s_addon->Create();
        return static_cast<bool>(m_component);
    }
    REP::IReportingExtension* component() { return m_component.get(); }

    // Releases the component, exits the module, shuts the platform down, and checks that nothing
    // of the test is left: no counted object in the add-on, no string, REF or event of the core
    // library and the foundation.
    void StopComponentAndCheckNothingLeft()
    {
        StopComponent();
        CheckNothingLeft();
    }

    void StopComponent()
    {
        m_component.reset();
        EXPECT_EQ(s_addon->Exit(), KO_R_OK);
        if (m_platform) {
            m_platform->WaitIdle();
            m_platform.reset();
        }
        m_stopped = true;
    }

    // Each thing of the test still alive is one failure naming what was left.
    void CheckNothingLeft()
    {
        for (const char* kind : kLiveKinds) {
            const int64_t expected = std::string(kind) == "strings" ? m_stringsAtStart : 0;
            EXPECT_EQ(s_addon->LiveOf(kind), expected) << kind << " left alive in the add-on";
        }
        EXPECT_EQ(KoSimLiveStrings(), m_koStrings) << "core-library strings left";
        EXPECT_EQ(KoSimLiveRefs(), m_koRefs) << "REFs left";
        EXPECT_EQ(sim::foundation::LiveEvents(), m_events) << "events left";
    }

    void TearDown() override
    {
        if (!m_stopped) StopComponentAndCheckNothingLeft();
    }

    static inline CAddonLibrary* s_addon = nullptr;

private:
    std::unique_ptr<sim::plant::Platform> m_platform;
    CKoPtr<REP::IReportingExtension> m_component;
    int64_t m_stringsAtStart = 0;
    int64_t m_koStrings = 0;
    int64_t m_koRefs = 0;
    int64_t m_events = 0;
    bool m_stopped = false;
};

}  // namespace reliability
