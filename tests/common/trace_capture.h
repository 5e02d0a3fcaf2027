// A test fixture that routes every trace record into a list and sets the add-on's engine levels.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"

namespace fwtest {

class TraceCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetLevels(2);
        sim::foundation::SetThreadSession(0);
        sim::trace::SetSink([this](const sim::trace::Record& record) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back(record);
        });
    }
    void TearDown() override
    {
        sim::trace::SetSink({});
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

    std::vector<sim::trace::Record> Records()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const sim::trace::Record& record : Records()) texts.push_back(record.text);
        return texts;
    }
    void ClearRecords()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<sim::trace::Record> m_records;
};

}  // namespace fwtest
