// Timings of the add-on: both methods end to end, one node's conversion, the result copy, the
// cheap ways out (a suppressed trace, a failed precondition), host concurrency and its reference.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/allocationcounter.h"
#include "bench/benchhost.h"
#include "bench/fakenodes.h"
#include "framework/komap.h"
#include "framework/kovariantarray.h"
#include "sim/dasktrace/dasktrace_sim.h"
#include "sim/models/modelformat.h"
#include "talviklib/cpmnodereadreply.h"
#include "trace/tracerecord.h"

namespace {

// Environments live until the process ends; the add-on is rebound when a benchmark needs another.
bench::CEnvironment& Environment(uint32_t children, bool synchronous)
{
    static std::map<std::pair<uint32_t, bool>, std::unique_ptr<bench::CEnvironment>> s_environments;
    auto& env = s_environments[{children, synchronous}];
    if (!env) {
        sim::plant::Options options;
        options.threads = 8;  // as many as the most host threads below, so that no host waits for a free one
        options.synchronous = synchronous;
        env = std::make_unique<bench::CEnvironment>(children, options);
    }
    return *env;
}

void ReportPerNode(benchmark::State& state, uint64_t nodes, uint64_t allocations)
{
    state.SetItemsProcessed(static_cast<int64_t>(nodes));
    state.counters["ns_per_node"] =
        benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_node"] = nodes ? static_cast<double>(allocations) / static_cast<double>(nodes) : 0.0;
}

// Method 2: the children of a parent with N children, platform calling back synchronously.
void BM_Method2(benchmark::State& state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    bench::CEnvironment& env = Environment(n, true);
    bench::CAddon::Get().Bind(env.platform);
    bench::InvokeChildren(env);  // warm-up
    uint64_t nodes = 0;
    const uint64_t before = bench::ThreadAllocations();
    for (auto _ : state) nodes += bench::InvokeChildren(env);
    const uint64_t allocations = bench::ThreadAllocations() - before;
    if (nodes != n * static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong number of records");
    ReportPerNode(state, nodes, allocations);
}
BENCHMARK(BM_Method2)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Method 1: hierarchies, first view, its nodes: the same N nodes as method 2.
void BM_Method1(benchmark::State& state)
{
    const auto n = static_cast<uint32_t>(state.range(0));
    bench::CEnvironment& env = Environment(n, true);
    bench::CAddon::Get().Bind(env.platform);
    bench::InvokeHierarchies(env);
    uint64_t nodes = 0;
    const uint64_t before = bench::ThreadAllocations();
    for (auto _ : state) nodes += bench::InvokeHierarchies(env);
    const uint64_t allocations = bench::ThreadAllocations() - before;
    if (nodes != n * static_cast<uint64_t>(state.iterations())) state.SkipWithError("wrong number of records");
    ReportPerNode(state, nodes, allocations);
}
BENCHMARK(BM_Method1)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One node reply, one callback with a list of one in-memory node: reply, conversion, completion.
void BM_NodeReplyOneNode(benchmark::State& state)
{
    CKoPtr<bench::CFakeNode> ptrNode(new bench::CFakeNode());
    CKoPtr<bench::CFakeList> ptrList(new bench::CFakeList(ptrNode.get(), 1));
    sim::Ptr<bench::CDiscardingPromise> ptrPromise = sim::Make<bench::CDiscardingPromise>();
    const uint64_t before = bench::ThreadAllocations();
    for (auto _ : state) {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(ptrPromise.get(), 1033));
        ptrReply->OnReadNodes(0, nullptr, ptrList.get());
    }
    ReportPerNode(state, state.iterations(), bench::ThreadAllocations() - before);
}
BENCHMARK(BM_NodeReplyOneNode);

// The same without the node: what the reply and its completion cost, to subtract from the above.
void BM_NodeReplyEmpty(benchmark::State& state)
{
    sim::Ptr<bench::CDiscardingPromise> ptrPromise = sim::Make<bench::CDiscardingPromise>();
    const uint64_t before = bench::ThreadAllocations();
    for (auto _ : state) {
        CKoPtr<REP::CCpmNodeReadReplyImpl> ptrReply(new REP::CCpmNodeReadReplyImpl(ptrPromise.get(), 1033));
        ptrReply->OnReadNodes(0, nullptr, nullptr);
    }
    ReportPerNode(state, state.iterations(), bench::ThreadAllocations() - before);
}
BENCHMARK(BM_NodeReplyEmpty);

// The result completion's copy of N records into a new array, and the array's release.
void BM_ResultArrayMake(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    CKoPtr<bench::CFakeNode> ptrNode(new bench::CFakeNode());
    CKoPtr<bench::CFakeList> ptrList(new bench::CFakeList(ptrNode.get(), 1));
    std::vector<KOVARIANT> records(n);
    {
        // Real node records, made once by a reply.
        CKoMapStringToVariant builder;
        KOVARIANT value;
        KoVariantInit(&value);
        value.vt = KO_VT_BOOL;
        value.boolVal = 1;
        builder.SetValue(CKoStringHandle::FromUTF8("hasChildren"), value);
        for (KOVARIANT& record : records) {
            KoVariantInit(&record);
            record.vt = KO_VT_UNKNOWN;
            record.punkVal = CKoMapStringToVariant::CKoStringToVariantEnum::Make(builder).detach();
        }
    }
    const uint64_t before = bench::ThreadAllocations();
    for (auto _ : state) {
        CKoPtr<IKoArrayVariant> ptrArray = KoInternal::CKoArrayInterfaceImplVariant::Make(records);
        benchmark::DoNotOptimize(ptrArray.get());
    }
    ReportPerNode(state, n * state.iterations(), bench::ThreadAllocations() - before);
    for (KOVARIANT& record : records) KoVariantClear(&record);
}
BENCHMARK(BM_ResultArrayMake)->Arg(1000)->Arg(100000);

// A trace whose level test fails: the whole cost of every trace site while tracing is off.
void BM_TraceSuppressed(benchmark::State& state)
{
    sim::trace::SetDefaultLevel(0);
    static constexpr KoTrace::CTraceSite kSite = {"bench/bench_talvik", "bench::BM_TraceSuppressed"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(KoTrace::TracePrecondition(KoTrace::g_engineContextAddon, kSite,
                                                            "pArguments != nullptr", "KO_R_INVALID_ARGUMENTS",
                                                            static_cast<int32_t>(0x80000004u)));
        benchmark::ClobberMemory();
    }
    sim::trace::ResetLevels();
}
BENCHMARK(BM_TraceSuppressed);

// Method 2 without an argument list, tracing off: the failed precondition's whole way back.
void BM_InvokeFailedPrecondition(benchmark::State& state)
{
    bench::CEnvironment& env = Environment(1000, true);
    bench::CAddon::Get().Bind(env.platform);
    sim::trace::SetDefaultLevel(0);
    sim::Ptr<bench::CDiscardingPromise> ptrPromise = sim::Make<bench::CDiscardingPromise>();
    REP::IReportingExtension* pExtension = bench::CAddon::Get().Extension();
    for (auto _ : state) benchmark::DoNotOptimize(pExtension->Invoke(2, nullptr, ptrPromise.get()));
    sim::trace::ResetLevels();
}
BENCHMARK(BM_InvokeFailedPrecondition);

// Host threads invoking method 2 for 100 children each, callbacks on the platform's 8 threads.
void BM_HostConcurrency(benchmark::State& state)
{
    // Set up by the first thread only; the others see it once the timed loop's start has
    // synchronised them.
    static bench::CEnvironment* s_env = nullptr;
    if (state.thread_index() == 0) {
        s_env = &Environment(100, false);
        bench::CAddon::Get().Bind(s_env->platform);
    }
    for (auto _ : state) {
        if (bench::InvokeChildren(*s_env) != 100) {
            state.SkipWithError("wrong number of records");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostConcurrency)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);

// The reference for host concurrency: the same hand-off (post to a pool of 8 threads, wait on a
// condition) around a fixed amount of work in registers, without the add-on or any memory shared
// between threads. What 8 threads gain here over 1 is what the machine allows the pattern to gain.
class CReferencePool {
public:
    explicit CReferencePool(unsigned threads)
    {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~CReferencePool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads) thread.join();
    }
    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

private:
    void Run()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty()) return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

__attribute__((noinline)) uint64_t ReferenceWork()
{
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 100000; ++i) {  // about as long as converting 100 nodes
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

void BM_HostConcurrencyReference(benchmark::State& state)
{
    static CReferencePool* s_pool = nullptr;
    if (state.thread_index() == 0 && !s_pool) s_pool = new CReferencePool(8);  // kept to the end
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        uint64_t result = 0;
        s_pool->Post([&] {
            const uint64_t value = ReferenceWork();
            std::lock_guard<std::mutex> lock(mutex);
            result = value;
            finished = true;
            done.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished; });
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostConcurrencyReference)->ThreadRange(1, 8)->UseRealTime()->MinTime(1.0);

#ifdef TALVIK_MODELS_DIR
// The published core information model: method 1, then method 2 for every node of its instance
// view, as `talvik-host tree` walks it: a larger and stranger hierarchy than the built-in plant.
void BM_CoreModelTree(benchmark::State& state)
{
    // Made first, so that it outlives the environment below, which unbinds from it at exit.
    bench::CAddon& addon = bench::CAddon::Get();
    static std::unique_ptr<bench::CEnvironment> s_env;
    static std::vector<sim::plant::NodeIndex> s_nodes;
    if (!s_env) {
        sim::plant::Model model;
        std::string error;
        std::vector<std::string> warnings;
        sim::plant::ModelSet set;
        set.sources.push_back(sim::plant::ModelSource::File(std::string(TALVIK_MODELS_DIR) + "/Opc.Ua.NodeSet2.xml"));
        if (!sim::plant::LoadModels(set, model, warnings, error)) {
            error += " (scripts/fetch-models fetches the published models)";
            state.SkipWithError(error.c_str());
            return;
        }
        // Every node of the first view, each once, in breadth-first order.
        std::vector<bool> seen(model.nodes.size());
        for (sim::plant::NodeIndex root : model.hierarchies.at(0).views.at(0).roots) {
            if (!seen[root]) s_nodes.push_back(root), seen[root] = true;
        }
        for (size_t i = 0; i < s_nodes.size(); ++i) {
            for (sim::plant::NodeIndex child : model.nodes[s_nodes[i]].children) {
                if (!seen[child]) s_nodes.push_back(child), seen[child] = true;
            }
        }
        sim::plant::Options options;
        options.synchronous = true;
        const sim::plant::NodeIndex first = s_nodes.at(0);
        s_env = std::make_unique<bench::CEnvironment>(std::move(model), first, options);
    }
    addon.Bind(s_env->platform);
    uint64_t records = 0;
    for (auto _ : state) {
        records += bench::InvokeHierarchies(*s_env);
        for (sim::plant::NodeIndex node : s_nodes) records += bench::InvokeChildrenOf(*s_env, node);
    }
    state.counters["invocations"] = static_cast<double>(s_nodes.size() + 1);
    state.SetItemsProcessed(static_cast<int64_t>(records));
}
BENCHMARK(BM_CoreModelTree)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
