// The run in the Trace Event format that Perfetto's UI and about:tracing
// open: a process per program run (its pid where the trace gives one), a
// thread per row, holds and waits as slices, what the kernel saw as slices
// of a thread of its own, the objects' values, the stack and the number of
// readers as counters. Times are microseconds from the first stamp.

#include "draw.h"
#include "layout.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace chrono {

namespace {

std::string quoted(const std::string& s)
{
    std::string r = "\"";
    for (unsigned char c : printable(s)) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            r += '?';  // names from traces: any byte, shown as the text drawing does
        } else {
            r += static_cast<char>(c);
        }
    }
    return r + "\"";
}

// An empty name means that the state gets no slice; the caller tests for it before drawing.
const char* slice_name(State s, bool mutex)
{
    switch (s) {
    case State::Holding:
        return mutex ? "tient le mutex" : "tient le semaphore 414";
    case State::Sharing:
        return "lit, seul ou a plusieurs";
    case State::Waiting:
        return mutex ? "attend le mutex" : "attend le semaphore 414";
    default:
        return "";
    }
}

}  // namespace

std::string draw_trace_event(const Model& m)
{
    // t0_us keeps the first stamp, so that an event's absolute time can be found again as t0_us +
    // ts.
    std::string o = "{\"displayTimeUnit\": \"ms\", \"otherData\": {\"outil\": \"chronogramme\", "
                    "\"t0_us\": " +
                    std::to_string(m.t0) + "}, \"traceEvents\": [\n";
    bool first = true;
    auto event = [&](const std::string& e) {
        // The comma goes before each event but the first, because JSON allows none after the last.
        o += first ? "" : ",\n";
        o += e;
        first = false;
    };
    auto ts = [&](std::int64_t us) { return std::to_string(us - m.t0); };
    // A span that ends before it starts gets a duration of 0: from 1500 to 1200 gives dur 0 at
    // 1500. cat is written without escaping, so it must be a plain literal; a comma in it
    // separates categories.
    auto slice = [&](int pid, int tid, std::int64_t a, std::int64_t b, const std::string& name,
                     const char* cat) {
        event("{\"ph\": \"X\", \"pid\": " + std::to_string(pid) +
              ", \"tid\": " + std::to_string(tid) + ", \"ts\": " + ts(a) +
              ", \"dur\": " + std::to_string(std::max<std::int64_t>(0, b - a)) +
              ", \"name\": " + quoted(name) + ", \"cat\": \"" + cat + "\"}");
    };
    // No tid: the format ties a counter to its process and its name, so calls with the same pair
    // extend one track.
    auto counter = [&](int pid, const std::string& name, std::int64_t us, int v) {
        event("{\"ph\": \"C\", \"pid\": " + std::to_string(pid) + ", \"ts\": " + ts(us) +
              ", \"name\": " + quoted(name) + ", \"args\": {\"valeur\": " + std::to_string(v) +
              "}}");
    };

    // Programs without a pid of their own (tamponlifo, a writer that never
    // said its pid) get numbers above any pid.
    const int objects_pid = 1 << 22;
    // 1 << 22 is 4194304, kept for the shared objects; the first program without a pid gets
    // 4194305.
    int next_pid = objects_pid + 1;
    std::map<std::string, int> named;  // process names already given
    auto process = [&](int pid, const std::string& name) {
        // Several rows can belong to one process: the name and pid together are the key, so the
        // same pair is announced once.
        if (named.emplace(name + "/" + std::to_string(pid), pid).second)
            event("{\"ph\": \"M\", \"pid\": " + std::to_string(pid) +
                  ", \"name\": \"process_name\", \"args\": {\"name\": " + quoted(name) + "}}");
    };
    // Needs no such check, as both callers pass a tid just taken from the counter.
    auto thread = [&](int pid, int tid, const std::string& name) {
        event("{\"ph\": \"M\", \"pid\": " + std::to_string(pid) +
              ", \"tid\": " + std::to_string(tid) +
              ", \"name\": \"thread_name\", \"args\": {\"name\": " + quoted(name) + "}}");
    };

    std::map<std::size_t, int> source_pid;  // tamponlifo inputs
    int tid = 1;
    // One +1 where a shared hold starts and one -1 where it ends, gathered over all the rows and
    // summed after the loop.
    std::vector<std::pair<std::int64_t, int>> readers;
    for (const Resource& r : m.resources) {
        bool mutex = r.name.rfind("mutex", 0) == 0;
        for (const Row& g : r.rows) {
            if (g.values) {
                auto it = m.kernel.values.find(g.values);
                if (it == m.kernel.values.end())
                    continue;
                process(objects_pid, "objets vus par le noyau");
                // An object that is absent counts as 0, otherwise the track would hold its last
                // value after the removal.
                for (const Value& v : it->second)
                    counter(objects_pid, g.label, v.us, v.present ? v.value : 0);
                continue;
            }
            int pid = 0;
            std::string pname;
            if (g.kernel_only) {
                pid = next_pid++;
                pname = g.label;
            } else if (g.stack || (!g.actors.empty() &&
                                   m.who[g.actors[0]].program == trace::Program::Tamponlifo)) {
                // Rows from the same input share one made-up pid, taken the first time that input
                // is met, so they appear under a single process.
                auto it = source_pid.find(g.source);
                if (it == source_pid.end())
                    it = source_pid.emplace(g.source, next_pid++).first;
                pid = it->second;
                pname = "tamponlifo (" + m.sources[g.source].short_name() + ")";
            } else {
                pid = g.actors.empty() ? 0 : m.who[g.actors[0]].pid;
                // Each row without a known pid takes a fresh number; left at 0, unrelated programs
                // would merge into one process.
                if (pid == 0)
                    pid = next_pid++;
                pname = g.label;
            }
            process(pid, pname);
            int t = tid++;
            thread(pid, t, g.label);
            if (g.stack) {
                if (g.source < m.stacks.size())
                    for (const Depth& d : m.stacks[g.source])
                        counter(pid, "pile", d.us, d.depth);
                continue;
            }
            for (std::size_t id : g.actors) {
                const Log<Change>& c = m.changes[id];
                // A state lasts until the next change, so the last entry only closes the one
                // before. Waiting at 100, Holding at 250 and Absent at 400 give slices 100-250 and
                // 250-400; a log of one entry gives none.
                for (std::size_t k = 0; k + 1 < c.size(); ++k) {
                    const char* name = slice_name(c[k].state, mutex);
                    if (*name && c[k + 1].us > c[k].us)
                        slice(pid, t, c[k].us, c[k + 1].us, name, "trace");
                    if (c[k].state == State::Sharing) {
                        readers.emplace_back(c[k].us, 1);
                        readers.emplace_back(c[k + 1].us, -1);
                    }
                }
            }
            if (!g.kernel)
                continue;
            // A row known only from the kernel draws on the thread it already has; another row
            // gets a second thread for what the kernel saw.
            int kt = g.kernel_only ? t : tid++;
            if (!g.kernel_only)
                thread(pid, kt, g.label + " (noyau)");
            for (const KernelSpan& s : g.seen) {
                // An uncertain span is drawn as a gap between samples, whatever state it carries.
                // Among certain ones, Alive and Absent are no waits and stay undrawn.
                if (!s.certain && s.to > s.from)
                    slice(pid, kt, s.from, s.to, "entre deux echantillons", "noyau,incertain");
                else if (s.certain && s.seen != Seen::Alive && s.seen != Seen::Absent)
                    slice(pid, kt, s.from, s.to, std::string("attend ") + seen_words(s.seen),
                          "noyau");
            }
            for (const Pending& s : g.pending)
                slice(pid, kt, s.from, s.to, "signal en attente : " + s.what, "noyau,signal");
            for (const Span& s : g.disagree)
                slice(pid, kt, s.from, s.to,
                      "DESACCORD : tient d apres la trace, attend d apres le noyau",
                      "noyau,desaccord");
        }
    }
    if (!readers.empty()) {
        // The rows were read one after another, so their stamps are not yet in time order.
        std::stable_sort(readers.begin(), readers.end());
        int n = 0;
        process(objects_pid, "objets vus par le noyau");
        for (std::size_t i = 0; i < readers.size(); ++i) {
            n += readers[i].second;
            // Only the last change at a given stamp writes the counter. With readers from 100 to
            // 300 and from 300 to 500, it shows 1 at 100, 1 at 300 and 0 at 500, without a false
            // dip to 0 at 300.
            if (i + 1 == readers.size() || readers[i + 1].first != readers[i].first)
                counter(objects_pid, "lecteurs d apres les traces", readers[i].first, n);
        }
    }
    o += "\n]}\n";
    return o;
}

}  // namespace chrono
