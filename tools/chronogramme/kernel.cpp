// The recording beside the trace: each row's threads found in what the
// kernel saw, their waits laid out with the windows of the sampling, the
// places where the trace and the kernel disagree, and rows of their own for
// the threads and objects that no trace line shows.

#include "layout.h"
#include "model.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace chrono {

namespace {

// Disagreements listed in a summary before it only counts.
constexpr std::size_t kDisagreementsListed = 5;

const char* program_name(trace::Program p)
{
    switch (p) {
    case trace::Program::Alterneur:
        return "alterneur";
    case trace::Program::Redacteur:
        return "redacteur";
    case trace::Program::Lecteur:
        return "lecteur";
    case trace::Program::Tamponlifo:
        break;
    }
    return "tamponlifo";
}

std::int64_t overlap(std::int64_t a1, std::int64_t a2, std::int64_t b1, std::int64_t b2)
{
    return std::min(a2, b2) - std::max(a1, b1);
}

// What the kernel saw of one thread, as spans: each state certain from the
// sample that first saw it to the last that still did, the stretch between
// two samples a window. A state seen by one sample alone is certain only at
// that sample, a span of no length.
std::vector<KernelSpan> spans(const Task& t, std::int64_t last)
{
    std::vector<KernelSpan> v;
    for (std::size_t i = 0; i < t.states.size(); ++i) {
        const Observation& o = t.states[i];
        if (!o.before && o.since < o.us)
            v.push_back({o.since, o.us, o.seen, false});
        std::int64_t to = i + 1 < t.states.size() ? t.states[i + 1].since
                          : t.ended               ? t.end_since
                                                  : last;
        v.push_back({o.us, std::max(o.us, to), o.seen, true});
    }
    if (t.ended && !t.states.empty() && t.end_since < t.end_us)
        v.push_back({t.end_since, t.end_us, Seen::Absent, false});
    return v;
}

}  // namespace

