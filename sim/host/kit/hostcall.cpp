// The one call: a promise that tells when the add-on lets go of it, and the claim that delivers
// an outcome exactly once.
#include "sim/host/kit/hostcall.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "sim/kocore/kocore_sim.h"

namespace host {

namespace {

std::string What(uint32_t method) { return "method " + std::to_string(method); }

bool IsAllZero(const KoRefBlock& ref)
{
    for (const uint32_t field : ref.m_fields) {
        if (field != 0) return false;
    }
    return true;
}

CallOutcome RefusedOutcome(const CallRequest& request, int32_t code)
{
    CallOutcome outcome;
    outcome.kind = CallOutcome::Kind::Refused;
    outcome.code = code;
    outcome.message = What(request.method) + " failed: " + DescribeCode(code);
    // A null parent and the all-zero REF name the roots: the platform always knows them.
    if (request.parent && !IsAllZero(*request.parent) && request.knowsParent && !request.knowsParent(request.parent)) {
        outcome.kind = CallOutcome::Kind::UnknownId;
        outcome.message =
            "the platform does not know the id " + KoSimRefToText(request.parent) + " (" + outcome.message + ")";
    }
    return outcome;
}

}  // namespace

std::string FormatSeconds(std::chrono::milliseconds duration)
{
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    char text[32];
    for (int precision = 6; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, seconds);
        if (std::strtod(text, nullptr) == seconds) break;
    }
    return text;
}

CallOutcome CallOutcome::Malformed(uint32_t method, const std::string& why)
{
    CallOutcome outcome;
    outcome.kind = Kind::Malformed;
    outcome.message = What(method) + ": " + why;
    return outcome;
}

// ---- the promise ----

// The promise the add-on holds. The host keeps no reference to it once Invoke has returned, so
// its destruction is the moment the add-on let go: no further completion can come.
class CCallPromise final : public sim::Object<CCallPromise, REP::IReportingPromise> {
public:
    static constexpr sim::InterfaceEntry<CCallPromise> kInterfaces[] = {
        SIM_INTERFACE_ENTRY(CCallPromise, IID_IKoUnknown, REP::IReportingPromise)};

    explicit CCallPromise(PendingCall call) : m_call(std::move(call)) {}
    ~CCallPromise() { m_call->LetGo(); }

    int32_t PromiseReserved4() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetError(int32_t code, void*) override
    {
        m_call->Complete(CPendingCall::Latest::Error, code, nullptr);
        return KO_R_OK;
    }
    int32_t PromiseReserved6() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t PromiseReserved7() override { return KO_R_NOT_IMPLEMENTED; }
    int32_t SetResult(IKoArrayVariant* pResult) override
    {
        m_call->Complete(CPendingCall::Latest::Result, 0, pResult);
        return KO_R_OK;
    }

private:
    const PendingCall m_call;
};

// ---- CPendingCall ----

CPendingCall::CPendingCall(Key, uint32_t method, std::chrono::milliseconds timeout, CallDone done)
    : m_method(method), m_timeout(timeout), m_done(std::move(done))
{
}

void CPendingCall::Complete(Latest kind, int32_t code, IKoArrayVariant* result)
{
    // Declared before the lock: the array this completion replaces (or a late one, dropped) is
    // released after the lock is given up.
    sim::Ptr<IKoArrayVariant> kept(result);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Delivered()) return;
    m_latest = kind;
    m_code = code;
    kept.swap(m_result);
}

CallOutcome CPendingCall::TakeLatestLocked()
{
    CallOutcome outcome;
    switch (m_latest) {
        case Latest::None:
            outcome.kind = CallOutcome::Kind::TimedOut;
            outcome.message = What(m_method) + " gave no answer within " + FormatSeconds(m_timeout) + " s (timed out)";
            break;
        case Latest::Error:
            outcome.kind = CallOutcome::Kind::Failed;
            outcome.code = m_code;
            outcome.message = What(m_method) + " completed with an error: " + DescribeCode(m_code);
            break;
        case Latest::Result:
            if (!m_result)
                return CallOutcome::Malformed(m_method, "the add-on completed the request without a result array");
            outcome.kind = CallOutcome::Kind::Records;
            outcome.result = std::move(m_result);
            break;
    }
    return outcome;
}

void CPendingCall::Deliver(CallOutcome&& outcome)
{
    // Only the claimer gets here, once: m_done is no one else's any more. Its captures go when
    // it has run.
    CallDone done = std::move(m_done);
    if (done) done(std::move(outcome));
}

void CPendingCall::LetGo()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Nothing came: nothing will. The caller's timeout tells.
    if (m_latest == Latest::None || !ClaimLocked()) return;
    CallOutcome outcome = TakeLatestLocked();
    lock.unlock();
    Deliver(std::move(outcome));
}

void CPendingCall::Refuse(CallOutcome&& outcome)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!ClaimLocked()) return;
    sim::Ptr<IKoArrayVariant> dropped = std::move(m_result);
    lock.unlock();
    Deliver(std::move(outcome));
}

bool CPendingCall::TimeOut()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!ClaimLocked()) return false;
    CallOutcome outcome = TakeLatestLocked();
    lock.unlock();
    Deliver(std::move(outcome));
    return true;
}

// ---- the calls ----

PendingCall CallAsync(REP::IReportingExtension& extension, CallRequest request, CallDone done)
{
    PendingCall call =
        std::make_shared<CPendingCall>(CPendingCall::Key{}, request.method, request.timeout, std::move(done));
    {
        // The host's one reference, held across Invoke so that a refusal is told before any
        // completion the add-on made during the call.
        sim::Ptr<CCallPromise> promise = sim::Make<CCallPromise>(call);
        const int32_t invoked = extension.Invoke(request.method, request.arguments.get(), promise.get());
        if (KoFailed(invoked)) call->Refuse(RefusedOutcome(request, invoked));
    }
    // If the add-on let go during Invoke, the answer was delivered as the promise went.
    return call;
}

PendingCall CallAsync(const CAddon& addon, CallRequest request, CallDone done)
{
    return CallAsync(*addon.extension(), std::move(request), std::move(done));
}

CallOutcome Call(REP::IReportingExtension& extension, CallRequest request, std::chrono::milliseconds timeout)
{
    struct Slot {
        std::mutex mutex;
        std::condition_variable delivered;
        std::optional<CallOutcome> outcome;
    };
    auto slot = std::make_shared<Slot>();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    request.timeout = timeout;
    const PendingCall call = CallAsync(extension, std::move(request), [slot](CallOutcome&& outcome) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->outcome.emplace(std::move(outcome));
        slot->delivered.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    const auto ready = [&] { return slot->outcome.has_value(); };
    if (!slot->delivered.wait_until(lock, deadline, ready)) {
        lock.unlock();
        call->TimeOut();
        lock.lock();
        // Delivered by now, or being delivered on the thread that claimed it first.
        slot->delivered.wait(lock, ready);
    }
    return std::move(*slot->outcome);
}

CallOutcome Call(const CAddon& addon, CallRequest request, std::chrono::milliseconds timeout)
{
    return Call(*addon.extension(), std::move(request), timeout);
}

}  // namespace host
