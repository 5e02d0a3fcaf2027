// Runs a program of the build (the real talvik-host, or a script that starts it) as a user
// would, with its output captured through files so that neither stream can block.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

// Runs program with the arguments; extraEnvironment ("NAME=value") comes on top of the test's own.
inline HostRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnvironment = {})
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    HostRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << program;
    if (spawned == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    }
    run.out = ReadAll(outPath);
    run.err = ReadAll(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir);
    return run;
}

inline HostRun RunHost(const std::vector<std::string>& args) { return RunProgram(TALVIK_HOST_PATH, args); }

inline std::string Describe(const HostRun& run)
{
    return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

}  // namespace e2e
