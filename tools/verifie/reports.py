"""verifie's reports: the text one, JSON, JUnit XML, and for a class the
gradebook (notes.csv) and one self-contained page (index.html)."""

import csv
import html
import json
import xml.etree.ElementTree as ET

MARKS = {"conforme": "conforme", "ecart": "ECART", "non verifiable": "non verifiable"}


def indent(text, prefix):
    return "\n".join((prefix + l).rstrip() for l in text.split("\n"))


def summarize(cases, programs, duration):
    durations = [c.get("duration", 0) for c in cases]
    s = {
        "conformes": sum(1 for c in cases if c["status"] == "conforme"),
        "ecarts": sum(1 for c in cases if c["status"] == "ecart"),
        "ecarts_requis": sum(1 for c in cases if c["status"] == "ecart" and c["level"] == "requis"),
        "ecarts_recommandes": sum(1 for c in cases
                                  if c["status"] == "ecart" and c["level"] == "recommande"),
        "non_verifiables": sum(1 for c in cases if c["status"] == "non verifiable"),
        "absents": sum(1 for p in programs if p["state"] == "absent"),
        "duration": round(duration, 3),
        "longest_case": max(durations, default=0),
        "sum_of_cases": round(sum(durations), 3),
    }
    s["passed"] = s["ecarts_requis"] == 0
    return s


def text_report(report, out):
    w = out.write
    w("verifie : programmes de %s\n" % report["folder"])
    build = report.get("build")
    if build and build["outcome"] != "aucune":
        w("\nconstruction : %s\n" % build["outcome"])
        if build["log"]:
            w("%s\n" % indent(build["log"], "  | "))
    for prog in report["programs"]:
        name = prog["name"]
        cases = [c for c in report["cases"] if c["program"] == name]
        w("\n%s : " % name)
        if prog["state"] == "absent":
            w("absent (%s n'existe pas)\n" % prog["path"])
            continue
        if prog["state"] == "non executable":
            # Its one ecart, then its cases, none of them run.
            w("ECART, %s\n" % prog["reason"])
            for c in cases:
                w("  %-15s %s\n" % ("ECART" if c["status"] == "ecart" else c["status"],
                                    c["behaviour"]))
            continue
        counts = {s: sum(1 for c in cases if c["status"] == s)
                  for s in ("conforme", "ecart", "non verifiable")}
        w("%d conformes, %d ecarts%s%s\n" % (
            counts["conforme"], counts["ecart"],
            ", %d non verifiables" % counts["non verifiable"] if counts["non verifiable"] else "",
            " (lie statiquement)" if prog.get("static") else ""))
        for level, title in (("requis", None),
                             ("recommande", "comportements recommandes (un ecart ici ne fait "
                                            "pas echouer la verification)")):
            group = [c for c in cases if c["level"] == level]
            if not group:
                continue
            if title:
                w("  -- %s :\n" % title)
            for c in group:
                w("  %-15s %s\n" % (MARKS[c["status"]], c["behaviour"]))
                if c["status"] == "ecart":
                    w("%s\n" % indent(c["details"], "      | "))
                    w("      pour reproduire : %s\n" % c["reproduce"])
                elif c["status"] == "non verifiable":
                    w("      (%s)\n" % c["details"])
    s = report["summary"]
    w("\n%d conformes, %d ecarts, %d absents\n" % (s["conformes"], s["ecarts"], s["absents"]))
    extra = []
    if s["ecarts_recommandes"]:
        extra.append("dont %d sur des comportements recommandes" % s["ecarts_recommandes"])
    if s["non_verifiables"]:
        extra.append("%d non verifiables" % s["non_verifiables"])
    if extra:
        w("(%s)\n" % ", ".join(extra))
    w("duree : %.1f s (cas le plus long : %.1f s, somme des cas : %.1f s)\n" % (
        s["duration"], s["longest_case"], s["sum_of_cases"]))
    w("verification %s\n" % ("reussie : aucun comportement requis ne differe"
                             if s["passed"] else "echouee : des comportements requis different"))


def json_report(report, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report, f, ensure_ascii=False, indent=1)
        f.write("\n")


