// CPU while waiting: the share of a core that a program uses while it waits
// for a signal, near zero in pause, a full core in an empty loop.

#include "bench.h"

#include <csignal>

namespace bench {

// CPU time over wall time of a run that waits for SIGUSR1 a while.
std::optional<Share> waiting_share(const Config& c, const Woken& w)
{
    Child ch = spawn(w.argv, w.in, Out::Null);
    if (ch.pid < 0)
        return std::nullopt;
    bool ready = wait_ready(ch.pid, SIGUSR1, w.sleeps);
    if (ready) {
        pause_ms(c.wait_ms);
        kill(ch.pid, SIGUSR1);
    } else {
        kill(ch.pid, SIGKILL);
    }
    Ended e = reap(ch);
    if (!ready || e.status != 0)
        return std::nullopt;
    return Share{100.0 * static_cast<double>(e.cpu) / static_cast<double>(e.wall),
                 static_cast<double>(e.wall)};
}

void cpu_row(const std::string& prog, std::optional<Share> share, bool busy)
{
    std::string name = "CPU while waiting: `" + prog + "`";
    std::string target = busy ? "one full core (≥ 95 %)" : "near zero (< 1 % of a core)";
    if (!executable(program(prog)))
        return missing(name, target, "not built");
    if (!share)
        return missing(name, target, "no complete run");
    rows.push_back({name, percent(share->percent) + " of a core",
                    "wall time " + duration(share->wall), "—", target,
                    verdict(busy ? share->percent >= 95 : share->percent < 1)});
}

}  // namespace bench
