// bench_modelload: loads one NodeSet2 file the way the host does and prints "NAME VALUE" lines
// under the given prefix: load seconds, peak RSS, the heap the model holds afterwards, and the
// times of the first method 1 answer and of method 2 on the first root of the first view.
//
//   bench_modelload PREFIX FILE
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/benchhost.h"
#include "sim/models/modelformat.h"
#include "sim/plant/plant.h"

namespace {

size_t HeapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_modelload PREFIX FILE\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const std::string file = argv[2];
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        std::perror(file.c_str());
        return 1;
    }
    // Loaded first, so that the add-on's own memory is not counted as the model's.
    bench::CAddon& addon = bench::CAddon::Get();

    auto cpuSeconds = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    auto residentBytes = [] {
        long pages = 0, resident = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(f);
        }
        return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    };
    const double residentBefore = residentBytes();
    const double cpuBefore = cpuSeconds();
    const size_t heapBefore = HeapInUse();
    const auto start = std::chrono::steady_clock::now();
    sim::plant::Model model;
    std::string error;
    std::vector<std::string> warnings;
    sim::plant::ModelSet set;
    set.sources.push_back(sim::plant::ModelSource::File(file));
    if (!sim::plant::LoadModels(set, model, warnings, error)) {
        std::fprintf(stderr, "bench_modelload: %s\n", error.c_str());
        return 1;
    }
    const double loadSeconds = Since(start);
    const double loadCpuSeconds = cpuSeconds() - cpuBefore;
    const size_t held = HeapInUse() - heapBefore;
    const size_t nodes = model.nodes.size();
    // What search and the views' sizes keep beside the model, made as the platform makes it.
    const double indexCpuBefore = ThreadCpuSeconds();
    sim::plant::IndexModel(model);
    const double indexCpuSeconds = ThreadCpuSeconds() - indexCpuBefore;
    const size_t heldIndexed = HeapInUse() - heapBefore;

    // Search: processor time of one answer (the median of three), for texts that match a few
    // nodes, a display name in German, a path across two places, nearly every node, and none.
    struct Query {
        const char* name;
        const char* text;
        uint32_t lcid;
    };
    const Query queries[] = {
        {"name_prefix", "pump_4242", 1033}, {"display_de", "ventil 12", 1031}, {"path", "0/valve_1", 1033},
        {"everything", "e", 1033},          {"nothing", "no such node", 1033},
    };
    std::vector<std::pair<std::string, std::pair<double, size_t>>> searches;
    double slowest = 0;
    for (const Query& query : queries) {
        double times[3];
        size_t total = 0;
        for (double& time : times) {
            const double before = ThreadCpuSeconds();
            total = sim::plant::Search(model, query.text, query.lcid, 100).total;
            time = ThreadCpuSeconds() - before;
        }
        std::sort(std::begin(times), std::end(times));
        searches.push_back({query.name, {times[1], total}});
        slowest = std::max(slowest, times[1]);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;

    const sim::plant::NodeIndex root = model.hierarchies.at(0).views.at(0).roots.at(0);
    sim::plant::Options options;
    options.synchronous = true;
    bench::CEnvironment env(std::move(model), root, options);
    addon.Bind(env.platform);
    const auto first = std::chrono::steady_clock::now();
    bench::InvokeHierarchies(env);
    const double firstAnswer = Since(first);
    const auto children = std::chrono::steady_clock::now();
    const uint32_t records = bench::InvokeChildrenOf(env, root);
    const double childrenSeconds = Since(children);
    addon.Unbind(env.platform);

    std::printf("%s.nodes %zu\n", prefix.c_str(), nodes);
    std::printf("%s.xml_bytes %lld\n", prefix.c_str(), static_cast<long long>(st.st_size));
    std::printf("%s.load_seconds %.3f\n", prefix.c_str(), loadSeconds);
    // Processor time as well: on a shared machine it varies less than the time on the clock.
    std::printf("%s.load_cpu_seconds %.3f\n", prefix.c_str(), loadCpuSeconds);
    std::printf("%s.first_hierarchy_seconds %.3f\n", prefix.c_str(), loadSeconds + firstAnswer);
    std::printf("%s.peak_rss_bytes_per_node %.0f\n", prefix.c_str(), peak / static_cast<double>(nodes));
    std::printf("%s.peak_rss_over_xml %.2f\n", prefix.c_str(), peak / static_cast<double>(st.st_size));
    // The peak less what the process held before the load: for a small file the program itself
    // is most of the peak.
    std::printf("%s.peak_rss_growth_bytes_per_node %.0f\n", prefix.c_str(),
                (peak - residentBefore) / static_cast<double>(nodes));
    std::printf("%s.held_bytes_per_node %.0f\n", prefix.c_str(),
                static_cast<double>(held) / static_cast<double>(nodes));
    std::printf("%s.held_bytes_per_node_indexed %.0f\n", prefix.c_str(),
                static_cast<double>(heldIndexed) / static_cast<double>(nodes));
    std::printf("%s.index_growth_percent %.1f\n", prefix.c_str(),
                100.0 * (static_cast<double>(heldIndexed) - static_cast<double>(held)) / static_cast<double>(held));
    std::printf("%s.index_cpu_seconds %.3f\n", prefix.c_str(), indexCpuSeconds);
    for (const auto& [name, figures] : searches) {
        std::printf("%s.search.%s.cpu_ms %.1f\n", prefix.c_str(), name.c_str(), figures.first * 1e3);
        std::printf("%s.search.%s.total %zu\n", prefix.c_str(), name.c_str(), figures.second);
    }
    std::printf("%s.search.slowest_cpu_ms %.1f\n", prefix.c_str(), slowest * 1e3);
    std::printf("%s.root_children %u\n", prefix.c_str(), records);
    std::printf("%s.root_children_seconds %.4f\n", prefix.c_str(), childrenSeconds);
    return 0;
}
