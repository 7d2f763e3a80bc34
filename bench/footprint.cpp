// Footprint: start to exit and peak resident memory of neant and terminaison,
// from bench_launch, against /bin/true and ipcrm.

#include "bench.h"

#include <sstream>

namespace bench {
namespace {

// One program's results: the three vectors grow together, so the same index in each is the same
// run, and failed runs appear only in the failure count.
struct Launched {
    std::vector<double> wall, rss, cpu;
    int failures = 0;
};

// Two programs in turn from bench_launch; [0] the program, [1] the reference.
std::vector<Launched> launch(const Config& c, const std::vector<std::vector<std::string>>& progs,
                             int shm_key)
{
    std::vector<std::string> argv = {tool("bench_launch"), std::to_string(c.footprint_runs)};
    // A negative key means no shared memory option is passed; zero would count as a real key.
    if (shm_key >= 0) {
        argv.emplace_back("--shm");
        argv.push_back(std::to_string(shm_key));
    }
    // Each command follows its own "--", which keeps options such as ipcrm's -M apart from the
    // tool's. The order here fixes the index that each result line is matched on below.
    for (const auto& p : progs) {
        argv.emplace_back("--");
        argv.insert(argv.end(), p.begin(), p.end());
    }
    // The limit is in milliseconds, five minutes for the whole batch and not for one run.
    std::string out = output_of(argv, 300000);
    std::vector<Launched> l(progs.size());
    std::istringstream in(out);
    size_t idx;
    double wall, rss, cpu;
    int status;
    // Reading ends at the first record that does not parse as five fields, so empty output leaves
    // every vector empty and every failure count at zero.
    while (in >> idx >> wall >> rss >> cpu >> status) {
        if (idx >= l.size())
            continue;
        // The figures of a failed run are dropped so that they cannot shift the medians.
        if (status != 0) {
            ++l[idx].failures;
            continue;
        }
        l[idx].wall.push_back(wall);
        l[idx].rss.push_back(rss);
        l[idx].cpu.push_back(cpu);
    }
    return l;
}

void footprint_pair(const Config& c, const std::string& prog, const std::vector<std::string>& ref,
                    const std::string& ref_label, int shm_key)
{
    const std::string time_name = "Footprint: `" + prog + "` start to exit";
    const std::string rss_name = "Footprint: `" + prog + "` peak resident memory";
    const std::string target = "≤ 1.5× " + ref_label;
    if (!executable(program(prog))) {
        missing(time_name, target, "not built");
        missing(rss_name, target, "not built");
        return;
    }
    if (!executable(ref[0])) {
        missing(time_name, target, ref[0] + " missing");
        missing(rss_name, target, ref[0] + " missing");
        return;
    }
    auto l = launch(c, {{program(prog)}, ref}, shm_key);
    // One successful run on each side is enough to go on; past this point neither median is NAN
    // and both ratios can be formed.
    if (l[0].wall.empty() || l[1].wall.empty()) {
        missing(time_name, target,
                format("runs failed (%d, reference %d)", l[0].failures, l[1].failures));
        missing(rss_name, target, "runs failed");
        return;
    }
    double t = median(l[0].wall), tr = median(l[1].wall);
    double m = median(l[0].rss), mr = median(l[1].rss);
    rows.push_back({time_name, format("median %s (n=%zu)", duration(t).c_str(), l[0].wall.size()),
                    ref_label + ": " + duration(tr), ratio(t / tr), target,
                    verdict(t / tr <= 1.5)});
    rows.push_back({rss_name, kilobytes(m), ref_label + ": " + kilobytes(mr), ratio(m / mr), target,
                    verdict(m / mr <= 1.5)});
}

}  // namespace

void footprint(const Config& c)
{
    progress("footprint");
    footprint_pair(c, "neant", {"/bin/true"}, "`/bin/true`", -1);
    // The key given to bench_launch must stay equal to the one in the ipcrm arguments and in the
    // label.
    footprint_pair(c, "terminaison", {"/usr/bin/ipcrm", "-M", "115"}, "`ipcrm -M 115`", 115);
}

}  // namespace bench
