#include "draw.h"
namespace chrono {
std::string draw_html(const Model&) { return ""; }
std::string draw_trace_event(const Model&) { return ""; }
}
