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

SIGNALS = {"1": "SIGHUP", "2": "SIGINT", "3": "SIGQUIT", "9": "SIGKILL", "10": "SIGUSR1",
           "12": "SIGUSR2", "13": "SIGPIPE", "14": "SIGALRM", "15": "SIGTERM", "17": "SIGCHLD",
           "18": "SIGCONT", "19": "SIGSTOP", "28": "SIGWINCH"}


def signal_name(text):
    text = text.strip()
    return SIGNALS.get(text, text)

SHOWN_LINES = 12   # of a whole output under a difference
SHOWN_WIDTH = 160  # characters of one line


def unquote(value):
    """A string as GoogleTest prints it ("...", with C escapes), as text."""
    value = value.strip()
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        try:
            # Its escapes are bytes: UTF-8 text comes back whole, another
            # byte (redacteur's 0x92) as \x92.
            raw = value[1:-1].encode("latin-1", "backslashreplace").decode("unicode_escape")
            return raw.encode("latin-1").decode("utf-8", "backslashreplace")
        except (UnicodeDecodeError, UnicodeEncodeError):
            return value[1:-1]
    return value


def shown(text, quotes=True):
    """Bytes in a line of the report: « ... », control characters escaped, a
    long line cut."""
    out = []
    more = len(text) - SHOWN_WIDTH
    if more > 0:
        text = text[:SHOWN_WIDTH]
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
    body = "".join(out) + (" [... %d caracteres de plus]" % more if more > 0 else "")
    return "\u00ab " + body + " \u00bb" if quotes else body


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


