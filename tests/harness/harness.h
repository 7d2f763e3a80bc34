#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

// The one process harness of the test suite: starts a built executable with a
// chosen standard input, captures its standard output and standard error
// apart, sends signals at chosen moments, waits with a timeout and kills what
// is left. Also: trace-line parsing, expected-output templates, IPC helpers.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Paths -----------------------------------------------------------------

// build/bin/<name>: a program or tool under test. For verifie, the programs
// (not the tools) come from the folder VERIFIE_DOSSIER, or only the program
// VERIFIE_PROGRAMME does; VERIFIE_OUTILS and VERIFIE_SUITE name the folders of
// an installed suite (its tools; its expected files, shim and probes).
std::string bin(const std::string& name);
// True for an ELF executable without a program interpreter (no ld.so, so no
// LD_PRELOAD).
bool staticallyLinked(const std::string& path);
// Why the shim cannot reach the program under test (verifie's, statically
// linked); "" when it can.
std::string shimUnreachable();
// A helper executable built for the tests only (tests/probes).
std::string probe(const std::string& name);
// Path of the fault-injection shim (libfaultshim.so).
std::string shimPath();
// tests/expected/<prog>/<name>: the whole content of an expected-output file.
std::string expected(const std::string& prog, const std::string& name);
// True when the suite is built with a sanitizer (the shim cannot be combined).
bool sanitized();
// The sanitizer the suite is built with: "address", "thread", or "".
std::string sanitizer();
// The source tree and the build tree of the executables under test, and the
// cmake that configured it (for install checks).
std::string sourceDir();
std::string buildDir();
std::string cmakeCommand();
// The path of a command found in $PATH ("mandoc", "tmux"), or "" when it is
// not installed.
std::string onPath(const std::string& command);

// ---- Confinement ---------------------------------------------------------------

// verifie runs each test process in a sandbox of its own (a PID, mount and
// network namespace) and says, through VERIFIE_LIMITES, that the programs of
// VERIFIE_DOSSIER are untrusted: bin() then names a gate that starts them as
// the case's own user (VERIFIE_UTILISATEUR, when the suite runs as root),
// with no new privileges and within those limits (prlimit options).
bool confined();
// The gate's command, with the real program `path` and the user it runs as;
// the executable's arguments follow it.
std::vector<std::string> gateCommand(const std::string& path, std::optional<unsigned> as_user);
// False when verifie judges this case on behaviour alone (VERIFIE_OCTETS=0):
// texts that the exercise leaves to the implementer, such as a usage, are
// then not compared with ours byte for byte.
bool exactWording();
// Records what the sandbox saw (a limit reached, output cut, processes left)
// in the file VERIFIE_CONSTATS, one line each, for verifie to report.
void noteFinding(const std::string& line);
// Started by main() in a sandbox: counts the tasks of the case's users while
// the case runs; at its end, notes the peak at the process limit and the
// processes still alive, and kills those.
void watchCase();
void endOfCase();

// ---- Namespaces and privileges -----------------------------------------------

// True once main() has moved this test process into a private IPC namespace;
// every child it starts inherits it.
bool privateIpc();
// True when the suite runs as real root (not root inside a user namespace).
bool realRoot();

// ---- Processes -------------------------------------------------------------

enum class Input {
    Null,    // /dev/null
    Closed,  // descriptor 0 closed
    Bytes,   // a pipe holding Options::input, then end of file
    Pipe,    // a pipe kept open: write() and closeInput()
    File,    // the file (or directory) Options::input_file, opened to read
    Pty,     // a pseudo-terminal: stdin and stdout on its slave, the process
             // a session leader with it as controlling terminal (ECHO and
             // OPOST off, so stdout bytes are exactly what the program wrote;
             // canonical input and ISIG on, so ^C sends SIGINT)
};

struct Fault {
    std::string call;  // name of the libc call the shim makes fail ("fork";
                       // "write" fails only the program's own write() calls
                       // on standard output, stdio's go around it)
    int nth = 1;       // which call fails, counting from 1; 0: every call
    int error = 0;     // errno (or the returned error number for pthread_*);
                       // 0: a sensible default for the call
};

