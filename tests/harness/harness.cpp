/*
 * Runs programs as child processes for GoogleTest cases, feeds their input, collects their output,
 * judges it against templates and reads System V IPC state. A path from bin() goes to a Process,
 * whose constructor forks and starts a reader thread that fills out_ and err_ under mu_ and
 * signals cv_; wait() collects the end and returns a Result, whose text the matchers take. When
 * VERIFIE_LIMITES is set, a checked program runs behind setpriv and prlimit, with settings read
 * once by sandbox() and paths kept in gates(). endOfCase() joins the sampling thread that
 * watchCase() starts.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harness {

// ---- Paths -----------------------------------------------------------------

namespace {

// The programs of the exercise, which `verifie` may take from another folder;
// the tools and the probes always come from this build.
const char* const kPrograms[] = {"alterneur", "redacteur", "terminaison", "tamponlifo", "minuteur",
                                 "carres",    "dormeur",   "veilleur",    "neant",      "lecteur"};

bool isProgram(const std::string& name)
{
    return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
}

// An empty variable counts as unset, so VERIFIE_DOSSIER= gives the fallback just as a missing
// VERIFIE_DOSSIER does.
std::string fromEnv(const char* variable, const std::string& fallback)
{
    const char* value = std::getenv(variable);
    return value && *value ? std::string(value) : fallback;
}

// An installed suite (verifie's) names its own folder; a build's is compiled in.
std::string suiteDir(const char* sub, const std::string& built)
{
    const char* suite = std::getenv("VERIFIE_SUITE");
    return suite && *suite ? std::string(suite) + "/" + sub : built;
}

// The program of VERIFIE_DOSSIER that `name` stands for, or "" when it comes
// from this build: VERIFIE_DOSSIER=DIR takes the programs from DIR; with
// VERIFIE_PROGRAMME=NAME only that one, the others from this build.
std::string submitted(const std::string& name)
{
    std::string folder = fromEnv("VERIFIE_DOSSIER", "");
    std::string only = fromEnv("VERIFIE_PROGRAMME", "");
    // With VERIFIE_DOSSIER=/tmp/x and VERIFIE_PROGRAMME=neant, "neant" gives "/tmp/x/neant", while
    // "carres" gives "" and so comes from this build.
    if (!folder.empty() && isProgram(name) && (only.empty() || only == name))
        return folder + "/" + name;
    return "";
}

// Declared early because bin() needs it, while its definition depends on Gates and gateCommand()
// further down.
std::string gateFor(const std::string& program);

}  // namespace

// Asks submitted() first and falls back to the folder of this build. Under confinement the result
// is the path of a gate script and not of the program; Process later looks up that exact string
// with gatedProgram().
std::string bin(const std::string& name)
{
    std::string program = submitted(name);
    if (!program.empty())
        return confined() ? gateFor(program) : program;
    return fromEnv("VERIFIE_OUTILS", HARNESS_BIN_DIR) + "/" + name;
}

std::string probe(const std::string& name)
{
    return suiteDir("probes", HARNESS_PROBE_DIR) + "/" + name;
}

std::string shimPath()
{
    return suiteDir("libfaultshim.so", HARNESS_SHIM);
}

// Decides from the ELF program headers: without a PT_INTERP entry the kernel starts no dynamic
// loader, and it is the loader that honours LD_PRELOAD. A file that cannot be read gives false,
// the same answer as a dynamically linked one.
bool staticallyLinked(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh;
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return false;  // a script, or not ELF64: its interpreter loads the shim
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        // Entry i lies at e_phoff + i * sizeof ph: with e_phoff 64 and entries of 56 bytes, entry
        // 2 starts at byte 176.
        in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
        if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph))
            return false;
        if (ph.p_type == PT_INTERP)
            return false;
    }
    return true;
}

// Returns the reason as text, or "" when there is none to give. Without VERIFIE_PROGRAMME no
// single program is singled out, so the question is not asked and the answer is "".
std::string shimUnreachable()
{
    std::string only = fromEnv("VERIFIE_PROGRAMME", "");
    if (only.empty())
        return "";
    std::string program = submitted(only);
    if (!program.empty() && staticallyLinked(program))
        return "statically linked: the fault-injection shim (LD_PRELOAD) cannot be loaded into " +
               program;
    return "";
}

// Read in binary and returned whole, so that the matchers can compare bytes, the final newline
// included. A missing file throws, while an empty one gives "".
std::string expected(const std::string& prog, const std::string& name)
{
    std::string path = suiteDir("expected", HARNESS_EXPECTED_DIR) + "/" + prog + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("no expected file " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Macros set by the build supply this answer and those of the next few functions, so they describe
// how the harness was built and say nothing of a submitted program.
bool sanitized()
{
    return HARNESS_SANITIZED != 0;
}

std::string sanitizer()
{
    return HARNESS_SANITIZER;
}

std::string sourceDir()
{
    return HARNESS_SOURCE_DIR;
}

std::string buildDir()
{
    return HARNESS_BUILD_DIR;
}

std::string cmakeCommand()
{
    return HARNESS_CMAKE;
}

// The first folder of PATH that holds an executable of that name wins; "" means none does. An
// empty element, which a shell reads as the current folder, is skipped.
std::string onPath(const std::string& command)
{
    std::istringstream dirs(fromEnv("PATH", "/usr/bin:/bin"));
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + command).c_str(), X_OK) == 0)
            return d + "/" + command;
    return "";
}

// ---- Confinement -------------------------------------------------------------

namespace {

// Settings of the confinement, filled once by sandbox() and constant afterwards. `user` is set
// only together with `on`, so code must test it before use; nproc stays 0 when no --nproc option
// is given.
struct Sandbox {
    bool on = false;
    std::optional<unsigned> user;     // the program's uid, when run as root
    std::vector<std::string> limits;  // prlimit options
    long nproc = 0;                   // the process limit among them
    std::string findings;
    // 64 << 20 is 67108864 bytes, 64 MiB, and applies to stdout and stderr separately.
    size_t cap = size_t(64) << 20;
};

const Sandbox& sandbox()
{
    // A local static is initialised once, on the first call, even with several threads; changes of
    // the environment after that have no effect. A number that std::stoul or std::stol cannot read
    // throws out of that call.
    static const Sandbox box = [] {
        Sandbox s;
        std::string cap = fromEnv("VERIFIE_SORTIE_MAX", "");
        if (!cap.empty())
            s.cap = std::stoul(cap);
        std::istringstream words(fromEnv("VERIFIE_LIMITES", ""));
        for (std::string w; words >> w;) {
            s.on = true;
            s.limits.push_back(w);
            // "--nproc=" has 8 characters, so "--nproc=200" gives 200. For "--nproc=200:300"
            // std::stol stops at the colon and keeps the first value, 200.
            if (w.rfind("--nproc=", 0) == 0)
                s.nproc = std::stol(w.substr(8));
        }
        std::string user = fromEnv("VERIFIE_UTILISATEUR", "");
        // A user without limits is ignored: VERIFIE_LIMITES alone turns the confinement on.
        if (s.on && !user.empty())
            s.user = static_cast<unsigned>(std::stoul(user));
        s.findings = fromEnv("VERIFIE_CONSTATS", "");
        return s;
    }();
    return box;
}

// The case owns a block of uids: the first for its programs, the next ones
// for the "other users" that a test asks for, each as_user value its own.
constexpr unsigned kCaseUsers = 8;

// Needs sandbox().user to be set, since it is dereferenced. With a base of 5000, no as_user gives
// 5000, the first distinct as_user 5001 and the second 5002; asking for the first again gives
// 5001, because `others` keeps its order for the life of the harness.
unsigned caseUser(std::optional<unsigned> as_user)
{
    static std::mutex mu;
    static std::vector<unsigned> others;
    unsigned base = *sandbox().user;
    if (!as_user)
        return base;
    std::lock_guard<std::mutex> lock(mu);
    auto at = std::find(others.begin(), others.end(), *as_user);
    if (at == others.end()) {
        // The base takes one uid of the block, so 7 others fit in 8. The eighth distinct value
        // finds size 7, and 7 + 1 >= 8 throws instead of giving out a uid beyond the block.
        if (others.size() + 1 >= kCaseUsers)
            throw std::runtime_error("too many users for one case");
        others.push_back(*as_user);
        at = others.end() - 1;
    }
    return base + 1 + static_cast<unsigned>(at - others.begin());
}

// A tool the harness runs programs through: where PATH has it, else where
// Debian puts it (the run then says it is missing).
std::string toolPath(const std::string& tool)
{
    std::string p = onPath(tool);
    return p.empty() ? "/usr/bin/" + tool : p;
}

// Makes one shell word of any text. A quote cannot stand inside single quotes, so it closes them,
// adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The folder of the gates and of the shim's copy: the case's user must reach
// both, wherever the build tree lies.
struct Gates {
    // Guards the members below. It is not recursive, so code that holds it must not call
    // gateFor(), gatedProgram() or gateShim(), which lock it themselves.
    std::mutex mu;
    std::string dir;
    std::map<std::string, std::string> program_of;  // gate -> program
    std::string shim;
};

Gates& gates()
{
    static Gates g;
    return g;
}

// The caller holds g.mu. The folder is made at the first call and its path kept, so later gates
// and the shim's copy land side by side.
std::string gateDir(Gates& g)
{
    if (g.dir.empty()) {
        std::string tmpl = testing::TempDir() + "portes-XXXXXX";
        // mkdtemp() writes over the X characters in place, hence a writable buffer with its own
        // terminator. It creates the folder with mode 0700, and the chmod then lets the case's
        // user enter.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()) || chmod(name.data(), 0755) != 0)
            throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
        g.dir = name.data();
    }
    return g.dir;
}

// Writes the script once and records it in program_of, which is how Process gets from the gate
// back to the program. The gate is named after the last part of the path, so programs must differ
// there; submitted() takes them from one folder, where they do.
std::string gateFor(const std::string& program)
{
    Gates& g = gates();
    std::lock_guard<std::mutex> lock(g.mu);
    std::string gate = gateDir(g) + "/" + program.substr(program.rfind('/') + 1);
    if (!g.program_of.count(gate)) {
        // For a program started through a shell; the harness itself runs
        // the same command without the script (see Process).
        std::string script = "#!/bin/sh\nexec";
        for (const std::string& w : gateCommand(program, std::nullopt))
            script += " " + quoted(w);
        // "$@" hands the arguments on unsplit, and the exec at the head of the command replaces
        // the shell, so the process that the caller started keeps its pid through the gate. For
        // /d/neant the script ends in '--' '/d/neant' "$@".
        script += " \"$@\"\n";
        std::ofstream(gate) << script;
        if (chmod(gate.c_str(), 0755) != 0)
            throw std::runtime_error("chmod " + gate + ": " + std::strerror(errno));
        g.program_of[gate] = program;
    }
    return gate;
}

// No value means that the path is not a gate, and Process then runs the file itself.
std::optional<std::string> gatedProgram(const std::string& path)
{
    Gates& g = gates();
    std::lock_guard<std::mutex> lock(g.mu);
    auto at = g.program_of.find(path);
    if (at == g.program_of.end())
        return std::nullopt;
    return at->second;
}

std::string copyExecutable(const std::string& file, const std::string& dir);
std::string statusField(pid_t pid, const std::string& field);

// The copy is made at the first use and shared by later runs, since the shim's own folder may be
// closed to the case's user.
std::string gateShim()
{
    Gates& g = gates();
    std::lock_guard<std::mutex> lock(g.mu);
    if (g.shim.empty())
        g.shim = copyExecutable(shimPath(), gateDir(g));
    return g.shim;
}

// The rows of /proc/sysvipc's table `t` (0 sem, 1 shm, 2 msg), header left
// out, each split into its columns.
std::vector<std::vector<std::string>> sysvipcRows(int t)
{
    const char* const tables[] = {"/proc/sysvipc/sem", "/proc/sysvipc/shm", "/proc/sysvipc/msg"};
    std::vector<std::vector<std::string>> rows;
    // A table that cannot be opened gives no rows, as the first getline fails and so does the
    // next.
    std::ifstream in(tables[t]);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        std::vector<std::string> v;
        for (std::string x; cols >> x;)
            v.push_back(x);
        rows.push_back(std::move(v));
    }
    return rows;
}

// Root's objects become the case user's, as if that user had made them: in
// a run by one user, the test and the program own the same objects, and a
// program may remove what the test set up for it.
void adoptObjects(unsigned uid)
{
    // Column of the owner's uid in each table.
    const std::size_t owner_column[] = {4, 7, 7};
    for (int t = 0; t < 3; ++t) {
        for (const std::vector<std::string>& v : sysvipcRows(t)) {
            // Only objects of uid 0 change hands. Once given away they no longer match, so calling
            // this before each run does not touch them again.
            if (v.size() <= owner_column[t] || v[owner_column[t]] != "0")
                continue;
            int id = std::stoi(v[1]);
            if (t == 0) {
                semid_ds ds;
                union {
                    int val;
                    semid_ds* buf;
                } arg;
                arg.buf = &ds;
                // IPC_STAT comes first because IPC_SET writes the mode along with the owner, and
                // the mode must stay as it was. If either call fails, for instance because the
                // object has just been removed, the object is left alone.
                if (semctl(id, 0, IPC_STAT, arg) == 0) {
                    ds.sem_perm.uid = uid;
                    ds.sem_perm.gid = uid;
                    semctl(id, 0, IPC_SET, arg);
                }
            } else if (t == 1) {
                shmid_ds ds;
                if (shmctl(id, IPC_STAT, &ds) == 0) {
                    ds.shm_perm.uid = uid;
                    ds.shm_perm.gid = uid;
                    shmctl(id, IPC_SET, &ds);
                }
            } else {
                msqid_ds ds;
                if (msgctl(id, IPC_STAT, &ds) == 0) {
                    ds.msg_perm.uid = uid;
                    ds.msg_perm.gid = uid;
                    msgctl(id, IPC_SET, &ds);
                }
            }
        }
    }
}

// Tasks (threads count, as for the process limit) of each user of the case,
// and the processes of theirs that are alive.
struct CaseTasks {
    long most = 0;  // of one user
    std::vector<pid_t> alive;
};

// Needs sandbox().user. Processes come and go while /proc is being read, so the result is a
// sample: one that is gone before its Uid is read is skipped, and one whose Threads line is
// missing counts as a single task.
CaseTasks caseTasks()
{
    CaseTasks c;
    std::map<unsigned, long> per_user;
    unsigned base = *sandbox().user;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pid_t pid = std::stoi(name);
        std::string uid = statusField(pid, "Uid");
        if (uid.empty())
            continue;
        // The Uid line holds the real, effective, saved and file-system uids in that order.
        // std::stoul stops after the first, the real uid, by which the kernel counts tasks against
        // the process limit.
        unsigned real = static_cast<unsigned>(std::stoul(uid));
        // With a base of 5000 this keeps uids 5000 to 5007, the block that caseUser() hands out.
        if (real < base || real >= base + kCaseUsers)
            continue;
        std::string threads = statusField(pid, "Threads");
        per_user[real] += threads.empty() ? 1 : std::stol(threads);
        // A zombie still takes up a task and was counted above, but it has ended already, so it is
        // not listed among the processes to kill.
        if (statusField(pid, "State").rfind('Z', 0) != 0)
            c.alive.push_back(pid);
    }
    for (auto& [user, n] : per_user)
        c.most = std::max(c.most, n);
    return c;
}

// Shared by the sampling thread and endOfCase(): case_peak only rises, and case_over ends the
// sampler's loop. case_watch has to be joined before the harness exits, since destroying a
// joinable std::thread calls std::terminate.
std::atomic<long> case_peak{0};
std::atomic<bool> case_over{false};
std::thread case_watch;

}  // namespace

bool confined()
{
    return sandbox().on;
}

// Builds "setpriv OPTIONS -- prlimit LIMITS -- PATH". setpriv stands first, so prlimit and the
// program already run as the case's user and without new privileges. Without a user the uid
// options are left out, as changing uid and clearing groups takes root.
std::vector<std::string> gateCommand(const std::string& path, std::optional<unsigned> as_user)
{
    const Sandbox& s = sandbox();
    std::vector<std::string> c{toolPath("setpriv")};
    if (s.user) {
        std::string u = std::to_string(caseUser(as_user));
        c.insert(c.end(), {"--reuid=" + u, "--regid=" + u, "--clear-groups", "--bounding-set=-all",
                           "--inh-caps=-all"});
    }
    c.insert(c.end(), {"--no-new-privs", "--", toolPath("prlimit")});
    c.insert(c.end(), s.limits.begin(), s.limits.end());
    // The path must stay the last element: Process inserts env just before it and appends the
    // program's arguments after it. The "--" keeps a path from being read as an option of prlimit.
    c.insert(c.end(), {"--", path});
    return c;
}

bool exactWording()
{
    // Anything but "0" keeps the exact wording, including a variable that is empty or unset.
    return fromEnv("VERIFIE_OCTETS", "1") != "0";
}

size_t outputCap()
{
    return sandbox().cap;
}

// Does nothing when VERIFIE_CONSTATS names no file, and passes over a file that cannot be opened,
// so a lost finding does not fail a test.
void noteFinding(const std::string& line)
{
    const std::string& path = sandbox().findings;
    if (path.empty())
        return;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The newline is joined on first so that the line goes out in a single write; with O_APPEND it
    // then lands at the end of the file even when other processes add lines too.
    std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // verifie then reports the case without this line.
    }
    ::close(fd);
}

void watchCase()
{
    if (!sandbox().user)
        return;  // one user for all: the case's tasks cannot be told apart
    case_watch = std::thread([] {
        while (!case_over) {
            long n = caseTasks().most;
            long seen = case_peak;
            // When the exchange fails, `seen` is reloaded with the current peak, so the loop ends
            // as soon as the peak is at least n and a larger value is not overwritten.
            while (n > seen && !case_peak.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
}

void endOfCase()
{
    if (!sandbox().user)
        return;
    // The flag is set before the join, or the sampler would loop on forever. It sleeps 100 ms
    // between samples, so the join can take about that long.
    case_over = true;
    if (case_watch.joinable())
        case_watch.join();
    // What the harness killed goes within moments; what is still there a
    // little later escaped it.
    std::vector<pid_t> first = caseTasks().alive;
    std::vector<pid_t> left;
    // A pid counts as left only if both looks, 300 ms apart, find it. With 10 and 11 in the first
    // and 11 and 12 in the second, only 11 is reported and killed; 10 was merely slow to go.
    if (!first.empty()) {
        std::this_thread::sleep_for(milliseconds(300));
        for (pid_t pid : caseTasks().alive)
            if (std::find(first.begin(), first.end(), pid) != first.end())
                left.push_back(pid);
    }
    // At the limit, the next fork was refused (the sampler may have missed
    // the moment; what is left still counts the processes it made).
    long most = std::max(case_peak.load(), static_cast<long>(left.size()));
    // With a limit of 50, a peak of 49 is reported and one of 48 is not. nproc 0 means that no
    // limit was set, and nothing is noted.
    if (sandbox().nproc > 0 && most >= sandbox().nproc - 1)
        noteFinding("limite-processus " + std::to_string(sandbox().nproc));
    if (left.empty())
        return;
    noteFinding("processus-restants " + std::to_string(left.size()));
    for (pid_t pid : left)
        ::kill(pid, SIGKILL);
}

// ---- Processes -------------------------------------------------------------

namespace {

constexpr size_t kCutKept = 64 << 10;  // of an output that was cut

// Reads errno, so it has to follow the failing call before another call can change it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Joins the faults with commas as call:nth:error. For instance, "read" with nth 2 and error 4,
// then "fork" with nth 1 and error 11, give "read:2:4,fork:1:11".
std::string faultSpec(const std::vector<Fault>& faults)
{
    std::string list;
    for (const Fault& f : faults) {
        if (!list.empty())
            list += ',';
        list += f.call + ":" + std::to_string(f.nth) + ":" + std::to_string(f.error);
    }
    return list;
}

// Same form as faultSpec(), but the third part is left out unless the delay is positive: "pause:1"
// without a delay, "pause:1:50" with 50 ms.
std::string stopList(const std::vector<Stop>& stops)
{
    std::string list;
    for (const Stop& s : stops) {
        if (!list.empty())
            list += ',';
        list += s.call + ":" + std::to_string(s.nth);
        if (s.delay_ms > 0)
            list += ":" + std::to_string(s.delay_ms);
    }
    return list;
}

// One field of /proc/<pid>/status, "" when the process or field is gone.
std::string statusField(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The colon is part of the comparison, so a field whose name merely begins the same way does
    // not match. "State" finds "State:\tS (sleeping)" and returns "S (sleeping)".
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            size_t i = field.size() + 1;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            return line.substr(i);
        }
    return "";
}

// Signal n is bit n - 1 of the mask that the kernel prints in hexadecimal. SIGALRM is 14, so it is
// bit 13, and "0000000000002000" contains it. Empty text, from a process that is gone, gives
// false.
bool maskHas(const std::string& hex, int sig)
{
    if (hex.empty())
        return false;
    unsigned long long mask = std::strtoull(hex.c_str(), nullptr, 16);
    return (mask >> (sig - 1)) & 1ULL;
}

}  // namespace

namespace {

// Copies `file` into `dir` with mode 0755; returns the copy's path.
std::string copyExecutable(const std::string& file, const std::string& dir)
{
    std::string to = dir + "/" + file.substr(file.rfind('/') + 1);
    std::ifstream in(file, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Closed before the check, because the last buffered bytes are written here and an error in
    // doing so shows in `out` only afterwards.
    out.close();
    if (!in || !out || chmod(to.c_str(), 0755) != 0)
        fail("copy " + file);
    return to;
}

}  // namespace

// Builds the command, the environment and the descriptors before fork(), because the child of a
// threaded process may make only async-signal-safe calls, which excludes allocation. The parent
// then drops the child's ends and starts the reader. Failures before the fork are thrown; those in
// the child become exit codes 125 to 127.
Process::Process(const std::string& given_path, Options options)
{
    std::string path = given_path;
    std::string shim = shimPath();
    // A program under verifie's check runs through its gate; the harness
    // runs the gate's command itself, so that the shim reaches the program
    // alone and not the tools of the gate.
    std::optional<std::string> gated = gatedProgram(path);
    std::vector<std::string> gate;
    bool preload = !options.faults.empty() || !options.stops.empty() || options.clock ||
                   options.sleep_scale > 1;
    if (gated) {
        gate = gateCommand(*gated, options.as_user);
        if (preload) {
            // The last element is the program's path, so "-- /d/neant" becomes "-- env
            // LD_PRELOAD=SHIM /d/neant". Clearing preload then keeps the variable out of the
            // environment that setpriv and prlimit receive.
            gate.insert(gate.end() - 1, {toolPath("env"), "LD_PRELOAD=" + gateShim()});
            preload = false;
        }
    } else if (options.as_user) {
        // The build tree may sit in a folder that other users cannot enter.
        char dir[] = "/tmp/harness-XXXXXX";
        if (!mkdtemp(dir) || chmod(dir, 0755) != 0)
            fail("mkdtemp");
        copy_dir_ = dir;
        path = copyExecutable(path, copy_dir_);
        shim = copyExecutable(shim, copy_dir_);
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Shim settings inherited from the harness's own environment would act on this program as
        // well, so they are dropped here. Entries from options.env come after this filter and are
        // kept.
        if (entry.rfind("SHIM_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0)
            continue;
        envs.push_back(entry);
    }
    for (const std::string& e : options.env)
        envs.push_back(e);
    // These programs' handlers print with printf by design, which
    // ThreadSanitizer reports as a signal-unsafe call; each program blocks
    // the signal around its own stdio calls, so a handler never runs inside
    // one. The report is turned off for them alone (other builds ignore it).
    std::string name = path.substr(path.rfind('/') + 1);
    bool has_tsan_options = false;
    // A setting inherited or given by the test takes precedence over the default added below.
    for (const std::string& e : envs)
        has_tsan_options |= e.rfind("TSAN_OPTIONS=", 0) == 0;
    if (!has_tsan_options && (name == "alterneur" || name == "minuteur" || name == "carres" ||
                              name == "dormeur" || name == "veilleur"))
        envs.emplace_back("TSAN_OPTIONS=report_signal_unsafe=0");
    if (preload)
        envs.push_back("LD_PRELOAD=" + shim);
    if (options.sleep_scale > 1)
        envs.push_back("SHIM_SLEEP_SCALE=" + std::to_string(options.sleep_scale));
    if (!options.faults.empty() || !options.stops.empty() || options.clock) {
        if (!options.faults.empty())
            envs.push_back("SHIM_FAULTS=" + faultSpec(options.faults));
        if (!options.stops.empty())
            envs.push_back("SHIM_STOPS=" + stopList(options.stops));
        if (options.clock)
            envs.push_back("SHIM_CLOCK=" + std::to_string(options.clock->first) + ":" +
                           std::to_string(options.clock->second));
    }
    // These pointers lead into the strings of envs, and those of argv into args, so neither vector
    // may change from here until execve().
    std::vector<char*> envp;
    for (std::string& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = gated ? gate : std::vector<std::string>{path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Done before the fork, so that the program finds the objects already its own when it starts.
    if (confined() && sandbox().user)
        adoptObjects(caseUser(std::nullopt));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_child = -1, out_child = -1, err_pipe[2], out_pipe[2] = {-1, -1};
    int slave = -1;
    // O_CLOEXEC keeps the harness's ends out of the program, while dup2() clears the flag on the
    // copies at 0, 1 and 2. A program that inherited the write end of its own stdin pipe would not
    // see the end of its input.
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        fail("pipe2");
    err_fd_ = err_pipe[0];

    switch (options.input) {
    case Input::Null:
        in_child = open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    // in_child stays -1, which tells the child to close descriptor 0 and start without a stdin.
    case Input::Closed:
        break;
    case Input::File:
        in_child = open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in_child < 0)
            fail("open " + options.input_file);
        break;
    case Input::Bytes:
    case Input::Pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            fail("pipe2");
        in_child = p[0];
        in_fd_ = p[1];
        if (options.input == Input::Bytes) {
            write(options.input_bytes);
            closeInput();
        }
        break;
    }
    case Input::Pty: {
        pty_ = true;
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            fail("posix_openpt");
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            fail("open pty slave");
        struct termios tio;
        if (tcgetattr(slave, &tio) < 0)
            fail("tcgetattr");
        // With echo, the input would come back through the master and mix with the program's
        // output; with output processing, each "\n" would arrive as "\r\n".
        tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        tio.c_oflag &= ~OPOST;
        if (tcsetattr(slave, TCSANOW, &tio) < 0)
            fail("tcsetattr");
        // The master serves both directions, so in_fd_ and out_fd_ are the same descriptor.
        // closeInput() and the destructor take that into account.
        in_fd_ = master;
        out_fd_ = master;
        in_child = slave;
        out_child = slave;
        break;
    }
    }
    if (!pty_) {
        if (options.stdout_broken) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) < 0)
                fail("pipe2");
            ::close(p[0]);
            out_child = p[1];
            // No descriptor exists to read from. The reader looks at out_fd_ only while out_eof_
            // is false, so the stream is marked as ended before the thread starts.
            out_eof_ = true;
        } else if (options.stdout_stalled) {
            int p[2];
            if (pipe2(p, O_CLOEXEC) < 0)
                fail("pipe2");
            // The read end stays open but nobody reads it: once the pipe's buffer is full, the
            // program's writes block. The destructor closes it.
            stall_fd_ = p[0];
            out_child = p[1];
            out_eof_ = true;
        } else if (options.stdout_file.empty()) {
            if (pipe2(out_pipe, O_CLOEXEC) < 0)
                fail("pipe2");
            out_fd_ = out_pipe[0];
            out_child = out_pipe[1];
        } else {
            out_child =
                open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out_child < 0)
                fail("open " + options.stdout_file);
        }
    }

    output_limit_ = options.output_limit;
    bool pty = pty_;
    // A gated program changes its user in the gate.
    std::optional<unsigned> as_user = gated ? std::nullopt : options.as_user;
    // Under confinement the uid that a test names is replaced by one from the case's block, so
    // caseTasks() can still find the process.
    if (as_user && confined() && sandbox().user)
        as_user = caseUser(as_user);
    bool own_ipc = options.own_ipc;
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        // Child: only async-signal-safe calls until exec.
        if (pty) {
            // setsid() makes the child a session leader, which TIOCSCTTY requires before the slave
            // can become its controlling terminal. It also creates a process group numbered after
            // the child, so kill(-pid_) works in both branches.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
        } else {
            setpgid(0, 0);
        }
        if (in_child >= 0)
            dup2(in_child, 0);
        else
            close(0);
        dup2(out_child, 1);
        dup2(err_pipe[1], 2);
        // The signal mask and ignored signals survive exec, so those of the harness are undone
        // here; otherwise a program could start with a signal blocked. The loop's calls for
        // SIGKILL and SIGSTOP merely fail.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s)
            signal(s, SIG_DFL);
        // A new IPC namespace needs privilege, so it comes before the change of user. The program
        // then sees none of the objects outside it.
        if (own_ipc && unshare(CLONE_NEWIPC) != 0)
            _exit(125);
        // The order matters: once setuid() has given up root, setgroups() and setgid() would be
        // refused.
        if (as_user &&
            (setgroups(0, nullptr) != 0 || setgid(*as_user) != 0 || setuid(*as_user) != 0))
            _exit(126);
        // execve() returns only when it fails, and 127 is also what a shell gives for a command it
        // cannot find.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The child makes the same call. Whichever runs first creates the group, so a kill(-pid_)
    // right after the constructor finds it; the second call changes nothing or fails unnoticed.
    if (!pty)
        setpgid(pid_, pid_);
    ::close(err_pipe[1]);
    // The parent must let go of the child's ends: while it held the write end of stdout, the
    // reader would not see end of file. For a pty both names stand for the slave, which is
    // therefore closed once.
    if (in_child >= 0)
        ::close(in_child);
    if (!pty && out_child >= 0)
        ::close(out_child);
    // Stdout written to a file: nothing for the reader to wait for.
    if (!pty && !options.stdout_file.empty())
        out_eof_ = true;
    // Started last, since the thread uses descriptors and flags that are set above.
    thread_ = std::thread([this] { reader(); });
}

Process::~Process()
{
    if (stall_fd_ >= 0)
        ::close(stall_fd_);
    // A program that wait() has not collected is killed with its group and reaped here, so neither
    // a running child nor a zombie outlives the object.
    if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        reaped_ = true;
    }
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Grandchildren of the group got SIGKILL too; their ends close soon.
        cv_.wait_for(lock, seconds(5), [this] { return out_eof_ && err_eof_; });
        // Setting the flags makes the reader stop even if a process outside the group still holds
        // a stream: its poll() returns within 100 ms and it then sees both ends marked.
        out_eof_ = err_eof_ = true;
    }
    // The join precedes the closing below, or the reader could poll a number that has meanwhile
    // been reused for another file.
    if (thread_.joinable())
        thread_.join();
    if (in_fd_ >= 0 && in_fd_ != out_fd_)
        ::close(in_fd_);
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
    if (!copy_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copy_dir_, ignored);
    }
}

// Runs on thread_ until both streams have ended. mu_ is held while the flags are read and the
// bytes stored, but not during poll() or read(), so out(), err() and the waits are not held up by
// a silent program.
void Process::reader()
{
    char buf[65536];
    for (;;) {
        struct pollfd fds[2];
        int n = 0;
        int which[2];
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (out_eof_ && err_eof_)
                return;
            if (!out_eof_) {
                fds[n] = {out_fd_, POLLIN, 0};
                which[n++] = 1;
            }
            if (!err_eof_) {
                fds[n] = {err_fd_, POLLIN, 0};
                which[n++] = 2;
            }
        }
        // The 100 ms limit makes the loop look at the flags again even when nothing arrives, which
        // is how the destructor gets it to leave.
        int r = poll(fds, n, 100);
        if (r < 0 && errno != EINTR)
            return;
        if (r <= 0)
            continue;
        for (int i = 0; i < n; ++i) {
            // A hang-up can come without POLLIN. It is read all the same, because only the read
            // returning 0 or an error marks the stream as ended.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mu_);
            if (got > 0) {
                std::string& into = which[i] == 1 ? out_ : err_;
                // With a cap of 100, 90 bytes stored and 30 read, the room is 10: ten bytes are
                // kept and, as 30 > 10, the output counts as cut. The inner min keeps the
                // subtraction from going below zero.
                size_t room = outputCap() - std::min(outputCap(), into.size());
                into.append(buf, std::min(room, static_cast<size_t>(got)));
                if (static_cast<size_t>(got) > room && !cut_) {
                    // A flood: kept up to the bound, its writer stopped.
                    cut_ = true;
                    ::kill(-pid_, SIGKILL);
                    ::kill(pid_, SIGKILL);
                }
                // An output_limit_ of 0 means no limit, which is why zeroing it makes this kill
                // happen once. Unlike the cap, it discards nothing that has been read.
                if (which[i] == 1 && output_limit_ && out_.size() > output_limit_) {
                    output_limit_ = 0;  // once
                    ::kill(-pid_, SIGKILL);
                    ::kill(pid_, SIGKILL);
                }
            } else if (got == 0 || errno != EINTR) {
                // A pty master reads EIO once every slave end is closed.
                (which[i] == 1 ? out_eof_ : err_eof_) = true;
            }
            // Wakes waitOutput(), waitError(), wait() and the destructor, whose conditions depend
            // on what has just been stored or marked.
            cv_.notify_all();
        }
    }
}

pid_t Process::pid() const
{
    return pid_;
}

// A partial write goes on from `sent`. When the program has closed its end, EPIPE drops the rest
// without an error, as a program may rightly stop reading early; other errors throw.
void Process::write(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::write(in_fd_, bytes.data() + sent, bytes.size() - sent);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                return;
            fail("write to the process");
        }
        sent += static_cast<size_t>(n);
    }
}

void Process::closeInput()
{
    // The pty's master is left open because the output is read through the same descriptor.
    // Setting -1 keeps the destructor from closing the pipe's end a second time.
    if (!pty_ && in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

bool Process::resize(unsigned short rows, unsigned short cols)
{
    if (!pty_ || in_fd_ < 0)
        return false;
    // The kernel sends SIGWINCH to the terminal's foreground process group.
    winsize w{};
    w.ws_row = rows;
    w.ws_col = cols;
    return ioctl(in_fd_, TIOCSWINSZ, &w) == 0;
}

void Process::kill(int sig)
{
    ::kill(pid_, sig);
}

void Process::killGroup(int sig)
{
    ::kill(-pid_, sig);
}

// SigCgt lists the signals that have a handler. Waiting for it lets a test send a signal without
// racing the program, which the default action could end if its handler were not yet in place.
bool Process::waitCaught(int sig, milliseconds timeout)
{
    return waitUntil([&] { return maskHas(statusField(pid_, "SigCgt"), sig); }, timeout);
}

bool Process::waitBlocked(int sig, bool blocked, milliseconds timeout)
{
    return waitUntil(
        [&] {
            std::string m = statusField(pid_, "SigBlk");
            // Without the test for empty text, a process that is gone would pass for one that does
            // not block the signal.
            return !m.empty() && maskHas(m, sig) == blocked;
        },
        timeout);
}

bool Process::waitSleeping(milliseconds timeout)
{
    // The State field starts with a letter: "S (sleeping)" matches, while "D" for an
    // uninterruptible wait and "R" for running do not.
    return waitUntil([&] { return statusField(pid_, "State").rfind("S", 0) == 0; }, timeout);
}

bool Process::waitStopped(milliseconds timeout)
{
    // "T (stopped)" matches, but the lower-case "t" of a stop under a tracer does not.
    return waitUntil([&] { return statusField(pid_, "State").rfind("T", 0) == 0; }, timeout);
}

namespace {

// Matches do not overlap: "aa" occurs twice in "aaaa", at 0 and 2.
size_t occurrences(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace

// Searches the whole of out_ each time the reader stores something, so text counts even if it came
// before the call or in two pieces. `count` is a total since the program started, not since this
// call.
bool Process::waitOutput(const std::string& text, milliseconds timeout, size_t count)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return occurrences(out_, text) >= count; });
}

bool Process::waitError(const std::string& text, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::string Process::out() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string Process::err() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

long Process::cpuTicks() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses, and the name may itself hold spaces
    // or parentheses. The last ')' is therefore the dependable place to start, and close + 2 skips
    // it and the space after it.
    size_t close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    // In clock ticks, user and system time together. The -1 above means that the process could not
    // be read.
    return utime + stime;
}

std::string Process::procStatus(const std::string& field) const
{
    return statusField(pid_, field);
}

long Process::syscall() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/syscall");
    std::string first;
    // The kernel puts the call's number first when the process is blocked in a system call. It
    // writes "running" for a process that is not blocked and a negative number for one blocked
    // outside a call; both give -1.
    if (!(in >> first) || first.empty() || first[0] < '0' || first[0] > '9')
        return -1;
    return std::stol(first);
}

// Collects the process first and its streams second, so the Result holds what was written right up
// to the end. One deadline covers both parts, with some grace for the streams.
Result Process::wait(milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    int st = 0;
    while (!reaped_) {
        // waitpid() has no timeout, so it is polled every 2 ms. Past the deadline the group is
        // killed and the blocking waitpid() then returns soon, as SIGKILL cannot be caught; the
        // Result shows timed_out together with signal 9.
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            result_.timed_out = true;
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    if (WIFEXITED(st)) {
        result_.exited = true;
        result_.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        result_.signal = WTERMSIG(st);
    }
    {
        // Descendants may still hold the streams: wait for them, then end them.
        std::unique_lock<std::mutex> lock(mu_);
        // The streams get at least 200 ms, even when the process has used up the deadline. A
        // descendant that holds one open longer counts as a timeout; its group keeps the number
        // pid_ although the leader has been reaped.
        if (!cv_.wait_until(lock, std::max(deadline, Clock::now() + milliseconds(200)),
                            [this] { return out_eof_ && err_eof_; })) {
            result_.timed_out = true;
            lock.unlock();
            ::kill(-pid_, SIGKILL);
            lock.lock();
            cv_.wait_for(lock, seconds(5), [this] { return out_eof_ && err_eof_; });
        }
        result_.out = out_;
        result_.err = err_;
        result_.cut = cut_;
    }
    if (result_.cut) {
        // What follows compares and prints these: a flood's head says enough.
        result_.out.resize(std::min(result_.out.size(), kCutKept));
        result_.err.resize(std::min(result_.err.size(), kCutKept));
    }
    if (result_.cut)
        noteFinding("sortie-coupee " + std::to_string(outputCap()));
    // The kernel sends SIGXCPU for exceeded processor time and SIGXFSZ for an exceeded file size,
    // so a death by either is reported as a limit reached.
    if (result_.signal == SIGXCPU)
        noteFinding("limite-processeur");
    if (result_.signal == SIGXFSZ)
        noteFinding("limite-fichier");
    return result_;
}

bool Process::done() const
{
    // Tells whether the process has been collected and does not look at it: a program that has
    // ended stays "not done" until wait() reaps it.
    return reaped_;
}

// A program stopped at its deadline reads "killed by signal 9 (Killed), timed out".
std::string describe(const Result& r)
{
    std::string d;
    if (r.exited)
        d = "exited " + std::to_string(r.status);
    else if (r.signal)
        d = "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    else
        d = "did not end";
    if (r.timed_out)
        d += ", timed out";
    return d;
}

Options withArgs(std::vector<std::string> args)
{
    Options o;
    o.args = std::move(args);
    return o;
}

std::pair<std::string, std::string> captureOutput(const std::function<void()>& body)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    // The capture works on the descriptors, so bytes still in stdio's buffers have to be flushed
    // before the captured text is fetched.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, testing::internal::GetCapturedStderr()};
}

Result run(const std::string& path, Options options, milliseconds timeout)
{
    Process p(path, std::move(options));
    return p.wait(timeout);
}

// waitpid() works only on children of the caller, so the orphan must have been handed to the
// harness by the kernel. The result is the raw wait status, where exit code 3 reads as 768; -1
// means that the process was still there at the deadline and was killed.
int reapOrphan(pid_t pid, milliseconds timeout)
{
    int st = 0;
    bool ended = waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout);
    if (ended)
        return st;
    ::kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// The condition is tested before the clock, so it is tried at least once even with a timeout of 0,
// and once more after the last sleep.
bool waitUntil(const std::function<bool()>& pred, milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void expectInputLeft(const std::string& out, size_t from, const std::string& input)
{
    // An output that ends at or before `from` means that nothing was left, and substr() would
    // throw if `from` lay beyond the end.
    std::string left = out.size() > from ? out.substr(from) : std::string();
    if (left != input)
        ADD_FAILURE() << "input to be left unread: " << testing::PrintToString(input)
                      << "; left: " << testing::PrintToString(left);
}

// ---- Trace lines -----------------------------------------------------------

std::vector<std::string> lines(const std::string& text)
{
    // The final newline closes the last line and does not open an empty one: "a\n\nb\n" gives "a",
    // "" and "b". Empty text gives no lines, and a last line without newline is still kept.
    std::vector<std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            v.push_back(text.substr(start));
            break;
        }
        v.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

namespace {

// Reads a decimal number without leading zero at s[i]; advances i.
bool number(const std::string& s, size_t& i, long& value)
{
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    // "0" passes but "007" does not. Eighteen digits fit in a 64-bit long, so std::stol below
    // cannot overflow. On failure i may already have moved past the digits.
    if (i == start || i - start > 18 || (s[start] == '0' && i - start > 1))
        return false;
    value = std::stol(s.substr(start, i - start));
    return true;
}

// Moves i past the literal on a match and leaves it alone otherwise, so calls can be chained with
// && as parse() does.
bool literal(const std::string& s, size_t& i, const char* lit)
{
    size_t n = std::strlen(lit);
    if (s.compare(i, n, lit) != 0)
        return false;
    i += n;
    return true;
}

// The toolkit form "s : 3: ms : 250: hello" and the thread form "3:250: hello" both give sec 3,
// usec 250 and text "hello". A line that does not fit is kept whole with trace left unset, so the
// result has one entry for each line of the output.
std::vector<Line> parse(const std::string& out, bool toolkit)
{
    std::vector<Line> v;
    for (const std::string& l : lines(out)) {
        Line line;
        size_t i = 0;
        long sec = 0, usec = 0;
        bool ok = toolkit
                      ? literal(l, i, "s : ") && number(l, i, sec) && literal(l, i, ": ms : ") &&
                            number(l, i, usec) && literal(l, i, ": ")
                      : number(l, i, sec) && literal(l, i, ":") && number(l, i, usec) &&
                            literal(l, i, ": ");
        // The second number counts microseconds, so a value of 1000000 or more cannot come from a
        // real time stamp and the line is treated as ordinary text.
        if (ok && usec < 1000000) {
            line.trace = true;
            line.sec = sec;
            line.usec = usec;
            line.text = l.substr(i);
        } else {
            line.text = l;
        }
        v.push_back(line);
    }
    return v;
}

}  // namespace

std::vector<Line> parseToolkit(const std::string& out)
{
    return parse(out, true);
}

std::vector<Line> parseThreads(const std::string& out)
{
    return parse(out, false);
}

// ---- Expected-output templates ---------------------------------------------

namespace {

// `ai` ends where `a` stopped agreeing with `t` (or at its end).
bool matchLine(const std::string& t, const std::string& a, Bindings& b, size_t& ai)
{
    size_t ti = 0;
    ai = 0;
    // Names are bound in a copy that replaces b only when the whole line agrees, so a failed
    // attempt leaves nothing behind for the next candidate line.
    Bindings local = b;
    while (ti < t.size()) {
        if (t[ti] == '{') {
            size_t close = t.find('}', ti);
            std::string name = close == std::string::npos ? "" : t.substr(ti + 1, close - ti - 1);
            // A hole is a brace pair around capitals, digits and underscores. Others, such as "{}"
            // or "{abc}", are compared literally, so a template can contain braces.
            bool hole = !name.empty();
            for (char c : name)
                if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
                    hole = false;
            if (hole) {
                ti = close + 1;
                // {S} and {US} stand for times, which differ from run to run: they accept a number
                // but bind nothing, so two of them on a line may differ.
                if (name == "S" || name == "US") {
                    long v;
                    if (!number(a, ai, v) || (name == "US" && v >= 1000000))
                        return false;
                    continue;
                }
                size_t start = ai;
                if (ai < a.size() && a[ai] == '-')
                    ++ai;
                size_t digits = ai;
                while (ai < a.size() && a[ai] >= '0' && a[ai] <= '9')
                    ++ai;
                if (ai == digits)
                    return false;
                std::string value = a.substr(start, ai - start);
                // The first use of a name binds it and later ones must repeat it. "{P} waits for
                // {P}" accepts "42 waits for 42" and refuses "42 waits for 43". Values are
                // compared as text, so "7" and "07" differ.
                auto found = local.find(name);
                if (found == local.end())
                    local[name] = value;
                else if (found->second != value)
                    return false;
                continue;
            }
        }
        if (ai >= a.size() || a[ai] != t[ti])
            return false;
        ++ti;
        ++ai;
    }
    // The template is used up, and anything left over in the actual line is a mismatch.
    if (ai != a.size())
        return false;
    b = local;
    return true;
}

bool matchLine(const std::string& t, const std::string& a, Bindings& b)
{
    size_t ignored = 0;
    return matchLine(t, a, b, ignored);
}

// Lines with a flag for the final newline, so that bytes are compared exactly.
std::vector<std::string> exactLines(const std::string& text)
{
    // lines() treats "a" and "a\n" alike, so the missing newline becomes a line of its own: "a"
    // gives "a" and "<no final newline>", and empty text gives the marker alone.
    std::vector<std::string> v = lines(text);
    if (text.empty() || text.back() != '\n')
        v.emplace_back("<no final newline>");
    return v;
}

std::string show(const std::string& s)
{
    std::string r;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // under the first range. Bytes from 0xa0 up are passed on as they are.
    for (unsigned char c : s) {
        if (c == '\t')
            r += "\\t";
        else if (c == '\r')
            r += "\\r";
        else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            r += hex;
        } else
            r += static_cast<char>(c);
    }
    return "\"" + r + "\"";
}

}  // namespace

std::optional<std::string> matchTemplate(const std::string& tmpl, const std::string& actual,
                                         Bindings& bindings)
{
    // Returns no value on a match and a message otherwise. Names bound on one line hold for the
    // following ones, and the caller's bindings change only when the whole text matches.
    std::vector<std::string> t = exactLines(tmpl), a = exactLines(actual);
    Bindings b = bindings;
    size_t start = 0;  // of line i in `actual`
    for (size_t i = 0; i < std::max(t.size(), a.size()); ++i) {
        std::string tl = i < t.size() ? t[i] : "<nothing>";
        std::string al = i < a.size() ? a[i] : "<nothing>";
        size_t agreed = 0;
        if (i >= t.size() || i >= a.size() || !matchLine(tl, al, b, agreed))
            return "line " + std::to_string(i + 1) + ", byte " +
                   std::to_string(std::min(start + agreed, actual.size())) + ": expected " +
                   show(tl) + ", got " + show(al) + "\nwhole output:\n" + actual;
        start += al.size() + 1;
    }
    bindings = b;
    return std::nullopt;
}

std::optional<std::string>
matchInterleaved(const std::string& tmpl, const std::string& actual,
                 const std::function<std::string(const std::string&)>& actor, Bindings& bindings)
{
    // Groups the lines by the actor that the callback names. Order is checked within an actor and
    // ignored between actors, so concurrent programs may interleave freely; lines whose actor is
    // "" may come in any order.
    std::vector<std::string> t = exactLines(tmpl), a = exactLines(actual);
    std::map<std::string, std::vector<std::string>> ta, aa;
    std::map<std::string, std::vector<size_t>> starts;  // of each actor's lines
    for (const std::string& l : t)
        ta[actor(l)].push_back(l);
    size_t start = 0;
    for (const std::string& l : a) {
        aa[actor(l)].push_back(l);
        starts[actor(l)].push_back(std::min(start, actual.size()));
        start += l.size() + 1;
    }
    Bindings b = bindings;
    for (auto& [who, tl] : ta) {
        if (who.empty())
            continue;
        // An actor absent from the output gets an empty list here, and its first expected line is
        // then reported as missing.
        const std::vector<std::string>& al = aa[who];
        for (size_t i = 0; i < std::max(tl.size(), al.size()); ++i) {
            size_t agreed = 0;
            // Bindings are shared by the actors, which std::map visits in the order of their
            // names: a value bound by "A" must be repeated by "B", wherever the lines stand in the
            // output.
            if (i >= tl.size() || i >= al.size() || !matchLine(tl[i], al[i], b, agreed))
                return "actor " + who + ", its line " + std::to_string(i + 1) +
                       (i < al.size() ? ", byte " + std::to_string(starts[who][i] + agreed)
                                      : std::string(", after its last line")) +
                       ": expected " + show(i < tl.size() ? tl[i] : "<nothing>") + ", got " +
                       show(i < al.size() ? al[i] : "<nothing>") + "\nwhole output:\n" + actual;
        }
    }
    // The loop above follows the template's actors, so one that appears only in the output has to
    // be looked for separately.
    for (auto& [who, al] : aa)
        if (!who.empty() && !ta.count(who))
            return "unexpected actor " + who + ": " + show(al.front()) + "\nwhole output:\n" +
                   actual;
    std::vector<std::string> free_t = ta[""], free_a = aa[""];
    std::vector<bool> used(free_t.size(), false);
    for (const std::string& al : free_a) {
        bool found = false;
        // Takes the first unused template line that fits and does not go back on the choice. Names
        // bound by that match constrain the lines that follow.
        for (size_t i = 0; i < free_t.size() && !found; ++i)
            if (!used[i] && matchLine(free_t[i], al, b))
                used[i] = found = true;
        if (!found)
            return "unexpected line " + show(al) + "\nwhole output:\n" + actual;
    }
    for (size_t i = 0; i < free_t.size(); ++i)
        if (!used[i])
            return "missing line " + show(free_t[i]) + "\nwhole output:\n" + actual;
    bindings = b;
    return std::nullopt;
}

// ---- System V IPC ----------------------------------------------------------

namespace {

// The type of semctl()'s fourth argument, which Linux leaves to the calling program to define.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

}  // namespace

// With no IPC_CREAT the call only looks the set up, and a count of 0 accepts a set of any size. It
// gives -1 when no set has this key.
int semId(key_t key)
{
    return semget(key, 0, 0);
}

// Reads semaphore 0 of the set. A semaphore's value is not negative, so -1 can only mean that it
// could not be read.
int semValue(key_t key)
{
    int id = semId(key);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// Counts the processes waiting for the value to rise, whereas semWaitingZero() counts those
// waiting for it to reach zero.
int semWaiting(key_t key)
{
    int id = semId(key);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

int semWaitingZero(key_t key)
{
    int id = semId(key);
    return id < 0 ? -1 : semctl(id, 0, GETZCNT);
}

// Creates the set if needed or takes the existing one, and sets its first semaphore either way.
// SETVAL also clears the undo amounts that processes hold for that semaphore.
int semSet(key_t key, int value)
{
    int id = semget(key, 1, 0666 | IPC_CREAT);
    if (id < 0)
        fail("semget");
    semun arg;
    arg.val = value;
    if (semctl(id, 0, SETVAL, arg) < 0)
        fail("semctl SETVAL");
    return id;
}

int shmId(key_t key)
{
    return shmget(key, 0, 0);
}

// Asks the kernel without attaching, so the harness does not count itself.
int shmAttaches(key_t key)
{
    int id = shmId(key);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0)
        return -1;
    return static_cast<int>(ds.shm_nattch);
}

// Reads the int32_t at the start of the segment. The read-only attach raises the count seen by
// shmAttaches() until shmdt(). A stored -1 looks the same as a segment that is missing or cannot
// be attached.
int32_t shmCount(key_t key)
{
    int id = shmId(key);
    if (id < 0)
        return -1;
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1))
        return -1;
    int32_t n;
    std::memcpy(&n, at, sizeof n);
    shmdt(at);
    return n;
}

// ---- JSON ------------------------------------------------------------------

const Json& Json::operator[](const std::string& k) const
{
    // A missing key yields a reference to this shared default value, so nothing is inserted and a
    // lookup can be followed by a test. On a value that is not an object std::get throws
    // std::bad_variant_access.
    static const Json absent;
    const JsonObject& o = *std::get<std::shared_ptr<JsonObject>>(v);
    auto it = o.find(k);
    return it == o.end() ? absent : it->second;
}

bool Json::has(const std::string& k) const
{
    return std::get<std::shared_ptr<JsonObject>>(v)->count(k) > 0;
}

namespace {

// A recursive descent over one text, in which i is the next character to read. The text is held by
// reference and must outlive the reader. Text that ends too early throws, in many places as the
// std::out_of_range of at().
struct JsonReader {
    const std::string& t;
    size_t i = 0;
    void blanks()
    {
        while (i < t.size() && isspace(static_cast<unsigned char>(t[i])))
            ++i;
    }
    // Recursive on the nesting of the tools' own output, a few levels deep.
    Json value()  // NOLINT(misc-no-recursion)
    {
        blanks();
        Json j;
        if (i >= t.size())
            throw std::runtime_error("JSON cut short");
        char c = t[i];
        if (c == '{') {
            auto o = std::make_shared<JsonObject>();
            ++i;
            blanks();
            while (t.at(i) != '}') {
                std::string k = string();
                blanks();
                if (t.at(i++) != ':')
                    throw std::runtime_error("':' expected at " + std::to_string(i));
                (*o)[k] = value();
                blanks();
                if (t.at(i) == ',')
                    ++i, blanks();
            }
            ++i;
            j.v = o;
        } else if (c == '[') {
            auto l = std::make_shared<JsonList>();
            ++i;
            blanks();
            while (t.at(i) != ']') {
                l->push_back(value());
                blanks();
                if (t.at(i) == ',')
                    ++i;
                blanks();
            }
            ++i;
            j.v = l;
        } else if (c == '"') {
            j.v = string();
        } else if (t.compare(i, 4, "true") == 0) {
            i += 4, j.v = true;
        } else if (t.compare(i, 5, "false") == 0) {
            i += 5, j.v = false;
        } else if (t.compare(i, 4, "null") == 0) {
            // Nothing is assigned, so null leaves a default Json, the same as what operator[]
            // gives for a missing key.
            i += 4;
        } else {
            const char* start = t.c_str() + i;
            char* end = nullptr;
            j.v = std::strtod(start, &end);
            // std::strtod() leaves end at start when it finds no number, so anything that is not a
            // known kind of value ends up here.
            if (end == start)
                throw std::runtime_error("value expected at " + std::to_string(i));
            i += static_cast<size_t>(end - start);
        }
        return j;
    }
    std::string string()
    {
        blanks();
        if (t.at(i++) != '"')
            throw std::runtime_error("string expected at " + std::to_string(i));
        std::string s;
        while (t.at(i) != '"') {
            if (t[i] == '\\') {
                ++i;
                char e = t.at(i);
                if (e == 'u') {
                    unsigned u = static_cast<unsigned>(std::stoul(t.substr(i + 1, 4), nullptr, 16));
                    // UTF-8, as the text it stands for.
                    if (u < 0x80) {
                        s += static_cast<char>(u);
                    } else if (u < 0x800) {
                        s += static_cast<char>(0xc0 | u >> 6);
                        s += static_cast<char>(0x80 | (u & 0x3f));
                    } else {
                        s += static_cast<char>(0xe0 | u >> 12);
                        s += static_cast<char>(0x80 | (u >> 6 & 0x3f));
                        s += static_cast<char>(0x80 | (u & 0x3f));
                    }
                    // Here i stands on the 'u', so 5 skips it and its four digits.
                    i += 5;
                    continue;
                }
                static const std::string from = "nrtbf", to = "\n\r\t\b\f";
                // The two strings run in parallel: 'n' is at index 0 of both and becomes a
                // newline. A character that is not listed, such as a quote or a backslash, stands
                // for itself.
                size_t k = from.find(e);
                s += k == std::string::npos ? e : to[k];
                ++i;
                continue;
            }
            s += t[i++];
        }
        ++i;
        return s;
    }
};

}  // namespace

// The text must hold exactly one value; blanks may follow it, but anything else throws.
Json parseJson(const std::string& text)
{
    JsonReader r{text};
    Json j = r.value();
    r.blanks();
    if (r.i != text.size())
        throw std::runtime_error("text after the JSON value");
    return j;
}

namespace {

// One object of ipcObjects(): "<kind> key <key> id <id> field=value...".
struct IpcLine {
    std::string kind, key, id;
    std::vector<std::pair<std::string, std::string>> fields;
};

IpcLine parseIpcLine(const std::string& line)
{
    IpcLine o;
    std::istringstream words(line);
    std::string word;
    // `word` swallows the labels "key" and "id". "semaphore key 77 id 5 value=1" gives kind
    // "semaphore", key "77", id "5" and the field value with "1".
    words >> o.kind >> word >> o.key >> word >> o.id;
    while (words >> word) {
        size_t eq = word.find('=');
        o.fields.emplace_back(word.substr(0, eq),
                              eq == std::string::npos ? "" : word.substr(eq + 1));
    }
    return o;
}

// Gives "" for a field that the object does not have, which ipcChanges() relies on for its
// details.
std::string field(const IpcLine& o, const std::string& name)
{
    for (const auto& [n, v] : o.fields)
        if (n == name)
            return v;
    return "";
}

}  // namespace

std::string ipcObjects()
{
    // Handing root's objects over before listing them keeps that change of owner, which a later
    // Process would otherwise cause, from showing up as a difference between two listings.
    if (confined() && sandbox().user)
        adoptObjects(caseUser(std::nullopt));
    std::string all;
    for (int t = 0; t < 3; ++t) {
        for (const std::vector<std::string>& v : sysvipcRows(t)) {
            if (v.size() < 10)
                continue;
            int id = std::stoi(v[1]);
            std::ostringstream o;
            if (t == 0) {
                o << "semaphore key " << v[0] << " id " << v[1]
                  << " value=" << semctl(id, 0, GETVAL) << " mode=" << v[2] << " owner=" << v[4]
                  << ":" << v[5] << " otime=" << v[8] << " ctime=" << v[9];
            } else if (t == 1) {
                o << "segment key " << v[0] << " id " << v[1] << " size=" << v[3]
                  << " attaches=" << v[6] << " mode=" << v[2] << " owner=" << v[7] << ":" << v[8]
                  << " atime=" << v[11] << " dtime=" << v[12] << " ctime=" << v[13];
            } else {
                o << "queue key " << v[0] << " id " << v[1] << " messages=" << v[4]
                  << " mode=" << v[2] << " owner=" << v[7] << ":" << v[8] << " ctime=" << v[13];
            }
            all += o.str() + "\n";
        }
    }
    return all;
}

// Compares two listings made by ipcObjects() and returns one sentence per object that was left,
// changed or removed, or "" when they agree.
std::string ipcChanges(const std::string& before, const std::string& after)
{
    std::vector<IpcLine> was, is;
    for (const std::string& l : lines(before))
        was.push_back(parseIpcLine(l));
    for (const std::string& l : lines(after))
        is.push_back(parseIpcLine(l));
    // The id is part of the identity, so an object removed and made again under the same key with
    // a new id is reported as one left and one removed.
    auto same = [](const IpcLine& a, const IpcLine& b) {
        return a.kind == b.kind && a.key == b.key && a.id == b.id;
    };
    auto detail = [](const IpcLine& o) {
        // A queue has neither a value nor attaches, so it gets no detail.
        std::string v = field(o, o.kind == "semaphore" ? "value" : "attaches");
        return v.empty()
                   ? std::string()
                   : " (" + std::string(o.kind == "semaphore" ? "value " : "attaches ") + v + ")";
    };
    std::string said;
    for (const IpcLine& o : is) {
        auto at =
            std::find_if(was.begin(), was.end(), [&](const IpcLine& w) { return same(w, o); });
        if (at == was.end()) {
            said += "object left: " + o.kind + " key " + o.key + detail(o) + "\n";
            continue;
        }
        std::string what;
        for (const auto& [n, v] : o.fields) {
            std::string old = field(*at, n);
            // A semaphore that went from 1 to 0 with nothing else different gives "object changed:
            // semaphore key 77 (value 1 -> 0)"; further fields follow after a comma.
            if (old != v)
                what += (what.empty() ? "" : ", ") + n + " " + old + " -> " + v;
        }
        if (!what.empty())
            said += "object changed: " + o.kind + " key " + o.key + " (" + what + ")\n";
    }
    for (const IpcLine& w : was)
        if (std::none_of(is.begin(), is.end(), [&](const IpcLine& o) { return same(w, o); }))
            said += "object removed: " + w.kind + " key " + w.key + "\n";
    // Drops the last newline, so the text can end a message; the guard is needed because
    // pop_back() on an empty string is undefined.
    if (!said.empty())
        said.pop_back();
    return said;
}

}  // namespace harness
