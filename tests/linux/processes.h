// What the Linux tests of the tool and of its backend, and the cases run on
// the kernels they boot, share: waiting for processes, a kernel without
// pidfds, a PID namespace, mounts and a user namespace of a case's own, a
// process's id taken by another, and nobody's rights.
#ifndef TASKPROBE_TESTS_LINUX_PROCESSES_H
#define TASKPROBE_TESTS_LINUX_PROCESSES_H

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../support.h"

inline double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Waits up to seconds for pid to end; its status as a shell shows it, or -1
// while it runs.
inline int WaitFor(pid_t pid, double seconds)
{
    double deadline = Now() + seconds;
    for (;;) {
        int wstatus;
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        if (r < 0 || Now() > deadline)
            return -1;
        usleep(2000);
    }
}

// The target of the link path; empty where it cannot be read.
inline std::string ReadLink(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t cch = readlink(path.c_str(), buf, sizeof buf);
    return cch > 0 ? std::string(buf, static_cast<size_t>(cch)) : "";
}

// What posix_spawn does in the child, undone on every way out of a scope.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
};

// Installs a seccomp filter on this process and what it execs that answers
// the system call nr with action and lets every other through; answers the
// filter's listener for SECCOMP_RET_USER_NOTIF, else 0; -1 on failure.
inline int FilterCall(long nr, uint32_t action)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    unsigned flags = action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog));
}

// Makes the system call nr fail with error from now on in this process and
// what it execs, as a seccomp filter may: pidfd_open as on a kernel without
// it, or under a filter older than it; pidfd_send_signal or getdents64 as
// a stricter filter refuses them. Checks that it does, with arguments that
// no call takes. The program it execs is of this test's own architecture,
// or runs through qemu-user, whose own calls are filtered.
inline bool RefuseCall(long nr, int error)
{
    return FilterCall(nr, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)) == 0 && syscall(nr, -1, -1, 0, 0) == -1 &&
           errno == error;
}

// A new thread refused from now on, in this process and what it execs, as
// a pids limit or a filter refuses it: clone with CLONE_THREAD fails with
// EAGAIN, clone3 with ENOSYS, so that a C library falls back to clone.
// Processes may still be made. Checks that it does.
inline bool RefuseThreads()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags, the first argument's low word on either machine.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 &&
           syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, nullptr, nullptr, nullptr, 0) == -1 &&
           errno == EAGAIN;
}

// pidfd_open refused, as on a kernel before 5.3.
inline bool RefusePidfds(int error)
{
    return RefuseCall(SYS_pidfd_open, error);
}

// Starts a child that takes the id pid, which must be free (clone3's
// set_tid, for root): it runs the program path, with arg where given, or
// waits where path is null. Answers its id, which is another where the
// kernel would not give that one.
inline long StartWithId(pid_t pid, const char *path, const char *arg = nullptr)
{
    pid_t taken = pid;
    struct clone_args args = {};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&taken);
    args.set_tid_size = 1;
    long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        if (path != nullptr)
            execl(path, path, arg, static_cast<char *>(nullptr));
        for (;;)
            pause();
    }
    return child;
}

// What a case's own process answers, beside the tool's statuses, where the
// case could not be made, so that a failure names its reason (WhyNot).
constexpr int kNotStarted = 0x70;
constexpr int kNotSetUp = 0x71;
constexpr int kNotReached = 0x72;
constexpr int kIdNotGiven = 0x73;
// Added to the tool's status where a process that had to run on was ended.
constexpr int kOtherEnded = 0x40;

// What a case's answer says where it is none of the tool's statuses.
inline std::string WhyNot(int status)
{
    switch (status) {
    case kNotStarted: return "a process the case needs did not start";
    case kNotSetUp: return "the rights, filter or mounts the case needs could not be made";
    case kNotReached: return "a process did not come to the state the case waits for";
    case kIdNotGiven: return "the kernel would not give a process the id asked for";
    default: return status >= 0 && (status & kOtherEnded) ? "a process that had to run on was ended" : "";
    }
}

// The state letter of a process, as /proc/<id>/stat gives it; 0 if none.
inline char StateOf(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = 0;
    if (f != nullptr && fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = 0;
    if (f != nullptr)
        fclose(f);
    return state;
}

// The position of each pid in /proc's listing, -1 for those not listed, and
// how many processes the listing holds.
inline std::vector<int> ListedAt(const std::vector<pid_t> &pids, int &count)
{
    std::vector<int> at(pids.size(), -1);
    count = 0;
    DIR *d = opendir("/proc");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        for (size_t i = 0; i < pids.size(); ++i)
            if (pids[i] == pid)
                at[i] = count;
        ++count;
    }
    if (d != nullptr)
        closedir(d);
    return at;
}