struct Stop {
    std::string call;  // name of the libc call the shim stops in front of
                       // (printf and puts: halfway through their output)
    int nth = 1;       // before which use, counting from 1
    int delay_ms = 0;  // 0: the process stops (SIGSTOP); otherwise the
                       // calling thread waits this long there and goes on
};

struct Options {
    Input input = Input::Null;
    std::string input_bytes;                     // for Input::Bytes (fits in
                                                 // a pipe: under 64 KiB)
    std::string input_file;                      // for Input::File
    std::vector<std::string> env;                // extra "NAME=value" entries
    std::vector<Fault> faults;                   // preloads the shim when set
    std::vector<Stop> stops;                     // the process stops (SIGSTOP)
                                                 // there; preloads the shim
    std::optional<std::pair<long, long>> clock;  // pins gettimeofday (sec, usec)
    int sleep_scale = 0;                         // sleep() this many times
                                                 // shorter (preloads the shim)
    std::string stdout_file;                     // stdout to this file instead
                                                 // of the capture pipe
    bool stdout_broken = false;                  // stdout a pipe whose reading
                                                 // end is closed (EPIPE)
    bool stdout_stalled = false;                 // stdout a pipe that nobody
                                                 // reads: once full, writes
                                                 // block
    std::vector<std::string> args;               // argv[1..]
    size_t output_limit = 0;                     // stdout beyond this many
                                                 // bytes kills the process
                                                 // group (a runaway writer);
                                                 // 0: no limit
    bool own_ipc = false;                        // in an IPC namespace of its
                                                 // own (exit 125 if refused)
    std::optional<unsigned> as_user;             // run as this uid (and gid),
                                                 // dropping root (needs root);
                                                 // the executable and the shim
                                                 // are run from a copy that the
                                                 // user can reach
};

struct Result {
    bool exited = false;     // ended by exit or return
    int status = -1;         // exit status when exited
    int signal = 0;          // terminating signal otherwise
    bool timed_out = false;  // the harness had to kill it
    bool cut = false;        // an output passed outputCap(): the rest was
                             // dropped, the process group killed, and out
                             // and err keep their first 64 KiB
    std::string out;         // stdout bytes (pty: what went to the terminal)
    std::string err;         // stderr bytes
};

// The most that is kept of one output stream of a process (VERIFIE_SORTIE_MAX,
// or 64 MiB): a flood is cut there, never stored whole.
size_t outputCap();

// Printable "exited 0", "killed by signal 2", "timed out" for assertions.
std::string describe(const Result& r);

class Process {
public:
    explicit Process(const std::string& path, Options options = {});
    ~Process();  // kills the process group and reaps, if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;

    // Bytes to a Pipe or Pty input; stops quietly if the process has closed
    // its end (what it left unread stays unread).
    void write(const std::string& bytes);
    // Ends a Pipe input (end of file); on a Pty sends nothing.
    void closeInput();

    // On a Pty input: sets the terminal's size (the process gets SIGWINCH);
    // false otherwise.
    bool resize(unsigned short rows, unsigned short cols);

    // kill(pid, sig): this process alone.
    void kill(int sig);
    // kill(-pgid, sig): its whole process group.
    void killGroup(int sig);

    // Waits until /proc/<pid>/status shows `sig` caught (SigCgt).
    bool waitCaught(int sig, milliseconds timeout = seconds(10));
    // Waits until /proc/<pid>/status shows `sig` blocked (SigBlk).
    bool waitBlocked(int sig, bool blocked, milliseconds timeout = seconds(10));
    // Waits until the process sleeps in the kernel (State: S), as in a read.
    bool waitSleeping(milliseconds timeout = seconds(10));
    // Waits until the process is stopped (State: T), as at an Options::stops
    // point; kill(SIGCONT) lets it go on.
    bool waitStopped(milliseconds timeout = seconds(10));
    // Waits until stdout so far contains `text` (count times).
    bool waitOutput(const std::string& text, milliseconds timeout = seconds(10), size_t count = 1);
    // Waits until stderr so far contains `text`.
    bool waitError(const std::string& text, milliseconds timeout = seconds(10));

