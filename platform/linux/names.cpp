// A process's names. Linux keeps three, and none will do alone:
//   - /proc/<id>/exe, the executable file it runs: the full name of the
//     file, but of the interpreter for a script, of the target for a
//     program started through a symbolic link, and readable only to a
//     caller who may inspect the process;
//   - comm, the base name of the path given to exec, so the link's name, or
//     the script's own: readable to everyone, but cut at 15 characters and
//     free for the process to change;
//   - cmdline, the arguments, free for the process to rewrite.
// So a process goes by its executable's name (GetModuleBaseNameA) and by
// the name it was started by (GetProcessStartNameA): comm, or where comm is
// cut, the word of the command line that it was cut from.
#include "linux_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The one module of a process that we know of: its executable.
char g_mainModule;
HMODULE const kMainModule = reinterpret_cast<HMODULE>(&g_mainModule);

// comm holds 15 characters; a longer name was cut to them.
const size_t kCommLength = 15;
// PF_KTHREAD in the flags of /proc/<id>/stat.
const unsigned long kKernelThreadFlag = 0x00200000;

const char *BaseName(const char *szPath)
{
    const char *pch = strrchr(szPath, '/');
    return pch != nullptr ? pch + 1 : szPath;
}

// Once the executable has been removed or replaced, Linux adds " (deleted)"
// to its path. That is dropped, so that a program whose file an upgrade
// replaced still goes by its name, unless a file of the path as shown is
// the running executable itself: a file really named so. Another link to
// the file proves nothing.
void DropDeleted(int dirfd, char *szPath, ssize_t *pcch)
{
    static const char kDeleted[] = " (deleted)";
    const ssize_t cchDeleted = sizeof kDeleted - 1;
    if (*pcch <= cchDeleted || memcmp(szPath + *pcch - cchDeleted, kDeleted, cchDeleted) != 0)
        return;
    struct stat stShown, stRunning;
    if (lstat(szPath, &stShown) == 0 && fstatat(dirfd, "exe", &stRunning, 0) == 0 &&
        stShown.st_dev == stRunning.st_dev && stShown.st_ino == stRunning.st_ino)
        return;
    *pcch -= cchDeleted;
    szPath[*pcch] = '\0';
}

