// Opening and closing processes.
#include "linux_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

namespace {

// Room for the handles open at one time; the tool holds one at most.
ProcessHandle g_aHandles[8];

} // namespace

ProcessHandle *LookupHandle(HANDLE h, DWORD dwRights)
{
    for (ProcessHandle &p : g_aHandles)
        if (h == &p && p.bOpen && (p.dwAccess & dwRights) == dwRights)
            return &p;
    return nullptr;
}

} // namespace linux_process

using namespace linux_process;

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
    int dirfd = -1;
    if (dwDesiredAccess & kAnyQueryRights) {
        char szDir[32];
        snprintf(szDir, sizeof szDir, "/proc/%d", static_cast<int>(pid));
        dirfd = open(szDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return NULL;
    }
    int pidfd = -1;
    if (dwDesiredAccess & PROCESS_TERMINATE) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            if (dirfd >= 0)
                close(dirfd);
            return NULL;
        }
    }
    // As on Windows, query rights bring limited query rights.
    if (dwDesiredAccess & PROCESS_QUERY_INFORMATION)
        dwDesiredAccess |= PROCESS_QUERY_LIMITED_INFORMATION;
    *p = ProcessHandle{true, dwDesiredAccess, pid, dirfd, pidfd, false};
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
