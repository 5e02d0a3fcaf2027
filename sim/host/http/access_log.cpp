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

void AccessLog::Write(std::string line)
{
    if (!m_stream) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping && m_queuedBytes + line.size() <= kMaxQueuedBytes) {
            m_queuedBytes += line.size();
            m_queue.push_back(std::move(line));
            if (m_queue.size() == 1) m_changed.notify_one();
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
    std::vector<std::string> lines;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queue.empty() || m_stopping; });
            if (m_queue.empty()) return;  // stopping, and everything handed over is dealt with
            lines.swap(m_queue);
            m_queuedBytes = 0;
        }
        const size_t written = WriteLines(lines);
        m_dropped.fetch_add(lines.size() - written, std::memory_order_relaxed);
        lines.clear();
    }
}

size_t AccessLog::WriteLines(const std::vector<std::string>& lines)
{
    // Whole lines go out together, as many as one atomic write to a pipe takes, so that a line is
    // never split in a pipe and is either written or dropped.
    const size_t atomic = sim::sys::LogStream::kAtomicBytes;
    std::string chunk;
    size_t done = 0;
    for (size_t next = 0; next < lines.size();) {
        chunk.clear();
        size_t count = 0;
        while (next + count < lines.size() && (count == 0 || chunk.size() + lines[next + count].size() <= atomic)) {
            chunk += lines[next + count];
            ++count;
        }
        if (!m_stream->Write(chunk.data(), chunk.size())) return done;
        done += count;
        next += count;
    }
    return done;
}

}  // namespace host::http::detail
