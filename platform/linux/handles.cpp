// Opening and closing processes, and reading what a handle holds.
#include "linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

namespace {

// Room for the handles open at one time; the tool holds one at most.
ProcessHandle g_aHandles[8];

// Whether the kernel gives no pidfds: decided on the first pidfd_open that
// fails with ENOSYS or EPERM.
bool g_bNoPidfds = false;

} // namespace

ProcessHandle *LookupHandle(HANDLE h, DWORD dwRights)
{
    for (ProcessHandle &p : g_aHandles)
        if (h == &p && p.bOpen && (p.dwAccess & dwRights) == dwRights)
            return &p;
    return nullptr;
}

ssize_t ReadProcessFile(int dirfd, const char *szFile, char *buf, size_t cb)
{
    int fd = openat(dirfd, szFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t cbRead = read(fd, buf, cb - 1);
    close(fd);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

bool ReadStat(int dirfd, ProcessStat *stat)
{
    char szStat[1024];
    if (ReadProcessFile(dirfd, "stat", szStat, sizeof szStat) <= 0)
        return false;
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice num_threads
    // itrealvalue starttime; comm may hold ") ", so the fields start after
    // the last ')'.
    const char *pch = strrchr(szStat, ')');
    if (pch == nullptr || pch[1] != ' ' || pch[2] == '\0')
        return false;
    stat->state = pch[2];
    char *end = const_cast<char *>(pch + 3);
    unsigned long long fields[19];
    for (unsigned long long &field : fields)
        field = strtoull(end, &end, 10);
    stat->flags = static_cast<unsigned long>(fields[5]);
    stat->threads = static_cast<long>(fields[16]);
    stat->startTime = fields[18];
    return true;
}

const ProcessStat *StatOf(ProcessHandle *p)
{
    if (!p->bStatRead)
        p->bStatRead = ReadStat(p->dirfd, &p->stat);
    return p->bStatRead ? &p->stat : nullptr;
}

} // namespace linux_process

using namespace linux_process;

namespace {

int OpenDirectory(pid_t pid)
{
    char szDir[32];
    snprintf(szDir, sizeof szDir, "/proc/%d", static_cast<int>(pid));
    return open(szDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A pidfd for pid, or -1. Kernels before 5.3 have no pidfd_open (ENOSYS),
// and seccomp filters written before it refuse it (ENOSYS or EPERM, which
// pidfd_open itself never gives): then no pidfd is asked for again.
int OpenPidfd(pid_t pid)
{
    if (g_bNoPidfds)
        return -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && (errno == ENOSYS || errno == EPERM))
        g_bNoPidfds = true;
    return pidfd;
}

} // namespace

// Query rights are granted wherever the process's directory can be opened;
// whether a name can be read shows when it is read, as the kernel decides
// for each file. Handles are never inherited.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId)
{
    if (dwProcessId == 0 || dwProcessId > INT32_MAX)
        return NULL;
    ProcessHandle *p = nullptr;
    for (ProcessHandle &slot : g_aHandles)
        if (!slot.bOpen) {
            p = &slot;
            break;
        }
    if (p == nullptr)
        return NULL;

    pid_t pid = static_cast<pid_t>(dwProcessId);
    ProcessHandle h = {true, dwDesiredAccess, pid, -1, -1, false, false, {}};
    // A handle that ends the process, or waits for its end, holds a pidfd;
    // without one, the directory and the start time that the signal
    // confirms first.
    bool bEnds = dwDesiredAccess & (PROCESS_TERMINATE | SYNCHRONIZE);
    if (bEnds)
        h.pidfd = OpenPidfd(pid);
    bool bNoPidfd = bEnds && h.pidfd < 0;
    bool bOk = !bNoPidfd || g_bNoPidfds;
    if (bOk && ((dwDesiredAccess & kAnyQueryRights) || bNoPidfd)) {
        h.dirfd = OpenDirectory(pid);
        bOk = h.dirfd >= 0 && (!bNoPidfd || StatOf(&h) != nullptr);
    }
    if (!bOk) {
        if (h.dirfd >= 0)
            close(h.dirfd);
        if (h.pidfd >= 0)
            close(h.pidfd);
        return NULL;
    }
    // As on Windows, query rights bring limited query rights.
    if (dwDesiredAccess & PROCESS_QUERY_INFORMATION)
        h.dwAccess |= PROCESS_QUERY_LIMITED_INFORMATION;
    *p = h;
    return p;
}

BOOL CloseHandle(HANDLE hObject)
{
    ProcessHandle *p = LookupHandle(hObject, 0);
    if (p == nullptr)
        return FALSE;
    p->bOpen = false;
    bool bClosed = true;
    if (p->dirfd >= 0)
        bClosed &= close(p->dirfd) == 0;
    if (p->pidfd >= 0)
        bClosed &= close(p->pidfd) == 0;
    return bClosed;
}
