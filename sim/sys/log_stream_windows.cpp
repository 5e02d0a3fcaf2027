// A log stream: the Windows side. Writes block in WriteFile; Interrupt cancels the writer's
// pending write to a pipe or console (CancelSynchronousIo) and drops later ones; a disk file
// takes what is left.
#include "sim/sys/log_stream.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace sim::sys {

const size_t LogStream::kAtomicBytes = 4096;

struct LogStream::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool owned = false;
    bool disk = false;  // a file on a disk takes its bytes without waiting for a reader
    std::atomic<bool> interrupted{false};
    std::mutex mutex;  // guards writer
    HANDLE writer = nullptr;  // the thread inside WriteFile, while it is there

    ~State()
    {
        if (owned) CloseHandle(handle);
    }
};

LogStream::LogStream(std::unique_ptr<State> state) : m_state(std::move(state)) {}

LogStream::~LogStream() = default;

namespace {

std::string LastErrorText(DWORD code)
{
    char* text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

std::unique_ptr<LogStream> LogStream::Open(const std::string& target, std::string& error)
{
    auto state = std::make_unique<State>();
    if (target == "-") {
        state->handle = GetStdHandle(STD_ERROR_HANDLE);
    } else {
        state->handle = CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (state->handle == INVALID_HANDLE_VALUE) {
            error = LastErrorText(GetLastError());
            return nullptr;
        }
        state->owned = true;
    }
    if (state->handle == nullptr || state->handle == INVALID_HANDLE_VALUE) {
        error = "standard error is closed";
        return nullptr;
    }
    state->disk = GetFileType(state->handle) == FILE_TYPE_DISK;
    return std::unique_ptr<LogStream>(new LogStream(std::move(state)));
}

bool LogStream::Write(const char* data, size_t size)
{
    State& s = *m_state;
    if (s.interrupted && !s.disk) return false;
    HANDLE self = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.writer = self;
    }
    size_t at = 0;
    bool ok = true;
    while (at < size && (s.disk || !s.interrupted)) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(size - at < kAtomicBytes ? size - at : kAtomicBytes);
        if (!WriteFile(s.handle, data + at, piece, &written, nullptr)) {
            ok = false;
            break;
        }
        at += written;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.writer = nullptr;
    }
    if (self) CloseHandle(self);
    return ok && at == size;
}

void LogStream::Interrupt()
{
    State& s = *m_state;
    s.interrupted = true;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.writer && !s.disk) CancelSynchronousIo(s.writer);
}

}  // namespace sim::sys
