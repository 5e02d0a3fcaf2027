// Fakes and helpers of the method tests: counting source plug-ins registered with the foundation, a
// recording argument list, trace capture, and one description per method for the shared tables.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/kobject.h"
#include "pi/pi_interfaces.h"
#include "pi/pluginkeys.h"
#include "platform/kocore.h"
#include "platform/reporting.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"
#include "sim/kocore/kocore_sim.h"
#include "talviklib/cpmgetchildren.h"
#include "talviklib/cpmgethierarchiesreadreply.h"
#include "talviklib/cpmnodereadreply.h"
#include "talviklib/repcpmgethierarchies.h"
#include "tests/common/trace_capture.h"
#include "tests/common/view_source_slots.h"
#include "tests/talviklib/fakes.h"

namespace methods_test {

using replies_test::CallLog;
using replies_test::Counted;
using replies_test::RecordingPromise;

// How a fake source answers; deactivate results are consumed one per call (0 once used up).
struct SourceConfig {
    // With false, a query for the source's own id falls through to Counted<I>::QueryInterface,
    // which lets a test register a plug-in that does not answer as a source.
    bool answersSourceInterface = true;
    int32_t activateResult = KO_R_OK;
    int32_t initializeResult = KO_R_OK;
    std::deque<int32_t> deactivateResults;
    int32_t readResult = KO_R_OK;  // GetHierarchies / GetChildren
    bool keepReply = false;  // hold the reply after the read call, as a platform does
};

// Shared behaviour of both fake sources: the call log, the configured answers, the overlap check.
template <class I> class FakeSourceBase : public Counted<I> {
public:
    FakeSourceBase(const UUID& iid, SourceConfig config) : m_iid(iid), m_config(std::move(config)) {}

    int32_t QueryInterface(const UUID& iid, void** ppv) override
    {
        // A null ppv or a foreign id is left to the base class. On a match the reference is taken
        // before the pointer goes out, so the caller owes one Release; tests check that balance
        // through Refs().
        if (ppv && m_config.answersSourceInterface && KoIsEqualUUID(iid, m_iid)) {
            this->AddRef();
            *ppv = static_cast<I*>(this);
            return KO_R_OK;
        }
        return Counted<I>::QueryInterface(iid, ppv);
    }
    int32_t Activate() override
    {
        // Logged before the configured result is returned, so a failing activation still shows in
        // Calls() as an entry without a following Initialize.
        m_log.Add("Activate");
        return m_config.activateResult;
    }
    int32_t Deactivate() override
    {
        m_log.Add("Deactivate");
        // The lock makes parallel calls take different results. With {A, B} queued, the first call
        // returns A, the second B and the third KO_R_OK, because the queue is empty by then.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_config.deactivateResults.empty()) return KO_R_OK;
        const int32_t hr = m_config.deactivateResults.front();
        m_config.deactivateResults.pop_front();
        return hr;
    }
    int32_t Initialize(void* p) override
    {
        // Logs whether the pointer was null and not its value, so that the entry is a fixed text
        // which tests can compare.
        m_log.Add(p ? "Initialize(pointer)" : "Initialize(nullptr)");
        return m_config.initializeResult;
    }

    std::vector<std::string> Calls() const { return m_log.Entries(); }
    // Read calls that ran while another read call of this source was still inside.
    uint32_t Overlaps() const { return m_overlaps.load(); }

protected:
    // Brackets one read call; the method must serialise them.
    class ReadScope {
    public:
        // exchange sets the flag and returns its former value. Call A finds false and counts
        // nothing; call B, entering while A is still inside, finds true and adds one overlap.
        explicit ReadScope(FakeSourceBase& source) : m_source(source)
        {
            if (m_source.m_inside.exchange(true)) m_source.m_overlaps.fetch_add(1);
        }
        // The flag is one bit and not a depth: the first of two overlapping reads to leave clears
        // it for both. The first overlap is therefore certain to be counted, but a value above
        // zero is no exact number of collisions.
        ~ReadScope() { m_source.m_inside.store(false); }

    private:
        FakeSourceBase& m_source;
    };

    // Read without m_mutex by the derived classes. That holds because readResult and keepReply
    // stay as constructed; deactivateResults is the one part that changes later, and Deactivate
    // takes the lock for it.
    const SourceConfig& Config() const { return m_config; }
    CallLog m_log;

private:
    const UUID m_iid;
    SourceConfig m_config;
    std::mutex m_mutex;
    // Held per source object, so reads of two different sources may run at the same time without
    // being counted as an overlap.
    std::atomic<bool> m_inside{false};
    std::atomic<uint32_t> m_overlaps{0};
};

class FakeCpmSource final : public FakeSourceBase<PI::ICpmSource> {
public:
    explicit FakeCpmSource(SourceConfig config = {}) : FakeSourceBase(PI::IID_ICpmSource, std::move(config))
    {
        m_label = "cpm source";
    }
    // Lets go of a kept reply while the fake is still whole, instead of leaving that to the
    // destruction of its members.
    ~FakeCpmSource() { DropReply(); }

