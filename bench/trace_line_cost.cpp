// Trace line: the cost of one tprintf line against a plain printf of the same
// bytes, from bench_trace (Google Benchmark).

#include "bench.h"

#include <cmath>
#include <cstdlib>

namespace bench {
namespace {

// real_time of the median aggregate of `name` in Google Benchmark's JSON.
double benchmark_median(const std::string& json, const std::string& name)
{
    // The opening quote keeps "BM_printf" from matching inside "BM_clock_printf", and the suffix
    // skips the single repetitions. The spacing must match the JSON exactly.
    size_t p = json.find("\"name\": \"" + name + "_median\"");
    if (p == std::string::npos)
        return NAN;
    // Searching from p finds the first real_time after the name, the one in the same entry.
    size_t q = json.find("\"real_time\":", p);
    if (q == std::string::npos)
        return NAN;
    // 12 is the length of "real_time": with its quotes and colon; strtod skips the space that
    // follows.
    return strtod(json.c_str() + q + 12, nullptr);
}

}  // namespace

void trace_cost(const Config& c, const std::string& dir)
{
    const std::string name = "Trace line: `tprintf`, ns per line";
    const std::string target = "≤ 1.3× printf";
    if (!executable(tool("bench_trace")))
        return missing(name, target, "bench_trace not built");
    progress("trace line cost (Google Benchmark)");
    std::string json = dir + "/trace.json";
    // Google Benchmark writes median entries only when there is more than one repetition, so
    // trace_repetitions must be at least 2.
    Child ch = spawn({tool("bench_trace"), "--benchmark_out=" + json, "--benchmark_out_format=json",
                      "--benchmark_repetitions=" + std::to_string(c.trace_repetitions),
                      format("--benchmark_min_time=%g", c.trace_min_time),
                      "--benchmark_enable_random_interleaving=true"},
                     In::Null, Out::Null);
    // The child is reaped before its JSON file is read.
    reap(ch);
    std::string j = read_file(json);
    double t = benchmark_median(j, "BM_tprintf");
    double p = benchmark_median(j, "BM_printf");
    double cp = benchmark_median(j, "BM_clock_printf");
    if (std::isnan(t) || std::isnan(p))
        return missing(name, target, "no result from bench_trace");
    // 120 ns against 100 ns gives 1.20× and is met; 140 ns gives 1.40× and is missed.
    rows.push_back({name, duration(t), "printf of the same line: " + duration(p), ratio(t / p),
                    target, verdict(t / p <= 1.3)});
    // If cp is NAN, duration and ratio both print a dash and the row still appears.
    rows.push_back({"Trace line: `tprintf` against clock read + printf", duration(t),
                    "gettimeofday + printf: " + duration(cp), ratio(t / cp), "", ""});
}

}  // namespace bench
