// The system services of sim/sys: the user's places from the environment, mapping a file and
// seeing it change, loading a library, the build id of a loaded object, terminal detection and
// the stop signals.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/sys/build_id.h"
#include "sim/sys/library.h"
#include "sim/sys/mappedfile.h"
#include "sim/sys/places.h"
#include "sim/sys/stop_signals.h"
#include "sim/sys/terminal.h"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
public:
    ~ScopedEnvironment()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Places, CacheAndConfigFoldersFollowTheEnvironment)
{
    struct Case {
        const char* what;
        std::optional<std::string> xdgCache, xdgConfig, home;
        std::string cache, config;
    };
    const Case cases[] = {
        {"xdg wins over home", "/x/cache", "/x/config", "/home/u", "/x/cache", "/x/config"},
        {"home when xdg is unset", std::nullopt, std::nullopt, "/home/u", "/home/u/.cache", "/home/u/.config"},
        {"an empty xdg counts as unset", "", "", "/home/u", "/home/u/.cache", "/home/u/.config"},
        {"nothing without either", std::nullopt, std::nullopt, std::nullopt, "", ""},
        {"an empty home is none", std::nullopt, std::nullopt, "", "", ""},
        {"each variable on its own", "/x/cache", std::nullopt, "/home/u", "/x/cache", "/home/u/.config"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env;
        env.Set("XDG_CACHE_HOME", c.xdgCache);
        env.Set("XDG_CONFIG_HOME", c.xdgConfig);
        env.Set("HOME", c.home);
        EXPECT_EQ(sim::sys::CacheFolder(), c.cache) << c.what;
        EXPECT_EQ(sim::sys::ConfigFolder(), c.config) << c.what;
    }
}

TEST(Places, ProgramFileIsThisTest)
{
    const std::string program = sim::sys::ProgramFile();
    ASSERT_FALSE(program.empty());
    EXPECT_TRUE(fs::equivalent(program, "/proc/self/exe"));
}

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("talvik_sys_test_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    fs::path m_dir;
};

TEST_F(MappedFileTest, MapsTheFileAsItIs)
{
    const std::string bytes = "<UANodeSet>\n" + std::string(20000, 'x') + "\n</UANodeSet>\n";
    const std::string path = Write("model.xml", bytes);
    sim::sys::MappedFile mapped;
    ASSERT_TRUE(mapped.Map(path));
    EXPECT_EQ(mapped.Bytes(), bytes);
    // Pages handed back are read again from the file when touched.
    mapped.Release(0, bytes.size());
    EXPECT_EQ(mapped.Bytes(), bytes);
    EXPECT_FALSE(mapped.Faulted());
    EXPECT_FALSE(mapped.Changed());
}

TEST_F(MappedFileTest, RefusesWhatCannotBeMapped)
{
    const std::string empty = Write("empty.xml", "");
    const std::string cases[] = {empty, (m_dir / "missing.xml").string(), m_dir.string()};
    for (const std::string& path : cases) {
        sim::sys::MappedFile mapped;
        EXPECT_FALSE(mapped.Map(path)) << path;
        EXPECT_TRUE(mapped.Bytes().empty()) << path;
    }
}

TEST_F(MappedFileTest, SeesTheFileChangedUnderIt)
{
    const std::string path = Write("model.xml", std::string(10000, 'a'));
    sim::sys::MappedFile mapped;
    ASSERT_TRUE(mapped.Map(path));
    std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    EXPECT_TRUE(mapped.Changed());
}

TEST_F(MappedFileTest, ATruncatedFileReadsAsZerosAndIsMarked)
{
    const size_t size = 3 * 65536;
    const std::string path = Write("model.xml", std::string(size, 'a'));
    sim::sys::MappedFile mapped;
    ASSERT_TRUE(mapped.Map(path));
    fs::resize_file(path, 100);
    // A read past the new end would end the process without the guard.
    EXPECT_EQ(mapped.Bytes()[size - 1], '\0');
    EXPECT_TRUE(mapped.Faulted());
    EXPECT_TRUE(mapped.Changed());
}

// The guard acts on its own faults only: a SIGBUS that is sent (kill -BUS, raise) or a fault on
// pages that are not a mapped model's goes to what was there before the guard, and the guard
// stays for the next file. Each case runs in a process of its own, which installs the guard over
// the disposition the case sets up.
int g_busSignals = 0;
sigjmp_buf g_busEscape;
void CountBusSignal(int, siginfo_t* info, void*)
{
    ++g_busSignals;
    if (info->si_code == BUS_ADRERR) siglongjmp(g_busEscape, 1);  // a fault would come again
}

// Maps the file, leaves it and its folder to the mapping alone (a process of a death test ends
// without the fixture's clean-up), and gives the means to truncate it.
int MapAndLetGo(sim::sys::MappedFile& mapped, const std::string& path, const fs::path& folder)
{
    if (!mapped.Map(path)) _exit(10);
    const int fd = ::open(path.c_str(), O_RDWR);
    fs::remove_all(folder);
    return fd;
}

// Sends SIGBUS twice, then reads the mapped file past its truncated end: exits 0 when the guard
// caught that read.
void SendThenReadTruncated(const std::string& path, const fs::path& folder)
{
    sim::sys::MappedFile mapped;
    const int fd = MapAndLetGo(mapped, path, folder);
    ::raise(SIGBUS);
    ::kill(::getpid(), SIGBUS);
    if (::ftruncate(fd, 100) != 0) _exit(11);
    const volatile char last = mapped.Bytes()[mapped.Bytes().size() - 1];
    _exit(last == '\0' && mapped.Faulted() ? 0 : 12);
}

TEST_F(MappedFileTest, ASentSigbusGoesToWhatWasThereAndTheGuardStays)
{
    // A fresh process for each case: the guard is installed over what the case sets up.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string path = Write("model.xml", std::string(3 * 65536, 'a'));
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, SIG_IGN);
            SendThenReadTruncated(path, m_dir);
        },
        ::testing::ExitedWithCode(0), "")
        << "ignored before the guard: still ignored, and the guard still there";
    EXPECT_EXIT(
        {
            struct sigaction counting {};
            counting.sa_sigaction = CountBusSignal;
            counting.sa_flags = SA_SIGINFO;
            sigemptyset(&counting.sa_mask);
            ::sigaction(SIGBUS, &counting, nullptr);
            sim::sys::MappedFile mapped;
            const int fd = MapAndLetGo(mapped, path, m_dir);
            ::raise(SIGBUS);
            ::kill(::getpid(), SIGBUS);
            if (g_busSignals != 2) _exit(20 + g_busSignals);
            // A fault on pages that are not the model's: the same file mapped by hand.
            void* other = ::mmap(nullptr, 3 * 65536, PROT_READ, MAP_PRIVATE, fd, 0);
            if (other == MAP_FAILED) _exit(13);
            if (::ftruncate(fd, 100) != 0) _exit(11);
            if (sigsetjmp(g_busEscape, 1) == 0) {
                const volatile char byte = static_cast<const char*>(other)[2 * 65536];
                (void)byte;
                _exit(14);  // no fault at all
            }
            if (g_busSignals != 3) _exit(30 + g_busSignals);
            // And the model's own pages are still guarded.
            const volatile char last = mapped.Bytes()[mapped.Bytes().size() - 1];
            _exit(last == '\0' && mapped.Faulted() && g_busSignals == 3 ? 0 : 12);
        },
        ::testing::ExitedWithCode(0), "")
        << "a handler before the guard: it gets every SIGBUS that is not the model's";
    EXPECT_EXIT(
        {
            ::signal(SIGBUS, SIG_DFL);
            SendThenReadTruncated(path, m_dir);
        },
        ::testing::KilledBySignal(SIGBUS), "")
        << "the default before the guard: a sent SIGBUS ends the process as it would have";
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(Library, AMissingFileGivesTheLoadersReason)
{
    const std::string path = (fs::temp_directory_path() / "talvik_no_such_library.so").string();
    std::string why;
    EXPECT_EQ(sim::sys::Library::Open(path, why), nullptr);
    EXPECT_NE(why.find("talvik_no_such_library.so"), std::string::npos) << why;
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
    EXPECT_FALSE(sim::sys::Library::IsLoaded(path));
}