    int32_t GetHierarchies(PI::ICpmHierarchyReadReply* pReply) override
    {
        // Declared first so that it is destroyed last: the logging and the storing of the reply
        // both lie inside the bracket that detects overlapping reads.
        ReadScope scope(*this);
        m_log.Add("GetHierarchies");
        if (Config().keepReply) {
            std::lock_guard<std::mutex> lock(m_replyMutex);
            // There is one slot, so a second read replaces the reply kept from the first. A test
            // that needs both must fetch the first through Reply() before it triggers the next
            // read.
            m_ptrReply = pReply;
        }
        return Config().readResult;
    }

    CKoPtr<PI::ICpmHierarchyReadReply> Reply() const
    {
        // The pointer is copied under the lock, so the test can call the reply afterwards without
        // holding the mutex.
        std::lock_guard<std::mutex> lock(m_replyMutex);
        return m_ptrReply;
    }
    void DropReply()
    {
        // Declared before the lock, hence destroyed after it: if this was the last reference, the
        // reply's destructor runs with the mutex free and may lead back into this source without a
        // deadlock. The swap leaves the member null, so a second DropReply does nothing.
        CKoPtr<PI::ICpmHierarchyReadReply> reply;
        std::lock_guard<std::mutex> lock(m_replyMutex);
        reply.swap(m_ptrReply);
    }

private:
    mutable std::mutex m_replyMutex;
    CKoPtr<PI::ICpmHierarchyReadReply> m_ptrReply;
};

// What GetChildren saw of its arguments, taken during the call.
struct ChildrenCall {
    REF parent = nullptr;  // the pointer only: the REF is not ours to read after the call
    bool parentNull = true;
    // Stays all zero when the parent is null; parentNull is what tells that case from a REF whose
    // six fields are zero.
    std::array<uint32_t, 6> parentFields{};
    void* p2 = nullptr;
    // Starts at -1 because the method under test passes 0, so a record that was not filled in
    // cannot look like a correct call.
    int32_t n3 = -1;
    void* p4 = nullptr;
    uint32_t lcid = 0;
    // Number of REFs alive in the simulated core at the moment of the call, those of the argument
    // list included. Comparing it with the count after the call shows whether a temporary copy was
    // destroyed.
    int64_t liveRefs = 0;
};

// Of this interface's operations GetChildren is the one with a working answer; a call that arrives
// in ReservedSlot makes the running test fail.
class FakeViewSource final : public testcommon::ViewSourceSlots<FakeSourceBase<PI::IViewSource>> {
public:
    explicit FakeViewSource(SourceConfig config = {}) : ViewSourceSlots(PI::IID_IViewSource, std::move(config))
    {
        m_label = "view source";
    }
    ~FakeViewSource() { DropReply(); }

