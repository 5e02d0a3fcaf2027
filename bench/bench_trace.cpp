// Cost of a trace: suppressed by the level test, and written into a sink that drops it.
#include <benchmark/benchmark.h>

#include "platform/kotypes.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/foundation/foundation_sim.h"
#include "trace/trace_contextaddon.h"

namespace {

constexpr KoTrace::CTraceSite kSite{"talviklib/cpmgetchildren", "REP::CCpmGetChildren::Invoke"};

void SetUpEngine(uint32_t level, uint64_t session)
{
    sim::trace::SetSink([](const sim::trace::Record& record) { benchmark::DoNotOptimize(record.text.data()); });
    sim::trace::SetLevel("REP", "REPContextAddon", level);
    sim::foundation::SetThreadSession(session);
}

void TearDownEngine()
{
    sim::foundation::SetThreadSession(0);
    sim::trace::SetSink({});
}

// Level 1: the failed-call trace stops at the level test.
void BM_FailedCallSuppressed(benchmark::State& state)
{
    SetUpEngine(1, 0);
    int32_t result = KO_R_FAIL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(
            KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, kSite, "ptrViewSource->Activate()", result));
    }
    TearDownEngine();
}
BENCHMARK(BM_FailedCallSuppressed);

// Level 2, plain form: three text parameters, the library formats.
void BM_PreconditionWritten(benchmark::State& state)
{
    SetUpEngine(2, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KoTrace::TracePrecondition(KoTrace::g_engineContextAddon, kSite, "pPromise != nullptr",
                                                            "KO_R_INVALID_ARGUMENTS", KO_R_INVALID_ARGUMENTS));
    }
    TearDownEngine();
}
BENCHMARK(BM_PreconditionWritten);

// Level 2, prefixed form: the record is formatted and prefixed with the session number.
void BM_PreconditionWrittenWithSession(benchmark::State& state)
{
    SetUpEngine(2, 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(KoTrace::TracePrecondition(KoTrace::g_engineContextAddon, kSite, "pPromise != nullptr",
                                                            "KO_R_INVALID_ARGUMENTS", KO_R_INVALID_ARGUMENTS));
    }
    TearDownEngine();
}
BENCHMARK(BM_PreconditionWrittenWithSession);

// Level 2, a failed call: the error formatter asks the core library for its texts.
void BM_FailedCallWritten(benchmark::State& state)
{
    SetUpEngine(2, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            KoTrace::TraceFailedCall(KoTrace::g_engineContextAddon, kSite, "ptrViewSource->Activate()", KO_R_FAIL));
    }
    TearDownEngine();
}
BENCHMARK(BM_FailedCallWritten);

}  // namespace
