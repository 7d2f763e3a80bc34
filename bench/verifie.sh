#!/usr/bin/env bash
# How long a whole verifie check takes beside its longest case and beside the
# sum of all its cases (what one after the other would cost). The target: the
# whole check within twice the longest case, here and on two cores.
#
#     bench/verifie.sh            on every processor of this machine
#     bench/verifie.sh --2        pinned to two processors (taskset -c 0,1)
#
# Checks the default build's own programs (build/bin), which are all conforme.
set -euo pipefail
cd "$(dirname "$0")/.."

pin=()
if [ "${1:-}" = "--2" ]; then
    # shellcheck disable=SC2054 # 0,1 is the list of processors, one argument
    pin=(taskset -c 0,1)
fi
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset default >/dev/null
fi
cmake --build --preset default >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
"${pin[@]}" build/bin/verifie --json "$report" build/bin >/dev/null || status=$?
python3 - "$report" "$status" "${pin[*]:-all processors}" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))["summary"]
whole, longest, total = s["duration"], s["longest_case"], s["sum_of_cases"]
print("verifie on build/bin (%s), status %s" % (sys.argv[3], sys.argv[2]))
print("  whole check   %6.1f s" % whole)
print("  longest case  %6.1f s   whole / longest = %.2f (target <= 2)" % (longest, whole / longest))
print("  sum of cases  %6.1f s   sum / whole     = %.1f" % (total, total / whole))
print("  %d conformes, %d ecarts, %d absents" % (s["conformes"], s["ecarts"], s["absents"]))
sys.exit(0 if whole <= 2 * longest else 1)
PY
