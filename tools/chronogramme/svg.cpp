// The diagram as an SVG picture. Rows are cut into pixel cells and runs of
// one state become one shape, so the picture's size depends on its rows and
// width, never on the number of lines read.

#include "draw.h"
#include "layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace chrono {

namespace {

// Rows drawn at most; the text drawing shows them all.
constexpr std::size_t kMaxRows = 2000;
// Bytes the shapes of the rows may take, leaving room for the rest.
constexpr std::size_t kShapeBudget = 1'200'000;
// Bytes of a row's label drawn; a longer one (a long file name) is cut.
constexpr std::size_t kLabelBytes = 80;
// Bytes of one shape, a little more than the longest.
constexpr std::size_t kShapeBytes = 110;

// Makes a string fit for both text and attributes; both kinds of quote are escaped, since
// attributes here are written between single quotes. Control bytes and bytes outside ASCII become
// '?', so the output stays valid UTF-8 whatever a file name or a recording holds.
std::string xml(const std::string& s)
{
    std::string r;
    for (unsigned char c : s) {
        switch (c) {
        case '&':
            r += "&amp;";
            break;
        case '<':
            r += "&lt;";
            break;
        case '>':
            r += "&gt;";
            break;
        case '"':
            r += "&quot;";
            break;
        case '\'':
            r += "&apos;";
            break;
        default:
            r += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
        }
    }
    return r;
}

// One decimal is enough for a pixel position and keeps the shapes short: 123.456 gives "123.5".
std::string px(double v)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.1f", v);
    return s;
}

// An 81-byte label becomes its first 77 bytes and three dots, 80 in all. It must be applied before
// xml(), otherwise the cut could fall inside an entity such as `&amp;`.
std::string cut(const std::string& label)
{
    return label.size() <= kLabelBytes ? label : label.substr(0, kLabelBytes - 3) + "...";
}

// A stretch of neighbouring cells with the same value: `from` is the index of its first cell,
// `count` its length in cells.
struct Run {
    int from, count, value;
};

// Merges equal neighbours, after `value` has turned each cell into an int: 3 3 5 gives {0, 2, 3}
// and {2, 1, 5}. The runs follow one another without a gap and cover the whole vector; an empty
// one gives no run.
template <class T, class F>
std::vector<Run> runs(const std::vector<T>& v, F value)
{
    std::vector<Run> r;
    for (std::size_t i = 0; i < v.size(); ++i) {
        int x = value(v[i]);
        if (!r.empty() && r.back().value == x &&
            r.back().from + r.back().count == static_cast<int>(i))
            ++r.back().count;
        else
            r.push_back({static_cast<int>(i), 1, x});
    }
    return r;
}

// One line of the picture: a row's trace, what the kernel saw of it, or
// the values of an object.
enum class Kind { Trace, Kernel, Values };
// `row` points into the model, which has to outlive the line. One row can give two lines, a Trace
// and a Kernel.
struct Line {
    const Row* row;
    Kind kind;
};

// Cuts a line into `n` cells of `cell` seconds and merges them. The meaning of a run's value
// depends on the line: a mark of the kernel, a value, a depth of the stack or a State. draw_svg()
// must therefore test the kind and `stack` the same way before it reads the value back.
std::vector<Run> line_runs(const Model& m, const Line& l, double cell, int n)
{
    const Row& g = *l.row;
    if (l.kind == Kind::Kernel)
        return runs(kernel_cells(m, g, cell, n), [](char c) { return static_cast<int>(c); });
    if (l.kind == Kind::Values)
        return runs(values(m, g, cell, n), [](int v) { return v; });
    if (g.stack)
        return runs(depths(m, g, cell, n), [](int d) { return d; });
    return runs(cells(m, g, cell, n), [](State s) { return static_cast<int>(s); });
}

// Colour of a kernel mark, used by both the rows and the legend so that they agree. The blank and
// '.' never reach it from the rows, which handle them before asking for a colour.
const char* kernel_fill(char c)
{
    switch (c) {
    case 'j':
        return "#c05621";
    case 'f':
        return "#d69e2e";
    case 'c':
        return "#b7791f";
    case 's':
        return "#975a16";
    case 'm':
        return "#805ad5";
    case 'p':
        return "#319795";
    case '!':
        return "#e53e3e";
    case 'X':
        return "#9b2c2c";
    case '~':
        return "#cbd5e0";
    default:
        return "#555555";
    }
}

}  // namespace

