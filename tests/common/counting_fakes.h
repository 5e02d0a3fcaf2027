// Fakes owned by their test that count what the code under test does to their references, and a
// log of calls shared by several fakes.
//
//   testcommon::Counted<I>        implements IKoUnknown for an interface I: counts AddRef and
//                                 Release, answers IID_IKoUnknown, never deletes itself, and fails
//                                 the test when it goes while references are still held;
//   testcommon::CountingUnknown   a Counted<IKoUnknown> as it stands, for a bare interface value.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kotypes.h"

namespace testcommon {

// Calls made on fakes, in order, across all fakes that share the log.
class CallLog {
public:
    void Add(std::string entry)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// A fake owned by its test: counts references but never deletes itself. Destroying it while
// someone still holds a reference is a test failure (an out-value that was not released).
template <class I> class Counted : public I {
public:
    Counted() = default;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted()
    {
        if (m_refs.load() != 0) ADD_FAILURE() << m_label << " destroyed with " << m_refs.load() << " reference(s) held";
    }

    uint32_t AddRef() override
    {
        m_addRefs.fetch_add(1);
        return m_refs.fetch_add(1) + 1;
    }
    uint32_t Release() override
    {
        m_releases.fetch_add(1);
        const uint32_t remaining = m_refs.fetch_sub(1) - 1;
        if (m_log) m_log->Add("release " + m_label);
        return remaining;
    }
    int32_t QueryInterface(const UUID& iid, void** ppv) override
    {
        if (!ppv) return KO_R_INVALID_POINTER;
        if (KoIsEqualUUID(iid, IID_IKoUnknown)) {
            *ppv = static_cast<IKoUnknown*>(this);
            AddRef();
            return KO_R_OK;
        }
        *ppv = nullptr;
        return KO_R_NO_INTERFACE;
    }

    // References held now, and AddRef and Release calls so far.
    uint32_t Refs() const { return m_refs.load(); }
    uint32_t AddRefs() const { return m_addRefs.load(); }
    uint32_t Releases() const { return m_releases.load(); }
    void SetLog(CallLog* log, std::string label)
    {
        m_log = log;
        m_label = std::move(label);
    }

protected:
    void Log(const std::string& entry) const
    {
        if (m_log) m_log->Add(entry);
    }
    // Hands this object out through an out-parameter, with a reference for the receiver.
    template <class T> void HandOut(T** ppOut)
    {
        AddRef();
        *ppOut = this;
    }

    std::string m_label = "fake";

private:
    std::atomic<uint32_t> m_refs{0};
    std::atomic<uint32_t> m_addRefs{0};
    std::atomic<uint32_t> m_releases{0};
    CallLog* m_log = nullptr;
};

class CountingUnknown final : public Counted<IKoUnknown> {};

}  // namespace testcommon
