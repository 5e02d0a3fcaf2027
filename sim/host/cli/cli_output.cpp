// The command line's standard output, escapes and progress line.
#include "sim/host/cli/cli_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/common/jsontext.h"
#include "sim/sys/terminal.h"

namespace host::cli {

// Once a write has failed, m_errno stays set and later calls drop the buffer without touching the
// descriptor, so output never resumes after a gap.
bool Output::Flush()
{
    if (m_errno != 0) {
        m_buffer.clear();
        return false;
    }
    // One write may take only part of the buffer. With 100 bytes buffered and 60 accepted, the
    // next round starts at offset 60 with 40 left.
    size_t at = 0;
    while (at < m_buffer.size()) {
        const ssize_t n = ::write(m_fd, m_buffer.data() + at, m_buffer.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in; m_errno must be nonzero for
            // the failure to stick.
            m_errno = n < 0 ? errno : EIO;
            break;
        }
        at += static_cast<size_t>(n);
    }
    // Counts only the bytes the descriptor accepted, so written() stays right after a failure part
    // way through.
    m_total += at;
    m_buffer.clear();
    m_lastFlush = std::chrono::steady_clock::now();
    return m_errno == 0;
}

void Output::FlushIfOlder(std::chrono::milliseconds after)
{
    if (!m_buffer.empty() && std::chrono::steady_clock::now() - m_lastFlush >= after) Flush();
}

std::string Output::error() const { return m_errno == 0 ? std::string() : std::strerror(m_errno); }

Output& Stdout()
{
    // Built on first use and flushed by its destructor at normal exit. That flush has nobody to
    // return its result to, so a caller that wants to report a failure must call Flush() itself
    // beforehand.
    static Output out(1);
    return out;
}

namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits)
{
    // Room for a two-character prefix, the eight hex digits of a 32-bit value and the terminating
    // null.
    char text[12];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
    out += text;
}

std::string Escaped(std::string_view utf8, bool keepTab)
{
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += keepTab ? "\t" : "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            AppendHex(out, "\\x", c, 2);
        } else if (c == 0xc2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9f) {
            // U+0080..U+009F in UTF-8: C2 80..C2 9F.
            AppendHex(out, "\\u", static_cast<unsigned char>(utf8[++i]), 4);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string TextEscaped(std::string_view utf8) { return Escaped(utf8, false); }

std::string MessageEscaped(std::string_view utf8) { return Escaped(utf8, true); }

void AppendJsonString(std::string& out, std::string_view utf8) { sim::json::AppendString(out, utf8); }

bool IsTerminal(int fd) { return sim::sys::IsTerminal(fd); }

bool TakesControlSequences(int fd)
{
    if (!IsTerminal(fd)) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

size_t TerminalWidth(int fd, size_t otherwise)
{
    const unsigned columns = sim::sys::TerminalColumns(fd);
    return columns == 0 ? otherwise : columns;
}

// ---- progress ----

Progress::Progress(bool enabled, std::chrono::milliseconds after, std::function<std::string()> describe)
    : m_describe(std::move(describe)), m_after(after)
{
    if (!enabled || !TakesControlSequences(2)) return;
    // Shown at once when asked to show at once, so that what is shown does not depend on timing.
    if (m_after.count() == 0) Show();
    // Started last, after any first Show(), so that call needs no lock.
    m_thread = std::thread([this] { Run(); });
}

void Progress::Show()
{
    // Carriage return, the text, and an erase to the end of the line: the line is rewritten.
    const std::string line = "\rtalvik-host: " + MessageEscaped(m_describe()) + "\x1b[K";
    if (::write(2, line.data(), line.size()) == static_cast<ssize_t>(line.size())) m_shown = true;
}

void Progress::Stop()
{
    {
        // The flag changes under the mutex so that Run() cannot miss the wake-up between testing
        // it and going to sleep. A second Stop() finds the thread already joined and does nothing
        // more.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void Progress::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Stopped within the initial delay: nothing was shown, so there is nothing to erase. A line
    // already shown by the constructor skips the delay.
    if (!m_shown && m_wake.wait_for(lock, m_after, [this] { return m_stop; })) return;
    while (!m_stop) {
        // Runs m_describe with m_mutex held, so Stop() waits until it returns, and a describe that
        // called Stop() would deadlock.
        Show();
        m_wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; });
    }
    if (m_shown) {
        const char erase[] = "\r\x1b[K";
        if (::write(2, erase, sizeof erase - 1) < 0) return;
    }
}

}  // namespace host::cli
