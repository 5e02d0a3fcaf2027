// A log stream: the Windows side. A named target is opened for overlapped writes: a write that
// waits (a pipe nobody reads) waits on its completion and on the event Interrupt sets, and is
// cancelled when the stop comes first; a disk file takes what is left. Standard error comes as
// it is, for synchronous writes only: Interrupt cancels the writer's pending write there
// (CancelSynchronousIo). Overlapped writes also end their wait under Wine, whose synchronous
// writes to a pipe sit in the host system's write, where no cancel reaches them.
#include "sim/sys/log_stream.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "sim/sys/windows_text.h"

namespace sim::sys {

const size_t LogStream::kAtomicBytes = 4096;

struct LogStream::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = false;
    bool overlapped = false;  // opened here for overlapped writes (not standard error)
    bool disk = false;  // a file on a disk takes its bytes without waiting for a reader
    std::atomic<bool> interrupted{false};
    HANDLE stop = nullptr;  // set by Interrupt: ends an overlapped write's wait
    HANDLE done = nullptr;  // the completion of the overlapped write in progress
    std::mutex mutex;  // guards writer
    HANDLE writer = nullptr;  // the thread inside a synchronous WriteFile, while it is there

    ~State()
    {
        if (owned) CloseHandle(handle);
        if (stop) CloseHandle(stop);
        if (done) CloseHandle(done);
    }

    // One overlapped piece: the bytes written, 0 when the write failed or the stop cancelled it.
    DWORD WriteOverlapped(const char* data, DWORD size)
    {
        OVERLAPPED request{};
        // At the end of a disk file, as an append would (a pipe has no position).
        request.Offset = 0xFFFFFFFF;
        request.OffsetHigh = 0xFFFFFFFF;
        request.hEvent = done;
        if (!WriteFile(handle, data, size, nullptr, &request)) {
            if (GetLastError() != ERROR_IO_PENDING) return 0;
            const HANDLE waits[2] = {done, stop};
            if (WaitForMultipleObjects(disk ? 1 : 2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
                CancelIoEx(handle, &request);
        }
        DWORD written = 0;
        // Waits for the end of a cancelled write too: the request lives on this stack.
        return GetOverlappedResult(handle, &request, &written, TRUE) ? written : 0;
    }

    // One synchronous piece, to standard error: Interrupt cancels it through the writer's handle.
    DWORD WriteSynchronous(const char* data, DWORD size)
    {
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        {
            std::lock_guard<std::mutex> lock(mutex);
            writer = self;
        }
        DWORD written = 0;
        const bool ok = (disk || !interrupted) && WriteFile(handle, data, size, &written, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            writer = nullptr;
        }
        if (self) CloseHandle(self);
        return ok ? written : 0;
    }
};

LogStream::LogStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}

LogStream::~LogStream() = default;

std::unique_ptr<LogStream> LogStream::Open(const std::string& target, std::string& error)
{
    auto state = std::make_unique<State>();
    if (target == "-") {
        state->handle = GetStdHandle(STD_ERROR_HANDLE);
    } else {
        // GENERIC_WRITE, not only FILE_APPEND_DATA: Wine refuses an overlapped write that would
        // wait on a handle with append access alone. The writes name the end of the file.
        state->handle = CreateFileW(windows::Wide(target).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (state->handle == INVALID_HANDLE_VALUE) {
            error = windows::ErrorText(GetLastError());
            return nullptr;
        }
        state->owned = true;
        state->overlapped = true;
    }
    if (state->handle == nullptr || state->handle == INVALID_HANDLE_VALUE) {
        error = "standard error is closed";
        return nullptr;
    }
    state->disk = GetFileType(state->handle) == FILE_TYPE_DISK;
    state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    state->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->stop || !state->done) {
        error = windows::ErrorText(GetLastError());
        return nullptr;
    }
    return std::unique_ptr<LogStream>(new LogStream(std::move(state)));
}

bool LogStream::Write(const char* data, size_t size)
{
    State& s = *m_state;
    size_t at = 0;
    while (at < size && (s.disk || !s.interrupted)) {
        const DWORD piece = static_cast<DWORD>(size - at < kAtomicBytes ? size - at : kAtomicBytes);
        const DWORD written = s.overlapped ? s.WriteOverlapped(data + at, piece) : s.WriteSynchronous(data + at, piece);
        if (written == 0) return false;
        at += written;
    }
    return at == size;
}

void LogStream::Interrupt()
{
    State& s = *m_state;
    s.interrupted = true;
    SetEvent(s.stop);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.writer && !s.disk) CancelSynchronousIo(s.writer);
}

}  // namespace sim::sys
