// The page to explore: the model's rows packed as data inside one HTML file
// with its style and script (page/page.css and page/page.js, inlined when
// the tool is built). Rows keep every change while the page stays within
// its budget; past it they are cut into cells, as fine as the budget allows.

#include "draw.h"
#include "layout.h"
#include "page_assets.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace chrono {

namespace {

// Bytes of what the kernel saw; with the rows' changes (kPageChangeBytes),
// the trace lines (Model::kLineBytes), the labels of a thousand rows, the
// summaries, the script and the style, under 5 MB.
constexpr std::size_t kKernelBytes = 200'000;
// The finest cut tried once the exact changes overflow the budget. draw_html halves it down to 64,
// so a power of two gives at most 15 passes.
constexpr int kMostCells = 1 << 20;
// Rows in the page at most (a canvas is at most 32767 pixels high); the text
// drawing shows them all.
constexpr std::size_t kMaxRows = 1000;

// None of these 64 characters needs escaping in JSON or HTML, so packed text goes between quotes
// as it is. Whatever unpacks it must use the same order: places 0 to 31 end a number, 32 to 63
// announce more.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Five bits a character, the low bits first; a character of the upper half
// says that more follow.
void pack(std::string& out, std::uint64_t v)
{
    // A 64-bit value takes at most 13 characters of five bits, so 16 are enough. For example 100
    // is 3 * 32 + 4: the low bits 4 give place 36, 'k', then the rest 3 gives 'D', and the text is
    // "kD".
    char b[16];
    std::size_t n = 0;
    while (v >= 32) {
        b[n++] = kAlphabet[32 + (v & 31)];
        v >>= 5;
    }
    b[n++] = kAlphabet[v];
    out.append(b, n);
}

// A JSON string of any bytes: valid UTF-8 kept, any other byte a U+FFFD, and
// what could close the script element escaped.
std::string json(const std::string& s)
{
    // The result carries its own quotes, so callers append it without adding any.
    std::string r = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            r += u;
        } else if (c < 0x80) {
            r += static_cast<char>(c);
        } else {
            // The lead byte gives the length of the sequence. Stray continuation bytes and 0xc0 or
            // 0xc1 get 0; bytes from 0xf5 up fall into the branch of 3 and are refused by the test
            // on c just below.
            std::size_t n = c >= 0xf0 && c < 0xf5   ? 4
                            : c >= 0xe0             ? 3
                            : c >= 0xc2 && c < 0xe0 ? 2
                                                    : 0;
            bool ok = n > 0 && i + n <= s.size() && c < 0xf5;
            for (std::size_t k = 1; ok && k < n; ++k)
                ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            // Overlong, surrogate and past U+10FFFF forms are no UTF-8.
            if (ok && n == 3) {
                unsigned char d = static_cast<unsigned char>(s[i + 1]);
                ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
            }
            if (ok && n == 4) {
                unsigned char d = static_cast<unsigned char>(s[i + 1]);
                ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
            }
            if (ok && n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0)
                ok = false;  // C1 controls
            if (ok) {
                r.append(s, i, n);
                // The loop's own ++i steps over the last byte of the sequence.
                i += n - 1;
            } else {
                // Only the lead byte is replaced and the scan resumes at the very next one, so a
                // valid character after a truncated sequence is kept.
                r += "\\ufffd";
            }
        }
    }
    return r + "\"";
}

