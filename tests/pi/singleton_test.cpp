// Counted activation of the shared component base: call sequences, hook results, unbalanced use
// and two threads activating at once.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pi/singletoncomponent.h"
#include "tests/common/trace_capture.h"

namespace {

using fwtest::TraceCapture;
using Log = std::vector<std::string>;

// Records its hooks into a log that outlives it; the first-activation hook answers from a list.
class CTestSingleton final : public PI::CSingletonComponent {
public:
    // The log is borrowed and has to outlive the object, because the destructor still writes to
    // it. Each call of the first-activation hook uses up one entry of firstResults, while
    // lastResult is the answer to every last deactivation.
    CTestSingleton(Log* log, std::vector<int32_t> firstResults, int32_t lastResult)
        : m_log(log), m_firstResults(std::move(firstResults)), m_lastResult(lastResult)
    {
    }
    // The mark shows when destruction happens relative to the steps: in DestroyedWhileActive it
    // directly follows "Release", with no OnLastDeactivation before it.
    ~CTestSingleton() override { m_log->push_back("~"); }

    int32_t OnFirstActivation() override
    {
        m_log->push_back("OnFirstActivation");
        // Once the list is used up the hook succeeds. With {KO_R_FAIL} the first call fails and a
        // retry gets 0; an empty list succeeds from the start.
        if (m_next < m_firstResults.size()) return m_firstResults[m_next++];
        return 0;
    }
    int32_t OnLastDeactivation() override
    {
        m_log->push_back("OnLastDeactivation");
        return m_lastResult;
    }

private:
    Log* m_log;
    std::vector<int32_t> m_firstResults;
    size_t m_next = 0;
    int32_t m_lastResult;
};

// One step of a sequence: 'A' Activate, 'D' Deactivate, 'X' drop the last reference.
struct SequenceCase {
    const char* name;
    std::vector<int32_t> firstResults;
    int32_t lastResult;
    std::string steps;
    std::vector<int32_t> results;  // of each 'A' and 'D'
    std::vector<uint32_t> activations;  // count after each 'A' and 'D'
    // Step marks and hook names in one list, so a case fixes which call ran which hook, and also
    // which call ran none.
    Log log;
    std::vector<std::string> traces;
};

// Keeps test listings readable: a case prints as its name, not as raw bytes.
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

// TraceCapture already is the test fixture, so WithParamInterface is enough to add the parameter;
// TestWithParam would bring in a second ::testing::Test base.
class SingletonSequence : public TraceCapture, public ::testing::WithParamInterface<SequenceCase> {};

// Plays the steps of one case on a fresh component, then compares results, counts, log and traces
// as whole lists, so a surplus entry fails as well as a missing one.
TEST_P(SingletonSequence, Runs)
{
    const SequenceCase& c = GetParam();
    Log log;
    auto* component = new CTestSingleton(&log, c.firstResults, c.lastResult);
    IKoComponentLifecycle* lifecycle = component->LifecycleInterface();
    // A new object starts without a reference, so this first AddRef gives 1. The matching Release
    // is either the 'X' step or the one at the end of the test, and it destroys the object.
    ASSERT_EQ(lifecycle->AddRef(), 1u);
    bool alive = true;

    std::vector<int32_t> results;
    std::vector<uint32_t> activations;
    for (const char step : c.steps) {
        if (step == 'A') {
            // Written before the call, so that a hook run by Activate appears after the step that
            // caused it.
            log.push_back("Activate");
            results.push_back(lifecycle->Activate());
        } else if (step == 'D') {
            log.push_back("Deactivate");
            results.push_back(lifecycle->Deactivate());
        } else {
            log.push_back("Release");
            // This Release deletes the component. The continue below then skips the count, which
            // would be read from a destroyed object; that is why "AADX" expects three results and
            // three counts for four steps.
            EXPECT_EQ(lifecycle->Release(), 0u);
            alive = false;
            continue;
        }
        activations.push_back(component->ActivationCountForTest());
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(activations, c.activations);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(Texts(), c.traces);
    for (const sim::trace::Record& record : Records()) {
        EXPECT_EQ(record.product, "PI");
        EXPECT_EQ(record.module, "Basics");
        EXPECT_EQ(record.level, 2);
    }
    // After an 'X' step the pointer dangles, so this part runs just for the sequences that still
    // own their reference.
    if (alive) {
        // Balanced sequences leave the component inactive: its destruction traces nothing more.
        ClearRecords();
        lifecycle->Release();
        EXPECT_TRUE(Records().empty());
    }
}

constexpr int32_t kInvalidArguments = KO_R_INVALID_ARGUMENTS;

// In FailingHookIsRetried the first 'A' returns the hook's failure and the count stays 0, so the
// second 'A' runs the hook again, gets 0 and counts to 1. In PositiveHookResultOnFirstCallOnly the
// 5 is passed on but counts as success: the count becomes 1, and the second 'A' returns 0 without
// running the hook. The lambda at the end turns each case's name into its test name, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Table, SingletonSequence,
    ::testing::Values(
        SequenceCase{"PairedTwice",
                     {},
                     0,
                     "AADD",
                     {0, 0, 0, 0},
                     {1, 2, 1, 0},
                     {"Activate", "OnFirstActivation", "Activate", "Deactivate", "Deactivate", "OnLastDeactivation"},
                     {}},
        SequenceCase{"DeactivateFirst",
                     {},
                     0,
                     "DAD",
                     {0, 0, 0},
                     {0, 1, 0},
                     {"Deactivate", "Activate", "OnFirstActivation", "Deactivate", "OnLastDeactivation"},
                     {"Component already deactivated"}},
        SequenceCase{"DeactivateTooOften",
                     {},
                     0,
                     "ADD",
                     {0, 0, 0},
                     {1, 0, 0},
                     {"Activate", "OnFirstActivation", "Deactivate", "OnLastDeactivation", "Deactivate"},
                     {"Component already deactivated"}},
        SequenceCase{
            "FailingHookIsRetried",
            {kInvalidArguments},
            0,
            "AAD",
            {kInvalidArguments, 0, 0},
            {0, 1, 0},
            {"Activate", "OnFirstActivation", "Activate", "OnFirstActivation", "Deactivate", "OnLastDeactivation"},
            {}},
        SequenceCase{"FailedActivationNeedsNoDeactivation",
                     {KO_R_FAIL},
                     0,
                     "AD",
                     {KO_R_FAIL, 0},
                     {0, 0},
                     {"Activate", "OnFirstActivation", "Deactivate"},
                     {"Component already deactivated"}},
        SequenceCase{"PositiveHookResultOnFirstCallOnly",
                     {5},
                     0,
                     "AADD",
                     {5, 0, 0, 0},
                     {1, 2, 1, 0},
                     {"Activate", "OnFirstActivation", "Activate", "Deactivate", "Deactivate", "OnLastDeactivation"},
                     {}},
        SequenceCase{"FailingLastHookIsIgnored",
                     {},
                     KO_R_FAIL,
                     "ADAD",
                     {0, 0, 0, 0},
                     {1, 0, 1, 0},
                     {"Activate", "OnFirstActivation", "Deactivate", "OnLastDeactivation", "Activate",
                      "OnFirstActivation", "Deactivate", "OnLastDeactivation"},
                     {}},
        SequenceCase{"DestroyedWhileActive",
                     {},
                     0,
                     "AADX",
                     {0, 0, 0},
                     {1, 2, 1},
                     {"Activate", "OnFirstActivation", "Activate", "Deactivate", "Release", "~"},
                     {"Missing number of deactivations. 1"}}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

#ifdef __linux__
// Whether the second thread sleeps on the activation lock is read from /proc, which only Linux has.

// The scheduler state of one of this process's threads ('S' while it sleeps on a lock).
char ThreadState(pid_t tid)
{
    // The line has the form "pid (name) state ...", and the name may itself contain spaces and
    // parentheses. Searching for the last ')' copes with that: in "12 (a) b) S 1" the state is two
    // characters after it.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    // A thread that has ended leaves no file to read, so the text is empty and the answer is '?',
    // which no caller takes for sleeping.
    if (close == std::string::npos || close + 2 >= text.size()) return '?';
    return text[close + 2];
}

// The first activation's hook holds the component until the second thread has entered Activate
// and is asleep (on the activation lock), or has itself reached the hook.
class CBlockingSingleton final : public PI::CSingletonComponent {
public:
    int32_t OnFirstActivation() override
    {
        // Counted before anything else, so that a second thread reaching the hook raises the count
        // to 2 and ends the first thread's loop below.
        const int calls = ++m_hookCalls;
        if (calls == 1) {
            {
                // The flag is set under the mutex WaitHookEntered waits with, so the wake-up
                // cannot fall between its check and its sleep. The lock is given up before the
                // loop, or the test thread could not go on to start the second thread.
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_hookEntered = true;
            }
            m_changed.notify_all();
            // The limit keeps a missing second thread from hanging the test: the loop ends with
            // m_sawSecondWaiting still false, which the test reports.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline && m_hookCalls.load() < 2) {
                const pid_t tid = m_secondTid.load();
                // An id of 0 means that the second thread has not announced itself yet.
                if (tid != 0 && ThreadState(tid) == 'S') {
                    m_sawSecondWaiting = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
        return 0;
    }
    int32_t OnLastDeactivation() override { return 0; }

    void WaitHookEntered()
    {
        // The predicate covers the case where the hook was entered before this call: the wait then
        // returns at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_hookEntered; }));
    }

    // These are atomic because the hook's thread, the second thread and the test share them
    // without holding m_mutex.
    std::atomic<int> m_hookCalls{0};
    std::atomic<pid_t> m_secondTid{0};
    std::atomic<bool> m_sawSecondWaiting{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hookEntered = false;
};

// The first thread is known to be inside the hook before the second one starts, so the two
// activations really overlap. The second must wait and then just raise the count to 2, with the
// hook run once.
TEST(SingletonConcurrency, SecondActivationWaitsForTheFirstAndOnlyCounts)
{
    CKoPtr<IKoComponentLifecycle> ptrComponent;
    auto* component = new CBlockingSingleton();
    ptrComponent = component->LifecycleInterface();

    // Starts at -1, so a thread that never stored its result is not mistaken for a success, which
    // is 0.
    std::atomic<int32_t> firstResult{-1};
    std::atomic<int32_t> secondResult{-1};
    std::thread first([&] { firstResult = ptrComponent->Activate(); });
    component->WaitHookEntered();
    std::thread second([&] {
        // The kernel's thread id is needed, since that is what names the directories under
        // /proc/self/task; std::thread ids do not. It is stored before Activate, because
        // afterwards this thread may be asleep.
        component->m_secondTid = static_cast<pid_t>(syscall(SYS_gettid));
        secondResult = ptrComponent->Activate();
    });
    first.join();
    second.join();

    EXPECT_TRUE(component->m_sawSecondWaiting.load()) << "the second Activate was not seen waiting";
    EXPECT_EQ(component->m_hookCalls.load(), 1);
    EXPECT_EQ(firstResult.load(), 0);
    EXPECT_EQ(secondResult.load(), 0);
    EXPECT_EQ(component->ActivationCountForTest(), 2u);
    // Two successful activations need two deactivations, even though the hook ran once.
    EXPECT_EQ(ptrComponent->Deactivate(), 0);
    EXPECT_EQ(ptrComponent->Deactivate(), 0);
    EXPECT_EQ(component->ActivationCountForTest(), 0u);
}
#endif  // __linux__

}  // namespace
