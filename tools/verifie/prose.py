"""A failure of the test suite, as a student reads it: French prose, or the
program's own bytes, from what GoogleTest and the harness wrote. No C++
expression, no internal name, no test file: a frame that is not recognised
still says what was expected and what was seen, in words."""

import re

# The objects of the exercise, by the keys and by the names the tests give
# them.
OBJECTS = {
    "414": ("le semaphore 414 (le jeton)", "sem"),
    "416": ("le semaphore 416 (le mutex des lecteurs)", "sem"),
    "417": ("le semaphore 417 (la file d'attente)", "sem"),
    "115": ("le segment 115", "shm"),
}
KEY_NAMES = {"KEY": "414", "TOKEN": "414", "MUTEX": "416", "QUEUE": "417", "SEGMENT": "115"}

SIGNALS = {"SIGINT": "SIGINT", "SIGUSR1": "SIGUSR1", "SIGTERM": "SIGTERM", "SIGHUP": "SIGHUP",
           "SIGALRM": "SIGALRM", "SIGQUIT": "SIGQUIT", "SIGCHLD": "SIGCHLD"}

SHOWN_LINES = 12  # of a whole output under a difference


def unquote(value):
    """A string as GoogleTest prints it ("...", with C escapes), as text."""
    value = value.strip()
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        try:
            return value[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
        except (UnicodeDecodeError, UnicodeEncodeError):
            return value[1:-1]
    return value


def shown(text):
    """Bytes in a line of the report: « ... », control characters escaped."""
    out = []
    for ch in text:
        o = ord(ch)
        if ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or o == 0x7f or 0x80 <= o < 0xa0:
            out.append("\\x%02x" % o)
        else:
            out.append(ch)
    return "\u00ab " + "".join(out) + " \u00bb"


def number(text):
    try:
        return "%.6g" % float(text)
    except ValueError:
        return text


def ended(text):
    """The harness's describe(): "exited 3", "killed by signal 9 (Killed)",
    "did not end", with ", timed out"."""
    text = text.strip()
    m = re.match(r"exited (\d+)", text)
    if m:
        said = "a fini avec le statut %s" % m.group(1)
    else:
        m = re.match(r"killed by signal (\d+) \(([^)]*)\)", text)
        if m:
            said = "a ete tue par le signal %s (%s)" % (m.group(1), m.group(2))
        elif text.startswith("did not end"):
            said = "n'a pas fini"
        else:
            return None
    if "timed out" in text:
        said += ", arrete faute d'avoir fini a temps"
    return said


def output_lines(text, prefix="  | "):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    more = len(lines) - SHOWN_LINES
    lines = lines[:SHOWN_LINES]
    body = "\n".join(prefix + shown(l)[2:-2] for l in lines)
    if more > 0:
        body += "\n%s[... %d lignes de plus]" % (prefix, more)
    return body


def stream_name(expr):
    m = re.search(r"(?:^|[\w\]\)]\.)(out|err)(?:\(\))?$", expr.strip())
    if not m:
        return None
    return "sa sortie standard" if m.group(1) == "out" else "sa sortie d'erreur"


def compare_texts(where, got, want):
    """Two outputs: the first line that differs, with its number."""
    if want == got:
        return "%s : pas de difference visible" % where
    if want == "":
        return "le programme ne devait rien ecrire sur %s ; il y a ecrit :\n%s" % (
            where, output_lines(got))
    if got == "":
        return "le programme n'a rien ecrit sur %s ; il devait y ecrire :\n%s" % (
            where, output_lines(want))
    g, w = got.split("\n"), want.split("\n")
    for i in range(max(len(g), len(w))):
        gl = g[i] if i < len(g) else None
        wl = w[i] if i < len(w) else None
        if gl != wl:
            def side(l):
                return "rien" if l is None else shown(l)
            return ("%s differe a la ligne %d :\n  attendu : %s\n  obtenu  : %s\n"
                    "%s entiere :\n%s") % (where[0].upper() + where[1:], i + 1, side(wl),
                                          side(gl), where[3:].capitalize(), output_lines(got))
    return "%s differe" % where


def key_of(expr):
    m = re.search(r"\(\s*([A-Z_]+|\d+)\s*\)", expr)
    if not m:
        return None
    return KEY_NAMES.get(m.group(1), m.group(1))


def object_name(key, kind):
    if key in OBJECTS:
        return OBJECTS[key][0]
    if key:
        return ("le semaphore %s" if kind == "sem" else "le segment %s") % key
    return "le semaphore" if kind == "sem" else "le segment"


def ipc_fact(expr, got, want):
    """semValue(KEY), semId(KEY), shmId(SEGMENT)...: the object in words."""
    m = re.match(r"^\s*(semValue|semId|shmId|semWaiting|semWaitingZero|shmCount|shmAttaches)\b",
                 expr)
    if not m:
        return None
    what = m.group(1)
    name = object_name(key_of(expr), "shm" if what.startswith("shm") else "sem")
    if what == "semValue":
        if got == "-1":
            return "%s devait valoir %s ; il n'existe pas" % (name, want)
        if want == "-1":
            return "%s ne devait pas exister ; il vaut %s" % (name, got)
        return "%s devait valoir %s ; il vaut %s" % (name, want, got)
    if what in ("semId", "shmId"):
        if want == "-1":
            return "aucun objet IPC ne doit rester : %s est reste (identifiant %s)" % (name, got)
        if got == "-1":
            return "%s devait exister encore (identifiant %s) ; il a ete detruit" % (name, want)
        return ("%s devait etre le meme (identifiant %s) ; c'est un autre (identifiant %s)"
                % (name, want, got))
    if what == "semWaiting":
        return "%s processus devaient attendre %s ; %s l'attendent" % (want, name, got)
    if what == "semWaitingZero":
        return "%s processus devaient attendre que %s passe a 0 ; %s l'attendent" % (
            want, name, got)
    if what == "shmCount":
        if got == "-1":
            return "le compte de lecteurs devait valoir %s ; %s n'existe pas" % (want, name)
        return "le compte de lecteurs de %s devait valoir %s ; il vaut %s" % (name, want, got)
    if got == "-1":
        return "%s devait etre attache %s fois ; il n'existe pas" % (name, want)
    return "%s devait etre attache %s fois ; il l'est %s fois" % (name, want, got)


def harness_message(text):
    """The harness's own sentences (a template that does not match, an IPC
    object changed), in French."""
    text = unquote(text)
    if text.startswith("(") and text.endswith(")"):
        text = unquote(text[1:-1])
    rules = [
        (r"^line (\d+), byte (\d+): expected (.*), got (.*)$",
         lambda m: "la sortie differe a la ligne %s (octet %s) :\n  attendu : %s\n  obtenu  : %s"
         % (m.group(1), m.group(2), template(m.group(3)), template(m.group(4)))),
        (r"^actor (\S+), its line (\d+), byte (\d+): expected (.*), got (.*)$",
         lambda m: "la ligne %s de %s differe (octet %s de la sortie) :\n  attendu : %s\n"
         "  obtenu  : %s" % (m.group(2), m.group(1), m.group(3), template(m.group(4)),
                             template(m.group(5)))),
        (r"^actor (\S+), its line (\d+), after its last line: expected (.*), got (.*)$",
         lambda m: "la ligne %s de %s manque :\n  attendu : %s\n  obtenu  : %s"
         % (m.group(2), m.group(1), template(m.group(3)), template(m.group(4)))),
        (r"^unexpected actor (\S+): (.*)$",
         lambda m: "des lignes d'un acteur inattendu (%s) : %s" % (m.group(1),
                                                                  template(m.group(2)))),
        (r"^unexpected line (.*)$", lambda m: "une ligne en trop : %s" % template(m.group(1))),
        (r"^missing line (.*)$", lambda m: "une ligne manque : %s" % template(m.group(1))),
    ]
    first, _, rest = text.partition("\n")
    said = None
    for pattern, words in rules:
        m = re.match(pattern, first)
        if m:
            said = words(m)
            break
    if said is None:
        said = ipc_changes(text)
        if said is not None:
            return said
        return None
    if rest.startswith("whole output:\n"):
        said += "\nSortie entiere :\n" + output_lines(rest[len("whole output:\n"):])
    return said


def template(value):
    """A line of an expected file or of the output, as the harness quotes it."""
    value = value.strip()
    if value == '"<nothing>"':
        return "rien"
    if value == '"<no final newline>"':
        return "(pas de fin de ligne a la fin)"
    return shown(unquote(value))


IPC_CHANGE = re.compile(r"^(object left|object removed|object changed): (semaphore|segment|queue)"
                        r" key (-?\d+)(?: \((.*)\))?$")


def ipc_changes(text):
    """The harness's list of what changed among the IPC objects."""
    said = []
    for line in text.split("\n"):
        m = IPC_CHANGE.match(line.strip())
        if not m:
            return None
        kind = {"semaphore": "sem", "segment": "shm"}.get(m.group(2))
        name = object_name(m.group(3), kind) if kind else "la file de messages %s" % m.group(3)
        detail = (m.group(4) or "").replace("value", "valeur").replace("attaches", "attachements")
        if m.group(1) == "object left":
            said.append("aucun objet IPC ne doit rester : %s est reste%s" % (
                name, " (%s)" % detail if detail else ""))
        elif m.group(1) == "object removed":
            said.append("%s a ete detruit ; il devait rester" % name)
        else:
            said.append("%s a ete modifie%s ; il devait rester tel quel" % (
                name, " (%s)" % detail if detail else ""))
    return "\n".join(said) if said else None


def equality(a_expr, a_val, b_expr, b_val):
    # EXPECT_EQ(seen, wanted), as the suite writes it.
    a = a_val if a_val is not None else a_expr
    b = b_val if b_val is not None else b_expr
    where = stream_name(a_expr)
    if where:
        return compare_texts(where, unquote(a), unquote(b))
    if re.search(r"\bmatch(Template|Interleaved)\(", a_expr):
        said = harness_message(a)
        if said:
            return said
    if re.search(r"\bipcChanges\(", a_expr):
        said = ipc_changes(unquote(a))
        if said:
            return said
    if re.search(r"\bdescribe\(", a_expr):
        got, want = ended(unquote(a)), ended(unquote(b))
        if got and want:
            return "le programme devait finir ainsi : il %s ; il %s" % (want, got)
    fact = ipc_fact(a_expr, a, b)
    if fact:
        return fact
    if re.search(r"(^|\.)status$", a_expr.strip()):
        return "statut %s attendu, le programme a fini avec le statut %s" % (b, a)
    if re.search(r"(^|\.)signal$", a_expr.strip()):
        want = SIGNALS.get(b, b)
        return "le programme devait etre arrete par le signal %s ; obtenu : %s" % (
            want, "aucun" if a == "0" else a)
    if re.search(r"\.size\(\)$", a_expr.strip()):
        return "%s elements attendus (lignes, evenements ou processus) ; il y en a %s" % (b, a)
    if a.startswith('"') or b.startswith('"'):
        return "attendu : %s\nobtenu  : %s" % (shown(unquote(b)), shown(unquote(a)))
    return "attendu : %s\nobtenu  : %s" % (number(b), number(a))


def truth(expr, actual, rest):
    """EXPECT_TRUE(condition) << message."""
    expr = expr.strip()
    m = re.search(r"exited\s*&&\s*[\w.\[\]]*status\s*==\s*(\d+)", expr)
    how = ended(rest.split("\n")[0]) if rest else None
    if m:
        return "statut %s attendu, le programme %s" % (m.group(1), how or "a fini autrement")
    if re.search(r"(^|[.>])exited$", expr):
        return "le programme devait finir de lui-meme ; il %s" % (how or "ne l'a pas fait")
    if re.search(r"timed_out", expr):
        return "le programme devait finir a temps ; il %s" % (how or "ne l'a pas fait")
    m = re.search(r"waitCaught\((SIG\w+)", expr)
    if m:
        return ("le programme devait intercepter %s (un gestionnaire installe) ; il ne l'a pas "
                "fait a temps" % m.group(1))
    m = re.search(r"waitBlocked\((SIG\w+),\s*(true|false)", expr)
    if m:
        return "le programme devait %s %s a ce moment ; il ne l'a pas fait" % (
            "bloquer" if m.group(2) == "true" else "debloquer", m.group(1))
    m = re.search(r"wait(Output|Error)\((.*?)(?:,|\)$)", expr)
    if m:
        where = "sa sortie standard" if m.group(1) == "Output" else "sa sortie d'erreur"
        text = m.group(2).strip()
        said = "le texte attendu n'est pas venu sur %s" % where
        if text.startswith('"'):
            said = "le texte %s devait venir sur %s ; il n'est pas venu" % (
                shown(unquote(text)), where)
        if rest:
            said += " ; elle porte :\n" + output_lines(rest)
        return said
    if "waitSleeping" in expr:
        return "le programme devait attendre, endormi dans le noyau ; il ne l'a pas fait"
    if "waitStopped" in expr:
        return "le programme devait s'arreter au point voulu ; il ne l'a pas fait"
    m = re.search(r"(semValue|semWaiting|shmCount|semId|shmId)\((\w+)\)\s*(==|!=|>=|>)\s*(-?\d+)",
                  expr)
    if m:
        name = object_name(KEY_NAMES.get(m.group(2), m.group(2)),
                           "shm" if m.group(1).startswith("shm") else "sem")
        what = {"semValue": "la valeur de %s", "semWaiting": "le nombre d'attentes de %s",
                "shmCount": "le compte de lecteurs de %s", "semId": "%s",
                "shmId": "%s"}[m.group(1)] % name
        return "%s n'a pas atteint l'etat attendu a temps" % what
    said = "le programme n'a pas fait ce qui etait attendu a ce moment"
    tail = french(rest)
    return said + (" : " + tail if tail else "")


def french(text):
    """What a message streamed after an assertion says: describe(), an
    output, or words of the harness."""
    text = text.strip()
    if not text:
        return ""
    how = ended(text.split("\n")[0])
    if how:
        return "le programme " + how
    said = harness_message(text)
    if said:
        return said
    if re.fullmatch(r"[-\d]+", text):
        return ""
    return "\n" + output_lines(text)


EQUALITY = re.compile(r"^Expected equality of these values:\n  (.*)\n(?:    Which is: (.*)\n)?"
                      r"  (.*)(?:\n|$)(?:    Which is: (.*)(?:\n|$))?")
NEAR = re.compile(r"^The difference between (.*) and (.*) is (.*), which exceeds (.*), where\n"
                  r".* evaluates to (.*),\n.* evaluates to (.*), and\n.* evaluates to (.*)\.(?:\n|$)")
COMPARISON = re.compile(r"^Expected: \((.*)\) (>=|<=|>|<|!=) \((.*)\), actual: (.*) vs (.*)(?:\n|$)")
TRUTH = re.compile(r"^Value of: (.*)\n  Actual: (.*)\nExpected: (.*)(?:\n|$)")
TRACE = re.compile(r"\nGoogle Test trace:\n((?:.*\n?)*)$")
OPS = {">=": "au moins", "<=": "au plus", ">": "plus de", "<": "moins de", "!=": "autre que"}

TRACES = {"objects present": "avec les quatre objets IPC presents",
          "no object": "sans aucun objet IPC",
          "after the run": "apres l'execution"}


def readable(body):
    """GoogleTest's frames around a value, as prose."""
    trace = ""
    m = TRACE.search(body)
    if m:
        said = []
        for line in m.group(1).split("\n"):
            msg = re.sub(r"^\S+:\d+: ", "", line).strip()
            if msg in TRACES:
                said.append(TRACES[msg])
        body = body[:m.start()]
        if said:
            trace = "\n(%s)" % ", ".join(said)
    body = re.sub(r"\nWith diff:\n(.|\n)*$", "", body)
    m = EQUALITY.match(body)
    if m:
        rest = body[m.end():].strip("\n")
        said = equality(m.group(1), m.group(2), m.group(3), m.group(4))
        return said + ("\n" + french(rest) if rest and not said.count("entiere") else "") + trace
    m = NEAR.match(body)
    if m:
        # A time: a stamp too early or too late against the schedule.
        return ("un instant attendu a %s s, a %s s pres ; obtenu a %s s" %
                (number(m.group(6)), number(m.group(7)), number(m.group(5)))) + trace
    m = COMPARISON.match(body)
    if m:
        rest = body[m.end():].strip("\n")
        timed = "time" in m.group(1) or "seconds" in m.group(1) or "took" in m.group(1)
        unit = " s" if timed else ""
        said = "attendu : %s %s%s ; obtenu : %s%s" % (OPS[m.group(2)], number(m.group(5)), unit,
                                                      number(m.group(4)), unit)
        if timed:
            said = "une duree hors des bornes : " + said
        tail = french(rest)
        return said + (("\n" if tail.startswith("\n") else " : ") + tail.lstrip("\n")
                       if tail else "") + trace
    m = TRUTH.match(body)
    if m:
        rest = body[m.end():].strip("\n")
        return truth(m.group(1), m.group(2), rest) + trace
    m = re.match(r"^C\+\+ exception with description \"(.*)\" thrown", body, re.S)
    if m:
        return "la verification n'a pas pu se faire : %s" % m.group(1) + trace
    if body.startswith("Failed\n"):
        body = body[len("Failed\n"):]
    return (french(body).lstrip("\n") or "le cas a echoue") + trace


def tidy(message, limit=4000):
    """A failure of the suite, as the report shows it, kept short (whole
    outputs can be megabytes)."""
    lines = message.split("\n")
    if re.match(r"^\S+:\d+$", lines[0]):
        lines = lines[1:]
    body = readable("\n".join(lines).strip("\n"))
    if len(body) > limit:
        body = body[:limit] + "\n[... %d octets de plus]" % (len(body) - limit)
    return body
