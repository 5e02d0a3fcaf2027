// What the command line writes: standard output through one buffer that notices a failed write,
// the text escapes of a table or tree line, JSON strings, and the progress line on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace host::cli {

// Standard output, buffered. A failed write is kept (the first one's errno) and everything after
// it is dropped, so that the program can say so and end with a failure instead of claiming a
// success with a truncated file.
class Output {
public:
    explicit Output(int fd = 1) : m_fd(fd) {}
    ~Output() { Flush(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Appends to the buffer; writes it out once it holds enough, or when `soon` passed since the
    // last write (so that a long run shows its first lines early).
    void Write(std::string_view text)
    {
        m_buffer.append(text);
        if (m_buffer.size() >= kChunk) Flush();
    }
    Output& operator<<(std::string_view text)
    {
        Write(text);
        return *this;
    }
    Output& operator<<(char c)
    {
        m_buffer.push_back(c);
        if (m_buffer.size() >= kChunk) Flush();
        return *this;
    }
    // Writes out what is buffered when the last write is older than `after`.
    void FlushIfOlder(std::chrono::milliseconds after);
    // Writes out everything buffered. False once any write failed.
    bool Flush();
    bool failed() const { return m_errno != 0; }
    // "No space left on device": the first failed write's reason.
    std::string error() const;
    // What has been written or buffered so far, in bytes.
    uint64_t written() const { return m_total + m_buffer.size(); }

private:
    static constexpr size_t kChunk = 64 * 1024;
    int m_fd;
    std::string m_buffer;
    int m_errno = 0;
    uint64_t m_total = 0;
    std::chrono::steady_clock::time_point m_lastFlush = std::chrono::steady_clock::now();
};

// The program's one standard output.
Output& Stdout();

// A field of a text line: tab, newline and backslash as \t, \n and \\; every other C0 control
// and DEL as \xHH, and every C1 control (U+0080 to U+009F) as \u0080 to \u009F, so that a model's
// text cannot drive the terminal it is shown on.
std::string TextEscaped(std::string_view utf8);
// A message line for standard error: the same escapes, the tab kept as it is.
std::string MessageEscaped(std::string_view utf8);

// Appends `utf8` as a JSON string (quotes included). The text is valid UTF-8 already.
void AppendJsonString(std::string& out, std::string_view utf8);

// Whether the file descriptor is a terminal.
bool IsTerminal(int fd);
// Whether a control sequence may be written to the file descriptor: it is a terminal, and TERM
// is set and not "dumb" (a terminal that moves no cursor and erases nothing). Colour, should it
// ever come, also needs NO_COLOR unset or empty.
bool TakesControlSequences(int fd);
// The columns of the terminal on the file descriptor; `otherwise` when it is none or says none.
size_t TerminalWidth(int fd, size_t otherwise);

// A line on standard error that says what a long piece of work is doing: nothing for the first
// second (`after`; 0 shows it at once), then the text of `describe` rewritten in place every
// quarter second, and erased when the work ends. Runs only when standard error takes control
// sequences (TakesControlSequences) and `enabled`.
class Progress {
public:
    Progress(bool enabled, std::chrono::milliseconds after, std::function<std::string()> describe);
    ~Progress() { Stop(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Ends the line (erased if it was shown). Called by the destructor.
    void Stop();

private:
    void Run();
    void Show();

    std::function<std::string()> m_describe;
    std::chrono::milliseconds m_after;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_shown = false;
    std::thread m_thread;
};

}  // namespace host::cli
