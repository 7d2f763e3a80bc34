// Hand-offs: how long a waiting process or thread takes to get the unit once
// it is given, read from the programs' own trace stamps, against the same
// measurement on a minimal semaphore ping-pong and mutex hand-off.

#include "bench.h"
#include "trace.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string_view>

namespace bench {
namespace {

// Calls f(stamp in µs, message) for each line of `out` that the trace reader
// recognises as a line of one of the programs.
template <class F>
void each_message(const std::string& out, F f)
{
    auto each = [&](std::string_view line, bool) {
        trace::Stamped st;
        trace::Message m;
        if (trace::parse_stamp(line, st) == trace::Stamp::Ok && trace::classify(st.message, m))
            f(static_cast<long long>(st.us), m);
    };
    trace::LineSplitter split;
    split.feed(out.data(), out.size(), each);
    split.finish(each);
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
    each_message(out, [&](long long us, const trace::Message& m) {
        if (m.program != trace::Program::Alterneur)
            return;
        if (m.what == trace::What::Given && !m.father)
            gives[m.number] = us;
        else if (m.what == trace::What::Taken && m.father)
            takes[m.number] = us;
    });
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
        each_message(w.out, [&](long long us, const trace::Message& m) {
            if (m.what == trace::What::TokenTaken)
                took = us;
            else if (m.what == trace::What::WriteDone)
                done = us;
        });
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
    each_message(out, [&](long long us, const trace::Message& m) {
        if (m.what == trace::What::LockGot)
            cs[std::string(m.name)].first = us;
        else if (m.what == trace::What::UnlockDone)
            cs[std::string(m.name)].second = us;
    });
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
