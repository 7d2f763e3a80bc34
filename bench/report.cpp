// Paths, numbers as text and the table that every family of figures fills.

#include "bench.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace bench {
namespace {

const std::string program_dir = BENCH_PROGRAM_DIR;
const std::string tool_dir = BENCH_TOOL_DIR;

}  // namespace

std::string program(const std::string& name)
{
    return program_dir + "/" + name;
}

std::string tool(const std::string& name)
{
    return tool_dir + "/" + name;
}

bool executable(const std::string& path)
{
    return access(path.c_str(), X_OK) == 0;
}

long long now()
{
    timespec t{};
    // The monotonic clock does not jump when the time of day is set, and processes on one machine
    // share it, so the difference of two stamps is elapsed time.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void pause_ms(int ms)
{
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500,000,000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into t, so the retry sleeps only
    // what is left.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Works on a copy because sorting reorders it. An even count averages the two middle values: {1,
// 2, 4, 9} gives 3. No samples gives NAN, which the formatters below show as a dash.
double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double>& v)
{
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

std::string format(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): started on the line above
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// A duration in nanoseconds, in the unit that suits it.
std::string duration(double ns)
{
    if (std::isnan(ns))
        return "—";
    // The unit is chosen by magnitude, so a negative overshoot reads like a positive one:
    // -2,500,000 ns gives "-2.50 ms".
    double a = std::fabs(ns);
    if (a < 1e3)
        return format("%.0f ns", ns);
    if (a < 1e4)
        return format("%.2f µs", ns / 1e3);
    if (a < 1e6)
        return format("%.1f µs", ns / 1e3);
    if (a < 1e7)
        return format("%.2f ms", ns / 1e6);
    if (a < 1e9)
        return format("%.1f ms", ns / 1e6);
    return format("%.3f s", ns / 1e9);
}

std::string ratio(double r)
{
    if (std::isnan(r) || std::isinf(r))
        return "—";
    return format(r < 10 ? "%.2f×" : "%.0f×", r);
}

std::string kilobytes(double kb)
{
    if (std::isnan(kb))
        return "—";
    if (kb < 10 * 1024)
        return format("%.0f kB", kb);
    return format("%.1f MB", kb / 1024);
}

std::string percent(double p)
{
    if (std::isnan(p))
        return "—";
    return format(p < 10 ? "%.2f %%" : "%.1f %%", p);
}

// main copies and clears this list once the early benchmarks are done, then puts their rows back
// by name prefix, so the start of a name decides whether and where an early row appears.
std::vector<Row> rows;

std::string verdict(bool met)
{
    return met ? "met" : "**missed**";
}

void missing(const std::string& name, const std::string& target, const std::string& why)
{
    rows.push_back({name, "—", "—", "—", target, why});
}

std::string table()
{
    std::string t = "| Benchmark | Measured | Reference | Ratio | Target | Result |\n"
                    "|---|---|---|---|---|---|\n";
    for (const Row& r : rows)
        t += "| " + r.name + " | " + r.measured + " | " + r.reference + " | " + r.ratio + " | " +
             r.target + " | " + r.result + " |\n";
    return t;
}

void progress(const std::string& what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
}

}  // namespace bench
