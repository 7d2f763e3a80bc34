// Signals: from kill to the handler's line on a pipe, for dormeur, veilleur
// and carres against a minimal process woken from pause; the burst of
// "lol" that carres writes against a plain loop and a single write.

#include "bench.h"

#include <csignal>
#include <map>

namespace bench {
namespace {

const char* handler_line = "reveille par le signal";

// From kill to the handler's line on the pipe, one fresh process.
std::optional<double> signal_sample(const Woken& w)
{
    Child c = spawn(w.argv, w.in, Out::Pipe);
    if (c.pid < 0)
        return std::nullopt;
    std::optional<double> lat;
    if (wait_ready(c.pid, SIGUSR1, w.sleeps)) {
        if (!w.sleeps)
            pause_ms(20);  // into its loop
        std::string got;
        long long t0 = now();
        kill(c.pid, SIGUSR1);
        bool seen = read_until(
            c.out,
            [&](const char* b, size_t n) {
                got.append(b, n);
                return got.find(handler_line) != std::string::npos;
            },
            5000);
        long long t1 = now();
        if (seen)
            lat = static_cast<double>(t1 - t0);
    }
    kill(c.pid, SIGKILL);
    reap(c);
    return lat;
}

// From kill to the 1.5 MB of "lol" on the pipe (all but the last buffer,
// which a program that goes on waiting keeps until its next output).
constexpr size_t burst_bytes = 1500000 - 5000;

std::optional<double> burst_sample(const Woken& w)
{
    Child c = spawn(w.argv, w.in, Out::Pipe);
    if (c.pid < 0)
        return std::nullopt;
    std::optional<double> lat;
    if (wait_ready(c.pid, SIGUSR1, true)) {
        size_t total = 0;
        long long t0 = now();
        kill(c.pid, SIGUSR1);
        bool seen = read_until(
            c.out,
            [&](const char*, size_t n) {
                total += n;
                return total >= burst_bytes;
            },
            20000);
        long long t1 = now();
        if (seen)
            lat = static_cast<double>(t1 - t0);
    }
    kill(c.pid, SIGKILL);
    drain(c.out);
    reap(c);
    return lat;
}

}  // namespace

void signal_latency(const Config& c)
{
    progress("signal latency");
    Woken ref{"ref", {tool("bench_wake"), "line"}, In::Null, true};
    std::vector<Woken> progs = {
        {"dormeur", {program("dormeur")}, In::Null, true},
        {"veilleur", {program("veilleur")}, In::Null, false},
        {"carres", {program("carres")}, In::OpenPipe, true},
    };
    std::map<std::string, std::vector<double>> s;
    // Interleaved, so that the reference sees the machine as the programs do.
    for (int r = 0; r < c.signal_runs; ++r) {
        if (auto v = signal_sample(ref))
            s["ref"].push_back(*v);
        for (const Woken& w : progs)
            if (executable(w.argv[0]))
                if (auto v = signal_sample(w))
                    s[w.label].push_back(*v);
    }
    double floor = median(s["ref"]);
    for (const Woken& w : progs) {
        std::string name = "Signal: `kill` → handler's line on a pipe, `" + w.label + "`";
        std::string target = "median < 1 ms";
        if (!executable(w.argv[0])) {
            missing(name, target, "not built");
            continue;
        }
        if (s[w.label].empty()) {
            missing(name, target, "no sample (the line never came)");
            continue;
        }
        double m = median(s[w.label]);
        rows.push_back({name, format("median %s (n=%zu)", duration(m).c_str(), s[w.label].size()),
                        "process woken from pause, one write: " + duration(floor), ratio(m / floor),
                        target, verdict(m < 1e6)});
    }
}

void burst(const Config& c)
{
    progress("burst of carres");
    Woken loop{"loop", {tool("bench_wake"), "loop"}, In::Null, true};
    Woken once{"write", {tool("bench_wake"), "write"}, In::Null, true};
    Woken carres{"carres", {program("carres")}, In::OpenPipe, true};
    const std::string name = "Burst: `carres`, 500000 \"lol\" to a pipe";
    if (!executable(carres.argv[0]))
        return missing(name, "", "not built");
    std::map<std::string, std::vector<double>> s;
    for (int r = 0; r < c.burst_runs; ++r)
        for (const Woken* w : {&loop, &once, &carres})
            if (auto v = burst_sample(*w))
                s[w->label].push_back(*v);
    if (s["carres"].empty())
        return missing(name, "", "no sample (the output never came)");
    double m = median(s["carres"]);
    double l = median(s["loop"]);
    double o = median(s["write"]);
    rows.push_back({name, duration(m), "C loop of the same printf calls: " + duration(l),
                    ratio(m / l), "", ""});
    rows.push_back(
        {name, duration(m), "one write of 1.5 MB: " + duration(o), ratio(m / o), "", ""});
}

}  // namespace bench
