#ifndef TOOLS_IPCETAT_REPARE_H
#define TOOLS_IPCETAT_REPARE_H

// The jams of the readers-writers scheme and of alterneur's unit, as the
// live view diagnoses them, and the mends it advises. Each step of a mend
// looks at the objects and the processes again and is applied only if the
// diagnosis of that moment calls for it: a mend given too late, or twice,
// changes nothing and says why.

#include "arguments.h"

#include <vector>

namespace ipcetat {

// The jams of this moment, each with its mend, under the table; nothing
// when there is none or /proc cannot be read.
void montre_diagnostic();

// Applies the steps in order; reports on standard error and returns false
// at the first one that is refused or fails.
bool repare(const std::vector<Etape>& etapes);

}  // namespace ipcetat

#endif
