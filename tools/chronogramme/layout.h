#ifndef CHRONOGRAMME_LAYOUT_H
#define CHRONOGRAMME_LAYOUT_H

// Laying the diagram out: the time scale, and each row cut into cells (text
// columns or SVG pixels) of one state each, whatever the number of changes.

#include "model.h"

#include <string>
#include <vector>

namespace chrono {

// Decimal with a comma, at most three decimals, no trailing zeros.
std::string number(double v);

// Splits `s` into lines of at most `width` characters at blanks; the lines
// after the first are indented by `indent`.
std::vector<std::string> wrap(const std::string& s, std::size_t width, std::size_t indent);

// Seconds per column and per tick: round values, as fine as the width allows.
struct Scale {
    double column = 1;
    int step = 10;  // columns between two ticks
    int columns = 1;
};

// The scale for `span` seconds over at most `room` columns, for any span.
Scale scale(double span, int room);

// The rank of a state where states overlap: Absent 0 up to Holding 4.
int strength(State s);

// The state of a row in each of `n` cells of `cell` seconds from the first
// stamp: the state at the cell's middle, the strongest where actors of the
// row overlap; a hold shorter than a cell shows in the cell it lies in.
std::vector<State> cells(const Model& m, const Row& row, double cell, int n);

// The stack's depth at the middle of each cell.
std::vector<int> depths(const Model& m, const Row& row, double cell, int n);

// What the kernel saw of a row, a mark per cell: ' ' nothing, '.' alive,
// '~' a change between two samples, 'j' 'c' 'f' 's' waits on the semaphores
// 414, 416, 417 or another, 'm' on the mutex, 'p' for a signal, '!' a
// signal pending, 'X' the trace says held while the kernel saw it wait. A
// wait shorter than a cell shows in the cell it lies in.
std::vector<char> kernel_cells(const Model& m, const Row& row, double cell, int n);
char kernel_mark(Seen s);
// What a mark means, for the legends.
const char* kernel_legend(char mark);

// The value of a row of values at the middle of each cell, -1 where the
// object was not there.
std::vector<int> values(const Model& m, const Row& row, double cell, int n);

// Whether the pictures' days-long span hints at files of different runs.
bool longer_than_a_day(const Model& m);
std::string span_warning(const Model& m);

}  // namespace chrono

#endif
