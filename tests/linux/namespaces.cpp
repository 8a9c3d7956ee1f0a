#include "namespaces.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "processes.h"

int RunInPidNamespace(const std::string &tool, const std::string &target, pid_t pid)
{
    long decoy = StartWithId(pid, nullptr);
    if (decoy != pid)
        return kIdNotGiven;
    pid_t run = fork();
    if (run == 0) {
        // A sanitized tool's leak check lists its threads in /proc by the id
        // the tool has in its own namespace, which names another process of
        // this /proc, or none where the namespace that mounted it has no
        // such process (a container's without a process 2): its finding
        // would be no answer of the tool's.
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        execl(tool.c_str(), tool.c_str(), "/k", target.c_str(), static_cast<char *>(nullptr));
        _exit(kNotStarted);
    }
    int wstatus = 0;
    waitpid(run, &wstatus, 0);
    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kNotReached;
    return waitpid(static_cast<pid_t>(decoy), &wstatus, WNOHANG) == 0 ? status : status | kOtherEnded;
}

int RunThroughOurProc(const std::string &tool, const std::string &target, pid_t pid)
{
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(kNotSetUp);
        pid_t first = fork();
        if (first == 0)
            _exit(RunInPidNamespace(tool, target, pid));
        int wstatus = 0;
        waitpid(first, &wstatus, 0);
        _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kNotReached);
    }
    return WaitFor(child, 60);
}

int InPrivateProc(const std::string &options, const std::function<int()> &body)
{
    pid_t outer = fork();
    if (outer == 0) {
        // No mount of its own reaches the host's: private from / down, or,
        // where / is no mount point (in a chroot), from /proc down.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
             mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
            _exit(kNoPrivateProc);
        pid_t first = fork();
        if (first == 0) {
            if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
                _exit(kNoPrivateProc);
            // Nothing of the test runs on in this process.
            int result = 0x7d;
            try {
                result = body();
            } catch (...) {
            }
            _exit(result);
        }
        int wstatus = 0;
        waitpid(first, &wstatus, 0);
        _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kNoPrivateProc);
    }
    return WaitFor(outer, 120);
}

bool MountDeep(const std::string &scratch)
{
    const std::string level(250, 'm');
    int fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < 70; ++depth) {
        int next = mkdirat(fd, level.c_str(), 0755) == 0 ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                        : -1;
        close(fd);
        fd = next;
    }
    bool ok = fd >= 0 && mkdirat(fd, "deep", 0755) == 0 && fchdir(fd) == 0 &&
              mount("tmpfs", "deep", "tmpfs", 0, nullptr) == 0 && chdir("/") == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

bool MountAt(const std::string &path, const char *type, const std::string &options)
{
    mkdir(path.c_str(), 0755);
    return mount(type, path.c_str(), type, MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
}

bool RemountProc(const std::string &options)
{
    return umount2("/proc", MNT_DETACH) == 0 && MountAt("/proc", "proc", options);
}

bool EnterOwnUserNamespace()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    auto write = [](const char *path, const std::string &text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}
