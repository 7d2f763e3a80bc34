// Rows and summaries. Rows are found through a table of labels, holds are
// merged once and swept as they come: the cost grows with the input, no
// faster.

#include "model.h"

#include "layout.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <queue>
#include <unordered_map>

namespace chrono {

namespace {

// Names listed in a summary before it only counts.
constexpr std::size_t kListed = 20;
constexpr std::size_t kOverlapsListed = 5;
constexpr std::size_t kRemarksKept = 4;

// A give of alterneur is traced just after the semaphore operation, so its
// end stamp may pass the next take's by a little.
constexpr std::int64_t kLateGive = 100000;

struct Hold {
    std::int64_t start, end;
    std::uint32_t row;
    bool shared;
    bool takes;  // a read of the first reader, who took the token for all
};

std::string plural(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n > 1 ? many : one);
}

}  // namespace

std::string Source::short_name() const
{
    if (name == "-")
        return "entree standard";
    std::size_t p = name.rfind('/');
    return p == std::string::npos ? name : name.substr(p + 1);
}

void Model::state(std::size_t actor, std::int64_t us, State s)
{
    if (actor >= changes.size())
        changes.resize(actor + 1);
    changes[actor].push_back({us, s});
}

void Model::stack(std::size_t source, std::int64_t us, int depth)
{
    if (source >= stacks.size())
        stacks.resize(source + 1);
    Log<Depth>& d = stacks[source];
    // Threads stamp before they print: the stack never goes back in time.
    if (!d.empty())
        us = std::max(us, d.back().us);
    d.push_back({us, depth});
}

void Model::remark(std::size_t actor, std::int64_t, trace::What what)
{
    if (what == trace::What::ReaderFirst) {
        if (actor >= first_reader_.size())
            first_reader_.resize(actor + 1);
        first_reader_[actor] = true;
        return;
    }
    if (what != trace::What::FoundFull && what != trace::What::FoundEmpty)
        return;
    if (remarks_.size() < kRemarksKept)
        remarks_.push_back({actor, what});
    ++remark_count_;
}