// Receives a file descriptor sent over the socket sock; -1 if none came.
inline int ReceiveFd(int sock)
{
    char data;
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

inline bool SendFd(int sock, int fd)
{
    char data = 'f';
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

// In a child about to exec: makes the system call nr wait for its
// supervisor, to whom the filter's descriptor goes over sock.
inline bool NotifyOn(long nr, int sock)
{
    int listener = FilterCall(nr, SECCOMP_RET_USER_NOTIF);
    bool bSent = listener >= 0 && SendFd(sock, listener);
    if (listener >= 0)
        close(listener);
    return bSent;
}

// Starts args, whose system call nr waits for us, its supervisor: answers
// its id, or -1, and puts the filter's descriptor into *pListener, -1 where
// none came.
inline pid_t RunNotifiedOn(long nr, std::vector<std::string> args, int *pListener)
{
    int sv[2];
    *pListener = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    std::vector<char *> argv = Pointers(args);
    pid_t run = fork();
    if (run == 0) {
        if (NotifyOn(nr, sv[1]))
            execv(argv[0], argv.data());
        _exit(kNotSetUp);
    }
    close(sv[1]);
    if (run > 0)
        *pListener = ReceiveFd(sv[0]);
    close(sv[0]);
    return run;
}

// Waits up to seconds for a call that a filter of RunNotifiedOn holds, into
// *pReq; false where none came, as when the program ended without one.
inline bool HoldCall(int listener, double seconds, struct seccomp_notif *pReq)
{
    struct pollfd pfd = {listener, POLLIN, 0};
    *pReq = {};
    return listener >= 0 && poll(&pfd, 1, static_cast<int>(seconds * 1000)) == 1 && (pfd.revents & POLLIN) &&
           ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, pReq) == 0;
}

// Lets the call held go on, and every one after it, until run, a child of
// ours, has ended, up to 60 s; then closes the listener, after which the
// filter would refuse the call it holds. run is left to be waited for.
inline void LetCallsGoOn(int listener, const struct seccomp_notif &held, pid_t run)
{
    struct seccomp_notif req = held;
    bool bHeld = true;
    for (double deadline = Now() + 60; Now() < deadline;) {
        if (bHeld) {
            struct seccomp_notif_resp resp = {};
            resp.id = req.id;
            resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == run)
            break;
        bHeld = HoldCall(listener, 0.05, &req);
    }
    close(listener);
}

// Runs the tool with /k name, where found, a child of ours, goes by name:
// the tool is held at the moment it asks for a pidfd while found ends and
// another, started from the program copy, takes its id; then the call goes
// on, or, without bPidfds, is refused as a kernel before 5.3 refuses it.
// Answers the tool's status, plus kOtherEnded when the one that took the
// id did not survive. Runs as the first process of a PID namespace of its
// own, whatever it starts ending with it.
inline int EndAsItsIdPassesOn(const std::string &tool, const std::string &name, pid_t found, const std::string &copy,
                              bool bPidfds)
{
    int listener;
    pid_t run = RunNotifiedOn(SYS_pidfd_open, {tool, "/k", name}, &listener);
    if (run < 0)
        return kNotStarted;
    struct pollfd pfd = {listener, POLLIN, 0};
    struct seccomp_notif req = {};
    if (listener < 0 || poll(&pfd, 1, 30000) != 1 || ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0 ||
        req.data.args[0] != static_cast<uint64_t>(found))
        return kNotReached;
    // The one found ends and is reaped; another takes its id.
    kill(found, SIGKILL);
    waitpid(found, nullptr, 0);
    long other = StartWithId(found, copy.c_str());
    if (other != found)
        return kIdNotGiven;
    struct seccomp_notif_resp resp = {};
    resp.id = req.id;
    resp.flags = bPidfds ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    resp.error = bPidfds ? 0 : -ENOSYS;
    // Later asks for pidfds go on as they are.
    for (bool bAnswered = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0; bAnswered;) {
        req = {};
        bAnswered = poll(&pfd, 1, 200) == 1 && ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0;
        resp.id = req.id;
        bAnswered = bAnswered && ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
    }
    int status = WaitFor(run, 30);
    return status | (waitpid(static_cast<pid_t>(other), nullptr, WNOHANG) == 0 ? 0 : kOtherEnded);
}

// Installs a seccomp filter on this process and what it execs that makes
// the system calls nrs wait for the filter's listener, which it answers.
inline int NotifyOnAny(const std::vector<long> &nrs)
{
    std::vector<struct sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    for (size_t i = 0; i < nrs.size(); ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nrs[i]),
                                  static_cast<uint8_t>(nrs.size() - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    struct sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// The path that the held call gives as its argument iPath, as far as 255
// bytes, read from the caller's memory.
inline std::string PathOfCall(const struct seccomp_notif &req, int iPath)
{
    char szPath[256] = {};
    struct iovec local = {szPath, sizeof szPath - 1};
    struct iovec remote = {reinterpret_cast<void *>(req.data.args[iPath]), sizeof szPath - 1};
    return process_vm_readv(static_cast<pid_t>(req.pid), &local, 1, &remote, 1, 0) > 0 ? szPath : "";
}

// A system call of the tool's for the tests to hold, and which argument
// holds its path, if any (-1 for none).
struct HeldCall {
    long nr;
    int iPath;
};

// Runs the tool's search for name, where found, a child of ours, goes by
// names that a read made by its id tells: the tool is held at one of the
// calls given, the first whose path is held (or the first, where held is
// empty), while found ends and another, started from the program at path,
// takes its id. What the read then gives is no name of the process held.
// Answers the tool's status.
inline int SearchAsItsIdPasses(const std::string &tool, const std::string &name, pid_t found, const std::string &path,
                               const std::vector<HeldCall> &calls, const std::string &held)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return kNotSetUp;
    std::vector<long> nrs;
    for (const HeldCall &call : calls)
        nrs.push_back(call.nr);
    pid_t run = fork();
    if (run == 0) {
        int listener = NotifyOnAny(nrs);
        if (listener >= 0 && SendFd(sv[1], listener))
            execl(tool.c_str(), tool.c_str(), name.c_str(), static_cast<char *>(nullptr));
        _exit(kNotSetUp);
    }
    close(sv[1]);
    int listener = run > 0 ? ReceiveFd(sv[0]) : -1;
    close(sv[0]);
    if (run < 0)
        return kNotStarted;
    if (listener < 0)
        return kNotSetUp;
    bool bPassed = false;
    long other = -1;
    for (struct seccomp_notif req; HoldCall(listener, 30, &req);) {
        int iPath = -1;
        for (const HeldCall &call : calls)
            if (call.nr == req.data.nr)
                iPath = call.iPath;
        if (!bPassed && (held.empty() || (iPath >= 0 && PathOfCall(req, iPath) == held))) {
            kill(found, SIGKILL);
            waitpid(found, nullptr, 0);
            other = StartWithId(found, path.c_str());
            // Read once it runs the program, not while it is a copy of us.
            const std::string line = path + '\0';
            const std::string cmdline = "/proc/" + std::to_string(found) + "/cmdline";
            for (double deadline = Now() + 10; ReadText(cmdline) != line && Now() < deadline;)
                usleep(1000);
            bPassed = true;
        }
        struct seccomp_notif_resp resp = {};
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    close(listener);
    int status = WaitFor(run, 30);
    if (!bPassed)
        return kNotReached;
    return other == found ? status : kIdNotGiven;
}

// In a new PID namespace, with the target's number taken there by a
// process of its own, runs the tool on the target and answers its status,
// plus kOtherEnded when that process did not survive. Runs as the namespace's
// first process; whatever it starts ends with it.
inline int RunInPidNamespace(const std::string &tool, const std::string &target, pid_t pid)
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

// Runs the tool with /k target, which is process pid of ours, in a PID
// namespace of its own that sees our /proc, as unshare --pid --fork does
// without a /proc of its own; answers as RunInPidNamespace. Needs root.
inline int RunThroughOurProc(const std::string &tool, const std::string &target, pid_t pid)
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

// What InPrivateProc answers when it cannot make its namespaces.
constexpr int kNoPrivateProc = 0x7e;

// Runs body as the first process of a PID namespace of its own, whose /proc
// is mounted with options in a mount namespace of its own: what it starts,
// lists and ends is its own, and nothing it does can reach another test's
// processes. Answers what body returns, 0 to 0x7c, or 0x7d when it throws;
// everything in the namespace ends with it. Needs root.
inline int InPrivateProc(const std::string &options, const std::function<int()> &body)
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

// Mounts a tmpfs on a folder whose path is longer than 16 KiB, made in
// scratch one level at a time, as no single call could: its line in the
// mount table is longer still.
inline bool MountDeep(const std::string &scratch)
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

// Mounts a file system of type on the folder path, made where missing.
inline bool MountAt(const std::string &path, const char *type, const std::string &options = "")
{
    mkdir(path.c_str(), 0755);
    return mount(type, path.c_str(), type, MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0;
}

// Mounts /proc again, with options, so that its line comes last in the
// mount table.
inline bool RemountProc(const std::string &options)
{
    return umount2("/proc", MNT_DETACH) == 0 && MountAt("/proc", "proc", options);
}

// What a run as root of its own user namespace answers where the system
// refuses one (in a chroot).
constexpr int kNoUserNamespace = 0x7b;

// Makes the calling process root of a user namespace of its own, as
// unshare -U -r does: it holds every capability there, and none over the
// processes of the namespace it came from.
inline bool EnterOwnUserNamespace()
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

// Makes the calling process nobody's, in the groups given, and readable to
// nobody.
inline bool BecomeNobodyIn(const std::vector<gid_t> &groups)
{
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0 && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

#endif
