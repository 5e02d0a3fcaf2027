// The Windows sides of sim/sys: the user's places, a model file that nobody may change while it is
// mapped, a library that fails to load without a dialog, the build id of a PE file, terminal
// detection and the stop. (sys_test.cpp holds the POSIX sides' tests.)
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sim/sys/build_id.h"
#include "sim/sys/library.h"
#include "sim/sys/mappedfile.h"
#include "sim/sys/places.h"
#include "sim/sys/stop_signals.h"
#include "sim/sys/terminal.h"

namespace {

namespace fs = std::filesystem;

// LOCALAPPDATA is set to a known path, then cleared, and CacheFolder must follow both at once, so
// it cannot keep an earlier answer. EXPECT does not leave the test on a failure, so the line that
// puts the variable back is still reached.
TEST(Places, CacheIsTheLocalApplicationDataAndConfigTheRoamingOne)
{
    const char* saved = std::getenv("LOCALAPPDATA");
    // Copied right away, because the pointer from getenv need not outlive the _putenv_s calls that
    // follow.
    const std::string before = saved ? saved : "";
    _putenv_s("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local");
    EXPECT_EQ(sim::sys::CacheFolder(), "C:\\Users\\u\\AppData\\Local");
    // In the Windows C runtime an empty value removes the variable, so this is the unset case. For
    // the same reason, putting back an empty `before` leaves it unset.
    _putenv_s("LOCALAPPDATA", "");
    EXPECT_EQ(sim::sys::CacheFolder(), "");
    _putenv_s("LOCALAPPDATA", before.c_str());
    const char* roaming = std::getenv("APPDATA");
    EXPECT_EQ(sim::sys::ConfigFolder(), roaming ? roaming : "");
}

TEST(Places, ProgramFileIsThisTest)
{
    const std::string program = sim::sys::ProgramFile();
    ASSERT_FALSE(program.empty());
    // Ties the test to the name of its executable: renaming the build target means changing this
    // string too.
    EXPECT_EQ(fs::path(program).filename().string(), "test_sys.exe");
}

// The process id in the folder's name keeps parallel runs apart. A MappedFile local to a test body
// is destroyed before TearDown, which matters because Windows does not delete a file that is still
// mapped.
class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("talvik_sys_test_" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const fs::path path = m_dir / name;
        // The stream is a temporary, closed at the end of this statement, so no writer is left
        // open when a test maps the path. Binary mode keeps "\n" from growing to "\r\n", which
        // would break the comparison with `bytes`.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    fs::path m_dir;
};

TEST_F(MappedFileTest, MapsTheFileAsItIsAndRefusesWhatCannotBeMapped)
{
    const std::string bytes = "<UANodeSet>\n" + std::string(20000, 'x') + "\n</UANodeSet>\n";
    const std::string path = Write("model.xml", bytes);
    {
        sim::sys::MappedFile mapped;
        ASSERT_TRUE(mapped.Map(path));
        EXPECT_EQ(mapped.Bytes(), bytes);
        // Gives back the whole range: 12 + 20000 + 14 = 20026 bytes, five pages of 4096. Reading
        // it again must still give the same content.
        mapped.Release(0, bytes.size());
        EXPECT_EQ(mapped.Bytes(), bytes);
        EXPECT_FALSE(mapped.Changed());
    }
    // Three kinds of refusal: a file of no length, a path that does not exist and a folder. Each
    // must leave Bytes() empty as well as return false.
    for (const std::string& refused : {Write("empty.xml", ""), (m_dir / "missing.xml").string(), m_dir.string()}) {
        sim::sys::MappedFile mapped;
        EXPECT_FALSE(mapped.Map(refused)) << refused;
        EXPECT_TRUE(mapped.Bytes().empty()) << refused;
    }
}

TEST_F(MappedFileTest, NobodyWritesTheFileWhileItIsMapped)
{
    const std::string path = Write("model.xml", std::string(10000, 'a'));
    sim::sys::MappedFile mapped;
    ASSERT_TRUE(mapped.Map(path));
    // An editor saving in place cannot open it for writing, nor cut it short.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    // The attempted open shares reading and writing itself, so the refusal comes from what the
    // mapping's side does not share.
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_EQ(mapped.Bytes(), std::string(10000, 'a'));
    EXPECT_FALSE(mapped.Changed());
}

TEST_F(MappedFileTest, AFileOpenForWritingIsReadAndSeenChanged)
{
    const std::string path = Write("model.xml", std::string(10000, 'a'));
    // Another process has it open for writing already: it cannot be mapped safely, so it is read.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    sim::sys::MappedFile mapped;
    ASSERT_TRUE(mapped.Map(path));
    EXPECT_EQ(mapped.Bytes(), std::string(10000, 'a'));
    // The baseline for the check below: a writer that is merely open is no change, only its four
    // bytes are, taking the file from 10000 to 10004.
    EXPECT_FALSE(mapped.Changed());
    // It writes on: grown, the file is changed.
    SetFilePointer(writer, 0, nullptr, FILE_END);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "more", 4, &written, nullptr));
    EXPECT_TRUE(mapped.Changed());
    CloseHandle(writer);
}

