// The access log: one line per request in the common log format, then the seconds it took,
// handed over by the I/O threads and written by a thread of its own.
//
// Handing a line over never waits: the queue holds at most kMaxQueuedBytes, and a line that finds
// it full is dropped and counted (dropped()). The queue is one buffer of lines that the writer
// swaps for its own, so that neither side allocates per line once they have their room. The writer writes through a stream whose waits the
// stop interrupts (sim/sys/log_stream.h): it writes what the log takes then, and drops and counts
// the rest. A log that nobody reads (a FIFO, a stalled pipe) holds neither the I/O
// threads nor the stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/sys/log_stream.h"

namespace host::http::detail {

class AccessLog {
public:
    static constexpr size_t kMaxQueuedBytes = size_t{256} << 10;

    AccessLog() = default;
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Empty: no log; "-": standard error; else a file appended to (created when missing). A FIFO
    // that no process reads is refused, not waited for.
    bool Open(const std::string& target, std::string& error);
    bool enabled() const { return m_stream != nullptr; }
    // A whole line (ending in a newline), from any thread; never waits for the log.
    void Write(std::string_view line);
    // The lines that were not written: the queue was full, the log refused them, or the stop came
    // before the log took them.
    uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    // Writes what the log takes at once, drops the rest, and ends the writer. Idempotent.
    void Stop();

private:
    void Run();
    // Writes whole lines (text, with where each ends), a pipe's atomic write at a time; returns how
    // many lines it wrote.
    size_t WriteLines(const std::string& text, const std::vector<size_t>& ends);

    std::unique_ptr<sim::sys::LogStream> m_stream;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_queue;  // the lines handed over, one after the other
    std::vector<size_t> m_ends;  // where each ends in m_queue
    bool m_stopping = false;
    std::atomic<uint64_t> m_dropped{0};
    std::thread m_writer;
};

}  // namespace host::http::detail
