#include "processes.h"

#include <dirent.h>
#include <limits.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int WaitFor(pid_t pid, double seconds)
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

std::string ReadLink(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t cch = readlink(path.c_str(), buf, sizeof buf);
    return cch > 0 ? std::string(buf, static_cast<size_t>(cch)) : "";
}

char StateOf(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = 0;
    if (f != nullptr && fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = 0;
    if (f != nullptr)
        fclose(f);
    return state;
}

std::string KernelThreadComm(pid_t pid)
{
    // The kernel's PF_KTHREAD, in the flags of the stat line: pid (comm)
    // state ppid pgrp session tty tpgid flags.
    const unsigned kKernelThread = 0x00200000;
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    unsigned flags = 0;
    size_t end = stat.rfind(')');
    if (end == std::string::npos || sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %u", &flags) != 1 ||
        !(flags & kKernelThread))
        return "";
    std::string comm = ReadText("/proc/" + std::to_string(pid) + "/comm");
    return comm.substr(0, comm.find('\n'));
}

std::vector<int> ListedAt(const std::vector<pid_t> &pids, int &count)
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

long StartWithId(pid_t pid, const char *path, const char *arg)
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

std::string WhyNot(int status)
{
    switch (status) {
    case kNotStarted: return "a process the case needs did not start";
    case kNotSetUp: return "the rights, filter or mounts the case needs could not be made";
    case kNotReached: return "a process did not come to the state the case waits for";
    case kIdNotGiven: return "the kernel would not give a process the id asked for";
    case kNoUserNamespace: return "the system refuses a user namespace of its own";
    case kNoPrivateProc: return "cannot make a PID namespace with a /proc of its own";
    default: return status >= 0 && (status & kOtherEnded) ? "a process that had to run on was ended" : "";
    }
}
