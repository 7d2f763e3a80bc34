// chronogramme's model, layout and both drawings from arbitrary bytes. The
// first byte chooses the text's width; three form feeds in a row separate
// inputs, as several trace files on the command line. Whatever the lines,
// the scale fits its room, every row has one cell per column, and the SVG
// text is safe for a terminal, the picture well-formed and under 2 MB.

#include "draw.h"
#include "layout.h"
#include "model.h"
#include "trace.h"

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Well-formed XML text: no control byte but line ends and tabs, valid UTF-8,
// '&' only as an entity and '<' only as markup, whatever bytes the trace held.
bool well_formed(const std::string& x)
{
    static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#"};
    for (std::size_t i = 0; i < x.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(x[i]);
        if (c < 0x20 && c != '\n' && c != '\t' && c != '\r')
            return false;
        if (c == '&') {
            bool known = false;
            for (const char* e : entities)
                known = known || x.compare(i, std::strlen(e), e) == 0;
            if (!known)
                return false;
        } else if (c == '<') {
            unsigned char n = i + 1 < x.size() ? static_cast<unsigned char>(x[i + 1]) : 0;
            if (!std::isalpha(n) && n != '/' && n != '?' && n != '!')
                return false;
        } else if (c >= 0x80) {
            std::size_t more = c >= 0xf5 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : 0;
            if (more == 0 || i + more >= x.size())
                return false;
            for (std::size_t k = 1; k <= more; ++k)
                if ((static_cast<unsigned char>(x[i + k]) & 0xc0) != 0x80)
                    return false;
            i += more;
        }
    }
    return true;
}

// Text for a terminal: no control character but line ends, neither C0, DEL
// nor C1 written in UTF-8 (U+0080 to U+009F), which terminals obey as escapes.
bool terminal_safe(const std::string& t)
{
    for (std::size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return false;
        // A C1 control in UTF-8; a lone 0xC2 before padding is no control.
        if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(t[i + 1]) < 0xa0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int width = data[0] == 255 ? 10000 : 20 + data[0] % 100 * 3;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    chrono::Model m;
    trace::Reader reader(m);
    for (std::size_t source = 0;; ++source) {
        std::size_t at = rest.find("\f\f\f");
        std::string_view in = rest.substr(0, at);
        m.sources.push_back(chrono::Source{"trace" + std::to_string(source) + ".log"});
        trace::LineSplitter split;
        auto each = [&](std::string_view l, bool cut) { reader.line(source, l, cut); };
        split.feed(in.data(), in.size(), each);
        split.finish(each);
        if (at == std::string_view::npos)
            break;
        rest.remove_prefix(at + 3);
    }
    // As the tool does: nothing to draw without a trace line.
    if (!reader.seen())
        return 0;
    reader.finish();
    m.build(reader);

    const double span = m.span();
    if (!(span >= 0) || !std::isfinite(span))
        abort();
    const int room = width - 12;
    const chrono::Scale e = chrono::scale(span, room);
    if (e.columns < 1 || e.columns > room || !(e.column > 0) || !std::isfinite(e.column) ||
        e.step < 1)
        abort();
    for (const chrono::Resource& r : m.resources)
        for (const chrono::Row& row : r.rows) {
            if (row.stack) {
                if (chrono::depths(m, row, e.column, e.columns).size() !=
                    static_cast<std::size_t>(e.columns))
                    abort();
            } else if (chrono::cells(m, row, e.column, e.columns).size() !=
                       static_cast<std::size_t>(e.columns)) {
                abort();
            }
        }

    const std::string text = chrono::draw_text(m, width);
    if (text.empty() || !terminal_safe(text))
        abort();
    const std::string svg = chrono::draw_svg(m);
    if (svg.size() >= 2'000'000 || svg.find("<svg") == std::string::npos ||
        svg.rfind("</svg>") == std::string::npos || !well_formed(svg))
        abort();
    return 0;
}
