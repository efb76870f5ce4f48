// Benchmark of the LUT minimiser over a corpus of truth tables, against the brute-force input-usage check.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "../tests/trigger_io/minimize_corpus.h"
#include "tarvolk/vexl/trigger_io_minimize.h"

using namespace tarvolk::vexl;
using trigger_io_test::Function;

namespace
{

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The slowest table of the group: the largest time of one minimiser call, in microseconds, each
// table timed as the best of a few calls.
double worst_table_us(const std::vector<Function> &tables)
{
    double worst = 0;
    for (const auto &f: tables)
    {
        double best = 1e9;
        for (int repeat = 0; repeat < 5; ++repeat)
        {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(trigger_io::minimize(f));
            best = std::min(best, seconds_since(start) * 1e6);
        }
        worst = std::max(worst, best);
    }
    return worst;
}

// Each iteration checks every table of the group by brute force and then minimises it. The time
// reported is that of the minimiser; the counter ratio is the minimiser's time divided by the brute
// force's, us_per_table the minimiser's mean time per table and worst_us that of its slowest table.
void run(benchmark::State &state, const std::vector<Function> &tables)
{
    double supportSeconds = 0;
    double minimizeSeconds = 0;
    for (auto _: state)
    {
        auto start = std::chrono::steady_clock::now();
        for (const auto &f: tables)
            benchmark::DoNotOptimize(trigger_io_test::support(f));
        supportSeconds += seconds_since(start);

        start = std::chrono::steady_clock::now();
        for (const auto &f: tables)
            benchmark::DoNotOptimize(trigger_io::minimize(f));
        const double elapsed = seconds_since(start);
        minimizeSeconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    const double calls = static_cast<double>(state.iterations()) * static_cast<double>(tables.size());
    state.counters["ratio"] = supportSeconds > 0 ? minimizeSeconds / supportSeconds : 0;
    state.counters["us_per_table"] = calls > 0 ? minimizeSeconds / calls * 1e6 : 0;
    state.counters["worst_us"] = worst_table_us(tables);
}

// Structured cases one by one; the random, sparse and dense tables as one group each.
std::map<std::string, std::vector<Function>> groups()
{
    std::map<std::string, std::vector<Function>> result;
    for (const auto &c: trigger_io_test::minimizer_corpus(400))
    {
        std::string group = c.name;
        for (const char *prefix: {"random", "sparse", "dense"})
        {
            if (c.name.rfind(prefix, 0) == 0)
                group = prefix;
        }
        result[group].push_back(c.function);
    }
    return result;
}

const int registered = []
{
    for (const auto &[name, tables]: groups())
    {
        benchmark::RegisterBenchmark(("BM_Minimize/" + name).c_str(),
                                     [tables = tables](benchmark::State &state) { run(state, tables); })
            ->UseManualTime();
    }
    return 0;
}();

} // namespace
