#ifndef CHRONOGRAMME_DRAW_H
#define CHRONOGRAMME_DRAW_H

// The two drawings of a model: text for a terminal of `width` columns, and
// an SVG picture that stays under 2 MB whatever the input.

#include "model.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace chrono {

std::string draw_text(const Model& m, int width);
// The same text, handed to `write` a piece at a time as it is drawn.
void draw_text(const Model& m, int width, const std::function<void(std::string_view)>& write);
std::string draw_svg(const Model& m);
// A page that opens from a file, offline, to explore the run: under 5 MB
// whatever the input. The rows' changes take at most `change_bytes`: every
// one while they fit, else the rows cut into cells.
constexpr std::size_t kPageChangeBytes = 3'600'000;
std::string draw_html(const Model& m, std::size_t change_bytes = kPageChangeBytes);
// The Trace Event format (JSON) that Perfetto's UI and about:tracing open.
std::string draw_trace_event(const Model& m);

// Bytes of a label that a terminal or a picture could take for something
// else are shown as '?'.
std::string printable(const std::string& s);

}  // namespace chrono

#endif