void Model::line(std::size_t actor, std::int64_t us, trace::Prefix prefix, std::string_view text)
{
    ++line_count;
    if (!keep_lines || kept_bytes_ >= kLineBytes)
        return;
    if (actor >= prefix_of.size())
        prefix_of.resize(actor + 1, prefix);
    prefix_of[actor] = prefix;
    // The page writes the stamp again from `us`: only a line whose stamp is
    // in that very form is kept as its message alone.
    char stamp[64];
    std::size_t n = 0;
    auto put = [&](const char* t) {
        while (*t)
            stamp[n++] = *t++;
    };
    auto digits = [&](std::int64_t v) {
        char d[24];
        std::size_t k = 0;
        do {
            d[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0);
        while (k > 0)
            stamp[n++] = d[--k];
    };
    bool threads = prefix == trace::Prefix::Threads;
    put(threads ? "" : "s : ");
    digits(us / 1000000);
    put(threads ? ":" : ": ms : ");
    digits(us % 1000000);
    put(": ");
    std::string_view head(stamp, n);
    bool whole = text.substr(0, head.size()) != head;
    std::string_view message = whole ? text : text.substr(head.size());
    auto it = message_index_.find(message);
    kept_bytes_ += 6;  // a stamp and an index, packed
    if (it == message_index_.end()) {
        // As the page writes it: a control byte or a '<' takes six.
        kept_bytes_ += message.size() + 4;
        for (unsigned char c : message)
            kept_bytes_ +=
                c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\\' ? 5 : 0;
        messages.emplace_back(message);
        it =
            message_index_.emplace(messages.back(), static_cast<std::uint32_t>(messages.size() - 1))
                .first;
    }
    kept.push_back({us, static_cast<std::uint32_t>(actor), it->second * 2 + (whole ? 1u : 0u)});
}

void Model::build(const trace::Reader& reader)
{
    const std::vector<trace::Actor>& actors = reader.tracker().actors();
    changes.resize(actors.size());
    who.reserve(actors.size());
    for (const trace::Actor& a : actors)
        who.push_back({a.program, a.source, a.pid, a.rank});
    t0 = reader.first();
    end = reader.last();

    std::size_t with_stack = 0;
    for (const Log<Depth>& d : stacks)
        with_stack += d.empty() ? 0 : 1;

    auto resource_of = [&](const trace::Actor& a) -> std::string {
        if (a.program != trace::Program::Tamponlifo)
            return "semaphore 414";
        if (with_stack > 1)
            return "mutex (" + sources[a.source].short_name() + ")";
        return "mutex";
    };
    auto simple_label = [&](const trace::Actor& a) -> std::string {
        switch (a.program) {
        case trace::Program::Tamponlifo:
            return a.name;
        case trace::Program::Alterneur:
            return std::string(a.father ? "pere " : "fils ") + std::to_string(a.pid);
        case trace::Program::Lecteur:
            return "lecteur " + std::to_string(a.pid);
        case trace::Program::Redacteur:
            break;
        }
        // A writer that never reached its "ecrit" line is known by its input.
        if (a.pid)
            return "redacteur " + std::to_string(a.pid);
        return sources.size() > 1 ? "redacteur (" + sources[a.source].short_name() + ")"
                                  : "redacteur ?";
    };

    // A label shared by actors of several inputs gets the input's name.
    std::unordered_map<std::string, std::size_t> label_source;
    std::unordered_map<std::string, bool> label_shared;
    for (const trace::Actor& a : actors) {
        if (!a.seen)
            continue;
        if (sources.size() > 1) {
            std::string l = simple_label(a);
            auto it = label_source.find(l);
            if (it == label_source.end())
                label_source.emplace(l, a.source);
            else if (it->second != a.source)
                label_shared[l] = true;
        }
        if (a.program == trace::Program::Alterneur)
            alterneur = true;
        if (a.program == trace::Program::Lecteur)
            readers = true;
    }

    // A resource has at most as many rows as actors: reserved at once, so
    // that thousands of writers cost no doubling.
    std::map<std::string, std::size_t> actors_of;
    for (const trace::Actor& a : actors)
        if (a.seen)
            ++actors_of[resource_of(a)];

    std::map<std::string, std::size_t> resource_index;
    std::vector<std::unordered_map<std::string, std::size_t>> row_index;
    std::vector<std::int64_t> resource_first;
    for (std::size_t id = 0; id < actors.size(); ++id) {
        const trace::Actor& a = actors[id];
        if (!a.seen)
            continue;
        std::string rn = resource_of(a);
        auto ri = resource_index.find(rn);
        if (ri == resource_index.end()) {
            ri = resource_index.emplace(rn, resources.size()).first;
            resources.push_back(Resource{rn, {}, {}});
            resources.back().rows.reserve(actors_of[rn] + 1);
            row_index.emplace_back();
            row_index.back().reserve(actors_of[rn]);
            resource_first.push_back(a.first);
        }
        std::size_t r = ri->second;
        resource_first[r] = std::min(resource_first[r], a.first);
        std::string label = simple_label(a);
        if (sources.size() > 1 && label_shared.count(label))
            label += " (" + sources[a.source].short_name() + ")";
        auto gi = row_index[r].find(label);
        if (gi == row_index[r].end()) {
            gi = row_index[r].emplace(label, resources[r].rows.size()).first;
            Row row;
            row.label = label;
            row.first = a.first;
            row.rank = a.rank;
            row.source = a.source;
            resources[r].rows.push_back(row);
        }
        Row& row = resources[r].rows[gi->second];
        row.actors.push_back(id);
        row.first = std::min(row.first, a.first);
        row.rank = std::min(row.rank, a.rank);
    }

    // Resources in the order they were first used, rows by creation order
    // then first appearance.
    std::vector<std::size_t> order(resources.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (resource_first[x] != resource_first[y])
            return resource_first[x] < resource_first[y];
        return resources[x].name < resources[y].name;
    });
    std::vector<Resource> sorted;
    for (std::size_t i : order)
        sorted.push_back(std::move(resources[i]));
    resources = std::move(sorted);
    for (Resource& r : resources) {
        std::stable_sort(r.rows.begin(), r.rows.end(), [](const Row& x, const Row& y) {
            if (x.rank != y.rank)
                return x.rank < y.rank;
            return x.first < y.first;
        });
        actor_rows += r.rows.size();
    }

    // The stack of each tamponlifo input, below its threads.
    for (std::size_t s = 0; s < stacks.size(); ++s) {
        if (stacks[s].empty())
            continue;
        std::string rn = with_stack > 1 ? "mutex (" + sources[s].short_name() + ")" : "mutex";
        for (Resource& r : resources)
            if (r.name == rn) {
                Row row;
                row.label = with_stack > 1 ? "pile (" + sources[s].short_name() + ")" : "pile";
                row.stack = true;
                row.source = s;
                // The stack lasts as long as its threads, not to the last
                // line of other inputs.
                for (const Row& g : r.rows)
                    for (std::size_t id : g.actors)
                        if (!changes[id].empty())
                            row.end = std::max(row.end, changes[id].back().us);
                r.rows.push_back(row);
            }
    }
    for (Resource& r : resources)
        summarise(r, actors);
}