void Model::attach(Kernel recording)
{
    kernel = std::move(recording);
    has_kernel = true;
    const Kernel& k = kernel;
    const std::int64_t last = k.last;
    std::vector<bool> used(k.tasks.size(), false);

    auto life = [&](const Task& t) {
        std::int64_t a = t.states.empty() ? last : t.states.front().since;
        return Span{a, t.ended ? t.end_us : last};
    };
    std::unordered_map<int, std::vector<std::size_t>> by_tid;
    for (std::size_t i = 0; i < k.tasks.size(); ++i)
        by_tid[k.tasks[i].tid].push_back(i);

    // Each tamponlifo input's span, to find the process that ran it.
    std::map<std::size_t, Span> tampon_span;
    for (std::size_t id = 0; id < who.size() && id < changes.size(); ++id) {
        if (who[id].program != trace::Program::Tamponlifo || changes[id].empty())
            continue;
        auto [it, fresh] =
            tampon_span.emplace(who[id].source, Span{changes[id][0].us, changes[id].back().us});
        if (!fresh) {
            it->second.from = std::min(it->second.from, changes[id][0].us);
            it->second.to = std::max(it->second.to, changes[id].back().us);
        }
    }
    // The threads of one row: a process by its pid, and for tamponlifo the
    // k-th thread it created, found by the order of the thread ids.
    std::map<std::size_t, std::vector<std::size_t>> tampon_threads;  // by source
    for (const auto& [s, ran] : tampon_span) {
        // The tamponlifo process that lived most of that time.
        std::int64_t best = 0;
        std::size_t proc = k.processes.size();
        for (std::size_t p = 0; p < k.processes.size(); ++p) {
            const Process& x = k.processes[p];
            std::int64_t o = overlap(ran.from, ran.to, x.first, x.ended ? x.end_us : last);
            if (x.program == "tamponlifo" && o > best) {
                best = o;
                proc = p;
            }
        }
        if (proc == k.processes.size())
            continue;
        std::vector<std::size_t> threads;
        for (std::size_t i = 0; i < k.tasks.size(); ++i) {
            if (k.tasks[i].process != proc)
                continue;
            if (k.tasks[i].tid == k.tasks[i].pid)
                used[i] = true;  // the main thread only waits for the others
            else
                threads.push_back(i);
        }
        std::sort(threads.begin(), threads.end(),
                  [&](std::size_t x, std::size_t y) { return k.tasks[x].tid < k.tasks[y].tid; });
        tampon_threads[s] = threads;
    }

    auto show = [&](Row& g, std::size_t i) {
        used[i] = true;
        g.kernel = true;
        for (const KernelSpan& s : spans(k.tasks[i], last))
            g.seen.push_back(s);
    };
    std::vector<std::pair<Row*, std::size_t>> unnamed;  // writers that never said their pid
    for (Resource& r : resources)
        for (Row& g : r.rows) {
            if (g.stack)
                continue;
            for (std::size_t id : g.actors) {
                if (who[id].program == trace::Program::Tamponlifo) {
                    auto it = tampon_threads.find(who[id].source);
                    int rank = who[id].rank;
                    if (it != tampon_threads.end() && rank >= 0 &&
                        static_cast<std::size_t>(rank) < it->second.size() &&
                        !used[it->second[static_cast<std::size_t>(rank)]])
                        show(g, it->second[static_cast<std::size_t>(rank)]);
                    continue;
                }
                if (changes[id].empty())
                    continue;
                if (who[id].pid == 0) {
                    unnamed.emplace_back(&g, id);
                    continue;
                }
                auto it = by_tid.find(who[id].pid);
                if (it == by_tid.end())
                    continue;
                for (std::size_t i : it->second) {
                    const Task& t = k.tasks[i];
                    Span l = life(t);
                    if (!used[i] && t.tid == t.pid &&
                        k.processes[t.process].program == program_name(who[id].program) &&
                        overlap(l.from, l.to, changes[id][0].us, changes[id].back().us) >= 0)
                        show(g, i);
                }
            }
        }
    // A writer known only by its input: the one redacteur alive at its
    // first line that nothing else claimed, if there is exactly one.
    for (const auto& [g, id] : unnamed) {
        std::size_t found = k.tasks.size(), count = 0;
        for (std::size_t i = 0; i < k.tasks.size(); ++i) {
            const Task& t = k.tasks[i];
            Span l = life(t);
            if (!used[i] && t.tid == t.pid && k.processes[t.process].program == "redacteur" &&
                l.from <= changes[id][0].us && changes[id][0].us <= l.to) {
                found = i;
                ++count;
            }
        }
        if (count == 1)
            show(*g, found);
    }
    for (Resource& r : resources)
        for (Row& g : r.rows)
            std::sort(g.seen.begin(), g.seen.end(),
                      [](const KernelSpan& a, const KernelSpan& b) { return a.from < b.from; });

    // What the kernel saw and no trace shows: rows of their own, by process.
    Resource alone{"vu du noyau seulement", {}, {}};
    std::vector<std::pair<int, int>> alone_ids;  // pid and tid of each row
    for (std::size_t i = 0; i < k.tasks.size(); ++i) {
        if (used[i] || k.tasks[i].states.empty())
            continue;
        const Task& t = k.tasks[i];
        const Process& p = k.processes[t.process];
        Row g;
        g.kernel = g.kernel_only = true;
        std::string prog = !p.program.empty() ? p.program : t.name;
        g.label = prog + " " + std::to_string(t.pid);
        if (t.tid != t.pid)
            g.label += " thread " + std::to_string(t.tid);
        g.seen = spans(t, last);
        g.first = t.states.front().us;
        alone.rows.push_back(g);
        alone_ids.emplace_back(t.pid, t.tid);
    }

    // Pending signals, on the row of the process's main thread.
    std::unordered_map<int, std::vector<std::size_t>> by_pid;
    for (std::size_t p = 0; p < k.processes.size(); ++p)
        by_pid[k.processes[p].pid].push_back(p);
    auto pending_of = [&](Row& g, int pid) {
        auto found = by_pid.find(pid);
        if (found == by_pid.end())
            return;
        for (std::size_t at : found->second) {
            const Process& p = k.processes[at];
            for (std::size_t j = 0; j < p.pending.size(); ++j) {
                if (p.pending[j].second.empty())
                    continue;
                std::int64_t to = j + 1 < p.pending.size() ? p.pending[j + 1].first
                                  : p.ended                ? p.end_us
                                                           : last;
                g.pending.push_back({p.pending[j].first, to, p.pending[j].second});
            }
        }
    };
    for (std::size_t i = 0; i < alone.rows.size(); ++i)
        if (alone_ids[i].first == alone_ids[i].second)
            pending_of(alone.rows[i], alone_ids[i].first);
    for (Resource& r : resources)
        for (Row& g : r.rows)
            for (std::size_t id : g.actors)
                if (who[id].pid != 0 && who[id].program != trace::Program::Tamponlifo) {
                    pending_of(g, who[id].pid);
                    break;
                }
    std::stable_sort(alone.rows.begin(), alone.rows.end(),
                     [](const Row& a, const Row& b) { return a.first < b.first; });

    // The trace says held while the kernel saw it wait for that very
    // object, after the line that says it took it.
    for (Resource& r : resources) {
        Seen want = r.name.rfind("mutex", 0) == 0 ? Seen::Mutex : Seen::Token;
        std::vector<std::string> listed;
        std::uint64_t count = 0;
        for (Row& g : r.rows) {
            if (!g.kernel)
                continue;
            for (std::size_t id : g.actors) {
                const Log<Change>& c = changes[id];
                for (std::size_t j = 0; j + 1 < c.size(); ++j) {
                    if (c[j].state != State::Holding && c[j].state != State::Sharing)
                        continue;
                    for (const KernelSpan& s : g.seen) {
                        if (!s.certain || s.seen != want ||
                            overlap(c[j].us, c[j + 1].us, s.from, s.to) <= 0)
                            continue;
                        std::int64_t a = std::max(c[j].us, s.from), b = std::min(c[j + 1].us, s.to);
                        g.disagree.push_back({a, b});
                        if (count++ < kDisagreementsListed)
                            listed.push_back(
                                g.label + " tient d apres sa trace a " + number(seconds(c[j].us)) +
                                " s, mais le noyau le voit attendre " + seen_words(want) +
                                " jusqu a " + number(seconds(b)) + " s");
                    }
                }
            }
        }
        if (count > 0) {
            std::string s = r.name + " : DESACCORD ENTRE LA TRACE ET LE NOYAU :";
            for (std::size_t i = 0; i < listed.size(); ++i)
                s += (i ? ", " : " ") + listed[i];
            if (count > listed.size())
                s += ", et " + std::to_string(count - listed.size()) + " autres";
            r.summary.push_back(s);
        }
    }

    // The values of the objects, as sampled.
    Resource objects{"objets vus par le noyau", {}, {}};
    for (int key : {414, 416, 417, 115}) {
        auto it = k.values.find(key);
        if (it == k.values.end())
            continue;
        bool ever = std::any_of(it->second.begin(), it->second.end(),
                                [](const Value& v) { return v.present; });
        if (!ever)
            continue;
        Row g;
        g.label = key == 115 ? "nbLecteurs" : "valeur " + std::to_string(key);
        g.values = key;
        objects.rows.push_back(g);
    }

    // The span: the trace's, widened to the lives of the processes seen.
    bool any = !who.empty();
    for (const Task& t : k.tasks) {
        if (t.states.empty())
            continue;
        Span l = life(t);
        if (!t.states.front().before)
            l.from = t.states.front().since;
        if (!any) {
            t0 = l.from;
            end = l.to;
            any = true;
        }
        t0 = std::min(t0, l.from);
        end = std::max(end, l.to);
    }
    if (!any && k.any) {
        t0 = k.first;
        end = k.last;
    }
    // Records out of order (a hand-made or damaged file) never make the
    // span negative.
    end = std::max(end, t0);
    actor_rows += alone.rows.size();
    if (!alone.rows.empty())
        resources.push_back(std::move(alone));
    if (!objects.rows.empty())
        resources.push_back(std::move(objects));
}

}  // namespace chrono