// Works in two passes: the rows, runs, notes and legend are laid out first, because the size
// written in the opening tag depends on them, then everything is written from top to bottom.
std::string draw_svg(const Model& m)
{
    // In pixels: `pitch` from one row to the next, `tall` for a full bar, `zone` for the width of
    // the time axis, and `letter` for one character, 0.6 of the font size of 13.
    const double pitch = 26, tall = 16, left = 10, zone = 800, letter = 7.8;
    std::vector<Line> rows;
    std::vector<const std::string*> resource_of;
    std::size_t total_rows = 0;
    // Starts at 9, the length of "temps (s)", which is written in the same column as the labels.
    // With no longer label, x0 is 10 + 7.8 * 9 + 16 = 96.2.
    std::size_t label_chars = 9;
    for (const Resource& r : m.resources)
        for (const Row& g : r.rows) {
            ++total_rows;
            if (rows.size() < kMaxRows) {
                Kind k = g.values ? Kind::Values : g.kernel_only ? Kind::Kernel : Kind::Trace;
                rows.push_back({&g, k});
                resource_of.push_back(&r.name);
                // What the kernel saw goes right under the trace of the same row. `resource_of`
                // gets an entry with each line, as both vectors are read with the same index.
                if (k == Kind::Trace && g.kernel) {
                    rows.push_back({&g, Kind::Kernel});
                    resource_of.push_back(&r.name);
                }
                label_chars = std::max(label_chars, std::min(g.label.size(), kLabelBytes));
            }
        }
    const double x0 = left + letter * static_cast<double>(label_chars) + 16;
    Scale e = scale(m.span(), 100);
    // Rounds the span up to whole ticks: with a tick of 0.5 s, a span of 1.2 s gives 1.5 s. The
    // small term taken away keeps a rounding error from adding a tick when the span is already a
    // whole number of them.
    double full = e.column * std::ceil(m.span() / (e.column * e.step) - 1e-9) * e.step;
    // A span of zero rounds to no tick at all; one tick is then shown, since `full` is a divisor
    // further down.
    if (!(full > 0))
        full = e.column * e.step;

    // As many cells as the width has pixels, fewer when the rows' shapes
    // would pass the budget.
    int n = static_cast<int>(zone);
    std::vector<std::vector<Run>> shapes;
    while (true) {
        shapes.clear();
        std::size_t count = 0;
        for (const Line& g : rows) {
            shapes.push_back(line_runs(m, g, full / n, n));
            count += shapes.back().size();
        }
        // At 110 bytes a shape, the budget allows 10909 runs. Past that, the cells are halved in
        // number, 800, 400, 200 and so on, and the runs computed again, because wider cells merge
        // differently. Blank runs are counted too though they draw nothing, and the test on `n`
        // ends the loop in any case.
        if (count * kShapeBytes <= kShapeBudget || n <= 1)
            break;
        n = std::max(1, n / 2);
    }
    // Pixels per cell: 1 with 800 cells, 2 with 400. The picture keeps its width and only loses
    // detail.
    const double unit = zone / n;

    const double y_axis = 56;
    const double y_rows = y_axis + 14;
    const double width = x0 + zone + 30;
    std::vector<std::string> notes;
    if (longer_than_a_day(m))
        notes.push_back(span_warning(m));
    if (total_rows > rows.size())
        notes.push_back("et " + std::to_string(total_rows - rows.size()) +
                        " autres rangees, que le dessin en texte montre");
    for (const Resource& r : m.resources)
        for (const std::string& s : r.summary)
            notes.push_back(s);
    // Wrapped by the estimated width of a letter: with x0 at 96.2 the picture is 926.2 wide, which
    // leaves 116 characters to a line.
    std::vector<std::string> lines;
    for (const std::string& s : notes)
        for (const std::string& l : wrap(s, static_cast<std::size_t>((width - 20) / letter), 4))
            lines.push_back(l);
    // The legend names what the rows show, left to right, on as many lines
    // as the width needs.
    enum Shape { Full, Shared, Half, Stroke, Grey, None, KernelMark };
    std::vector<std::pair<Shape, std::string>> legend;
    std::vector<char> legend_marks;  // the kernel mark of each KernelMark item
    // Indexed by State, so it must grow if that enum does.
    bool used[5] = {};
    bool kernel_used[256] = {};
    bool stack = false, values_used = false;
    for (std::size_t k = 0; k < rows.size(); ++k)
        for (const Run& r : shapes[k]) {
            // A mark is a char, which may be signed; the cast keeps the index between 0 and 255.
            if (rows[k].kind == Kind::Kernel)
                kernel_used[static_cast<unsigned char>(r.value)] = true;
            else if (rows[k].kind == Kind::Values)
                values_used = true;
            else if (rows[k].row->stack)
                stack = stack || r.value > 0;
            else
                used[r.value] = true;
        }
    if (used[static_cast<int>(State::Holding)])
        legend.emplace_back(Full, "tient le semaphore ou le mutex");
    if (used[static_cast<int>(State::Sharing)])
        legend.emplace_back(Shared, "lit, seul ou a plusieurs");
    if (used[static_cast<int>(State::Waiting)])
        legend.emplace_back(Half, "l attend");
    if (used[static_cast<int>(State::Alive)])
        legend.emplace_back(Stroke, "en vie");
    if (stack)
        legend.emplace_back(Grey, "elements dans la pile (hauteur : 0, 1 ou 2)");
    if (m.alterneur && !m.has_kernel)
        legend.emplace_back(None, "l attente de alterneur n est pas tracee");
    // From here on each addition to `legend` needs one to `legend_marks`, a blank when the item
    // has no mark, as both are read with the same index.
    legend_marks.resize(legend.size(), ' ');
    if (m.has_kernel) {
        legend.emplace_back(None, "noyau : " + kernel_source(m.kernel));
        legend_marks.push_back(' ');
        for (char c : {'j', 'f', 'c', 's', 'm', 'p', '!', 'X', '~'})
            if (kernel_used[static_cast<unsigned char>(c)]) {
                // The addition moves past the first two characters of the text, so each of these
                // texts must have at least two.
                legend.emplace_back(KernelMark, kernel_legend(c) + 2);
                legend_marks.push_back(c);
            }
        if (values_used) {
            legend.emplace_back(None, "valeurs vues par le noyau");
            legend_marks.push_back(' ');
        }
    }
    std::vector<std::pair<double, int>> place;  // x and line of each item
    {
        double x = x0;
        int line = 0;
        for (const auto& it : legend) {
            double w = 30 + letter * static_cast<double>(it.second.size()) + 20;
            // An item that would pass the right edge starts a new line, unless it is already the
            // first of its line: one that is too wide stays there instead of leaving an empty line
            // above it. The width of "en vie" is 30 + 7.8 * 6 + 20 = 96.8.
            if (x > x0 && x + w > width) {
                x = x0;
                ++line;
            }
            place.emplace_back(x, line);
            x += w;
        }
    }
    // An empty legend still counts as one line, so the notes keep their distance from the rows.
    const int legend_lines = place.empty() ? 1 : place.back().second + 1;
    const double y_legend = y_rows + pitch * static_cast<double>(rows.size()) + 20;
    const double y_notes = y_legend + 30 + 20 * static_cast<double>(legend_lines - 1);
    const double height = y_notes + 18 * static_cast<double>(lines.size()) + 10;

    std::ostringstream o;
    o << "<?xml version='1.0' encoding='UTF-8'?>\n"
      << "<svg xmlns='http://www.w3.org/2000/svg' width='" << px(width) << "' height='"
      << px(height) << "' viewBox='0 0 " << px(width) << " " << px(height)
      << "' font-family='monospace' font-size='13'>\n"
      << "<title>chronogramme</title>\n"
      << "<rect width='100%' height='100%' fill='#ffffff'/>\n"
      << "<text x='" << px(left) << "' y='22' font-size='15'>chronogramme : " << m.actor_rows
      << (m.actor_rows > 1 ? " acteurs" : " acteur") << " sur " << xml(number(m.span()))
      << " s</text>\n";

    o << "<g class='axe' stroke='#999999'>\n"
      << "<text x='" << px(left) << "' y='" << px(y_axis - 8)
      << "' stroke='none'>temps (s)</text>\n";
    double tick = e.column * e.step;
    // Each position is computed from `i` rather than by adding ticks, so errors do not pile up.
    // The tolerance keeps the last tick, at `full`, and the limit of 1000 bounds the output.
    for (int i = 0; i * tick <= full * (1 + 1e-9) && i <= 1000; ++i) {
        double x = x0 + i * tick * (zone / full);
        o << "<line x1='" << px(x) << "' y1='" << px(y_axis) << "' x2='" << px(x) << "' y2='"
          << px(y_rows + pitch * static_cast<double>(rows.size())) << "'"
          << " stroke-dasharray='2,3'/>\n"
          << "<text x='" << px(x) << "' y='" << px(y_axis - 8)
          << "' text-anchor='middle' stroke='none'>" << xml(number(i * tick)) << "</text>\n";
    }
    o << "</g>\n";

    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& g = *rows[k].row;
        const Kind kind = rows[k].kind;
        double y = y_rows + pitch * static_cast<double>(k);
        double ym = y + pitch / 2;
        const char* cls = kind == Kind::Values   ? "valeurs"
                          : kind == Kind::Kernel ? "noyau"
                          : g.stack              ? "pile"
                                                 : "acteur";
        // A kernel line under its trace is labelled "  noyau" in grey; a row that has only the
        // kernel's side keeps its own label.
        bool sub = kind == Kind::Kernel && !g.kernel_only;
        o << "<g class='" << cls << "' data-ressource='" << xml(cut(*resource_of[k])) << "'>\n"
          << "<text x='" << px(left) << "' y='" << px(ym + 4) << "'"
          << (sub ? " fill='#666666'" : "") << ">" << xml(sub ? "  noyau" : cut(g.label))
          << "</text>\n";
        for (const Run& r : shapes[k]) {
            // From cells to pixels: with 400 cells, a run from cell 10 of 5 cells starts 20 pixels
            // after x0 and is 10 wide.
            double x = x0 + r.from * unit;
            double w = r.count * unit;
            if (kind == Kind::Values) {
                // A negative value stands for nothing to show, so the place is left white.
                if (r.value < 0)
                    continue;
                o << "<rect class='valeur' x='" << px(x) << "' y='" << px(ym - tall / 2)
                  << "' width='" << px(w) << "' height='" << px(tall)
                  << "' fill='#edf2f7' stroke='#a0aec0' stroke-width='0.5'/>\n";
                // Under 10 pixels the number would not fit in its box, which is then drawn without
                // it.
                if (w >= 10)
                    o << "<text x='" << px(x + w / 2) << "' y='" << px(ym + 4)
                      << "' text-anchor='middle' font-size='11'>" << r.value << "</text>\n";
                continue;
            }
            if (kind == Kind::Kernel) {
                char c = static_cast<char>(r.value);
                if (c == ' ')
                    continue;
                if (c == '.') {
                    o << "<line class='vivant' x1='" << px(x) << "' y1='" << px(ym) << "' x2='"
                      << px(x + w) << "' y2='" << px(ym)
                      << "' stroke='#999999' stroke-width='1'/>\n";
                    continue;
                }
                // The '~' mark is 8 pixels high and the others 11.2, less than the 16 of a full
                // bar in the trace above.
                double h = c == '~' ? tall / 2 : tall * 0.7;
                o << "<rect class='vu' x='" << px(x) << "' y='" << px(ym - h / 2) << "' width='"
                  << px(w) << "' height='" << px(h) << "' fill='" << kernel_fill(c) << "'/>\n";
                continue;
            }
            if (g.stack) {
                if (r.value < 0)
                    continue;
                // An empty stack is its bare floor, so that it is seen empty.
                if (r.value == 0) {
                    o << "<line class='vide' x1='" << px(x) << "' y1='" << px(ym + tall / 2)
                      << "' x2='" << px(x + w) << "' y2='" << px(ym + tall / 2)
                      << "' stroke='#8c8c8c'/>\n";
                    continue;
                }
                // The bar grows up from the floor: 8 pixels for one element, 16 for two. `tall` is
                // a double, so the division by 2 loses nothing.
                double h = tall * r.value / 2;
                o << "<rect class='profondeur' x='" << px(x) << "' y='" << px(ym + tall / 2 - h)
                  << "' width='" << px(w) << "' height='" << px(h) << "' fill='#8c8c8c'/>\n";
                continue;
            }
            State s = static_cast<State>(r.value);
            // With no default, a compiler that warns about enums can point out a State added later
            // and not drawn here.
            switch (s) {
            case State::Alive:
                o << "<line class='vivant' x1='" << px(x) << "' y1='" << px(ym) << "' x2='"
                  << px(x + w) << "' y2='" << px(ym) << "' stroke='#555555' stroke-width='1'/>\n";
                break;
            case State::Waiting:
                o << "<rect class='attend' x='" << px(x) << "' y='" << px(ym - tall / 4)
                  << "' width='" << px(w) << "' height='" << px(tall / 2) << "' fill='#f0b955'/>\n";
                break;
            case State::Holding:
                o << "<rect class='tient' x='" << px(x) << "' y='" << px(ym - tall / 2)
                  << "' width='" << px(w) << "' height='" << px(tall) << "' fill='#2b6cb0'/>\n";
                break;
            case State::Sharing:
                o << "<rect class='lit' x='" << px(x) << "' y='" << px(ym - tall / 2) << "' width='"
                  << px(w) << "' height='" << px(tall) << "' fill='#48a868'/>\n";
                break;
            case State::Absent:
                break;
            }
        }
        o << "</g>\n";
    }

    o << "<g class='legende'>\n";
    for (std::size_t i = 0; i < legend.size(); ++i) {
        double x = place[i].first;
        double y = y_legend + 20 * static_cast<double>(place[i].second);
        // One per Shape; a kernel mark's colour is its own.
        static const char* const fills[] = {"#2b6cb0", "#48a868", "#f0b955", "", "#8c8c8c", "", ""};
        // This checks the number of fills, not their order, which has to follow the enum Shape by
        // hand.
        static_assert(sizeof fills / sizeof *fills == KernelMark + 1, "a fill for each shape");
        const char* fill = fills[legend[i].first];
        switch (legend[i].first) {
        case Full:
        case Shared:
        case Grey:
            o << "<rect x='" << px(x) << "' y='" << px(y - 10) << "' width='24' height='16' fill='"
              << fill << "'/>\n";
            break;
        case Half:
            o << "<rect x='" << px(x) << "' y='" << px(y - 6) << "' width='24' height='8' fill='"
              << fill << "'/>\n";
            break;
        case KernelMark:
            o << "<rect x='" << px(x) << "' y='" << px(y - 8) << "' width='24' height='11' fill='"
              << kernel_fill(legend_marks[i]) << "'/>\n";
            break;
        case Stroke:
            o << "<line x1='" << px(x) << "' y1='" << px(y - 2) << "' x2='" << px(x + 24)
              << "' y2='" << px(y - 2) << "' stroke='#555555'/>\n";
            break;
        case None:
            break;
        }
        // The marks are 24 pixels wide, so the text starts at 30; an item without a mark starts at
        // the left.
        o << "<text x='" << px(x + (legend[i].first == None ? 0 : 30)) << "' y='" << px(y + 3)
          << "'>" << xml(legend[i].second) << "</text>\n";
    }
    o << "</g>\n";
    // `xml:space` keeps the runs of spaces in a note, which a viewer would otherwise reduce to
    // one.
    for (std::size_t i = 0; i < lines.size(); ++i)
        o << "<text class='resume' xml:space='preserve' x='" << px(left) << "' y='"
          << px(y_notes + 18 * static_cast<double>(i)) << "'>" << xml(lines[i]) << "</text>\n";
    o << "</svg>\n";
    return o.str();
}

}  // namespace chrono
