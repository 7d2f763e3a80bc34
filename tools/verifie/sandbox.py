"""The confinement of what verifie runs: every test process of a case, the
programs it starts, and the build of a submission run in a bubblewrap sandbox
of their own (PID, mount and network namespaces, a read-only view of the
system, a private scratch folder), and the programs themselves as a user of
their case's own, within limits (setpriv and prlimit, by the test harness's
gate). See verifie(1)."""

import os
import shutil
import signal
import subprocess
import threading

PROGRAMMES = ["alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur",
              "carres", "dormeur", "veilleur", "neant", "lecteur"]

# The limits of every program of a case, as prlimit options, and what the
# harness keeps of one output. The report's words come from the same numbers.
NPROC = 256
CPU_SECONDS = 60
MEMORY = 1 << 30
FILE_SIZE = 64 << 20
OUTPUT = 16 << 20
SCRATCH = 64 << 20
LIMITS = ["--nproc=%d" % NPROC, "--cpu=%d" % CPU_SECONDS, "--as=%d" % MEMORY,
          "--fsize=%d" % FILE_SIZE, "--core=0"]

# A build gets more: compilers and make.
BUILD_LIMITS = ["--nproc=%d" % NPROC, "--cpu=600", "--as=%d" % (4 << 30),
                "--fsize=%d" % (256 << 20), "--core=0"]
BUILD_SCRATCH = 1 << 30
BUILD_LOG = 256 << 10       # kept of a build's output, its head and its tail
SUBMISSION_SIZE = 256 << 20  # a submission's folder, before its build

# Each case has a block of this many uids (its programs, then the "other
# users" a test may ask for); the harness counts on the same block.
CASE_USERS = 8


def mebi(n):
    return "%d Mio" % (n >> 20) if n >= 1 << 20 else "%d Kio" % (n >> 10)


class Unavailable(Exception):
    """The programs cannot be confined here: verifie refuses to run them."""