def junit_report(report, path):
    root = ET.Element("testsuites", name="verifie", tests=str(len(report["cases"])),
                      time="%.3f" % report["summary"]["duration"])
    build = report.get("build")
    if build and build["outcome"] != "aucune":
        suite = ET.SubElement(root, "testsuite", name="construction", tests="1",
                              failures="0" if build["outcome"] == "reussie" else "1", skipped="0")
        tc = ET.SubElement(suite, "testcase", classname="construction", name="construction")
        if build["outcome"] != "reussie":
            ET.SubElement(tc, "failure", message=build["outcome"]).text = build["log"]
    for prog in report["programs"]:
        cases = [c for c in report["cases"] if c["program"] == prog["name"]]
        suite = ET.SubElement(root, "testsuite", name=prog["name"])
        fails = skips = 0
        for c in cases:
            tc = ET.SubElement(suite, "testcase", classname="%s.%s" % (c["program"], c["level"]),
                               name=c["behaviour"], time="%.3f" % c.get("duration", 0))
            if c["status"] == "ecart" and c["level"] == "requis":
                fails += 1
                f = ET.SubElement(tc, "failure", message="ecart", type="requis")
                f.text = c["details"] + "\npour reproduire : " + c["reproduce"]
            elif c["status"] != "conforme":
                skips += 1
                msg = {"ecart": "ecart sur un comportement recommande",
                       "absent": "programme absent",
                       "non verifiable": "non verifiable"}[c["status"]]
                ET.SubElement(tc, "skipped", message=msg).text = c["details"]
        suite.set("tests", str(len(cases)))
        suite.set("failures", str(fails))
        suite.set("skipped", str(skips))
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


# ---- A class -------------------------------------------------------------------------

CSV_HEADER = ["rendu", "conformes", "ecarts requis", "ecarts recommandes", "absents",
              "non verifiables", "construction", "duree (s)"]


