// The access log's writer thread and its bounded queue.
#include "sim/host/http/access_log.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::http::detail {

AccessLog::~AccessLog()
{
    Stop();
    if (m_owned) ::close(m_fd);
    if (m_wake >= 0) ::close(m_wake);
}

bool AccessLog::Open(const std::string& target, std::string& error)
{
    if (target.empty()) return true;
    int fd = STDERR_FILENO;
    if (target != "-") {
        // Not blocking: opening a FIFO would otherwise wait for a reader, and a full one would
        // stall the writer inside a write that the stop cannot end.
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            error = "cannot open the access log " + target + ": " +
                    (errno == ENXIO ? std::string("it is a FIFO that no process reads") : std::strerror(errno));
            return false;
        }
    }
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        error = std::string("cannot start the access log: ") + std::strerror(errno);
        if (fd != STDERR_FILENO) ::close(fd);
        return false;
    }
    m_fd = fd;
    m_owned = fd != STDERR_FILENO;
    m_writer = std::thread([this] { Run(); });
    return true;
}

void AccessLog::Write(std::string line)
{
    if (m_fd < 0) return;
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
    m_hurry = true;
    if (m_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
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

bool AccessLog::Writable()
{
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
        const int ready = ::poll(fds, 2, m_hurry ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[0].revents & (POLLERR | POLLNVAL))) return false;
        if (fds[0].revents & (POLLOUT | POLLHUP)) return true;  // a hang-up shows in the write
        if (m_hurry) return false;  // stopping, and the log takes nothing now
    }
}

size_t AccessLog::WriteLines(const std::vector<std::string>& lines)
{
    // Whole lines go out together, as many as one atomic write to a pipe takes, so that a line is
    // never split in a pipe and is either written or dropped.
    std::string chunk;
    size_t done = 0;
    for (size_t next = 0; next < lines.size();) {
        chunk.clear();
        size_t count = 0;
        while (next + count < lines.size() && (count == 0 || chunk.size() + lines[next + count].size() <= PIPE_BUF)) {
            chunk += lines[next + count];
            ++count;
        }
        size_t at = 0;
        while (at < chunk.size()) {
            if (!Writable()) return done;
            const size_t size = std::min<size_t>(chunk.size() - at, PIPE_BUF);
            const ssize_t n = ::write(m_fd, chunk.data() + at, size);
            if (n > 0) {
                at += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return done;  // the reader went (EPIPE), the disk is full: these lines are lost
            }
        }
        done += count;
        next += count;
    }
    return done;
}

}  // namespace host::http::detail