    int32_t GetChildren(REF parent, void* p2, int32_t n3, void* p4, uint32_t lcid,
                        PI::IViewNodeReadReply* pReply) override
    {
        ReadScope scope(*this);
        m_log.Add("GetChildren");
        ChildrenCall call;
        call.parent = parent;
        call.parentNull = parent == nullptr;
        if (parent)
            for (size_t i = 0; i < 6; ++i) call.parentFields[i] = parent->m_fields[i];
        call.p2 = p2;
        call.n3 = n3;
        call.p4 = p4;
        call.lcid = lcid;
        call.liveRefs = KoSimLiveRefs();
        // One lock covers the record and the kept reply. The record is stored before readResult is
        // returned, so a read configured to fail also leaves its ChildrenCall behind.
        std::lock_guard<std::mutex> lock(m_replyMutex);
        m_children.push_back(call);
        if (Config().keepReply) m_ptrReply = pReply;
        return Config().readResult;
    }

    std::vector<ChildrenCall> ChildrenCalls() const
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        return m_children;
    }
    CKoPtr<PI::IViewNodeReadReply> Reply() const
    {
        std::lock_guard<std::mutex> lock(m_replyMutex);
        return m_ptrReply;
    }
    void DropReply()
    {
        CKoPtr<PI::IViewNodeReadReply> reply;
        std::lock_guard<std::mutex> lock(m_replyMutex);
        reply.swap(m_ptrReply);
    }

private:
    int32_t ReservedSlot(int slot) override
    {
        // ADD_FAILURE marks the test as failed but does not stop it, so the caller still needs a
        // proper result code to go on with.
        ADD_FAILURE() << "IViewSource slot " << slot << " called";
        return KO_R_NOT_IMPLEMENTED;
    }

    mutable std::mutex m_replyMutex;
    std::vector<ChildrenCall> m_children;
    CKoPtr<PI::IViewNodeReadReply> m_ptrReply;
};

// One argument as the host gives it.
struct Arg {
    // kEmpty is a value without a type, while kNullRef has the REF type and a null pointer: it
    // passes a test of the type and has to be caught by a test of the pointer.
    enum class Kind { kEmpty, kInt32, kUInt32, kString, kRef, kNullRef } kind;
    // 64 bits wide so that both integer kinds fit unchanged: -1 as Int32 and 4294967295 as UInt32
    // stay distinct until Make casts them back.
    int64_t number = 0;
    // Not owned: the text must stay valid until the RecordingArguments constructor has turned it
    // into a string value.
    const char* text = nullptr;

    static Arg Empty() { return {Kind::kEmpty}; }
    static Arg Int32(int32_t v) { return {Kind::kInt32, v}; }
    static Arg UInt32(uint32_t v) { return {Kind::kUInt32, v}; }
    static Arg String(const char* s) { return {Kind::kString, 0, s}; }
    static Arg Ref() { return {Kind::kRef}; }  // fields 1..6
    static Arg NullRef() { return {Kind::kNullRef}; }
};

// Six different values, so that a swapped, dropped or repeated field shows up in
// ChildrenCall::parentFields.
constexpr std::array<uint32_t, 6> kRefFields = {1, 2, 3, 4, 5, 6};

// The host's argument list: owns its values, hands out copies, records what it was asked.
class RecordingArguments final : public Counted<REP::IReportingArguments> {
public:
    explicit RecordingArguments(const std::vector<Arg>& args)
    {
        m_label = "arguments";
        for (const Arg& arg : args) m_values.push_back(Make(arg));
    }
    ~RecordingArguments()
    {
        // Clears the list's own values. The copies that GetArgument gave out belong to whoever
        // asked for them.
        for (KOVARIANT& value : m_values) KoVariantClear(&value);
    }

    void FailCount(int32_t hr) { m_countResult = hr; }
    void FailGetArgument(uint32_t index, int32_t hr)
    {
        // Widened to 64 bits so that -1 can mean "no failing index" without colliding with a real
        // one: even index 0xffffffff becomes 4294967295.
        m_failIndex = static_cast<int64_t>(index);
        m_failResult = hr;
    }

    // Runs during Count, between the method's not-active test and its source call.
    void OnCount(std::function<void()> hook) { m_onCount = std::move(hook); }