// Each change as the time since the one before and its state in the low
// `bits`, written straight into a buffer: a long trace packs millions.
class Packer {
public:
    // A state must lie between 0 and (1 << bits) - 1: it is OR-ed under the time, and a larger one
    // would alter the gap. Callers pass 3 for strengths, which go up to 4, and 2 for stack depths.
    Packer(std::int64_t t0, int bits) : at_(t0), bits_(bits) {}
    // Four characters a change is an estimate, not a limit: they hold 20 bits, so with 3 bits of
    // state a gap of up to 131071 microseconds. add() grows the buffer when gaps are longer.
    void reserve(std::size_t changes) { s_.reserve(changes * 4); }
    void add(std::int64_t us, int state)
    {
        // A stamp earlier than the one before counts as a gap of 0, and at_ never goes back, so
        // the following gaps still add up to the right times. With t0 = 1000 and 3 bits, state 2
        // at 1005 gives 5 << 3 | 2 = 42, packed as "qB".
        std::int64_t d = std::max<std::int64_t>(0, us - at_);
        std::uint64_t v =
            static_cast<std::uint64_t>(d) << bits_ | static_cast<std::uint64_t>(state);
        // 16 is more than the longest number pack() writes, so its append never reallocates.
        // Doubling the capacity, rather than asking for just what is missing, keeps the total
        // copying proportional to the text.
        if (s_.size() + 16 > s_.capacity())
            s_.reserve(2 * s_.capacity() + 64);
        pack(s_, v);
        at_ = std::max(at_, us);
    }
    std::string& text() { return s_; }

private:
    std::string s_;
    std::int64_t at_;
    int bits_;
};

std::string packed_changes(const std::vector<std::pair<std::int64_t, int>>& v, std::int64_t t0,
                           int bits)
{
    Packer p(t0, bits);
    for (const auto& c : v)
        p.add(c.first, c.second);
    // text() returns a reference to a member, so without the move this would copy the whole
    // string. The Packer is not used afterwards.
    return std::move(p.text());
}

struct Event {
    std::int64_t us;
    std::uint32_t actor;  // its place among the row's actors
    State state;
};

// The row's state over time, its actors merged: at each change, the
// strongest state that one of them is in.
std::string merged(const Model& m, const Row& g)
{
    // Filled only when the actors overlap; the in-turn path below packs straight from the logs
    // without this intermediate list.
    std::vector<std::pair<std::int64_t, int>> out;
    // Most rows are actors one after the other (a thread of each run of a
    // program): each one ends absent before the next begins, and their
    // changes follow on.
    bool in_turn = true;
    std::size_t n = 0;
    for (std::size_t k = 0; k < g.actors.size(); ++k) {
        const Log<Change>& c = m.changes[g.actors[k]];
        n += c.size();
        if (k > 0 && !c.empty()) {
            const Log<Change>& p = m.changes[g.actors[k - 1]];
            // An actor may begin at the very stamp where the one before ends: the loop below keeps
            // only the last change of a stamp, so the absence gives way to the new actor's state.
            in_turn = in_turn &&
                      (p.empty() || (p.back().state == State::Absent && p.back().us <= c[0].us));
        }
    }
    if (in_turn) {
        // A change at the stamp of the one before replaces it.
        Packer p(m.t0, 3);
        p.reserve(n);
        bool any = false;
        std::int64_t us = 0;
        int state = 0;
        for (std::size_t id : g.actors)
            for (const Change& c : m.changes[id]) {
                // One change is held back and written only when the stamp moves on, so the last
                // state at a stamp wins: strengths 1 then 3 at 10, then 0 at 20, give 3 at 10 and
                // 0 at 20. The one still held after the loop is written below it.
                if (any && c.us != us)
                    p.add(us, state);
                any = true;
                us = c.us;
                state = strength(c.state);
            }
        if (any)
            p.add(us, state);
        return std::move(p.text());
    }
    std::vector<Event> ev;
    for (std::size_t k = 0; k < g.actors.size(); ++k)
        for (const Change& c : m.changes[g.actors[k]])
            ev.push_back({c.us, static_cast<std::uint32_t>(k), c.state});
    // The sort must be stable: an actor that changes twice at one stamp has to end in the later
    // state of its log, and equal stamps would otherwise come out in any order.
    std::stable_sort(ev.begin(), ev.end(),
                     [](const Event& a, const Event& b) { return a.us < b.us; });
    // now holds each actor's current strength and count how many actors are at each strength, so
    // the counts always sum to the number of actors. Each event moves one actor from one count to
    // another, and the strongest is found without going through the actors again. Strengths must
    // stay within 0 to 4.
    std::vector<int> now(g.actors.size(), 0);
    int count[5] = {static_cast<int>(g.actors.size()), 0, 0, 0, 0};
    for (std::size_t i = 0; i < ev.size(); ++i) {
        int s = strength(ev[i].state);
        --count[now[ev[i].actor]];
        ++count[s];
        now[ev[i].actor] = s;
        // All events of one stamp are applied before a state is chosen, so no state that lasts no
        // time reaches the page.
        if (i + 1 < ev.size() && ev[i + 1].us == ev[i].us)
            continue;
        // With one actor at 3 and another at 1 the row shows 3; when the first drops to 0 it shows
        // 1. It falls to 0 only when no actor is above it.
        int best = 0;
        for (int k = 4; k > 0 && best == 0; --k)
            if (count[k] > 0)
                best = k;
        if (out.empty() || out.back().second != best)
            out.emplace_back(ev[i].us, best);
    }
    return packed_changes(out, m.t0, 3);
}