    // Snapshots of what was captured so far.
    std::string out() const;
    std::string err() const;

    // Utime+stime of the process in clock ticks, from /proc/<pid>/stat.
    long cpuTicks() const;
    // One field of /proc/<pid>/status ("voluntary_ctxt_switches"), as text;
    // "" once the process is gone.
    std::string procStatus(const std::string& field) const;
    // The number of the system call the process is blocked in, from
    // /proc/<pid>/syscall; -1 while it runs in user space or once it is gone.
    long syscall() const;

    // Waits for the end (and for both streams to close), killing the process
    // group with SIGKILL after `timeout`.
    Result wait(milliseconds timeout = seconds(60));

    // True once the process has been reaped by wait().
    bool done() const;

private:
    void reader();

    pid_t pid_ = -1;
    int in_fd_ = -1;   // write end of the stdin pipe, or the pty master
    int out_fd_ = -1;  // read end of stdout (pipe or pty master dup)
    int err_fd_ = -1;
    bool pty_ = false;
    size_t output_limit_ = 0;
    bool reaped_ = false;
    Result result_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    bool out_eof_ = false, err_eof_ = false;
    std::thread thread_;
    std::string copy_dir_;  // copies made for as_user, removed at the end
    int stall_fd_ = -1;     // reading end of a stalled stdout, never read
    bool cut_ = false;      // an output passed outputCap()
};

// Options holding only these command-line arguments.
Options withArgs(std::vector<std::string> args);

// Runs `body` in the test process with its stdout and stderr captured
// (flushed first); returns what each received.
std::pair<std::string, std::string> captureOutput(const std::function<void()>& body);

// Runs a program to its end: a shorthand for Process(path, o).wait(timeout).
Result run(const std::string& path, Options options = {}, milliseconds timeout = seconds(60));

// The test process is a child subreaper: a grandchild whose parent ended is
// reparented to it. Waits for such a process and returns its wait status, or
// -1 when it does not end within `timeout` (it is then killed).
int reapOrphan(pid_t pid, milliseconds timeout = seconds(30));

// For a program run as `sh -c '"$0"; cat'` on an input: what the shell's cat
// printed from byte `from` of stdout must be the whole input, left unread;
// otherwise a failure says what was left.
void expectInputLeft(const std::string& out, size_t from, const std::string& input);

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, milliseconds timeout = seconds(10));

// ---- Trace lines -----------------------------------------------------------

struct Line {
    bool trace = false;  // the line has a well-formed stamp
    long sec = 0;
    long usec = 0;
    std::string text;  // the message after the stamp (the whole line if
                       // not a trace line), without its '\n'
    double time() const { return sec + usec / 1e6; }
};

// Splits output into lines (a last line without '\n' is kept) and parses the
// toolkit's stamp "s : <sec>: ms : <usec>: ". A stamp is well formed only
// with decimal digits, no leading zero and usec below 1000000.
std::vector<Line> parseToolkit(const std::string& out);
// Same for the thread program's stamp "<sec>:<usec>: ".
std::vector<Line> parseThreads(const std::string& out);

// Splits into lines, without their '\n' (a last unterminated line is kept).
std::vector<std::string> lines(const std::string& text);

// ---- JSON ------------------------------------------------------------------

// A small JSON reader, enough for the tools' own output and the browser
// driver's report: objects, lists, strings, numbers, true, false, null.
struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonList = std::vector<Json>;
struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonList>,
                 std::shared_ptr<JsonObject>>
        v;
    bool nul() const { return std::holds_alternative<std::nullptr_t>(v); }
    double n() const { return std::get<double>(v); }
    bool b() const { return std::get<bool>(v); }
    const std::string& s() const { return std::get<std::string>(v); }
    const JsonList& l() const { return *std::get<std::shared_ptr<JsonList>>(v); }
    // A member, or a null value when there is none.
    const Json& operator[](const std::string& k) const;
    bool has(const std::string& k) const;
};
// Parses one whole JSON text; throws std::runtime_error on malformed text.
Json parseJson(const std::string& text);