    int32_t Count(uint32_t* pCount) override
    {
        // The hook runs before the failure test, so it also runs when Count is set to fail. No
        // lock is held here, which leaves the hook free to call back into this list or to
        // deactivate the method.
        if (m_onCount) m_onCount();
        if (KoFailed(m_countResult)) return m_countResult;
        *pCount = static_cast<uint32_t>(m_values.size());
        return KO_R_OK;
    }
    int32_t GetArgument(uint32_t index, KOVARIANT* pValue) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded ahead of both checks, so Read() also shows requests that failed or lay beyond
        // the end of the list.
        m_read.push_back(index);
        // Tested before the range, so a test can choose the failure code even for an index the
        // list does not have. In both failure cases pValue is left untouched.
        if (static_cast<int64_t>(index) == m_failIndex) return m_failResult;
        if (index >= m_values.size()) return KO_R_INVALID_ARGUMENTS;
        const int32_t hr = KoVariantCopy(pValue, &m_values[index]);
        // Kept for comparing addresses: the caller may have destroyed its copy long before
        // RefsSeen is called, so these pointers must not be read through.
        if (pValue->vt == KO_VT_REF) m_handedRefs.push_back(pValue->refVal);
        return hr;
    }

    std::vector<uint32_t> Read() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_read;
    }
    // The REFs this list owns and the copies it handed out: none of them may reach the source.
    std::vector<REF> RefsSeen() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The result is meant to be compared with ChildrenCall::parent; a match would mean that
        // the method passed on an argument's REF instead of making its own.
        std::vector<REF> refs = m_handedRefs;
        for (const KOVARIANT& value : m_values)
            if (value.vt == KO_VT_REF && value.refVal) refs.push_back(value.refVal);
        return refs;
    }

private:
    static KOVARIANT Make(const Arg& arg)
    {
        KOVARIANT v;
        // Gives the variant a defined empty state first; kEmpty returns it just like that, and the
        // other kinds set the type and its matching member.
        KoVariantInit(&v);
        switch (arg.kind) {
            case Arg::Kind::kEmpty:
                break;
            case Arg::Kind::kInt32:
                v.vt = KO_VT_INT32;
                v.lVal = static_cast<int32_t>(arg.number);
                break;
            case Arg::Kind::kUInt32:
                v.vt = KO_VT_UINT32;
                v.ulVal = static_cast<uint32_t>(arg.number);
                break;
            case Arg::Kind::kString:
                v.vt = KO_VT_STRING;
                v.strVal = replies_test::MakeString(arg.text);
                break;
            case Arg::Kind::kRef: {
                uint32_t fields[6];
                for (size_t i = 0; i < 6; ++i) fields[i] = kRefFields[i];
                v.vt = KO_VT_REF;
                v.refVal = KoSimMakeREF(fields);
                break;
            }
            case Arg::Kind::kNullRef:
                v.vt = KO_VT_REF;
                v.refVal = nullptr;
                break;
        }
        return v;
    }

    // Unchanged between constructor and destructor, which is why Count reads its size without the
    // mutex. m_mutex guards m_read and m_handedRefs; the hook and the failure settings must be in
    // place before the method runs.
    std::vector<KOVARIANT> m_values;
    std::function<void()> m_onCount;
    int32_t m_countResult = KO_R_OK;
    int64_t m_failIndex = -1;
    int32_t m_failResult = KO_R_OK;
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_read;
    std::vector<REF> m_handedRefs;
};

// Collects every trace record written while it lives, at level 2 on the methods' engine.
class TraceCapture : public testcommon::TraceRecorder {
public:
    // The base class is constructed before this body and destroyed after the destructor's body, so
    // the recorder is already in place when the level goes up and still there when it is reset.
    TraceCapture() { sim::trace::SetLevel("REP", "REPContextAddon", 2); }
    ~TraceCapture() { sim::trace::ResetLevels(); }
};

// An expected record: a precondition, a null member or a failed call. Texts may hold the tokens
// of MethodNames below, so that one table serves both methods.
struct TraceExpectation {
    enum class Kind { kPrecondition, kNullMember, kCall } kind;
    const char* operation;  // "Activate", "Deactivate", "Invoke"
    const char* text;  // condition or call text
    const char* codeName;  // precondition only
    int32_t code;  // failed call only

