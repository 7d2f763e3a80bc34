// The processes that the figures are measured on: namespaces, spawning,
// reaping, waiting for a state, reading their output.

#include "bench.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {
namespace {

bool write_file(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string proc_status(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string status_field(const std::string& status, const std::string& field)
{
    size_t p = status.find("\n" + field + ":");
    if (p == std::string::npos)
        return "";
    p += field.size() + 2;
    while (p < status.size() && (status[p] == ' ' || status[p] == '\t'))
        ++p;
    return status.substr(p, status.find('\n', p) - p);
}

}  // namespace

// The bench's own IPC namespace; every group of runs then gets one of its own.
bool enter_private_ipc()
{
    if (unshare(CLONE_NEWIPC) == 0)
        return true;
    // Without root, a user namespace mapping the user to itself grants it.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return false;
    write_file("/proc/self/setgroups", "deny");
    return write_file("/proc/self/uid_map", format("%d %d 1", uid, uid)) &&
           write_file("/proc/self/gid_map", format("%d %d 1", gid, gid));
}

Child spawn(const std::vector<std::string>& argv, In in, Out out)
{
    Child c;
    int inp[2] = {-1, -1}, outp[2] = {-1, -1};
    if (in == In::OpenPipe && pipe2(inp, O_CLOEXEC) != 0)
        return c;
    if (out == Out::Pipe && pipe2(outp, O_CLOEXEC) != 0)
        return c;
    c.started = now();
    c.pid = fork();
    if (c.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(in == In::OpenPipe ? inp[0] : null, 0);
        dup2(out == Out::Pipe ? outp[1] : null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (in == In::OpenPipe) {
        close(inp[0]);
        c.in = inp[1];
    }
    if (out == Out::Pipe) {
        close(outp[1]);
        c.out = outp[0];
    }
    return c;
}

long long cpu_ns(const rusage& ru)
{
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

int status_of(int st)
{
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Ended reap(Child& c)
{
    Ended e;
    int st = 0;
    rusage ru{};
    while (wait4(c.pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    e.wall = now() - c.started;
    e.status = status_of(st);
    e.cpu = cpu_ns(ru);
    if (c.in >= 0)
        close(c.in);
    if (c.out >= 0)
        close(c.out);
    c.in = c.out = -1;
    return e;
}

// Waits until the process catches `sig` and, when `sleeping`, sleeps in the
// kernel (State: S), which for these programs means in pause() or read().
bool wait_ready(pid_t pid, int sig, bool sleeping)
{
    long long deadline = now() + 5000000000LL;
    while (now() < deadline) {
        std::string st = proc_status(pid);
        unsigned long long caught = strtoull(status_field(st, "SigCgt").c_str(), nullptr, 16);
        bool ok = caught & (1ULL << (sig - 1));
        if (ok && sleeping)
            ok = status_field(st, "State").compare(0, 1, "S") == 0;
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Reads the pipe until `enough` says so (it sees every chunk), end of file or
// the timeout. True when `enough` said so.
bool read_until(int fd, const std::function<bool(const char*, size_t)>& enough, int timeout_ms)
{
    static char buf[1 << 16];
    long long deadline = now() + timeout_ms * 1000000LL;
    for (;;) {
        long long left = (deadline - now()) / 1000000;
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (enough(buf, static_cast<size_t>(n)))
            return true;
    }
}

// Runs `argv` with no input to its end (or the timeout) and returns its stdout.
std::string output_of(const std::vector<std::string>& argv, int timeout_ms)
{
    Child ch = spawn(argv, In::Null, Out::Pipe);
    std::string out;
    read_until(
        ch.out,
        [&](const char* b, size_t n) {
            out.append(b, n);
            return false;
        },
        timeout_ms);
    reap(ch);
    return out;
}

void drain(int fd)
{
    read_until(
        fd, [](const char*, size_t) { return false; }, 5000);
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace bench