class Sandbox:
    def __init__(self):
        self.bwrap = shutil.which("bwrap")
        self.setpriv = shutil.which("setpriv")
        self.prlimit = shutil.which("prlimit")
        self.root = os.geteuid() == 0
        # Blocks of uids far above any real user's, one series per verifie
        # (by its pid), so that two checks side by side never share a user.
        self.base = 0x80000000 + (os.getpid() % 32767) * 65536
        self.next_block = 0
        self.lock = threading.Lock()
        self.hidden = []    # folders no sandbox may see
        self.visible = []   # folders every case needs (the suite), read-only

    # ---- The sandbox's command ---------------------------------------------------

    def users(self):
        """A block of uids of its own, for one case or one build."""
        with self.lock:
            block = self.next_block
            self.next_block = (self.next_block + 1) % (65536 // CASE_USERS)
        return self.base + block * CASE_USERS

    def command(self, writable=(), readable=(), scratch=SCRATCH):
        """bwrap and its options: a fresh PID, mount, network and host name
        space; the system read-only; homes and the hidden folders masked;
        `readable` and the suite's folders read-only, `writable` read-write;
        /tmp a private scratch folder of `scratch` bytes."""
        c = [self.bwrap, "--die-with-parent", "--new-session", "--unshare-pid",
             "--unshare-net", "--unshare-uts", "--unshare-cgroup-try"]
        if self.root:
            # The harness stays root in the sandbox (it sets up objects,
            # namespaces and other users); the programs never are.
            c += ["--cap-add", "ALL"]
        else:
            # The harness makes its own user and IPC namespace inside.
            c += ["--unshare-user"]
        c += ["--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
              "--perms", "1777", "--size", str(1 << 20), "--tmpfs", "/dev/shm",
              "--perms", "1777", "--size", str(scratch), "--tmpfs", "/tmp"]
        fresh = ["/tmp"]  # folders the sandbox makes anew, empty
        for masked in ["/home", "/root", "/run/user", "/var/tmp"] + self.hidden:
            # Never the system itself, whatever folder was given.
            if os.path.isdir(masked) and not any(
                    (s + "/").startswith(masked.rstrip("/") + "/")
                    for s in ("/usr", "/etc", "/bin", "/lib", "/dev", "/proc")):
                c += ["--tmpfs", masked]
                fresh.append(masked)
        made = set()
        binds = [("--ro-bind", p) for p in self.visible + list(readable)]
        for option, path in binds + [("--bind", p) for p in writable]:
            # The folders leading to a bind in a fresh folder are made open to
            # all, as on the host (bwrap would make them root's alone).
            parts = path.rstrip("/").split("/")
            for n in range(2, len(parts)):
                up = "/".join(parts[:n])
                if up not in made and any(up.startswith(f.rstrip("/") + "/") for f in fresh):
                    made.add(up)
                    c += ["--perms", "0755", "--dir", up]
            c += [option, path, path]
        c += ["--setenv", "TMPDIR", "/tmp", "--chdir", "/tmp", "--"]
        return c

    def gate(self, uid):
        """What starts a program of the sandbox as `uid`, within the limits
        (the harness builds the same from VERIFIE_UTILISATEUR and
        VERIFIE_LIMITES)."""
        c = [self.setpriv]
        if self.root:
            c += ["--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                  "--bounding-set=-all", "--inh-caps=-all"]
        return c + ["--no-new-privs", "--", self.prlimit]

    def environment(self, uid):
        env = {"VERIFIE_LIMITES": " ".join(LIMITS), "VERIFIE_SORTIE_MAX": str(OUTPUT)}
        if self.root:
            env["VERIFIE_UTILISATEUR"] = str(uid)
        return env

    # ---- Is it confined? -----------------------------------------------------------

    def check(self):
        """Runs a program in the sandbox as a case would, and refuses when
        what it must not reach is reachable."""
        for tool, package in ((self.bwrap, "bubblewrap"), (self.setpriv, "util-linux"),
                              (self.prlimit, "util-linux")):
            if tool is None:
                raise Unavailable("outil introuvable (apt-get install %s)" % package)
        uid = self.users()
        probe = ("cat /etc/shadow >/dev/null 2>&1 && echo lu; "
                 "[ \"$(id -u)\" = 0 ] && echo root; "
                 "grep -q '^CapEff:\t0*$' /proc/self/status || echo privileges; "
                 # Its first process is bwrap's, and it sees only its own.
                 "grep -q bwrap /proc/1/cmdline || echo processus; "
                 "[ \"$(ls -d /proc/[0-9]* | wc -l)\" -gt 6 ] && echo processus; "
                 "grep -v -e '|' -e '^ *lo:' /proc/net/dev | grep -q : && echo reseau; "
                 "echo fini")
        cmd = self.command() + self.gate(uid) + LIMITS + ["--", "/bin/sh", "-c", probe]
        try:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        except (OSError, subprocess.SubprocessError) as e:
            raise Unavailable("le bac a sable ne demarre pas : %s" % e)
        said = p.stdout.decode(errors="replace").split()
        if p.returncode != 0 or "fini" not in said:
            why = p.stderr.decode(errors="replace").strip().splitlines()
            raise Unavailable("le bac a sable ne demarre pas%s" %
                              (" : " + why[-1] if why else ""))
        reached = {"lu": "lirait /etc/shadow", "root": "serait root",
                   "privileges": "garderait des privileges",
                   "processus": "verrait les processus de la machine",
                   "reseau": "aurait le reseau"}
        found = [words for word, words in reached.items() if word in said]
        if found:
            raise Unavailable("un programme confine %s" % ", ".join(found))

    # ---- A submission's programs -------------------------------------------------

    def stage(self, folder, work, build, delai, names, runner):
        """Copies a submission out of `folder` into `work`, builds it when it
        holds a Makefile or a CMakeLists.txt (`build` true), then takes each
        executable named in `names` from it, its bin/ or its build/, into
        work/programmes. All of it as a user of its own, in the sandbox, so
        that a link to a file of the system takes nothing. `runner` starts
        and ends the sandbox's process (verifie's Runner).
        Returns (outcome, log, places): outcome is "aucune" (nothing to
        build), "reussie", "echouee" or "trop longue"; places maps a
        program to the folder of the submission it was found in."""
        uid = self.users()
        source = os.path.join(work, "source")
        out = os.path.join(work, "programmes")
        os.makedirs(out)
        size = copy_tree(folder, source, SUBMISSION_SIZE)
        if size is None:
            return ("trop gros", "le rendu depasse %s : il n'a pas ete copie" %
                    mebi(SUBMISSION_SIZE), {})
        for path in (work, source, out):
            os.chmod(path, 0o755)
        if self.root:
            for top, dirs, files in os.walk(source):
                for n in dirs + files:
                    os.lchown(os.path.join(top, n), uid, uid)
            os.chown(source, uid, uid)
            os.chown(out, uid, uid)
        kind = build_kind(source) if build else None
        steps = {None: ":",
                 "make": "make || exit $?",
                 "cmake": "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && "
                          "cmake --build build || exit $?"}[kind]
        script = ("cp -R %s/. /tmp/rendu || exit 120; cd /tmp/rendu || exit 120; "
                  "(%s); status=$?; "
                  "for n in %s; do for d in . bin build; do "
                  "if [ -f \"$d/$n\" ]; then cp -L --preserve=mode \"$d/$n\" %s/ "
                  "2>/dev/null && echo \"$n $d\" >> %s/.places; break; fi; "
                  "done; done; exit $status") % (
                      quote(source), steps, " ".join(names), quote(out), quote(out))
        cmd = (self.command(writable=[out], readable=[source], scratch=BUILD_SCRATCH) +
               self.gate(uid) + BUILD_LIMITS + ["--", "/bin/sh", "-c", script])
        env = dict(os.environ, HOME="/tmp")
        p = runner.start(cmd, env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if p is None:
            return ("interrompue", "", {})
        log = BoundedLog(BUILD_LOG)
        reader = threading.Thread(target=log.drain, args=(p.stdout,), daemon=True)
        reader.start()
        too_long = False
        try:
            p.wait(timeout=delai)
        except subprocess.TimeoutExpired:
            too_long = True
            kill_group(p)
            p.wait()
        reader.join(10)
        runner.done(p)
        places = {}
        try:
            with open(os.path.join(out, ".places"), encoding="utf-8", errors="replace") as f:
                for line in f.read(4096).splitlines():
                    n, _, d = line.partition(" ")
                    if n in names:
                        places[n] = d
            os.unlink(os.path.join(out, ".places"))
        except OSError:
            pass
        if too_long:
            outcome = "trop longue"
        elif p.returncode != 0:
            outcome = "echouee"
        else:
            outcome = "reussie" if kind else "aucune"
        text = log.text()
        if too_long:
            text += "\n(construction arretee au bout de %g s)" % delai
        elif p.returncode != 0:
            text += "\n(construction finie avec le statut %d)" % p.returncode
        return outcome, text.strip("\n"), places


def build_kind(folder):
    names = set(os.listdir(folder))
    if names & {"Makefile", "makefile", "GNUmakefile"}:
        return "make"
    if "CMakeLists.txt" in names:
        return "cmake"
    return None


def copy_tree(src, dst, limit):
    """Copies `src` to `dst`, links kept as links (never followed); None when
    it holds more than `limit` bytes."""
    total = 0
    for top, dirs, files in os.walk(src):
        for n in files:
            try:
                total += os.lstat(os.path.join(top, n)).st_size
            except OSError:
                pass
        if total > limit:
            return None
    shutil.copytree(src, dst, symlinks=True)
    return total


def quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def kill_group(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class BoundedLog:
    """Keeps the head and the tail of a stream, never the whole of it."""

    def __init__(self, limit):
        self.half = limit // 2
        self.head = bytearray()
        self.tail = bytearray()
        self.dropped = 0

    def drain(self, stream):
        while True:
            chunk = stream.read(65536)
            if not chunk:
                break
            room = self.half - len(self.head)
            if room > 0:
                self.head += chunk[:room]
                chunk = chunk[room:]
            self.tail += chunk
            if len(self.tail) > self.half:
                self.dropped += len(self.tail) - self.half
                del self.tail[:len(self.tail) - self.half]
        stream.close()

    def text(self):
        head = self.head.decode("utf-8", errors="replace")
        tail = self.tail.decode("utf-8", errors="replace")
        if self.dropped:
            return "%s\n[... %d octets du journal omis ...]\n%s" % (head, self.dropped, tail)
        return head + tail