    static TraceExpectation Pre(const char* op, const char* condition, const char* codeName)
    {
        // The precondition trace prints the name of the result code, so that name is kept as text
        // and the number stays 0.
        return {Kind::kPrecondition, op, condition, codeName, 0};
    }
    // The condition is just the token of the member; ExpectTraces puts "nullptr != " before it and
    // expects KO_R_INVALID_POINTER as the result.
    static TraceExpectation Null(const char* op) { return {Kind::kNullMember, op, "{m}", nullptr, 0}; }
    static TraceExpectation Call(const char* op, const char* call, int32_t code)
    {
        return {Kind::kCall, op, call, nullptr, code};
    }
};

struct MethodNames {
    // The Names() functions fill this struct by position, so a member that is moved or inserted
    // must be moved or inserted there too.
    std::string cls;  // {M}
    std::string file;  // source file
    std::string member;  // {m}
    std::string local;  // {p}
    std::string key;  // {K}
    std::string iid;  // {I}
    std::string read;  // {read}: the source's read operation as logged by the fake
    std::string readCall;  // {readCall}: the call text of the read

    std::string Expand(std::string text) const
    {
        const std::pair<const char*, const std::string*> tokens[] = {
            {"{readCall}", &readCall}, {"{read}", &read}, {"{M}", &cls}, {"{m}", &member},
            {"{p}", &local},           {"{K}", &key},     {"{I}", &iid}};
        for (const auto& [token, value] : tokens) {
            // The search goes on behind the inserted value, so a value that held its own token
            // could not cause an endless loop. In "{m}->Activate()" the token at 0 becomes
            // "m_ptrCpmSource" and the search resumes at 14.
            for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value->size()))
                text.replace(at, std::strlen(token), *value);
        }
        return text;
    }
};

inline std::string Hex8(int32_t code)
{
    char buffer[16];
    // The cast gives %x the unsigned value it expects: a negative code prints as its 32 bits, such
    // as 80001001, and 1 prints as 00000001.
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<uint32_t>(code));
    return buffer;
}

inline bool StartsWith(const std::string& text, const std::string& prefix)
{
    // compare clips the range to the text's length, so a text shorter than the prefix compares
    // unequal instead of throwing.
    return text.compare(0, prefix.size(), prefix) == 0;
}
inline bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test must come first: with a shorter text the subtraction would wrap around and
    // compare would throw std::out_of_range.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Compares the captured records with the expected ones, in order.
inline void ExpectTraces(const std::vector<sim::trace::Record>& records, const std::vector<TraceExpectation>& expected,
                         const MethodNames& names)
{
    // The loop below indexes records by the size of expected, so unequal sizes must end here.
    // ASSERT_EQ leaves this function but not the calling test, and the lambda that lists the
    // records runs on a mismatch alone.
    ASSERT_EQ(records.size(), expected.size()) << [&] {
        std::string all;
        for (const auto& r : records) all += "\n  " + r.text;
        return "records:" + all;
    }();
    for (size_t i = 0; i < expected.size(); ++i) {
        const sim::trace::Record& record = records[i];
        const TraceExpectation& trace = expected[i];
        EXPECT_EQ(record.product, "REP");
        EXPECT_EQ(record.module, "REPContextAddon");
        EXPECT_EQ(record.level, 2);
        const std::string function = names.cls + "::" + trace.operation;
        const std::string text = names.Expand(trace.text);
        switch (trace.kind) {
            case TraceExpectation::Kind::kPrecondition:
                EXPECT_EQ(record.text, "Precondition unsatisfied. Function: " + function + ", Condition: " + text +
                                           ". Will return " + trace.codeName);
                break;
            case TraceExpectation::Kind::kNullMember:
                EXPECT_EQ(record.text, "Precondition unsatisfied. Function: " + function +
                                           ", Condition: nullptr != " + text + ". Will return KO_R_INVALID_POINTER");
                break;
            case TraceExpectation::Kind::kCall: {
                // For a failed call the start and the end of the record are compared; the error
                // text between them comes from the core library and is left open.
                const std::string prefix =
                    "Call " + text + " returned Error. ResultCode: 0x" + Hex8(trace.code) + " Error: ";
                const std::string suffix = "(File: " + names.file + ", Func: " + function + ")";
                EXPECT_TRUE(StartsWith(record.text, prefix)) << record.text << "\nexpected start: " << prefix;
                EXPECT_TRUE(EndsWith(record.text, suffix)) << record.text << "\nexpected end: " << suffix;
                break;
            }
        }
    }
}