// The base name of a path longer than PATH_MAX, which readlink cannot give:
// from the process's memory map, whose lines name the files mapped in full,
// the executable's among them. Each line holds "start-end perms offset
// dev inode path"; the executable's is the one with its inode (stacked file
// systems show another device there). Puts the name into szName; its
// length, or -1.
ssize_t ReadMappedBaseName(int dirfd, char *szName, size_t cbName)
{
    struct stat st;
    int fd = fstatat(dirfd, "exe", &st, 0) == 0 ? openat(dirfd, "maps", O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return -1;
    // Read whole, since the line wanted may be of any length.
    char *pMaps = nullptr;
    size_t cbMaps = 0, cbRoom = 0;
    bool bRead = false;
    for (;;) {
        if (cbRoom - cbMaps < 4096) {
            cbRoom = cbRoom == 0 ? 65536 : 2 * cbRoom;
            char *pMore = static_cast<char *>(realloc(pMaps, cbRoom + 1));
            if (pMore == nullptr)
                break;
            pMaps = pMore;
        }
        ssize_t cbRead = read(fd, pMaps + cbMaps, cbRoom - cbMaps);
        if (cbRead <= 0) {
            bRead = cbRead == 0;
            break;
        }
        cbMaps += static_cast<size_t>(cbRead);
    }
    close(fd);

    ssize_t cch = -1;
    if (bRead) {
        pMaps[cbMaps] = '\0';
        for (char *line = pMaps; cch < 0 && *line != '\0';) {
            char *end = strchr(line, '\n');
            if (end != nullptr)
                *end = '\0';
            unsigned long long ino = 0;
            int cchFields = 0;
            char *path = nullptr;
            if (sscanf(line, "%*s %*s %*s %*s %llu %n", &ino, &cchFields) == 1 && cchFields > 0)
                path = line + cchFields;
            if (path != nullptr && ino == static_cast<unsigned long long>(st.st_ino) && *path == '/') {
                ssize_t cchPath = static_cast<ssize_t>(strlen(path));
                DropDeleted(dirfd, path, &cchPath);
                const char *szBase = BaseName(path);
                size_t cchBase = strlen(szBase);
                if (cchBase > 0 && cchBase < cbName) {
                    memcpy(szName, szBase, cchBase + 1);
                    cch = static_cast<ssize_t>(cchBase);
                }
            }
            line = end != nullptr ? end + 1 : line + strlen(line);
        }
    }
    free(pMaps);
    return cch;
}

// Puts the path of the executable that the directory dirfd's process runs
// into szPath: in full, or for a path longer than PATH_MAX its base name
// alone. Its length, or -1 with errno set.
ssize_t ReadImagePath(int dirfd, char *szPath, size_t cbPath)
{
    ssize_t cch = readlinkat(dirfd, "exe", szPath, cbPath);
    if (cch < 0 && errno == ENAMETOOLONG)
        return ReadMappedBaseName(dirfd, szPath, cbPath);
    if (cch < 0 || static_cast<size_t>(cch) >= cbPath)
        return -1;
    szPath[cch] = '\0';
    DropDeleted(dirfd, szPath, &cch);
    return cch;
}

// Whether the process runs a program of its own: not a kernel thread, and
// not ended. A process whose first thread has ended still runs while any
// other does.
bool IsRunningProgram(ProcessHandle *p)
{
    const ProcessStat *stat = StatOf(p);
    if (stat == nullptr || (stat->flags & kKernelThreadFlag))
        return false;
    return (stat->state != 'Z' && stat->state != 'X') || stat->threads > 1;
}

// The executable of a process whose first thread has ended, read through
// one of the threads that still run.
ssize_t ReadLiveThreadImagePath(ProcessHandle *p, char *szPath, size_t cbPath)
{
    int taskfd = openat(p->dirfd, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = taskfd >= 0 ? fdopendir(taskfd) : nullptr;
    if (d == nullptr) {
        if (taskfd >= 0)
            close(taskfd);
        return -1;
    }
    ssize_t cch = -1;
    for (struct dirent *e; cch < 0 && (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || atoi(e->d_name) == p->pid)
            continue;
        int threadfd = openat(dirfd(d), e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (threadfd >= 0) {
            cch = ReadImagePath(threadfd, szPath, cbPath);
            close(threadfd);
        }
    }
    closedir(d);
    return cch;
}

// The executable's path, as ReadImagePath gives it, of the handle's
// process; its length, or -1.
ssize_t ReadExecutablePath(ProcessHandle *p, char *szPath, size_t cbPath)
{
    ssize_t cch = ReadImagePath(p->dirfd, szPath, cbPath);
    // The first thread's memory goes with it; the others share another.
    if (cch < 0 && errno == ENOENT && IsRunningProgram(p) && StatOf(p)->state == 'Z')
        cch = ReadLiveThreadImagePath(p, szPath, cbPath);
    p->bImageRead = cch >= 0;
    return cch;
}

// Copies szName into lpName of nSize characters; its length, or 0 when it
// does not fit whole.
DWORD CopyName(const char *szName, char *lpName, DWORD nSize)
{
    size_t cch = strlen(szName);
    if (cch == 0 || cch >= nSize)
        return 0;
    memcpy(lpName, szName, cch + 1);
    return static_cast<DWORD>(cch);
}

// The full name that a comm of 15 characters was cut from: the base name of
// the first of the command line's first three words that begins with it.
// The first word is the path given to exec; for a script it is the
// interpreter's, and the script's path follows it, after an argument of
// the interpreter's if its #! line gives one. Null when no word fits, as
// when the process rewrote its arguments.
const char *FindUncutName(const ProcessHandle *p, const char *szComm, char *buf, size_t cb)
{
    ssize_t cbRead = ReadProcessFile(p->dirfd, "cmdline", buf, cb);
    const char *pch = buf;
    // Only words that end within what was read are whole.
    for (int i = 0; i < 3 && cbRead > 0 && pch < buf + cbRead; ++i) {
        size_t cch = strlen(pch);
        if (pch + cch == buf + cbRead)
            break;
        const char *szBase = BaseName(pch);
        if (strncmp(szBase, szComm, kCommLength) == 0)
            return szBase;
        pch += cch + 1;
    }
    return nullptr;
}

} // namespace

BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, DWORD *lpcbNeeded)
{
    if (LookupHandle(hProcess, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ) == nullptr)
        return FALSE;
    if (cb >= sizeof(HMODULE))
        *lphModule = kMainModule;
    *lpcbNeeded = sizeof(HMODULE);
    return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char *lpBaseName, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    char szPath[PATH_MAX];
    if (p == nullptr || hModule != kMainModule || nSize == 0 || ReadExecutablePath(p, szPath, sizeof szPath) < 0)
        return 0;
    const char *szBase = BaseName(szPath);
    size_t cch = strlen(szBase);
    if (cch > nSize - 1)
        cch = nSize - 1;
    memcpy(lpBaseName, szBase, cch);
    lpBaseName[cch] = '\0';
    return static_cast<DWORD>(cch);
}

// The path in full where it can be read, else the base name alone.
DWORD GetProcessImageFileNameA(HANDLE hProcess, char *lpImageFileName, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    char szPath[PATH_MAX];
    ssize_t cch = p != nullptr ? ReadExecutablePath(p, szPath, sizeof szPath) : -1;
    if (cch < 0 || static_cast<size_t>(cch) >= nSize)
        return 0;
    memcpy(lpImageFileName, szPath, static_cast<size_t>(cch) + 1);
    return static_cast<DWORD>(cch);
}

DWORD GetProcessStartNameA(HANDLE hProcess, char *lpName, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    char szComm[64];
    ssize_t cch = p != nullptr ? ReadProcessFile(p->dirfd, "comm", szComm, sizeof szComm) : -1;
    if (cch <= 1 || szComm[cch - 1] != '\n')
        return 0;
    szComm[--cch] = '\0';
    // Kernel threads have a comm, and ended processes keep theirs; neither
    // runs a program. Where the executable could be read, it runs one.
    if (!p->bImageRead && !IsRunningProgram(p))
        return 0;
    if (static_cast<size_t>(cch) < kCommLength)
        return CopyName(szComm, lpName, nSize);
    char szCmdline[3 * PATH_MAX];
    const char *szUncut = FindUncutName(p, szComm, szCmdline, sizeof szCmdline);
    return szUncut != nullptr ? CopyName(szUncut, lpName, nSize) : 0;
}
