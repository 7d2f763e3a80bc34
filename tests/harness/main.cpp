// Entry of every test executable. CTest runs each test case in a process of
// its own; that process first moves into a private IPC namespace, so that
// cases run in parallel and never see or leave an object on the host.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool in_private_ipc = false;
bool real_root = false;

bool writeFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

void enterPrivateIpc()
{
    real_root = geteuid() == 0;
    if (real_root) {
        in_private_ipc = unshare(CLONE_NEWIPC) == 0;
        return;
    }
    // Without root, a user namespace grants the right to a new IPC namespace;
    // the uid and gid map to themselves, so files keep their owners.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return;
    writeFile("/proc/self/setgroups", "deny");
    in_private_ipc =
        writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
        writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

namespace harness {

bool privateIpc()
{
    return in_private_ipc;
}

bool realRoot()
{
    return real_root;
}

}  // namespace harness

int main(int argc, char** argv)
{
    enterPrivateIpc();
    // Orphaned grandchildren (a child whose father ended) come back to us,
    // so that their exit status can be checked.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Input to a program that has closed its end fails with EPIPE instead of
    // ending the test; the programs themselves start with SIGPIPE at default.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    // In verifie's sandbox: what the programs of the case start is counted
    // while it runs and looked for once it is over.
    harness::watchCase();
    int status = RUN_ALL_TESTS();
    harness::endOfCase();
    return status;
}