// A plug-in factory for the foundation that hands out `plugin` (owned by the test) and counts calls.
template <class I> sim::foundation::PluginFactory FactoryFor(I* plugin, std::atomic<int>* calls)
{
    // Both pointers are captured as they are, so the fake and the counter must outlive the last
    // lookup of this plug-in. Repeated calls hand out the same object, each time with a new
    // reference that the receiver has to release.
    return [plugin, calls](IKoUnknown** ppPlugin) {
        calls->fetch_add(1);
        plugin->AddRef();
        *ppPlugin = static_cast<IKoUnknown*>(plugin);
        return KO_R_OK;
    };
}

// The two methods as the shared tables see them.
struct HierarchiesMethod {
    using Method = REP::CCpmGetHierarchies;
    using Source = FakeCpmSource;
    using Reply = REP::CCpmGetHierarchiesReadReply;
    static constexpr const char* kKey = "PICpmSource";
    static CKoStringHandle& KeyHandle() { return PI::CN_CpmSource; }
    static MethodNames Names()
    {
        return {"REP::CCpmGetHierarchies", "talviklib/repcpmgethierarchies",
                "m_ptrCpmSource",          "ptrCpmSource",
                "PI::CN_CpmSource",        "PI::IID_ICpmSource",
                "GetHierarchies",          "m_ptrCpmSource->GetHierarchies(ptrReadReply)"};
    }
    // An invocation that passes every argument check.
    static int32_t InvokeValid(Method& method, REP::IReportingPromise* pPromise)
    {
        // Passes no argument list at all, whereas ChildrenMethod passes a list with one empty
        // value.
        return method.Invoke(nullptr, pPromise);
    }
    // Counts the living replies of this class in the whole process and not those of one method
    // object, so a reply left over from elsewhere would show here too.
    static int64_t LiveReplies() { return KoInternal::CKoLiveCounter<Reply>::Count().load(); }
};

struct ChildrenMethod {
    using Method = REP::CCpmGetChildren;
    using Source = FakeViewSource;
    using Reply = REP::CCpmNodeReadReplyImpl;
    static constexpr const char* kKey = "PIViewSource";
    static CKoStringHandle& KeyHandle() { return PI::CN_ViewSource; }
    static MethodNames Names()
    {
        return {"REP::CCpmGetChildren",
                "talviklib/cpmgetchildren",
                "m_ptrViewSource",
                "ptrViewSource",
                "PI::CN_ViewSource",
                "PI::IID_IViewSource",
                "GetChildren",
                "m_ptrViewSource->GetChildren( parentRef, nullptr, 0, nullptr, Lcid, ptrReadReply )"};
    }
    static int32_t InvokeValid(Method& method, REP::IReportingPromise* pPromise)
    {
        RecordingArguments arguments({Arg::Empty()});
        const int32_t hr = method.Invoke(&arguments, pPromise);
        // The list lives on this function's stack, so a reference kept by the method or its reply
        // would dangle after the return.
        EXPECT_EQ(arguments.Refs(), 0u) << "the argument list was kept";
        return hr;
    }
    static int64_t LiveReplies() { return KoInternal::CKoLiveCounter<Reply>::Count().load(); }
};

// Every test starts and ends with an empty plug-in registry.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { sim::foundation::ClearPlugins(); }
    // Runs when the locals of the test body are gone. The factories still hold raw pointers to
    // those fakes, so they must be removed before a later lookup can call them.
    void TearDown() override { sim::foundation::ClearPlugins(); }
};

}  // namespace methods_test
