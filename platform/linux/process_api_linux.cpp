// The process services of process_api.h on Linux, over /proc and pidfds.
//
// A handle holds a pidfd, which keeps naming the process it was opened for
// even after its id has been reused.
//
// A process's name is the base name of /proc/<id>/exe, the executable file
// it runs. Linux keeps two other names that will not do: comm is cut at 15
// characters and can be set by the process, and cmdline is whatever the
// process put into its arguments.
//
// /proc/<id>/exe is reached through the id, not the pidfd, so every read is
// confirmed afterwards: while the pidfd's process still runs, the id cannot
// belong to another.
#include "process_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct ProcessHandle {
    bool bOpen;
    int pidfd;
    pid_t pid;
    DWORD dwAccess;
};

// Room for the handles open at one time; the tool holds one at most.
ProcessHandle g_aHandles[8];

// The one module of a process that we know of: its executable.
char g_mainModule;
HMODULE const kMainModule = reinterpret_cast<HMODULE>(&g_mainModule);

const DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

// The open handle h, when it was opened with all of dwRights; else null.
ProcessHandle *Lookup(HANDLE h, DWORD dwRights)
{
    for (ProcessHandle &p : g_aHandles)
        if (h == &p && p.bOpen && (p.dwAccess & dwRights) == dwRights)
            return &p;
    return nullptr;
}

// Whether the pidfd's process still runs. A pidfd becomes readable when its
// process ends, and polling it needs no right over the process.
bool IsRunning(int pidfd)
{
    struct pollfd pfd = {pidfd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
}

// Puts the path of the process's executable into szPath; its length, or -1.
// Once the file has been removed or replaced, Linux adds " (deleted)" to the
// path; that is dropped, so that a program whose file an upgrade replaced
// still goes by its name. A file whose name really ends so keeps it, since
// its link count is not 0.
ssize_t ReadExecutablePath(pid_t pid, char *szPath, size_t cbPath)
{
    char szLink[32];
    snprintf(szLink, sizeof szLink, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t cch = readlink(szLink, szPath, cbPath);
    if (cch < 0 || static_cast<size_t>(cch) >= cbPath)
        return -1;
    szPath[cch] = '\0';

    static const char kDeleted[] = " (deleted)";
    const ssize_t cchDeleted = sizeof kDeleted - 1;
    struct stat st;
    if (cch > cchDeleted && memcmp(szPath + cch - cchDeleted, kDeleted, cchDeleted) == 0 &&
        stat(szLink, &st) == 0 && st.st_nlink == 0) {
        cch -= cchDeleted;
        szPath[cch] = '\0';
    }
    return cch;
}

// The executable's path, when it is confirmed to be the handle's process's.
ssize_t ReadConfirmedPath(const ProcessHandle *p, char *szPath, size_t cbPath)
{
    ssize_t cch = ReadExecutablePath(p->pid, szPath, cbPath);
    return cch >= 0 && IsRunning(p->pidfd) ? cch : -1;
}

// The id that a /proc entry's name spells, or 0 when it spells none.
DWORD ParseId(const char *szName)
{
    uint64_t id = 0;
    for (const char *pch = szName; *pch != '\0'; ++pch) {
        if (*pch < '0' || *pch > '9')
            return 0;
        id = id * 10 + static_cast<uint64_t>(*pch - '0');
        if (id > INT32_MAX)
            return 0;
    }
    return static_cast<DWORD>(id);
}

} // namespace

BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded)
{
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;

    const DWORD cMax = cb / sizeof(DWORD);
    DWORD n = 0;
    BOOL bOk = TRUE;
    alignas(struct dirent64) char buf[16384];
    while (n < cMax) {
        ssize_t cbRead = getdents64(fd, buf, sizeof buf);
        if (cbRead <= 0) {
            bOk = cbRead == 0;
            break;
        }
        for (ssize_t off = 0; off < cbRead && n < cMax;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += d->d_reclen;
            DWORD id = ParseId(d->d_name);
            if (id != 0)
                lpidProcess[n++] = id;
        }
    }
    close(fd);

    if (bOk)
        *lpcbNeeded = n * sizeof(DWORD);
    return bOk;
}

// Query and read rights are refused where Linux would not let the caller read
// the executable's link, as Windows refuses them for a process the caller may
// not read. Terminate rights are the pidfd alone: a refusal shows when the
// signal is sent. Pidfds are never inherited.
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
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return NULL;
    if (dwDesiredAccess & (kQueryRights | PROCESS_QUERY_LIMITED_INFORMATION)) {
        char szPath[PATH_MAX];
        if (ReadExecutablePath(pid, szPath, sizeof szPath) < 0) {
            close(pidfd);
            return NULL;
        }
    }
    // As on Windows, query rights bring limited query rights.
    if (dwDesiredAccess & PROCESS_QUERY_INFORMATION)
        dwDesiredAccess |= PROCESS_QUERY_LIMITED_INFORMATION;
    *p = ProcessHandle{true, pidfd, pid, dwDesiredAccess};
    return p;
}

BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, DWORD *lpcbNeeded)
{
    ProcessHandle *p = Lookup(hProcess, kQueryRights);
    if (p == nullptr || !IsRunning(p->pidfd))
        return FALSE;
    if (cb >= sizeof(HMODULE))
        *lphModule = kMainModule;
    *lpcbNeeded = sizeof(HMODULE);
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char *lpBaseName, DWORD nSize)
{
    ProcessHandle *p = Lookup(hProcess, kQueryRights);
    char szPath[PATH_MAX];
    if (p == nullptr || hModule != kMainModule || nSize == 0 || ReadConfirmedPath(p, szPath, sizeof szPath) < 0)
        return 0;
    const char *szBase = strrchr(szPath, '/');
    szBase = szBase != nullptr ? szBase + 1 : szPath;
    size_t cch = strlen(szBase);
    if (cch > nSize - 1)
        cch = nSize - 1;
    memcpy(lpBaseName, szBase, cch);
    lpBaseName[cch] = '\0';
    return static_cast<DWORD>(cch);
}

DWORD GetProcessImageFileNameA(HANDLE hProcess, char *lpImageFileName, DWORD nSize)
{
    ProcessHandle *p = Lookup(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    char szPath[PATH_MAX];
    ssize_t cch = p != nullptr ? ReadConfirmedPath(p, szPath, sizeof szPath) : -1;
    if (cch < 0 || static_cast<size_t>(cch) >= nSize)
        return 0;
    memcpy(lpImageFileName, szPath, static_cast<size_t>(cch) + 1);
    return static_cast<DWORD>(cch);
}

// A process cannot be given an exit code from outside on Linux: it ends by
// SIGKILL, which its parent sees as death by signal 9.
BOOL TerminateProcess(HANDLE hProcess, UINT)
{
    ProcessHandle *p = Lookup(hProcess, PROCESS_TERMINATE);
    return p != nullptr && syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0;
}

BOOL CloseHandle(HANDLE hObject)
{
    ProcessHandle *p = Lookup(hObject, 0);
    if (p == nullptr)
        return FALSE;
    p->bOpen = false;
    return close(p->pidfd) == 0;
}

// The list of a big host does not fit the tool's first buffer; the larger
// ones come from the C heap.
HANDLE GetProcessHeap()
{
    static char s_heap;
    return &s_heap;
}

void *HeapAlloc(HANDLE, DWORD, SIZE_T dwBytes)
{
    return malloc(dwBytes);
}

BOOL HeapFree(HANDLE, DWORD, void *lpMem)
{
    free(lpMem);
    return TRUE;
}
