// A fixed workload for callgrind: each measured part is bracketed by zeroing and dumping the
// counts, so the dumps hold only that part. bench/instructions reads the dumps.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>

#include "bench/benchhost.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "trace/tracerecord.h"

namespace {

struct Workload {
    uint32_t children;
    uint32_t repetitions;
};

// Enough repetitions at the small sizes that one-off costs (the first growth of a vector, a
// page fault) do not show.
constexpr Workload kMethod2[] = {{1000, 20}, {10000, 3}, {100000, 1}};
constexpr int kTraces = 1000000;

__attribute__((noinline)) void TraceLoop(bool withTrace)
{
    static constexpr KoTrace::CTraceSite kSite = {"bench/bench_instructions", "TraceLoop"};
    for (int i = 0; i < kTraces; ++i) {
        if (withTrace) {
            KoTrace::TracePrecondition(KoTrace::g_engineContextAddon, kSite, "pArguments != nullptr",
                                       "KO_R_INVALID_ARGUMENTS", static_cast<int32_t>(0x80000004u));
        }
        // Keeps the compiler from hoisting the level test out of the loop, as a real call site
        // between other calls cannot either.
        asm volatile("" ::: "memory");
    }
}

}  // namespace

int main()
{
    sim::trace::SetDefaultLevel(0);
    for (const Workload& w : kMethod2) {
        sim::plant::Options options;
        options.synchronous = true;
        bench::CEnvironment env(w.children, options);
        bench::CAddon::Get().Bind(env.platform);
        if (bench::InvokeChildren(env) != w.children) return 1;  // warm-up
        char name[64];
        std::snprintf(name, sizeof name, "method2.n%u %u", w.children, w.children * w.repetitions);
        CALLGRIND_ZERO_STATS;
        for (uint32_t r = 0; r < w.repetitions; ++r) bench::InvokeChildren(env);
        CALLGRIND_DUMP_STATS_AT(name);
    }

    // The suppressed trace: the loop with the trace minus the same loop without it.
    TraceLoop(true);
    CALLGRIND_ZERO_STATS;
    TraceLoop(true);
    CALLGRIND_DUMP_STATS_AT("trace.with 1000000");
    CALLGRIND_ZERO_STATS;
    TraceLoop(false);
    CALLGRIND_DUMP_STATS_AT("trace.without 1000000");
    return 0;
}
