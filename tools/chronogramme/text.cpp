// The diagram as text: one column per time step, one mark per state.

#include "draw.h"
#include "layout.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace chrono {

// Swaps control bytes for '?' one for one, so the result has as many bytes as the input:
// draw_text() counts on this when it sizes the margin from raw labels. "a\nb" gives "a?b". Other
// bytes from 0x80 up pass, so accented UTF-8 letters survive.
std::string printable(const std::string& s)
{
    std::string r = s;
    for (std::size_t i = 0; i < r.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(r[i]);
        if (c < 0x20 || c == 0x7f) {
            r[i] = '?';
        } else if (c == 0xc2 && i + 1 < r.size() && static_cast<unsigned char>(r[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(r[i + 1]) < 0xa0) {
            // U+0080 to U+009F in UTF-8: C1 controls, which terminals obey as
            // escapes (U+009B opens a control sequence). Same length kept.
            r[i] = r[i + 1] = '?';
            ++i;
        }
    }
    return r;
}

namespace {

// The legend in draw_text() looks for these same characters, so a mark changed here must change
// there too.
char mark(State s)
{
    switch (s) {
    case State::Holding:
        return '#';
    case State::Sharing:
        return '=';
    case State::Waiting:
        return '-';
    case State::Alive:
        return '.';
    case State::Absent:
        break;
    }
    return ' ';
}

}  // namespace

namespace {

// The text gathered and handed on by pieces, so that thousands of rows need
// no buffer of their size.
class Out {
public:
    // Keeps a reference, not a copy: the function must outlive this object.
    explicit Out(const std::function<void(std::string_view)>& write) : write_(write) {}
    // A copy would hold the same pending text, and both destructors would write it.
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    // Delivers the last piece: draw_text() never flushes by itself, it lets its Out go out of
    // scope.
    ~Out() { flush(); }
    void put(const std::string& s)
    {
        buf_ += s;
        // Tested after the append, so a piece can exceed 65536 bytes and a string is never cut
        // between two pieces.
        if (buf_.size() >= 65536)
            flush();
    }
    void flush()
    {
        // The receiver gets a view of buf_, which is cleared right after: it must copy what it
        // wants to keep.
        if (!buf_.empty())
            write_(buf_);
        buf_.clear();
    }

private:
    const std::function<void(std::string_view)>& write_;
    std::string buf_;
};

}  // namespace

std::string draw_text(const Model& m, int width)
{
    std::string all;
    draw_text(m, width, [&](std::string_view piece) { all += piece; });
    return all;
}

void draw_text(const Model& m, int width, const std::function<void(std::string_view)>& write)
{
    const std::string kernel_label = "  noyau";
    std::size_t margin = std::string("temps (s)").size();
    for (const Resource& r : m.resources)
        for (const Row& g : r.rows)
            margin = std::max(margin, g.label.size());
    if (m.has_kernel)
        margin = std::max(margin, kernel_label.size());
    // Two blanks part the longest label from the first column. With a longest label of 9 bytes the
    // margin is 11, and a width of 80 leaves a room of 80 - 11 - 1 = 68. The floor of 10 lets rows
    // run past a very small width.
    margin += 2;
    int room = std::max(10, width - static_cast<int>(margin) - 1);
    Scale e = scale(m.span(), room);

    std::size_t w = static_cast<std::size_t>(std::max(width, 20));
    Out out(write);
    for (const std::string& l :
         wrap("chronogramme : " + std::to_string(m.actor_rows) +
                  (m.actor_rows > 1 ? " acteurs" : " acteur") + " sur " + number(m.span()) +
                  " s, une colonne pour " + number(e.column) + " s",
              w, 4))
        out.put(l + "\n");
    if (longer_than_a_day(m))
        for (const std::string& l : wrap(span_warning(m), w, 4))
            out.put(l + "\n");

    std::string labels = "temps (s)";
    labels.resize(margin, ' ');
    std::string axis(margin, ' ');
    for (int c = 0; c < e.columns; ++c) {
        bool tick = c % e.step == 0;
        axis += tick ? '+' : '-';
        if (tick) {
            std::string n = number(c * e.column);
            std::size_t at = margin + static_cast<std::size_t>(c);
            // A number is written only if the one before ends at or before this column and it
            // overruns the axis by one character at most. Otherwise the '+' stands without a
            // number. With a margin of 11 and 60 columns, "12.5" at column 10 starts at 21 and
            // ends at 25, under the limit of 72.
            if (labels.size() <= at &&
                at + n.size() <= margin + static_cast<std::size_t>(e.columns) + 1) {
                labels.resize(at, ' ');
                labels += n;
            }
        }
    }
    out.put(labels + "\n" + axis + "\n");

    // Filled while the rows are drawn and read by the legend, which therefore has to come after
    // them. The kernel's marks have a table of their own because '.' can occur in both kinds of
    // row.
    bool used[256] = {};
    bool kernel_used[256] = {};
    bool values_used = false;
    auto put_row = [&](std::string line) {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out.put(line + "\n");
    };
    auto kernel_line = [&](const std::string& label, const Row& g) {
        std::string line = printable(label);
        line.resize(margin, ' ');
        for (char c : kernel_cells(m, g, e.column, e.columns)) {
            line += c;
            kernel_used[static_cast<unsigned char>(c)] = true;
        }
        put_row(line);
    };
    for (const Resource& r : m.resources)
        for (const Row& g : r.rows) {
            std::string line = printable(g.label);
            line.resize(margin, ' ');
            if (g.values) {
                // One character per column: 7 gives '7', 12 gives '+', a negative value a blank.
                for (int v : values(m, g, e.column, e.columns))
                    line += v < 0 ? ' ' : v > 9 ? '+' : static_cast<char>('0' + v);
                values_used = true;
            } else if (g.kernel_only) {
                kernel_line(g.label, g);
                // kernel_line() has already put the whole row; going on would put the bare label
                // as a second line.
                continue;
            } else if (g.stack) {
                for (int d : depths(m, g, e.column, e.columns))
                    line += d < 0 ? ' ' : static_cast<char>('0' + d);
                // Set for a stack row whatever depths it shows, since a single legend entry
                // explains the digits.
                used[static_cast<unsigned char>('0')] = true;
            } else {
                for (State s : cells(m, g, e.column, e.columns)) {
                    char c = mark(s);
                    line += c;
                    used[static_cast<unsigned char>(c)] = true;
                }
            }
            put_row(line);
            if (g.kernel)
                kernel_line(kernel_label, g);
        }

    // The legend names the marks that the rows use, on as many lines as the
    // width needs.
    std::vector<std::string> legend;
    if (used[static_cast<unsigned char>('#')])
        legend.emplace_back("# tient le semaphore ou le mutex");
    if (used[static_cast<unsigned char>('=')])
        legend.emplace_back("= lit, seul ou a plusieurs");
    if (used[static_cast<unsigned char>('-')])
        legend.emplace_back("- l attend");
    if (used[static_cast<unsigned char>('.')])
        legend.emplace_back(". en vie");
    if (used[static_cast<unsigned char>('0')])
        legend.emplace_back("0 1 2 elements dans la pile");
    if (m.alterneur && !m.has_kernel)
        legend.emplace_back("l attente de alterneur n est pas tracee");
    if (m.has_kernel) {
        legend.emplace_back("noyau : " + kernel_source(m.kernel));
        // This list fixes the order of the entries. '.' is left out when the trace rows have
        // already explained it.
        for (char c : {'j', 'f', 'c', 's', 'm', 'p', '!', 'X', '~', '.'})
            if (kernel_used[static_cast<unsigned char>(c)] &&
                !(c == '.' && used[static_cast<unsigned char>('.')]))
                legend.emplace_back(kernel_legend(c));
        if (values_used)
            legend.emplace_back("valeur : vue par le noyau (+ au-dela de 9)");
    }
    std::string line;
    for (const std::string& l : legend) {
        // An entry is never split; the 3 is the gap between entries. With w at 80 and 45
        // characters on the line, an entry of 32 still fits (45 + 3 + 32 = 80) and one of 33
        // starts a new line.
        if (!line.empty() && line.size() + 3 + l.size() > w) {
            out.put(line + "\n");
            line.clear();
        }
        line += (line.empty() ? "" : "   ") + l;
    }
    if (!line.empty())
        out.put(line + "\n");
    for (const Resource& r : m.resources)
        for (const std::string& s : r.summary)
            for (const std::string& l : wrap(printable(s), w, 4))
                out.put(l + "\n");
}

}  // namespace chrono
