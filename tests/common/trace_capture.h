// Trace records caught for a test.
//
//   testcommon::TraceRecorder  while it lives, every record the trace library writes (or those a
//                              filter keeps) goes into a list; safe for records from any thread;
//   fwtest::TraceCapture       a fixture with a recorder, the add-on's three engines at one level
//                              and the thread's session reset.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"

namespace testcommon {

class TraceRecorder {
public:
    using Filter = std::function<bool(const sim::trace::Record&)>;

    explicit TraceRecorder(Filter keep = {}) : m_keep(std::move(keep))
    {
        sim::trace::SetSink([this](const sim::trace::Record& record) {
            if (m_keep && !m_keep(record)) return;
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(record);
        });
    }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;
    ~TraceRecorder() { sim::trace::SetSink({}); }

    std::vector<sim::trace::Record> Records() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const sim::trace::Record& record : Records()) texts.push_back(record.text);
        return texts;
    }
    void Clear()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    const Filter m_keep;
    mutable std::mutex m_mutex;
    std::vector<sim::trace::Record> m_records;
};

}  // namespace testcommon

namespace fwtest {

class TraceCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLevels(2);
        sim::foundation::SetThreadSession(0);
        m_recorder.emplace();
    }
    void TearDown() override
    {
        m_recorder.reset();
        sim::foundation::SetThreadSession(0);
        SetLevels(2);
    }

    // The same level for all three engines of the add-on.
    static void SetLevels(uint32_t level)
    {
        sim::trace::SetLevel("REP", "REPContextAddon", level);
        sim::trace::SetLevel("REP", "REPCommonLib", level);
        sim::trace::SetLevel("PI", "Basics", level);
    }

    std::vector<sim::trace::Record> Records() const { return m_recorder->Records(); }
    std::vector<std::string> Texts() const { return m_recorder->Texts(); }
    void ClearRecords() { m_recorder->Clear(); }

private:
    std::optional<testcommon::TraceRecorder> m_recorder;
};

}  // namespace fwtest
