// A stream that log lines are appended to (a file, a pipe, standard error) by a writer thread that
// must never hold up the program's stop: a write waits while a slow reader catches up, but an
// Interrupt from another thread ends that wait at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace sim::sys {

class LogStream {
public:
    // The most bytes one Write puts into a pipe as one piece, never interleaved with another
    // writer's.
    static const size_t kAtomicBytes;

    // "-": standard error; else the file at `target`, appended to (created when missing). A FIFO
    // that no process reads is refused, not waited for. Null with `error` saying why.
    static std::unique_ptr<LogStream> Open(const std::string& target, std::string& error);
    ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Writes all `size` bytes, waiting while the stream cannot take them; after Interrupt it takes
    // only what the stream takes at once. False when not every byte went: the reader went, the disk
    // is full, or the wait was interrupted.
    bool Write(const char* data, size_t size);
    // From any thread: ends a Write's wait now, and every later Write waits no more.
    void Interrupt();

private:
    struct State;
    explicit LogStream(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace sim::sys
