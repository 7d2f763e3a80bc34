#!/usr/bin/env bash
# A class of 30 submissions, each a copy of this build's programs, checked
# with `verifie --classe` against one of them checked alone on the same
# machine: the target is the class within 5 times the one, with every
# submission's verdict (case by case) the one it gets alone. Writes
# bench/CLASSE.md.
#
#     bench/verifie-classe.sh          on every processor of this machine
#     bench/verifie-classe.sh --2      pinned to two processors (taskset -c 0,1)
#     bench/verifie-classe.sh --out F  writes the table to F instead
#
# Needs root: verifie runs each program as a user of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

pin=()
out=bench/CLASSE.md
while [ $# -gt 0 ]; do
    case $1 in
    --2) pin=(taskset -c 0,1) ;;  # shellcheck disable=SC2054
    --out) out=$2; shift ;;
    *) echo "usage: bench/verifie-classe.sh [--2] [--out FILE]" >&2; exit 2 ;;
    esac
    shift
done
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset default >/dev/null
fi
cmake --build --preset default >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
programs="alterneur redacteur terminaison tamponlifo minuteur carres dormeur veilleur neant lecteur"
mkdir "$work/seul" "$work/classe"
for p in $programs; do cp build/bin/$p "$work/seul/"; done
for i in $(seq -w 1 30); do cp -r "$work/seul" "$work/classe/rendu$i"; done
load=$(cut -d' ' -f1 /proc/loadavg)

start=$(date +%s.%N)
"${pin[@]}" build/bin/verifie --json "$work/seul.json" "$work/seul" >/dev/null || true
alone=$(echo "$(date +%s.%N) - $start" | bc)
start=$(date +%s.%N)
"${pin[@]}" build/bin/verifie --classe "$work/classe" --sortie "$work/rapports" >/dev/null || true
whole=$(echo "$(date +%s.%N) - $start" | bc)

python3 - "$work" "$alone" "$whole" "$out" "$load" "${pin[*]:-all processors}" <<'PY'
import datetime, glob, json, os, sys
work, alone, whole, out, load, where = sys.argv[1:]
alone, whole = float(alone), float(whole)
def verdicts(path):
    r = json.load(open(path))
    return {c["test"] or c["behaviour"]: c["status"] for c in r["cases"]}
ref = verdicts(os.path.join(work, "seul.json"))
reports = sorted(glob.glob(os.path.join(work, "rapports", "rendu*.json")))
same, differ = 0, []
for f in reports:
    v = verdicts(f)
    if v == ref:
        same += 1
    else:
        name = os.path.basename(f)[:-5]
        differ += ["%s: %s %s (seul : %s)" % (name, t, v.get(t), ref.get(t))
                   for t in sorted(set(v) | set(ref)) if v.get(t) != ref.get(t)]
ratio = whole / alone
met = ratio <= 5 and same == 30
lines = [
    "# Benchmark results: a class with verifie",
    "",
    "Written by `bench/verifie-classe.sh`: 30 submissions, each a copy of this build's",
    "programs, checked with `verifie --classe`, against one of them checked alone",
    "(`verifie DOSSIER`) in the same run; a verdict is the status of every case.",
    "",
    "Measured on %s, %d cores, %s, load average %s at the start." % (
        datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), os.cpu_count(), where, load),
    "",
    "| Benchmark | Measured | Reference | Ratio | Target | Result |",
    "|---|---|---|---|---|---|",
    "| verifie: a class of 30, wall time | %.1f s | one submission alone: %.1f s | %.2f\u00d7 | "
    "\u2264 5\u00d7 | %s |" % (whole, alone, ratio, "met" if ratio <= 5 else "**missed**"),
    "| verifie: verdicts of the class | %d of %d the same as alone, case by case | %d cases "
    "each | \u2014 | all 30 | %s |" % (same, len(reports), len(ref),
                                     "met" if same == 30 else "**missed**"),
]
if differ:
    lines += ["", "Cases whose verdict differed:", ""] + ["- " + d for d in differ[:40]]
open(out, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
sys.exit(0 if met else 1)
PY
