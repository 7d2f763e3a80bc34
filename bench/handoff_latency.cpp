// Hand-offs: how long a waiting process or thread takes to get the unit once
// it is given, read from the programs' own trace stamps, against the same
// measurement on a minimal semaphore ping-pong and mutex hand-off.

#include "bench.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace bench {
namespace {

struct Line {
    long long us = 0;  // stamp in microseconds since the epoch
    std::string text;
};

// "s : SEC: ms : USEC: text" (toolkit) or "SEC:USEC: text" (tamponlifo).
std::vector<Line> parse_trace(const std::string& out, bool toolkit)
{
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l)) {
        long sec = 0, usec = 0;
        int used = 0;
        // The stamps were written by the programs; %n tells how much matched.
        // NOLINTBEGIN(cert-err34-c)
        int got = toolkit ? sscanf(l.c_str(), "s : %ld: ms : %ld: %n", &sec, &usec, &used)
                          : sscanf(l.c_str(), "%ld:%ld: %n", &sec, &usec, &used);
        // NOLINTEND(cert-err34-c)
        if (got == 2 && used > 0)
            lines.push_back({sec * 1000000LL + usec, l.substr(static_cast<size_t>(used))});
    }
    return lines;
}

}  // namespace

Floor handoff_floor(const Config& c, const std::string& kind, bool apart)
{
    Floor f;
    std::vector<std::string> argv = {tool("bench_handoff"), kind, std::to_string(c.handoff_rounds),
                                     std::to_string(c.handoff_gap_ms)};
    if (apart)
        argv.emplace_back("apart");
    std::string out = output_of(argv, 120000);
    std::istringstream in(out);
    double b, a;
    while (in >> b >> a) {
        f.before.push_back(b);
        f.after.push_back(a);
    }
    return f;
}

// alterneur: the child gives and the father takes in the same second of the
// schedule, three times (passes 0, 1, 2).
void alterneur_handoffs(const std::string& out, std::vector<double>& lat)
{
    std::map<int, long long> gives, takes;
    for (const Line& l : parse_trace(out, true)) {
        int pass = -1;
        if (sscanf(l.text.c_str(), "(%d)", &pass) != 1)  // NOLINT(cert-err34-c): one digit
            continue;
        if (l.text.find("Semaphore rendu par le Processus fils") != std::string::npos)
            gives[pass] = l.us;
        else if (l.text.find("Semaphore pris par le Processus pere") != std::string::npos)
            takes[pass] = l.us;
    }
    for (auto [pass, t] : gives)
        if (takes.count(pass))
            lat.push_back(1000.0 * static_cast<double>(takes[pass] - t));
}

// A chain of redacteur: each one's last line before its give (it has
// finished writing) to the next one's line after its take.
void redacteur_handoffs(const std::vector<Outcome>& writers, std::vector<double>& lat)
{
    std::vector<std::pair<long long, long long>> held;  // (took, finished)
    for (const Outcome& w : writers) {
        long long took = -1, done = -1;
        for (const Line& l : parse_trace(w.out, true)) {
            if (l.text.rfind("jai pris un jeton dans le semaphore", 0) == 0)
                took = l.us;
            else if (l.text.rfind("Redacteur (pid=", 0) == 0 &&
                     l.text.find("a fini d") != std::string::npos)
                done = l.us;
        }
        if (took >= 0 && done >= 0)
            held.emplace_back(took, done);
    }
    std::sort(held.begin(), held.end());
    for (size_t k = 1; k < held.size(); ++k)
        lat.push_back(1000.0 * static_cast<double>(held[k].first - held[k - 1].second));
}

// tamponlifo: one thread's line after its unlock to the next critical
// section's line after its lock.
void tamponlifo_handoffs(const std::string& out, std::vector<double>& lat)
{
    std::map<std::string, std::pair<long long, long long>> cs;  // name → (P, V)
    for (const Line& l : parse_trace(out, false)) {
        char role[32], name[32], what[32];
        if (sscanf(l.text.c_str(), "%31s %31s obtient %31s", role, name, what) != 3)
            continue;
        if (strncmp(what, "P(mutex)", 8) == 0)
            cs[name].first = l.us;
        else if (strncmp(what, "V(mutex)", 8) == 0)
            cs[name].second = l.us;
    }
    std::vector<std::pair<long long, long long>> order;
    for (auto& [name, pv] : cs)
        if (pv.first > 0 && pv.second > 0)
            order.push_back(pv);
    std::sort(order.begin(), order.end());
    for (size_t k = 1; k < order.size(); ++k)
        lat.push_back(1000.0 * static_cast<double>(order[k].first - order[k - 1].second));
}

// The target is read against the floor where the scheduler places both
// sides; the floor with the waiter on a processor of its own is shown beside.
void handoff_row(const std::string& name, const std::vector<double>& lat,
                 const std::vector<double>& floor, const std::vector<double>& apart,
                 const std::string& floor_label, bool built, int failed)
{
    std::string target = "median ≤ 3× floor";
    if (!built)
        return missing(name, target, "not built");
    if (lat.empty())
        return missing(name, target, failed ? "runs failed" : "no hand-off in the traces");
    double m = median(lat), f = median(floor);
    rows.push_back({name, format("median %s (n=%zu)", duration(m).c_str(), lat.size()),
                    floor_label + ": " + duration(f) +
                        " (waiter on another processor: " + duration(median(apart)) + ")",
                    ratio(m / f), target, verdict(m <= 3 * f)});
}

}  // namespace bench