def gradebook(reports, path):
    with open(path, "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(CSV_HEADER)
        for r in reports:
            s = r["summary"]
            w.writerow([r["name"], s["conformes"], s["ecarts_requis"], s["ecarts_recommandes"],
                        s["absents"], s["non_verifiables"], r["build"]["outcome"],
                        "%.1f" % s["duration"]])


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.4em; }
table.notes { border-collapse: collapse; font-size: 0.8em; }
table.notes th, table.notes td { border: 1px solid #999; padding: 0.15em 0.3em; text-align: center; }
table.notes th.rendu, table.notes td.rendu { text-align: left; white-space: nowrap; }
td a { color: inherit; text-decoration: none; display: block; }
.conforme { background: #b7e4b0; }
.ecart-requis { background: #f19c99; font-weight: bold; }
.ecart-recommande { background: #f7d08a; }
.non-verifiable { background: #d9d9d9; }
.absent { background: #ffffff; color: #777; }
.echouee, .trop-longue, .trop-gros { background: #f19c99; }
.legende td { text-align: left; }
pre { white-space: pre-wrap; font-size: 0.85em; background: #f4f4f4; padding: 0.5em;
      border-left: 3px solid #999; }
section.rendu { margin-top: 2em; page-break-before: always; }
@media print {
  body { margin: 0; }
  .conforme, .ecart-requis, .ecart-recommande, .non-verifiable, .echouee, .trop-longue {
    -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
"""

CELL = {"conforme": ("conforme", "\u2713"), "ecart-requis": ("ecart-requis", "\u2717"),
        "ecart-recommande": ("ecart-recommande", "!"),
        "non verifiable": ("non-verifiable", "?"), "absent": ("absent", "\u2013")}


def verdict(c):
    if c["status"] == "ecart":
        return "ecart-" + c["level"]
    return c["status"]


def page(reports, path, title):
    """One page, no script nor anything fetched: submissions by behaviours,
    each cell coloured by its verdict and linked to its details below."""
    columns = []  # (program, behaviour), in the reports' order
    seen = set()
    for r in reports:
        for c in r["cases"]:
            key = (c["program"], c["behaviour"])
            if key not in seen:
                seen.add(key)
                columns.append(key)
    programs = []
    for prog, _ in columns:
        if not programs or programs[-1][0] != prog:
            programs.append([prog, 0])
        programs[-1][1] += 1
    number = {}
    for prog, behaviour in columns:
        number[(prog, behaviour)] = sum(1 for p, _ in number if p == prog) + 1
    e = html.escape
    out = ['<!DOCTYPE html>\n<html lang="fr">\n<head>\n<meta charset="utf-8">\n'
           '<title>%s</title>\n<style>%s</style>\n</head>\n<body>\n' % (e(title), STYLE)]
    out.append("<h1>%s</h1>\n" % e(title))
    out.append("<p>Chaque case est un comportement d'un programme ; survolee, elle le nomme, "
               "et elle mene a son detail. \u2713 conforme, \u2717 ecart sur un comportement "
               "requis, ! ecart sur un comportement recommande, ? non verifiable, "
               "\u2013 programme absent.</p>\n")
    out.append('<table class="notes">\n<thead>\n<tr><th class="rendu" rowspan="2">rendu</th>'
               '<th rowspan="2">construction</th><th rowspan="2">requis</th>')
    for prog, n in programs:
        out.append('<th colspan="%d">%s</th>' % (n, e(prog)))
    out.append("</tr>\n<tr>")
    for prog, behaviour in columns:
        out.append('<th title="%s">%d</th>' % (e(behaviour), number[(prog, behaviour)]))
    out.append("</tr>\n</thead>\n<tbody>\n")
    for i, r in enumerate(reports):
        s = r["summary"]
        build = r["build"]["outcome"]
        out.append('<tr><td class="rendu"><a href="#r%d">%s</a></td>' % (i, e(r["name"])))
        out.append('<td class="%s"><a href="#r%d-construction">%s</a></td>' % (
            e(build.replace(" ", "-")), i, e(build)))
        out.append('<td class="%s">%d</td>' % ("conforme" if s["passed"] else "ecart-requis",
                                                s["ecarts_requis"]))
        by = {(c["program"], c["behaviour"]): (j, c) for j, c in enumerate(r["cases"])}
        for key in columns:
            if key not in by:
                out.append("<td></td>")
                continue
            j, c = by[key]
            cls, mark = CELL[verdict(c)]
            label = "%s : %s" % (key[1], c["status"])
            if c["status"] in ("ecart", "non verifiable"):
                out.append('<td class="%s" title="%s"><a href="#r%d-c%d">%s</a></td>' % (
                    cls, e(label), i, j, mark))
            else:
                out.append('<td class="%s" title="%s">%s</td>' % (cls, e(label), mark))
        out.append("</tr>\n")
    out.append("</tbody>\n</table>\n")
    out.append('<h2>Comportements</h2>\n<table class="notes legende">\n')
    for prog, behaviour in columns:
        out.append("<tr><td>%s</td><td>%d</td><td>%s</td></tr>\n" % (
            e(prog), number[(prog, behaviour)], e(behaviour)))
    out.append("</table>\n")
    for i, r in enumerate(reports):
        s = r["summary"]
        out.append('<section class="rendu" id="r%d">\n<h2>%s</h2>\n' % (i, e(r["name"])))
        out.append("<p>%d conformes, %d ecarts sur des comportements requis, %d sur des "
                   "comportements recommandes, %d non verifiables, %d programmes absents ; "
                   "verification %s ; %.1f s.</p>\n" % (
                       s["conformes"], s["ecarts_requis"], s["ecarts_recommandes"],
                       s["non_verifiables"], s["absents"],
                       "reussie" if s["passed"] else "echouee", s["duration"]))
        out.append('<h3 id="r%d-construction">construction : %s</h3>\n' % (
            i, e(r["build"]["outcome"])))
        if r["build"]["log"]:
            out.append("<pre>%s</pre>\n" % e(r["build"]["log"]))
        for p in r["programs"]:
            if p["state"] != "present":
                out.append("<p>%s : %s</p>\n" % (e(p["name"]), e(p.get("reason") or p["state"])))
        for j, c in enumerate(r["cases"]):
            if c["status"] not in ("ecart", "non verifiable"):
                continue
            out.append('<h4 id="r%d-c%d">%s \u2013 %s : %s</h4>\n' % (
                i, j, e(c["program"]), e(c["behaviour"]),
                e("ECART" if c["status"] == "ecart" else c["status"]) +
                (" (recommande)" if c["level"] == "recommande" else "")))
            out.append("<pre>%s</pre>\n" % e(c["details"]))
            if c["status"] == "ecart":
                out.append("<p>pour reproduire : <code>%s</code></p>\n" % e(c["reproduce"]))
        out.append("</section>\n")
    out.append("</body>\n</html>\n")
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(out))