TEST(Library, AFileThatIsNoLibraryIsRefused)
{
    const fs::path path = fs::temp_directory_path() / ("talvik_not_a_library_" + std::to_string(::getpid()) + ".so");
    std::ofstream(path) << "not a shared object\n";
    std::string why;
    EXPECT_EQ(sim::sys::Library::Open(path.string(), why), nullptr);
    EXPECT_FALSE(why.empty());
    fs::remove(path);
}

TEST(Library, SymbolsOfALoadedLibrary)
{
    std::string why;
    const auto library = sim::sys::Library::Open("libc.so.6", why);
    ASSERT_NE(library, nullptr) << why;
    EXPECT_TRUE(sim::sys::Library::IsLoaded("libc.so.6"));
    void* getpidAddress = library->Symbol("getpid");
    ASSERT_NE(getpidAddress, nullptr);
    EXPECT_EQ(library->Symbol("talvik_no_such_symbol"), nullptr);
    EXPECT_NE(sim::sys::Library::FileOf(getpidAddress).find("libc.so.6"), std::string::npos);
    EXPECT_EQ(sim::sys::Library::FileOf(nullptr), "");
}

bool IsLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(BuildId, OfTheObjectHoldingAnAddress)
{
    // The program and the C library are linked with a build id (the toolchain's default).
    static const int here = 0;
    const std::string own = sim::sys::BuildIdOfLoadedObject(&here);
    const std::string libc = sim::sys::BuildIdOfLoadedObject(reinterpret_cast<const void*>(&::getpid));
    for (const std::string& id : {own, libc}) {
        EXPECT_GE(id.size(), 16u) << id;
        EXPECT_EQ(id.size() % 2, 0u) << id;
        EXPECT_TRUE(IsLowerHex(id)) << id;
    }
    EXPECT_NE(own, libc);
    EXPECT_EQ(sim::sys::BuildIdOfLoadedObject(nullptr), "");
}