// ---- Expected-output templates ---------------------------------------------

// An expected file holds the exact bytes, except for named holes written
// {NAME}. {S} and {US} match the seconds and microseconds of a stamp (digits,
// no leading zero, usec < 1000000) and are checked for nothing else; any
// other {NAME} matches an optionally signed decimal number and binds NAME:
// every later {NAME} must be the same number. Preset bindings (the pid the
// test knows) can be given.
using Bindings = std::map<std::string, std::string>;

// Matches `actual` against the whole template; on failure returns a message
// naming the first line that differs. Bindings are filled in on success.
std::optional<std::string> matchTemplate(const std::string& tmpl, const std::string& actual,
                                         Bindings& bindings);

// Like matchTemplate, for output whose lines come from several actors that
// run concurrently: `actor` names the actor of a template or actual line (""
// for lines of no particular actor). For each actor, its lines must match the
// template's lines of that actor in order; the lines of no actor must match
// as a multiset. Each side is split into lines first.
std::optional<std::string>
matchInterleaved(const std::string& tmpl, const std::string& actual,
                 const std::function<std::string(const std::string&)>& actor, Bindings& bindings);

// ---- System V IPC, seen from the test --------------------------------------

// The identifier of the semaphore set of `key`, or -1 when there is none.
int semId(key_t key);
// Value, GETNCNT and GETZCNT of semaphore 0 of the set of `key`; -1 if none.
int semValue(key_t key);
int semWaiting(key_t key);
int semWaitingZero(key_t key);
// Creates (if need be, mode 0666) the set of `key` and sets its value.
int semSet(key_t key, int value);
// The identifier of the segment of `key`, or -1.
int shmId(key_t key);
// Number of attaches of the segment of `key`, or -1.
int shmAttaches(key_t key);
// The reader count (the first 32-bit integer) of the segment of `key`, read
// through a brief read-only attach; -1 when there is no segment.
int32_t shmCount(key_t key);

// Every System V object of the namespace, one line each, with its mode,
// owner, times, value (a semaphore) or size and attach count (a segment), as
// a program started next finds them.
std::string ipcObjects();
// What differs between two ipcObjects() snapshots, one line per object:
// "object left: semaphore key 414 (value 1)", "object removed: segment key
// 115", "object changed: semaphore key 414 (value 3 -> 2)"; "" when nothing.
std::string ipcChanges(const std::string& before, const std::string& after);

}  // namespace harness

// For a test that touches System V IPC: skips unless the process is in a
// private IPC namespace.
#define NEED_PRIVATE_IPC()                                                 \
    do {                                                                   \
        if (!::harness::privateIpc())                                      \
            GTEST_SKIP() << "no private IPC namespace could be made here"; \
    } while (0)

// For a test of a failure path that only the shim reaches.
#define NEED_SHIM()                                                           \
    do {                                                                      \
        if (::harness::sanitized())                                           \
            GTEST_SKIP() << "fault injection runs in the default build only " \
                            "(an LD_PRELOAD shim does not mix with a "        \
                            "sanitizer runtime)";                             \
        std::string shim_unreachable_ = ::harness::shimUnreachable();         \
        if (!shim_unreachable_.empty())                                       \
            GTEST_SKIP() << shim_unreachable_;                                \
    } while (0)

// For a test whose program depends on a piece of signal handling that the
// ThreadSanitizer runtime changes (`why` says which); skipped in that build.
#define SKIP_UNDER_TSAN(why)                                    \
    do {                                                        \
        if (::harness::sanitizer() == "thread")                 \
            GTEST_SKIP() << "under ThreadSanitizer: " << (why); \
    } while (0)

// For a test that needs real root (another uid, privileged removal).
#define NEED_ROOT()                       \
    do {                                  \
        if (!::harness::realRoot())       \
            GTEST_SKIP() << "needs root"; \
    } while (0)

#endif
