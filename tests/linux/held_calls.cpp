#include "held_calls.h"

#include <linux/filter.h>
#include <poll.h>
#include <stddef.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "processes.h"
#include "refusals.h"

int ReceiveFd(int sock)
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

bool SendFd(int sock, int fd)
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

bool NotifyOn(long nr, int sock)
{
    int listener = FilterCall(nr, SECCOMP_RET_USER_NOTIF);
    bool bSent = listener >= 0 && SendFd(sock, listener);
    if (listener >= 0)
        close(listener);
    return bSent;
}

pid_t RunNotifiedOn(long nr, std::vector<std::string> args, int *pListener)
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

bool HoldCall(int listener, double seconds, struct seccomp_notif *pReq)
{
    struct pollfd pfd = {listener, POLLIN, 0};
    *pReq = {};
    return listener >= 0 && poll(&pfd, 1, static_cast<int>(seconds * 1000)) == 1 && (pfd.revents & POLLIN) &&
           ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, pReq) == 0;
}

void LetCallGoOn(int listener, const struct seccomp_notif &held)
{
    struct seccomp_notif_resp resp = {};
    resp.id = held.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

bool HoldRunAt(const std::string &tool, long nr, HeldRun *h)
{
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), h->args.begin(), h->args.end());
    h->run = RunNotifiedOn(nr, argv, &h->listener);
    return h->run > 0 && HoldCall(h->listener, 30, &h->req);
}

void LetCallsGoOn(int listener, const struct seccomp_notif &held, pid_t run)
{
    struct seccomp_notif req = held;
    bool bHeld = true;
    for (double deadline = Now() + 60; Now() < deadline;) {
        if (bHeld)
            LetCallGoOn(listener, req);
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == run)
            break;
        bHeld = HoldCall(listener, 0.05, &req);
    }
    close(listener);
}

int EndAsItsIdPassesOn(const std::string &tool, const std::string &name, pid_t found, const std::string &copy,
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

int NotifyOnAny(const std::vector<long> &nrs)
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

std::string PathOfCall(const struct seccomp_notif &req, int iPath)
{
    char szPath[256] = {};
    struct iovec local = {szPath, sizeof szPath - 1};
    struct iovec remote = {reinterpret_cast<void *>(req.data.args[iPath]), sizeof szPath - 1};
    return process_vm_readv(static_cast<pid_t>(req.pid), &local, 1, &remote, 1, 0) > 0 ? szPath : "";
}

int SearchAsItsIdPasses(const std::string &tool, const std::string &name, pid_t found, const std::string &path,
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
        LetCallGoOn(listener, req);
    }
    close(listener);
    int status = WaitFor(run, 30);
    if (!bPassed)
        return kNotReached;
    return other == found ? status : kIdNotGiven;
}