void Model::summarise(Resource& res, const std::vector<trace::Actor>& actors) const
{
    std::vector<std::int64_t> margin(res.rows.size(), 0);
    // Each actor's holds are in time order: they are merged through a heap
    // of each actor's next hold, ties in row order then in the order of the
    // actors (the order of a stable sort), and swept as they come out, so
    // that no list of them is kept.
    const std::size_t none = static_cast<std::size_t>(-1);
    auto next_hold = [&](const Log<Change>& c, std::size_t k) {
        for (; k + 1 < c.size(); ++k)
            if ((c[k].state == State::Holding || c[k].state == State::Sharing) &&
                c[k + 1].us > c[k].us)
                return k;
        return none;
    };
    struct Next {
        std::int64_t start;
        std::uint32_t row;
        std::size_t order;  // the actor's place among those of the resource
        std::size_t actor;
        std::size_t k;  // the change that begins the hold
    };
    auto later = [](const Next& a, const Next& b) {
        if (a.start != b.start)
            return a.start > b.start;
        return a.row != b.row ? a.row > b.row : a.order > b.order;
    };
    std::vector<Next> heap;
    for (std::size_t ri = 0; ri < res.rows.size(); ++ri)
        for (std::size_t id : res.rows[ri].actors) {
            if (actors[id].program == trace::Program::Alterneur)
                margin[ri] = kLateGive;
            std::size_t k = next_hold(changes[id], 0);
            if (k != none)
                heap.push_back(
                    {changes[id][k].us, static_cast<std::uint32_t>(ri), heap.size(), id, k});
        }
    // One sweep in the order the holds began, as they come out of the merge:
    // the hold that reaches furthest is the one a new hold may overlap.
    std::vector<std::string> overlaps, mixed;
    std::uint64_t overlap_count = 0, mixed_count = 0;
    std::optional<Hold> far_excl, far_shared;
    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> reading;
    std::size_t most_readers = 0;
    auto at = [&](const Hold& p, const Hold& q) {
        return res.rows[p.row].label + " et " + res.rows[q.row].label + " a " +
               number(seconds(q.start)) + " s";
    };
    std::uint64_t held = 0, reads = 0, reader_takes = 0;
    // The first takes, one past the list: their rows, and whether a reader's.
    std::vector<std::pair<std::uint32_t, bool>> first_takes;
    auto sweep = [&](const Hold& q) {
        ++held;
        reads += q.shared ? 1 : 0;
        reader_takes += q.takes ? 1 : 0;
        if ((!q.shared || q.takes) && first_takes.size() <= kListed)
            first_takes.emplace_back(q.row, q.shared);
        if (far_excl && q.start < far_excl->end - margin[far_excl->row]) {
            std::vector<std::string>& list = q.shared ? mixed : overlaps;
            std::uint64_t& n = q.shared ? mixed_count : overlap_count;
            if (list.size() < kOverlapsListed)
                list.push_back(at(*far_excl, q));
            ++n;
        } else if (!q.shared && far_shared && q.start < far_shared->end) {
            if (mixed.size() < kOverlapsListed)
                mixed.push_back(at(*far_shared, q));
            ++mixed_count;
        }
        if (q.shared) {
            while (!reading.empty() && reading.top() <= q.start)
                reading.pop();
            reading.push(q.end);
            most_readers = std::max(most_readers, reading.size());
            if (!far_shared || q.end > far_shared->end)
                far_shared = q;
        } else if (!far_excl || q.end - margin[q.row] > far_excl->end - margin[far_excl->row]) {
            far_excl = q;
        }
    };

    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Next& n = heap.back();
        const Log<Change>& c = changes[n.actor];
        bool shared = c[n.k].state == State::Sharing;
        bool first = n.actor < first_reader_.size() && first_reader_[n.actor];
        sweep({c[n.k].us, c[n.k + 1].us, n.row, shared, shared && first});
        n.k = next_hold(c, n.k + 1);
        if (n.k == none) {
            heap.pop_back();
        } else {
            n.start = c[n.k].us;
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }

    auto listed = [](const std::vector<std::string>& l, std::uint64_t n) {
        std::string s;
        for (std::size_t i = 0; i < l.size(); ++i)
            s += (i ? ", " : " ") + l[i];
        if (n > l.size())
            s += ", et " + std::to_string(n - l.size()) + " autres";
        return s;
    };

    // The writers' takes, and the readers' own: the first reader of each
    // group takes the token for all of them.
    std::uint64_t takes = held - reads + reader_takes;
    if (held == 0) {
        res.summary.push_back(res.name + " : personne ne l a tenu");
        return;
    }
    std::string s = res.name + " : ";
    if (takes > 0) {
        s += plural(takes, "prise", "prises") + ", dans l ordre";
        for (std::size_t k = 0; k < first_takes.size(); ++k) {
            if (k == kListed) {
                s += ", ...";
                break;
            }
            s += (k ? ", " : " ") + res.rows[first_takes[k].first].label +
                 (first_takes[k].second ? " (premier lecteur)" : "");
        }
    } else {
        s += "aucune prise par un redacteur";
    }
    if (takes > 0) {
        if (!overlaps.empty())
            s += " ; CHEVAUCHEMENT :" + listed(overlaps, overlap_count);
        else if (mixed.empty())
            s += " ; jamais deux a la fois";
    }
    if (reads > 0) {
        s += " ; " + plural(reads, "lecture", "lectures") + ", au plus " +
             plural(most_readers, "lecteur", "lecteurs") + " a la fois";
        if (mixed.empty())
            s += " ; jamais un redacteur pendant une lecture";
        else
            s += " ; REDACTEUR PENDANT UNE LECTURE :" + listed(mixed, mixed_count);
    }
    if (res.name.rfind("mutex", 0) == 0) {
        std::uint64_t here = 0;
        for (const Remark& r : remarks_) {
            bool mine = false;
            for (const Row& row : res.rows)
                for (std::size_t id : row.actors)
                    if (id == r.actor && !mine) {
                        mine = true;
                        s += " ; " + row.label + " trouve le tampon " +
                             (r.what == trace::What::FoundFull ? "plein" : "vide");
                    }
            here += mine ? 1 : 0;
        }
        if (remark_count_ > remarks_.size() && here == remarks_.size())
            s += " ; " + std::to_string(remark_count_) + " fois en tout un tampon plein ou vide";
    }
    res.summary.push_back(s);
}

}  // namespace chrono
