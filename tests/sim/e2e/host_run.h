// Runs a program of the build (the real talvik-host, or a script that starts it) as a user
// would, with its output captured through files so that neither stream can block.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace e2e {

struct HostRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Where the program's output goes besides the files that capture it.
struct Streams {
    std::string stdoutFile;  // not empty: standard output goes there instead ("/dev/full")
    bool stderrTerminal = false;  // standard error is a terminal (a pseudo-terminal read by the test)
    bool stdoutTerminal = false;  // standard output is that terminal too (what it shows lands in err)
    unsigned short columns = 0;  // not 0: the terminal says it is this wide
};

#ifdef _WIN32
// Runs program with the arguments; extraEnvironment ("NAME=value") comes on top of the test's own.
// Windows: the program is started with CreateProcess, its output going to files; a terminal or a
// stdoutFile cannot be given (the tests that need them are Linux's).
inline HostRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnvironment = {}, const Streams& streams = {})
{
    HostRun run;
    if (streams.stderrTerminal || streams.stdoutTerminal || !streams.stdoutFile.empty()) {
        ADD_FAILURE() << "no terminal or output file for a program on Windows";
        return run;
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("talvik-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64()));
    std::filesystem::create_directories(dir);
    const std::string outPath = (dir / "out").string(), errPath = (dir / "err").string();
    // The command line as the C runtime splits it again: each argument quoted, its quotes and the
    // backslashes before them escaped.
    std::string line;
    for (const std::string& arg : [&] {
             std::vector<std::string> all = {program};
             all.insert(all.end(), args.begin(), args.end());
             return all;
         }()) {
        if (!line.empty()) line += ' ';
        line += '"';
        size_t slashes = 0;
        for (const char c : arg) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(slashes * 2, '\\');
        line += '"';
    }
    // The extra variables for the child only: set here while it starts, then put back.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const std::string& entry : extraEnvironment) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        SetEnvironmentVariableA(
            name.c_str(), eq == std::string::npos || eq + 1 == entry.size() ? nullptr : entry.substr(eq + 1).c_str());
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        SetEnvironmentVariableA(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    CloseHandle(out);
    CloseHandle(err);
    EXPECT_TRUE(started) << "cannot start " << program << " (error " << GetLastError() << ")";
    if (started) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    run.out = ReadAll(outPath);
    run.err = ReadAll(errPath);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return run;
}

#else
// Runs program with the arguments; extraEnvironment ("NAME=value") comes on top of the test's own.
inline HostRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnvironment = {}, const Streams& streams = {})
{
    // TMPDIR is honoured through the standard library, so no folder of one machine is assumed.
    std::string dirPattern = (std::filesystem::temp_directory_path() / "talvik-e2e-XXXXXX").string();
    char* dir = dirPattern.data();
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string outPath = std::string(dir) + "/out", errPath = std::string(dir) + "/err";

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = extraEnvironment;
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    int terminal = -1;
    std::string terminalName;
    if (streams.stderrTerminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0) << "no pseudo-terminal";
        if (terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0) terminalName = ptsname(terminal);
        if (terminal >= 0 && streams.columns != 0) {
            winsize size{};
            size.ws_row = 24;
            size.ws_col = streams.columns;
            EXPECT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0) << "cannot set the terminal's size";
        }
    }
    // Held open by the test until the program is gone, so that the reader sees the end (EIO) only
    // after everything the program wrote.
    const int slave = terminalName.empty() ? -1 : open(terminalName.c_str(), O_RDWR | O_NOCTTY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string stdoutPath = streams.stdoutFile.empty() ? outPath : streams.stdoutFile;
    if (streams.stdoutTerminal && !terminalName.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, terminalName.c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!terminalName.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, terminalName.c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    HostRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    // The terminal is read while the program runs, so that it never blocks on a full one; once
    // the program is gone, reading its master side ends with EIO.
    std::string terminalText;
    std::thread reader;
    if (!terminalName.empty()) {
        reader = std::thread([&] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(terminal, buffer, sizeof buffer);
                if (n > 0) {
                    terminalText.append(buffer, static_cast<size_t>(n));
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;
                }
            }
        });
    }
    if (spawned == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    }
    if (slave >= 0) close(slave);
    if (reader.joinable()) reader.join();
    if (terminal >= 0) close(terminal);
    run.out = streams.stdoutTerminal ? std::string() : ReadAll(outPath);
    run.err = terminalName.empty() ? ReadAll(errPath) : terminalText;
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir);
    return run;
}

#endif

inline HostRun RunHost(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment = {},
                       const Streams& streams = {})
{
    return RunProgram(TALVIK_HOST_PATH, args, extraEnvironment, streams);
}

inline std::string Describe(const HostRun& run)
{
    return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

}  // namespace e2e
