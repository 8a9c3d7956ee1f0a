// Opening and closing processes, and reading through the file a handle
// holds.
#include "linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

namespace {

// Room for the handles open at one time, in each thread; the tool holds two
// at most: the lookup's of the process found, and the one that ends it.
thread_local ProcessHandle g_aHandles[4];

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

void ProcPath(const ProcessHandle *p, const char *szFile, char *szPath, size_t cbPath)
{
    ProcPidPath(p->pid, szFile, szPath, cbPath);
}

ssize_t ReadHeldComm(const ProcessHandle *p, char *buf, size_t cb)
{
    ssize_t cbRead = pread(p->commfd, buf, cb - 1, 0);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

bool IsStillHeld(const ProcessHandle *p)
{
    char szComm[kCommSize];
    return ReadHeldComm(p, szComm, sizeof szComm) > 0;
}

} // namespace linux_process

using namespace linux_process;

namespace {

int OpenComm(pid_t pid)
{
    char szPath[kProcPathSize];
    ProcPidPath(pid, "comm", szPath, sizeof szPath);
    return OpenFile(szPath, O_RDONLY);
}

// A pidfd for pid, or -1. Kernels before 5.3 have no pidfd_open (ENOSYS),
// and seccomp filters written before it refuse it (ENOSYS or EPERM, which
// pidfd_open itself never gives): then no pidfd is asked for again. Any
// other failure is the process's (gone, or another refusal): the handle
// is not opened.
int OpenPidfd(pid_t pid)
{
    if (g_bNoPidfds)
        return -1;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && (errno == ENOSYS || errno == EPERM))
        g_bNoPidfds = true;
    return pidfd;
}

// The comm file of pid, for a new handle: a copy of another open handle's,
// which holds the process that was looked up, where there is one; else
// that of whichever process has the id now.
int HoldComm(pid_t pid)
{
    for (const ProcessHandle &other : g_aHandles)
        if (other.bOpen && other.pid == pid)
            return fcntl(other.commfd, F_DUPFD_CLOEXEC, 0);
    return OpenComm(pid);
}

} // namespace

// Granted wherever the process's comm file can be opened; whether a name
// can be read shows when it is read, as the kernel decides for each file.
// Handles are never inherited.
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
    const bool bEnds = dwDesiredAccess & (PROCESS_TERMINATE | SYNCHRONIZE);
    p->dwAccess = dwDesiredAccess;
    p->pid = pid;
    p->commfd = HoldComm(pid);
    p->pidfd = -1;
    p->bImageRead = p->bImageUnreadable = p->bNoExeLink = p->bStatRead = p->bCommandLineRead = false;
    bool bOk = p->commfd >= 0;
    // A handle that ends the process, or waits for its end, holds a pidfd:
    // that of whichever process has the id when it is opened, which is the
    // held one if that is still there afterwards.
    if (bOk && bEnds) {
        p->pidfd = OpenPidfd(pid);
        bOk = (p->pidfd >= 0 || g_bNoPidfds) && IsStillHeld(p);
    }
    if (!bOk) {
        if (p->commfd >= 0)
            close(p->commfd);
        if (p->pidfd >= 0)
            close(p->pidfd);
        return NULL;
    }
    // As on Windows, query rights bring limited query rights.
    if (dwDesiredAccess & PROCESS_QUERY_INFORMATION)
        p->dwAccess |= PROCESS_QUERY_LIMITED_INFORMATION;
    p->bOpen = true;
    return p;
}

BOOL CloseHandle(HANDLE hObject)
{
    ProcessHandle *p = LookupHandle(hObject, 0);
    if (p == nullptr)
        return FALSE;
    p->bOpen = false;
    bool bClosed = close(p->commfd) == 0;
    if (p->pidfd >= 0)
        bClosed &= close(p->pidfd) == 0;
    return bClosed;
}