TEST(Library, AMissingOrForeignFileIsRefusedWithTheReason)
{
    const fs::path missing = fs::temp_directory_path() / "talvik_no_such_library.dll";
    std::string why;
    EXPECT_EQ(sim::sys::Library::Open(missing.string(), why), nullptr);
    EXPECT_NE(why.find("talvik_no_such_library.dll"), std::string::npos) << why;
    EXPECT_NE(why.find("no such file"), std::string::npos) << why;
    EXPECT_FALSE(sim::sys::Library::IsLoaded(missing.string()));

    const fs::path foreign =
        fs::temp_directory_path() / ("talvik_not_a_library_" + std::to_string(GetCurrentProcessId()) + ".dll");
    std::ofstream(foreign) << "not a DLL\n";
    // Emptied so that the text checked next can only come from the second Open.
    why.clear();
    EXPECT_EQ(sim::sys::Library::Open(foreign.string(), why), nullptr);
    EXPECT_NE(why.find("error "), std::string::npos) << why;
    fs::remove(foreign);
}

TEST(Library, SymbolsOfALoadedLibrary)
{
    std::string why;
    // Every Win32 process has kernel32.dll loaded, so the test needs no library of its own.
    const auto library = sim::sys::Library::Open("C:\\windows\\system32\\kernel32.dll", why);
    ASSERT_NE(library, nullptr) << why;
    void* address = library->Symbol("GetCurrentProcessId");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(library->Symbol("talvik_no_such_symbol"), nullptr);
    const std::string file = sim::sys::Library::FileOf(address);
    // The search is case-sensitive, so the path must give the name in lower case.
    EXPECT_NE(file.find("kernel32.dll"), std::string::npos) << file;
    EXPECT_EQ(sim::sys::Library::FileOf(nullptr), "");
}

TEST(BuildId, OfThisProgram)
{
    // Static, so that its address lies in the program's image and not on a thread's stack, which
    // belongs to no loaded object.
    static const int here = 0;
    const std::string own = sim::sys::BuildIdOfLoadedObject(&here);
    // 32 digits are 16 bytes at two lower-case hex digits each.
    EXPECT_EQ(own.size(), 32u) << own;
    EXPECT_EQ(own.find_first_not_of("0123456789abcdef"), std::string::npos) << own;
    EXPECT_EQ(sim::sys::BuildIdOfLoadedObject(nullptr), "");
}

TEST(Terminal, OtherDescriptorsAreNoTerminal)
{
    EXPECT_FALSE(sim::sys::IsTerminal(-1));
    EXPECT_FALSE(sim::sys::IsTerminal(7));
}

TEST(StopSignals, ARequestIsTakenOnceAndNotifyEndsTheWait)
{
    sim::sys::StopSignals stop;
    // A zero timeout only polls: with no request made yet, the answer is false.
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(0)));
    stop.Notify();
    // The notice came before the wait and is kept until taken; this call takes it, so the next
    // poll finds nothing.
    EXPECT_TRUE(stop.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(stop.WaitFor(std::chrono::milliseconds(0)));
    // Notify may run before or after Wait begins, and the wait must end either way.
    std::thread later([&] { stop.Notify(); });
    stop.Wait();
    later.join();
}

}  // namespace
