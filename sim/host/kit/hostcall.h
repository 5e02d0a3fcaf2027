// The host's one way to call the add-on: invoke a method with its argument list and get back one
// outcome, for the command line and the server alike.
//
// When is an answer final? The add-on completes the promise from its read replies, and a reply may
// complete it more than once (a platform that answers a read in several callbacks: each completion
// carries the growing list). Once the add-on has let go of the promise (the platform released the
// last reply, and with it the promise) no further completion can come: the answer is the latest
// completion. A promise that is let go without any completion stays unanswered until the caller's
// timeout, as does one that the add-on holds for longer. At the timeout the answer is the latest
// completion if one came, else TimedOut.
//
// Usage (asynchronous; the server):
//
//   host::CallRequest request;
//   request.method = host::kMethodChildren;
//   request.arguments = arguments;  // [REF, LCID]
//   request.parent = parent;        // for the unknown-id rule
//   request.knowsParent = [&model](const KoRefBlock* ref) { return KnowsParent(model, ref); };
//   request.timeout = timeout;      // named in the TimedOut message
//   host::PendingCall call = host::CallAsync(addon, std::move(request), [](host::CallOutcome&& outcome) {
//       ... // exactly once, on whichever thread made the answer final
//   });
//   ... // at the timeout: call->TimeOut();
//
// Blocking (the command line): host::CallOutcome outcome = host::Call(addon, std::move(request), timeout);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/koarray.h"
#include "platform/kotypes.h"
#include "platform/reporting.h"
#include "sim/common/simobject.h"
#include "sim/host/kit/hostkit.h"

namespace host {

// What one call came to. `message` is a sentence for the user (without the program's prefix)
// for every kind but Records.
struct CallOutcome {
    enum class Kind {
        Refused,  // Invoke returned the failure `code`
        UnknownId,  // refused, and the caller's knowsParent says the platform does not know the parent
        TimedOut,  // no completion before the timeout
        Failed,  // completed with SetError(`code`)
        Records,  // completed with `result`, a result array (its elements are read by ReadRecords or
        // AppendRecordsJson, which tell an element that is not a record)
        Malformed,  // completed with something that is not an array of records
    };
    Kind kind = Kind::TimedOut;
    int32_t code = 0;  // Refused, UnknownId, Failed
    sim::Ptr<IKoArrayVariant> result;  // Records: the latest completion's array
    std::string message;

    // "method N: WHY", for a result whose elements turned out not to be records.
    static CallOutcome Malformed(uint32_t method, const std::string& why);
};

struct CallRequest {
    uint32_t method = 0;
    sim::Ptr<CArguments> arguments;
    // Method 2's parent, read during CallAsync only: when the add-on refuses the invocation and
    // knowsParent(parent) is false, the outcome is UnknownId. Never for a null parent or the
    // all-zero REF (they list the roots).
    const KoRefBlock* parent = nullptr;
    std::function<bool(const KoRefBlock*)> knowsParent;
    // The caller's time limit, named in the TimedOut message (Call sets it).
    std::chrono::milliseconds timeout{0};
};

using CallDone = std::function<void(CallOutcome&&)>;

// One call in flight. Its outcome goes to `done` exactly once: from CallAsync itself (refused, or
// the add-on completed and let go during Invoke), from the thread on which the add-on let go of
// the promise, or from TimeOut.
class CPendingCall {
    struct Key {};

public:
    CPendingCall(Key, uint32_t method, std::chrono::milliseconds timeout, CallDone done);
    CPendingCall(const CPendingCall&) = delete;
    CPendingCall& operator=(const CPendingCall&) = delete;

    // Makes the answer final now: the latest completion if one came, else TimedOut. False when the
    // outcome was delivered already (done has run or is running on another thread).
    bool TimeOut();
    // Whether the outcome was delivered (or is being delivered).
    bool Delivered() const noexcept { return m_claimed.load(std::memory_order_acquire); }

private:
    friend class CCallPromise;
    friend std::shared_ptr<CPendingCall> CallAsync(REP::IReportingExtension&, CallRequest, CallDone);

    enum class Latest { None, Result, Error };

    // From the promise.
    void Complete(Latest kind, int32_t code, IKoArrayVariant* result);
    void LetGo();
    // From CallAsync.
    void Refuse(CallOutcome&& outcome);
    // Under m_mutex: true for the one caller that delivers.
    bool ClaimLocked() noexcept { return !m_claimed.exchange(true, std::memory_order_acq_rel); }
    CallOutcome TakeLatestLocked();
    void Deliver(CallOutcome&& outcome);

    const uint32_t m_method;
    const std::chrono::milliseconds m_timeout;
    CallDone m_done;  // moved out by the one who claims
    std::atomic<bool> m_claimed{false};
    std::mutex m_mutex;  // the latest completion, and the claim
    Latest m_latest = Latest::None;
    int32_t m_code = 0;
    sim::Ptr<IKoArrayVariant> m_result;
};
using PendingCall = std::shared_ptr<CPendingCall>;

// Starts the invocation and returns; no thread waits on the platform. `done` must not throw (it
// may run while the add-on releases its reply).
PendingCall CallAsync(const CAddon& addon, CallRequest request, CallDone done);
PendingCall CallAsync(REP::IReportingExtension& extension, CallRequest request, CallDone done);

// The blocking form: waits on a condition for the outcome, at most `timeout`, then times the
// call out.
CallOutcome Call(const CAddon& addon, CallRequest request, std::chrono::milliseconds timeout);
CallOutcome Call(REP::IReportingExtension& extension, CallRequest request, std::chrono::milliseconds timeout);

// "0.3" for 300 ms: the shortest text that reads back as the same number of seconds.
std::string FormatSeconds(std::chrono::milliseconds duration);

}  // namespace host