TEST(Terminal, PipesAndClosedDescriptorsAreNoTerminal)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(sim::sys::IsTerminal(fds[0]));
    EXPECT_FALSE(sim::sys::IsTerminal(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(sim::sys::IsTerminal(fds[0]));
    EXPECT_FALSE(sim::sys::IsTerminal(-1));
}

struct sigaction Handling(int signal)
{
    struct sigaction current {};
    ::sigaction(signal, nullptr, &current);
    return current;
}

void Marker(int) {}

constexpr std::chrono::seconds kGenerous{30};

TEST(StopSignals, AStopRequestIsTakenOnce)
{
    for (int signal : {SIGTERM, SIGINT}) {
        sim::sys::StopSignals stop;
        ASSERT_EQ(::raise(signal), 0);  // caught: the process goes on
        EXPECT_TRUE(stop.WaitFor(kGenerous)) << signal;
        EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(0))) << signal;
    }
}

TEST(StopSignals, NotifyFromAnotherThreadEndsTheWait)
{
    sim::sys::StopSignals stop;
    std::thread other([&stop] { stop.Notify(); });
    stop.Wait();
    other.join();
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(0)));
}

TEST(StopSignals, TheEarlierHandlingComesBack)
{
    struct sigaction marker {};
    marker.sa_handler = Marker;
    sigemptyset(&marker.sa_mask);
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
    struct sigaction oldPipe {};
    ::sigaction(SIGTERM, &marker, &oldTerm);
    ::sigaction(SIGINT, &marker, &oldInt);
    ::sigaction(SIGPIPE, &marker, &oldPipe);
    {
        sim::sys::StopSignals stop;
        sim::sys::BrokenPipeIgnored ignored;
        EXPECT_NE(Handling(SIGTERM).sa_handler, Marker);
        EXPECT_EQ(Handling(SIGPIPE).sa_handler, SIG_IGN);
    }
    EXPECT_EQ(Handling(SIGTERM).sa_handler, Marker);
    EXPECT_EQ(Handling(SIGINT).sa_handler, Marker);
    EXPECT_EQ(Handling(SIGPIPE).sa_handler, Marker);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

TEST(BrokenPipeIgnored, AWriteToAClosedPipeFailsInstead)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    {
        sim::sys::BrokenPipeIgnored ignored;
        errno = 0;
        EXPECT_EQ(::write(fds[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    ::close(fds[1]);
}

}  // namespace
