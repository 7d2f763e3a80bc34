// The scale and the cells of the rows.

#include "layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace chrono {

// Prints three decimals, then trims from the right: 2.5 gives "2.500", then "2,5", and 100 gives
// "100.000", "100.", then "100". The point stops the zero loop, so the zeros of the whole part
// stay. A tiny negative such as -0.0001 trims down to "-0", hence the last test.
std::string number(double v)
{
    char s[64];
    std::snprintf(s, sizeof s, "%.3f", v);
    std::string r = s;
    while (r.back() == '0')
        r.pop_back();
    if (r.back() == '.')
        r.pop_back();
    std::replace(r.begin(), r.end(), '.', ',');
    return r == "-0" ? "0" : r;
}

// Fills lines greedily, word by word. Runs of blanks collapse to one space, a word longer than the
// width stays uncut on a line of its own, and an input of blanks alone gives no line at all.
std::vector<std::string> wrap(const std::string& s, std::size_t width, std::size_t indent)
{
    std::vector<std::string> r;
    std::istringstream in(s);
    std::string word, line;
    while (in >> word) {
        std::size_t prefix = r.empty() ? 0 : indent;
        if (!line.empty() && prefix + line.size() + 1 + word.size() > width) {
            r.push_back(std::string(prefix, ' ') + line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        r.push_back(std::string(r.empty() ? 0 : indent, ' ') + line);
    return r;
}

// The ranks index both the counts in cells() and kByStrength, and cells() takes 3 and up for a
// hold, so a new state or another order has to change all three together.
int strength(State s)
{
    switch (s) {
    case State::Absent:
        return 0;
    case State::Alive:
        return 1;
    case State::Waiting:
        return 2;
    case State::Sharing:
        return 3;
    case State::Holding:
        return 4;
    }
    return 0;
}

namespace {

// The tolerance absorbs the rounding of quotients such as 1.5 / 0.15, which need not come out
// exact.
bool whole(double v)
{
    return std::fabs(v - std::round(v)) < 1e-6;
}

}  // namespace

// Takes the finest round column that fits, then a tick step that is a whole number of columns. For
// 10 s in 80 columns, 0.1 s would need 101, so 0.15 s is taken with 67; no 1, 2 or 5 value is a
// multiple of 0.15, so the ticks fall every 1.5 s, a step of 10.
Scale scale(double span, int room)
{
    static const double mantissas[] = {1, 1.5, 2, 2.5, 3, 4, 5, 6, 8};
    Scale e;
    bool found = false;
    // Up to 10^16 s a column: more than any stamp the reader accepts.
    for (int p = -3; p <= 16 && !found; ++p)
        for (double m : mantissas) {
            double s = m * std::pow(10.0, p);
            // One column more than the whole quotient, so that the last stamp has a column too; a
            // span of 0 gives one column.
            double n = std::floor(span / s + 1e-9) + 1;
            if (n <= room) {
                e.column = s;
                e.columns = static_cast<int>(n);
                found = true;
                break;
            }
        }
    // Dividing by room - 1 puts the last stamp in the last column; this needs a room above 1.
    if (!found) {
        e.column = span / (room - 1);
        e.columns = room;
    }
    // Ticks on round times, far enough apart for their labels: 1, 2 or 5
    // times a power of ten when that is not too sparse, else another round
    // value, else the closest.
    static const double rounds[] = {1, 2, 5};
    static const double others[] = {1.5, 2.5, 3, 4, 6, 8};
    auto smallest = [&](const double* first, const double* last) {
        for (int p = -3; p <= 18; ++p)
            for (const double* m = first; m != last; ++m) {
                double t = *m * std::pow(10.0, p);
                double k = t / e.column;
                // The upper bound on k also keeps the conversion to int below in range.
                if (k < 1 - 1e-9 || k > 1e7 || !whole(k))
                    continue;
                std::size_t wide = 0;
                // Measures the labels as they will read, since a later one can be wider than the
                // first: "1,5" after "0".
                for (int i = 0; i * k < e.columns; ++i)
                    wide = std::max(wide, number(i * t).size());
                // Leaves at least two blanks beside the widest label, and never sets ticks closer
                // than 8 columns.
                if (k + 1e-9 >= static_cast<double>(std::max<std::size_t>(wide + 2, 8)))
                    return static_cast<int>(std::round(k));
            }
        return 0;
    };
    int a = smallest(std::begin(rounds), std::end(rounds));
    int b = smallest(std::begin(others), std::end(others));
    // With columns of 4 s, a is 25 (100 s) and b is 10 (40 s): 25 is over 16 and sparser than b,
    // so b wins.
    if (a && (a <= 16 || !b || a <= b))
        e.step = a;
    else if (b)
        e.step = b;
    else
        e.step = std::max(a, 8);
    return e;
}

namespace {

constexpr State kByStrength[] = {State::Absent, State::Alive, State::Waiting, State::Sharing,
                                 State::Holding};

}  // namespace

std::vector<State> cells(const Model& m, const Row& row, double cell, int n)
{
    // Per state, how many segments cover each cell's middle, counted with a
    // difference array so that a long segment costs no more than a short one.
    const std::size_t w = static_cast<std::size_t>(n) + 1;
    // Each row has n + 1 slots because a segment reaching the last cell puts its decrement at
    // index n.
    std::vector<int> cover(5 * w, 0);  // one row of counts per state
    std::vector<int> short_hold(static_cast<std::size_t>(n), 0);
    for (std::size_t id : row.actors) {
        const Log<Change>& c = m.changes[id];
        for (std::size_t k = 0; k + 1 < c.size(); ++k) {
            int st = strength(c[k].state);
            // The last change has no segment of its own, it only closes the one before. Stamps
            // that stand still or go back are skipped.
            if (st == 0 || c[k + 1].us <= c[k].us)
                continue;
            // With cells of 1 s, a segment from 0.6 to 2.4 s gives lo = 1 and hi = 1: only the
            // middle at 1.5 s lies inside.
            double a = m.seconds(c[k].us) / cell, b = m.seconds(c[k + 1].us) / cell;
            // Cells whose middle (i + 0.5) lies in [a, b).
            double lo = std::ceil(a - 0.5), hi = std::ceil(b - 0.5) - 1;
            lo = std::max(lo, 0.0);
            hi = std::min(hi, static_cast<double>(n - 1));
            if (lo <= hi) {
                ++cover[static_cast<std::size_t>(st) * w + static_cast<std::size_t>(lo)];
                --cover[static_cast<std::size_t>(st) * w + static_cast<std::size_t>(hi) + 1];
            } else if (st >= 3) {
                // A hold from 3.6 to 3.9 s covers no middle (lo = 4, hi = 3) and is kept for cell
                // 3. Shorter waits are dropped.
                double i = std::clamp(std::floor(a), 0.0, static_cast<double>(n - 1));
                int& sh = short_hold[static_cast<std::size_t>(i)];
                sh = std::max(sh, st);
            }
        }
    }
    std::vector<State> out(static_cast<std::size_t>(n), State::Absent);
    int run[5] = {};
    for (std::size_t i = 0; i < out.size(); ++i) {
        int best = 0;
        // Every running sum must advance at each cell, even once a state is found; going upwards
        // leaves the strongest in best.
        for (std::size_t st = 1; st < 5; ++st) {
            run[st] += cover[st * w + i];
            if (run[st] > 0)
                best = static_cast<int>(st);
        }
        // A short hold replaces absence, life or a wait, but not a hold that covers the middle.
        if (best < 3)
            best = std::max(best, short_hold[i]);
        out[i] = kByStrength[best];
    }
    return out;
}

// Walks the log once beside the cells, so its stamps must be in ascending order. Cells before the
// first record stay at -1.
std::vector<int> depths(const Model& m, const Row& row, double cell, int n)
{
    std::vector<int> out(static_cast<std::size_t>(n), -1);
    if (row.source >= m.stacks.size())
        return out;
    const Log<Depth>& d = m.stacks[row.source];
    std::size_t k = 0;
    int current = -1;
    for (int i = 0; i < n; ++i) {
        double middle = (i + 0.5) * cell;
        while (k < d.size() && m.seconds(d[k].us) <= middle)
            current = d[k++].depth;
        // Nothing is drawn once its threads are gone.
        out[static_cast<std::size_t>(i)] = middle <= m.seconds(row.end) || i == 0 ? current : -1;
    }
    return out;
}

char kernel_mark(Seen s)
{
    switch (s) {
    case Seen::Alive:
        return '.';
    case Seen::Token:
        return 'j';
    case Seen::Counter:
        return 'c';
    case Seen::Queue:
        return 'f';
    case Seen::Semaphore:
        return 's';
    case Seen::Mutex:
        return 'm';
    case Seen::Signal:
        return 'p';
    case Seen::Absent:
        break;
    }
    return ' ';
}

// The marks '~', '!' and 'X' come from kernel_cells(), not from kernel_mark().
const char* kernel_legend(char mark)
{
    switch (mark) {
    case 'j':
        return "j attend le jeton 414";
    case 'c':
        return "c attend le mutex des lecteurs 416";
    case 'f':
        return "f attend la file 417";
    case 's':
        return "s attend un autre semaphore";
    case 'm':
        return "m attend le mutex";
    case 'p':
        return "p attend un signal (pause)";
    case '!':
        return "! un signal en attente";
    case 'X':
        return "X tient d apres la trace, attend d apres le noyau";
    case '~':
        return "~ a change entre deux echantillons";
    case '.':
        return ". en vie";
    default:
        return "";
    }
}

namespace {

// Marks by strength: where spans overlap in a cell, the stronger shows.
int kernel_strength(char c)
{
    switch (c) {
    case ' ':
        return 0;
    case '.':
        return 1;
    case '~':
        return 2;
    case '!':
        return 4;
    case 'X':
        return 5;
    // A new mark counts as a wait unless it gets a case here.
    default:
        return 3;  // a wait
    }
}

}  // namespace

std::vector<char> kernel_cells(const Model& m, const Row& row, double cell, int n)
{
    std::vector<char> out(static_cast<std::size_t>(n), ' ');
    std::vector<char> shorts(static_cast<std::size_t>(n), ' ');
    // Paints cell by cell, a stronger mark replacing a weaker one whatever the order of the calls.
    // A wait seen by one sample has from equal to to, covers no middle and goes to shorts.
    auto paint = [&](std::int64_t from, std::int64_t to, char c) {
        double a = m.seconds(from) / cell, b = m.seconds(to) / cell;
        double lo = std::max(std::ceil(a - 0.5), 0.0);
        double hi = std::min(std::ceil(b - 0.5) - 1, static_cast<double>(n - 1));
        if (lo <= hi) {
            // The casts see no negative number: a span ending before the first middle has hi = -1
            // and lo = 0, and fails the test above.
            for (auto i = static_cast<std::size_t>(lo); i <= static_cast<std::size_t>(hi); ++i)
                if (kernel_strength(c) > kernel_strength(out[i]))
                    out[i] = c;
        } else if (kernel_strength(c) >= 3) {
            auto i = static_cast<std::size_t>(std::clamp(std::floor(a), 0.0, n - 1.0));
            if (kernel_strength(c) > kernel_strength(shorts[i]))
                shorts[i] = c;
        }
    };
    for (const KernelSpan& s : row.seen)
        paint(s.from, s.to, s.certain ? kernel_mark(s.seen) : '~');
    for (const Pending& s : row.pending)
        paint(s.from, s.to, '!');
    for (const Span& s : row.disagree)
        paint(s.from, s.to, 'X');
    // Merged last and only where strictly stronger, so a short wait shows over '.' or '~' but not
    // over a wait covering the middle.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (kernel_strength(shorts[i]) > kernel_strength(out[i]))
            out[i] = shorts[i];
    return out;
}

std::vector<int> values(const Model& m, const Row& row, double cell, int n)
{
    std::vector<int> out(static_cast<std::size_t>(n), -1);
    auto it = m.kernel.values.find(row.values);
    if (it == m.kernel.values.end())
        return out;
    const std::vector<Value>& v = it->second;
    std::size_t k = 0;
    int current = -1;
    for (int i = 0; i < n; ++i) {
        double middle = (i + 0.5) * cell;
        while (k < v.size() && m.seconds(v[k].us) <= middle) {
            // A sample without the object resets the value, so an old one is not carried across
            // its absence.
            current = v[k].present ? v[k].value : -1;
            ++k;
        }
        out[static_cast<std::size_t>(i)] = current;
    }
    return out;
}

bool longer_than_a_day(const Model& m)
{
    return m.end - m.t0 > 86400LL * 1000000;
}

std::string span_warning(const Model& m)
{
    // Whole days, rounded down: 1.5 days reads "1 jour", 2.3 reads "2 jours". The wording only
    // fits when longer_than_a_day() holds.
    double days = static_cast<double>(m.end - m.t0) / (86400.0 * 1e6);
    char s[64];
    std::snprintf(s, sizeof s, "%.0f", std::floor(days));
    return std::string("attention : plus de ") + s + (days >= 2 ? " jours" : " jour") +
           " entre la premiere ligne et la derniere, sans doute des traces de plusieurs executions";
}

}  // namespace chrono