// One line of the page: a row's trace, what the kernel saw of it, values.
struct PageRow {
    // Both point into the model passed to draw_html and own nothing. A Trace line and the Kernel
    // line under it share the same Row.
    const Row* row;
    const Resource* resource;
    enum class Kind { Trace, Kernel, Values } kind;
};

}  // namespace

// The place k of a line in rows ties everything together: changes[k], lines[k], the label's data-k
// and the k-th object of "rangees". A step that drops or reorders lines must do so before the
// changes are packed, or labels and data no longer match.
std::string draw_html(const Model& m, std::size_t change_bytes)
{
    std::vector<PageRow> rows;
    std::size_t left_out = 0;
    for (const Resource& r : m.resources)
        for (const Row& g : r.rows) {
            if (rows.size() >= kMaxRows) {
                ++left_out;
                continue;
            }
            // A nonzero values is the key looked up later in m.kernel.values; it is tested first,
            // so such a row gets a Values line whatever its other flags.
            if (g.values)
                rows.push_back({&g, &r, PageRow::Kind::Values});
            else if (g.kernel_only)
                rows.push_back({&g, &r, PageRow::Kind::Kernel});
            else {
                rows.push_back({&g, &r, PageRow::Kind::Trace});
                if (g.kernel)
                    rows.push_back({&g, &r, PageRow::Kind::Kernel});
            }
        }

    // Each row's changes, exact while they fit; past the budget, the rows
    // cut into cells of one state, as many as fit.
    std::vector<std::string> changes(rows.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& g = *rows[k].row;
        if (rows[k].kind != PageRow::Kind::Trace)
            continue;
        if (g.stack) {
            std::vector<std::pair<std::int64_t, int>> v;
            // A stack row whose source has no log keeps an empty list and is still shown, with no
            // changes.
            if (g.source < m.stacks.size())
                for (const Depth& d : m.stacks[g.source])
                    v.emplace_back(d.us, d.depth);
            // Closes the last depth at the row's end, which would otherwise seem to last to the
            // end of the picture.
            if (!v.empty() && g.end > v.back().first)
                v.emplace_back(g.end, 0);
            changes[k] = packed_changes(v, m.t0, 2);
        } else {
            changes[k] = merged(m, g);
        }
        total += changes[k].size();
    }
    double grain = 0;  // microseconds of a cell, 0 when exact
    // Each pass starts again from the model with cells twice as wide, until the text fits or 64
    // cells have been tried. Over 3600 s the first cut has cells of about 3433 microseconds. The
    // floor of 1e-6 keeps the cell above zero when the span is zero.
    for (int n = kMostCells; total > change_bytes && n >= 64; n /= 2) {
        double cell = std::max(m.span(), 1e-6) / n;
        grain = cell * 1e6;
        total = 0;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const Row& g = *rows[k].row;
            if (rows[k].kind != PageRow::Kind::Trace)
                continue;
            std::vector<std::pair<std::int64_t, int>> v;
            // Multiplying the place by the unrounded grain keeps rounding from adding up: with a
            // grain of 3.5, cells 1, 2 and 3 start at 3, 7 and 10.
            auto at = [&](int i) { return m.t0 + static_cast<std::int64_t>(i * grain); };
            if (g.stack) {
                // Negative depths are raised to 0, since a negative number OR-ed into the packed
                // value would set its upper bits. Neighbouring cells of equal depth make one
                // change, so a quiet row stays short however fine the cut.
                std::vector<int> d = depths(m, g, cell, n);
                for (int i = 0; i < n; ++i)
                    if (v.empty() || v.back().second != std::max(d[static_cast<std::size_t>(i)], 0))
                        v.emplace_back(at(i), std::max(d[static_cast<std::size_t>(i)], 0));
            } else {
                std::vector<State> c = cells(m, g, cell, n);
                for (int i = 0; i < n; ++i)
                    if (v.empty() || v.back().second != strength(c[static_cast<std::size_t>(i)]))
                        v.emplace_back(at(i), strength(c[static_cast<std::size_t>(i)]));
            }
            changes[k] = packed_changes(v, m.t0, g.stack ? 2 : 3);
            total += changes[k].size();
        }
    }

    // The lines kept, by row, in the order of their stamps.
    std::vector<std::int64_t> row_of_actor(m.changes.size(), -1);
    // Actors without a Trace line in the page, such as those of rows past the limit, stay at -1,
    // and their kept lines are dropped below.
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (rows[k].kind == PageRow::Kind::Trace && !rows[k].row->stack)
            for (std::size_t id : rows[k].row->actors)
                row_of_actor[id] = static_cast<std::int64_t>(k);
    std::vector<std::vector<Model::Kept>> lines(rows.size());
    for (const Model::Kept& l : m.kept)
        if (l.actor < row_of_actor.size() && row_of_actor[l.actor] >= 0)
            lines[static_cast<std::size_t>(row_of_actor[l.actor])].push_back(l);

    std::string labels;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // A kernel line under its trace takes a fixed label and the indented class; a kernel-only
        // row has no line above it to name it, so it keeps its own label.
        bool sub = rows[k].kind == PageRow::Kind::Kernel && !rows[k].row->kernel_only;
        std::string shown = sub ? "noyau" : printable(rows[k].row->label);
        std::string escaped;
        for (char c : shown)
            escaped += c == '<'   ? "&lt;"
                       : c == '&' ? "&amp;"
                       : c == '>' ? "&gt;"
                                  : std::string(1, c);
        labels += "<div class=\"rangee" + std::string(sub ? " sous" : "") +
                  "\" tabindex=\"0\" data-k=\"" + std::to_string(k) + "\">" + escaped + "</div>\n";
    }

    std::string page;
    // A guess that spares copying megabytes as the page grows; it limits nothing.
    page.reserve(total + 2 * Model::kLineBytes + kKernelBytes + 200000);
    page += "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>chronogramme</title>\n<style>\n";
    page += kPageCss;
    page += "</style>\n</head>\n<body>\n<header>\n<h1 id=\"titre\"></h1>\n"
            "<div class=\"outils\" role=\"toolbar\" aria-label=\"temps\">"
            "<button id=\"moins\" title=\"voir plus large (touche -)\">&minus;</button>"
            "<button id=\"plus\" title=\"zoomer (touche +)\">+</button>"
            "<button id=\"gauche\" title=\"vers le debut (fleche gauche)\">&larr;</button>"
            "<button id=\"droite\" title=\"vers la fin (fleche droite)\">&rarr;</button>"
            "<button id=\"tout\" title=\"toute la duree (touche 0)\">tout</button>"
            "<button id=\"imprimer\" title=\"version imprimable\">imprimer</button>"
            "<span id=\"vue\" aria-live=\"polite\"></span><span id=\"finesse\"></span></div>\n"
            "</header>\n<main>\n<div id=\"etiquettes\">\n";
    page += labels;
    page +=
        "</div>\n<div id=\"zone\"><canvas id=\"toile\" role=\"img\" "
        "aria-label=\"chronogramme\"></canvas><div id=\"infobulle\" role=\"tooltip\"></div></div>\n"
        "</main>\n"
        "<section><h2>Au curseur</h2><div id=\"curseur-details\" aria-live=\"polite\"></div></section>\n"
        "<section><h2>Selection</h2><div id=\"detail\" aria-live=\"polite\">"
        "Survolez une rangee, ou donnez-lui le focus (Tab) et parcourez ses prises avec les "
        "fleches.</div></section>\n"
        "<section><h2>Legende</h2><div class=\"legende\" id=\"legende\"></div>"
        "<div id=\"resumes\"></div></section>\n"
        "<section id=\"aide\"><h2>Clavier et souris</h2>"
        "<kbd>+</kbd> <kbd>-</kbd> zoom, <kbd>0</kbd> toute la duree, <kbd>&larr;</kbd> "
        "<kbd>&rarr;</kbd> deplacer (sur une rangee : prise precedente ou suivante), "
        "<kbd>&uarr;</kbd> <kbd>&darr;</kbd> rangee precedente ou suivante, <kbd>,</kbd> "
        "<kbd>.</kbd> deplacer le curseur ; molette : zoom autour de la souris, "
        "<kbd>Maj</kbd>+molette : deplacer ; clic : placer le curseur.</section>\n"
        "<script type=\"application/json\" id=\"donnees\">";
    // The same string under a short name: the JSON is written in place, not built apart and
    // copied. Entities are not decoded inside a script element, so text here goes through json()
    // and not through the escaping used for the labels.
    std::string& d = page;
    d += "{\"titre\": " +
         json("chronogramme : " + std::to_string(m.actor_rows) +
              (m.actor_rows > 1 ? " acteurs" : " acteur") + " sur " + number(m.span()) + " s");
    // t0 is the only absolute stamp in the data; the rows give their times from it, in
    // microseconds.
    d += ", \"t0\": " + std::to_string(m.t0) + ", \"duree\": " + std::to_string(m.end - m.t0);
    d += ", \"grain\": " + std::to_string(static_cast<long long>(grain));
    d += ", \"noyau\": " + json(m.has_kernel ? kernel_source(m.kernel) : "");
    d += ", \"lecteurs\": " + std::string(m.readers ? "true" : "false");
    d += ", \"alterneur\": " + std::string(m.alterneur && !m.has_kernel ? "true" : "false");
    d += ", \"lignes\": {\"gardees\": " + std::to_string(m.kept.size()) +
         ", \"total\": " + std::to_string(m.line_count) + "}";
    d += ", \"messages\": [";
    for (std::size_t i = 0; i < m.messages.size(); ++i)
        d += (i ? "," : "") + json(m.messages[i]);
    d += "], \"resumes\": [";
    // Three sources feed this one array and each may be empty, so the flag, not an index, decides
    // on the comma.
    bool first = true;
    if (longer_than_a_day(m)) {
        d += json(span_warning(m));
        first = false;
    }
    if (left_out > 0) {
        d += (first ? "" : ",") + json("et " + std::to_string(left_out) +
                                       " autres rangees, que le dessin en texte montre");
        first = false;
    }
    for (const Resource& r : m.resources)
        for (const std::string& s : r.summary) {
            d += (first ? "" : ",") + json(s);
            first = false;
        }
    d += "], \"rangees\": [";
    std::size_t kernel_bytes = 0;
    bool kernel_cut = false;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& g = *rows[k].row;
        d += k ? ",\n" : "\n";
        d += "{\"nom\": " + json(g.label) + ", \"ressource\": " + json(rows[k].resource->name);
        switch (rows[k].kind) {
        case PageRow::Kind::Trace: {
            d += std::string(", \"genre\": \"") + (g.stack ? "pile" : "acteur") + "\"";
            d += ", \"ch\": \"";
            d += changes[k];
            d += "\"";
            // Swapping with an empty string gives the memory back at once, which clear() need not
            // do, so the packed rows are not all held twice while the page fills.
            std::string().swap(changes[k]);
            // A stack row has neither prefix nor lines; the brace after the switch still closes
            // its object.
            if (g.stack)
                break;
            // The last actor with a known prefix decides for the row; Toolkit stands when none has
            // one.
            trace::Prefix p = trace::Prefix::Toolkit;
            for (std::size_t id : g.actors)
                if (id < m.prefix_of.size())
                    p = m.prefix_of[id];
            d += std::string(", \"prefixe\": \"") +
                 (p == trace::Prefix::Threads ? "threads" : "outils") + "\"";
            std::vector<Model::Kept>& l = lines[k];
            // The actors of a row have their lines mixed here, and the gaps below need rising
            // stamps. Lines of equal stamp keep the order they have in m.kept.
            std::stable_sort(l.begin(), l.end(), [](const Model::Kept& a, const Model::Kept& b) {
                return a.us < b.us;
            });
            std::string s;
            // Gaps work as in Packer, but the message is a number of its own after each gap: with
            // t0 = 1000, message 3 at 1100 gives "kD" then "D".
            std::int64_t at = m.t0;
            for (const Model::Kept& x : l) {
                pack(s, static_cast<std::uint64_t>(std::max<std::int64_t>(0, x.us - at)));
                pack(s, x.message);
                at = std::max(at, x.us);
            }
            d += ", \"li\": \"";
            d += s;
            d += "\"";
            break;
        }
        case PageRow::Kind::Kernel: {
            d += ", \"genre\": \"noyau\"";
            d += std::string(", \"sous\": ") + (g.kernel_only ? "false" : "true");
            auto rel = [&](std::int64_t us) { return std::to_string(us - m.t0); };
            std::string v = ", \"vu\": [";
            for (std::size_t i = 0; i < g.seen.size(); ++i) {
                const KernelSpan& s = g.seen[i];
                // kernel_bytes counts the earlier rows and v this one, so the budget is shared in
                // row order: once it is spent, later rows get no spans here. Leaving before the
                // append keeps the array free of a trailing comma.
                if (kernel_bytes + v.size() > kKernelBytes) {
                    kernel_cut = true;
                    break;
                }
                v += (i ? "," : "") + std::string("[") + rel(s.from) + "," + rel(s.to) + ",\"" +
                     kernel_mark(s.seen) + "\"," + (s.certain ? "1" : "0") + "]";
            }
            v += "], \"sig\": [";
            for (std::size_t i = 0; i < g.pending.size(); ++i)
                v += (i ? "," : "") + std::string("[") + rel(g.pending[i].from) + "," +
                     rel(g.pending[i].to) + "," + json(g.pending[i].what) + "]";
            v += "], \"x\": [";
            for (std::size_t i = 0; i < g.disagree.size(); ++i)
                v += (i ? "," : "") + std::string("[") + rel(g.disagree[i].from) + "," +
                     rel(g.disagree[i].to) + "]";
            v += "]";
            kernel_bytes += v.size();
            d += v;
            break;
        }
        case PageRow::Kind::Values: {
            d += ", \"genre\": \"valeurs\", \"cle\": " + std::to_string(g.values) + ", \"v\": [";
            // A key without values leaves "v" an empty array, so the row still appears.
            auto it = m.kernel.values.find(g.values);
            if (it != m.kernel.values.end())
                for (std::size_t i = 0; i < it->second.size(); ++i) {
                    const Value& x = it->second[i];
                    d += (i ? "," : "") + std::string("[") + std::to_string(x.us - m.t0) + "," +
                         std::to_string(x.value) + "," + std::to_string(x.waiting) + "," +
                         (x.present ? "1" : "0") + "]";
                }
            d += "]";
            break;
        }
        }
        d += "}";
    }
    // Written last because it is known only once every row has gone through the budget.
    d += "\n], \"noyau_tronque\": " + std::string(kernel_cut ? "true" : "false") + "}";

    // The script comes after the data and the elements it works on: an inline script runs as soon
    // as it is parsed and finds only what precedes it.
    page += "</script>\n<script>\n";
    page += kPageJs;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace chrono
