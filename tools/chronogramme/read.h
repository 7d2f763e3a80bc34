#ifndef CHRONOGRAMME_READ_H
#define CHRONOGRAMME_READ_H

// Reading the inputs named on the command line into the model.

#include "model.h"

#include <string>
#include <vector>

namespace chrono {

// Reads every input ("-": standard input) through the trace reader, then
// builds the model, with the recordings beside it when there are any. On
// failure, prints a French message on standard error and returns false: an
// input that cannot be read, or nothing to draw (no usable trace line, and
// no recording).
bool read_inputs(const std::vector<std::string>& files, const std::vector<std::string>& recordings,
                 Model& m);

}  // namespace chrono

#endif
