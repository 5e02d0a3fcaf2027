// Test fixture for the replies: a recording promise, captured trace records, and the check that
// every string, REF, event and counted object made during a test is gone at its end.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/liveobjects.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "tests/common/trace_capture.h"
#include "tests/talviklib/fakes.h"

namespace replies_test {

class ReplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_liveStrings = KoSimLiveStrings();
        m_liveRefs = KoSimLiveRefs();
        m_liveEvents = sim::foundation::LiveEvents();
        m_liveObjects = KoInternal::KoLiveObjectTotal().load();
        m_traces.emplace([](const sim::trace::Record& record) {
            return record.product == "REP" && record.module == "REPContextAddon";
        });
        SetTraceLevel(2);
        promise = std::make_unique<RecordingPromise>();
    }

    // Runs after the test body's locals are gone: only the promise still holds arrays.
    void TearDown() override
    {
        promise.reset();
        m_traces.reset();
        sim::trace::ResetLevels();
        KoSimFailNextCopyREF(0);
        EXPECT_EQ(KoInternal::KoLiveObjectTotal().load(), m_liveObjects) << "counted objects left alive";
        EXPECT_EQ(KoSimLiveStrings(), m_liveStrings) << "strings not destroyed";
        EXPECT_EQ(KoSimLiveRefs(), m_liveRefs) << "REFs not destroyed";
        EXPECT_EQ(sim::foundation::LiveEvents(), m_liveEvents) << "events not destroyed";
    }

    static void SetTraceLevel(uint32_t level) { sim::trace::SetLevel("REP", "REPContextAddon", level); }

    std::vector<sim::trace::Record> Traces() const { return m_traces->Records(); }

    std::unique_ptr<RecordingPromise> promise;

private:
    int64_t m_liveStrings = 0;
    int64_t m_liveRefs = 0;
    int64_t m_liveEvents = 0;
    int64_t m_liveObjects = 0;
    std::optional<testcommon::TraceRecorder> m_traces;
};

inline NodeShape FullNode(const std::string& name)
{
    return NodeShape{name, name + " display", std::array<uint32_t, 6>{1, 2, 3, 4, 5, 6}, "/plant/" + name,
                     "/Plant/" + name + " display"};
}

}  // namespace replies_test
