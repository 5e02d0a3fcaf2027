// The access log's writer thread and its bounded queue.
#include "sim/host/http/access_log.h"

#include <algorithm>

namespace host::http::detail {

AccessLog::~AccessLog() { Stop(); }

bool AccessLog::Open(const std::string& target, std::string& error)
{
    if (target.empty()) return true;
    std::string why;
    m_stream = sim::sys::LogStream::Open(target, why);
    if (!m_stream) {
        error = "cannot open the access log " + target + ": " + why;
        return false;
    }
    m_writer = std::thread([this] { Run(); });
    return true;
}

void AccessLog::Write(std::string_view line)
{
    if (!m_stream) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping && m_queue.size() + line.size() <= kMaxQueuedBytes) {
            m_queue += line;
            m_ends.push_back(m_queue.size());
            if (m_ends.size() == 1) m_changed.notify_one();
            return;
        }
    }
    m_dropped.fetch_add(1, std::memory_order_relaxed);
}

void AccessLog::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
        m_changed.notify_one();
    }
    if (m_stream) m_stream->Interrupt();
    if (m_writer.joinable()) m_writer.join();
}

void AccessLog::Run()
{
    std::string text;
    std::vector<size_t> ends;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_ends.empty() || m_stopping; });
            if (m_ends.empty()) return;  // stopping, and everything handed over is dealt with
            text.swap(m_queue);
            ends.swap(m_ends);
        }
        const size_t written = WriteLines(text, ends);
        m_dropped.fetch_add(ends.size() - written, std::memory_order_relaxed);
        text.clear();
        ends.clear();
    }
}

size_t AccessLog::WriteLines(const std::string& text, const std::vector<size_t>& ends)
{
    // Whole lines go out together, as many as one atomic write to a pipe takes, so that a line is
    // never split in a pipe and is either written or dropped.
    const size_t atomic = sim::sys::LogStream::kAtomicBytes;
    size_t done = 0;
    size_t start = 0;
    while (done < ends.size()) {
        size_t count = 1;
        while (done + count < ends.size() && ends[done + count] - start <= atomic) ++count;
        const size_t end = ends[done + count - 1];
        if (!m_stream->Write(text.data() + start, end - start)) return done;
        done += count;
        start = end;
    }
    return done;
}

}  // namespace host::http::detail