def output_lines(text, prefix="  > "):
    """A program's output, line by line as it wrote them."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    more = len(lines) - SHOWN_LINES
    lines = lines[:SHOWN_LINES]
    body = "\n".join(prefix + shown(l, quotes=False) for l in lines)
    if more > 0:
        body += "\n%s[... %d lignes de plus]" % (prefix, more)
    return body


STREAMS = {"out": ("sa sortie standard", "sortie standard"),
           "err": ("sa sortie d'erreur", "sortie d'erreur")}


def stream_name(expr):
    m = re.search(r"(?:^|[\w\]\)]\.)(out|err)(?:\(\))?$", expr.strip())
    return STREAMS[m.group(1)] if m else None


def compare_texts(where, got, want):
    """Two outputs: the first line that differs, with its number."""
    its, name = where
    if want == "":
        return "le programme ne devait rien ecrire sur %s ; il y a ecrit :\n%s" % (
            its, output_lines(got))
    if got == "":
        return "le programme n'a rien ecrit sur %s ; il devait y ecrire :\n%s" % (
            its, output_lines(want))
    g, w = got.split("\n"), want.split("\n")
    for i in range(max(len(g), len(w))):
        gl = g[i] if i < len(g) else None
        wl = w[i] if i < len(w) else None
        if gl != wl:
            def side(l):
                return "(plus de ligne)" if l is None else shown(l)
            return ("%s differe a la ligne %d :\n  attendu : %s\n  obtenu  : %s\n"
                    "%s entiere :\n%s") % (name.capitalize(), i + 1, side(wl), side(gl),
                                          name.capitalize(), output_lines(got))
    return "%s differe" % name.capitalize()


def key_of(expr):
    m = re.search(r"\(\s*([A-Z_]+|\d+)\s*\)", expr)
    if not m:
        return None
    return KEY_NAMES.get(m.group(1), m.group(1))


def of(text):
    """French contracts "de le" into "du"."""
    return re.sub(r"\bde le\b", "du", text)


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
        if got == "-1":
            return "%s processus devaient attendre %s ; il n'existe pas" % (want, name)
        return "%s processus devaient attendre %s ; %s l'attendent" % (want, name, got)
    if what == "semWaitingZero":
        return "%s processus devaient attendre que %s passe a 0 ; %s l'attendent" % (
            want, name, got)
    if what == "shmCount":
        if got == "-1":
            return "le compte de lecteurs devait valoir %s ; %s n'existe pas" % (want, name)
        return of("le compte de lecteurs de %s devait valoir %s ; il vaut %s" % (name, want, got))
    if got == "-1":
        return "%s devait etre attache %s fois ; il n'existe pas" % (name, want)
    return "%s devait etre attache %s fois ; il l'est %s fois" % (name, want, got)


def harness_message(text):
    """The harness's own sentences (a template that does not match, an IPC
    object changed), in French."""
    text = text.strip()
    if text.startswith("("):
        # An optional's value, "(...)"; its end may have gone with "As Text".
        text = text[1:-1] if text.endswith(")") else text[1:]
    text = unquote(text)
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
        (r"^usage expected on (stdout|stderr), naming (\S+); got (.*)$",
         lambda m: "l'usage devait venir sur %s et nommer le programme (%s) ; %s" % (
             STREAMS[m.group(1)[3:]][0], m.group(2), written(m.group(3)))),
        (r"^input to be left unread: (.*); left: (.*)$",
         lambda m: "l'entree %s devait rester non lue ; il en restait %s" % (
             shown(unquote(m.group(1))),
             shown(unquote(m.group(2))) if unquote(m.group(2)) else "rien")),
        (r"^an error message expected on stderr; got nothing$",
         lambda m: "un message d'erreur devait venir sur sa sortie d'erreur ; rien n'est venu"),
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


def written(value):
    text = unquote(value)
    return "il n'a rien ecrit" if text == "" else "il a ecrit :\n" + output_lines(text)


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
        return "le programme devait etre arrete par le signal %s ; %s" % (
            signal_name(b), "il ne l'a pas ete" if a == "0" else
            "il l'a ete par %s" % signal_name(a))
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
    m = re.search(r"waitCaught\((\w+)", expr)
    if m:
        return ("le programme devait intercepter %s (un gestionnaire installe) ; il ne l'a pas "
                "fait a temps" % signal_name(m.group(1)))
    m = re.search(r"waitBlocked\((\w+),\s*(true|false)", expr)
    if m:
        return "le programme devait %s %s a ce moment ; il ne l'a pas fait" % (
            "bloquer" if m.group(2) == "true" else "debloquer", signal_name(m.group(1)))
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
    if re.search(r"(^|[.\]])trace$", expr):
        said = "une ligne devait commencer par un horodatage"
        tail = french(rest)
        return said + (" :\n" + tail.lstrip("\n") if tail else "")
    if "waitSleeping" in expr:
        return "le programme devait attendre, endormi dans le noyau ; il ne l'a pas fait"
    if "waitStopped" in expr:
        return "le programme devait s'arreter au point voulu ; il ne l'a pas fait"
    m = re.search(r"(semValue|semWaiting|shmCount|semId|shmId)\(([\w.]+)\)\s*(==|!=|>=|>)\s*(-?\d+)",
                  expr)
    if m:
        key = m.group(2) if m.group(2).isdigit() else KEY_NAMES.get(m.group(2))
        name = object_name(key, "shm" if m.group(1).startswith("shm") else "sem")
        what = {"semValue": "la valeur de %s", "semWaiting": "le nombre d'attentes de %s",
                "shmCount": "le compte de lecteurs de %s", "semId": "%s",
                "shmId": "%s"}[m.group(1)] % name
        return of("%s n'a pas atteint a temps l'etat attendu" % what)
    said = "ce qui etait attendu a ce moment n'est pas arrive"
    tail = french(rest)
    if not tail:
        return said
    return said + (" :\n" + tail.lstrip("\n") if tail.startswith("\n") else " : " + tail)


# What the tests say after a check, in French.
MESSAGES = [
    (r"key 414 never appeared", "le semaphore 414 n'est jamais apparu"),
    (r"key 414 still names a set", "la cle 414 designe encore un semaphore"),
    (r"(\S+) pass (\d+) (take|give)",
     lambda m: "%s, passage %s, %s du semaphore" % (
         m.group(1), m.group(2), "prise" if m.group(3) == "take" else "restitution")),
    (r"the set must stay", "le semaphore devait rester"),
    (r"the new set must stay", "le nouveau semaphore devait rester"),
    (r"line (\d+): (.*)", lambda m: "ligne %s : %s" % (m.group(1), shown(m.group(2)))),
    (r"line (\d+)", r"ligne \1"),
    (r"the write ended before the second change",
     "l'ecriture a fini avant le second changement du compte"),
    (r"writer (\d+) took the token before the one before it was done",
     r"le redacteur \1 a pris le jeton avant que le precedent ait fini"),
    (r"an unfinished critical section: (\S+)", r"une section critique inachevee : \1"),
    (r"(\S+) obtains the mutex before (\S+) asks to give it back",
     r"\1 obtient le mutex avant que \2 demande a le rendre"),
    (r"not a trace line: (.*)", lambda m: "une ligne sans horodatage : " + shown(m.group(1))),
    (r"a line of no thread: (.*)", lambda m: "une ligne d'aucun thread : " + shown(m.group(1))),
    (r"a last line cut short:", "la derniere ligne est coupee :"),
    (r"outputs part at byte (\d+) \(expected (\d+) bytes, got (\d+)\)",
     r"les sorties different a partir de l'octet \1 (\2 octets attendus, \3 obtenus)"),
    (r"outputs part at byte (\d+): expected \.\.\.(.*)",
     lambda m: "les sorties different a partir de l'octet %s ; attendu : ...%s" % (
         m.group(1), shown(m.group(2)))),
    (r"expected: \.\.\.(.*)", lambda m: "attendu : ..." + shown(m.group(1))),
    (r"got:? +\.\.\.(.*)", lambda m: "obtenu  : ..." + shown(m.group(1))),
    (r"output still open after 60 s", "sa sortie est encore ouverte au bout de 60 s"),
    (r"after burst (\d+)", r"apres la rafale \1"),
    (r"SIGWINCH woke it", "SIGWINCH l'a reveille"),
    (r"the storm woke it", "la rafale de signaux l'a reveille"),
    (r"veilleur used (\d+) ticks", r"veilleur a utilise \1 tops d'horloge de processeur"),
    (r"dormeur used processor time while asleep", "dormeur a utilise du processeur en dormant"),
    (r"nothing to wait for", "il n'y avait rien a attendre"),
    (r"reader (\d+) read alone", r"le lecteur \1 a lu seul"),
    (r"a writer wrote while a reader read", "un redacteur a ecrit pendant qu'un lecteur lisait"),
    (r"no two readers read together", "jamais deux lecteurs n'ont lu ensemble"),
    (r"never held in (\S+)", r"jamais retenu dans \1"),
    (r"key (\d+)", r"cle \1"),
    (r"critical sections in the order of their stamps:(.*)",
     r"sections critiques dans l'ordre de leurs horodatages :\1"),
]
MOMENTS = {"after the run": "apres l'execution", "after the mixed run": "apres l'execution "
           "melangee", "after eight readers": "apres huit lecteurs",
           "after the next reader and writer": "apres le lecteur et le redacteur suivants",
           "after the first reader": "apres le premier lecteur",
           "after the mending": "apres la reparation"}


def message(line):
    """One line that a test wrote after a check, in French; None when it is
    not one of theirs."""
    line = line.strip()
    m = re.fullmatch(r"(after [a-z ]+?)(?:, key (\d+))?", line)
    if m and m.group(1) in MOMENTS:
        return MOMENTS[m.group(1)] + (", cle %s" % m.group(2) if m.group(2) else "")
    for pattern, words in MESSAGES:
        m = re.fullmatch(pattern, line)
        if m:
            return words(m) if callable(words) else m.expand(words)
    return None


def french(text):
    """What a message streamed after an assertion says: describe(), an
    output, or words of the tests and the harness."""
    text = text.strip()
    if not text or re.fullmatch(r"[-\d]+", text):
        return ""
    first, _, rest = text.partition("\n")
    how = ended(first)
    if how:
        return "le programme " + how + ("\n" + french(rest) if rest.strip() else "")
    said = harness_message(text)
    if said:
        return said
    said = message(first)
    if said is None:
        # Not a sentence of ours: what a program wrote.
        return "\n" + output_lines(text)
    if rest.startswith("whole output:\n"):
        return said + "\nSortie entiere :\n" + output_lines(rest[len("whole output:\n"):])
    if rest.strip():
        tail = message(rest.split("\n")[0])
        if tail is not None and "\n" not in rest.strip():
            return said + "\n" + tail
        return said + "\n" + output_lines(rest)
    return said


EQUALITY = re.compile(r"^Expected equality of these values:\n  (.*)\n(?:    Which is: (.*)\n)?"
                      r"  (.*)(?:\n|$)(?:    Which is: (.*)(?:\n|$))?")
NEAR = re.compile(r"^The difference between (.*) and (.*) is (.*), which exceeds (.*), where\n"
                  r".* evaluates to (.*),\n.* evaluates to (.*), and\n.* evaluates to (.*)\.(?:\n|$)")
COMPARISON = re.compile(r"^Expected: \((.*)\) (>=|<=|>|<|!=) \((.*)\), actual: (.*) vs (.*)(?:\n|$)")
TRUTH = re.compile(r"^Value of: (.*)\n  Actual: (.*)\nExpected: (.*)(?:\n|$)")
TRACE = re.compile(r"\nGoogle Test trace:\n((?:.*\n?)*)$")
OPS = {">=": "au moins", "<=": "au plus", ">": "plus de", "<": "moins de", "!=": "autre que"}

TRACES = {"objects present": "objets IPC presents au depart",
          "no object": "aucun objet IPC au depart",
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
    # Non-ASCII strings come twice, escaped then "As Text": the first is enough.
    body = re.sub(r"\n    As Text: .*?(?=\n  \S|$)", "", body, flags=re.S)
    if re.match(r"^Expected: .* doesn't generate new fatal failures", body):
        return ""  # the failure inside says what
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
        def value(v):
            return shown(unquote(v)) if v.strip().startswith('"') else number(v) + unit
        said = "attendu : %s %s ; obtenu : %s" % (OPS[m.group(2)], value(m.group(5)),
                                                  value(m.group(4)))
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
