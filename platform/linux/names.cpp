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

#include <fcntl.h>
#include <limits.h>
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

// Reads up to cb - 1 bytes of a file in the process's directory into buf,
// NUL-terminated; their count, or -1.
ssize_t ReadProcessFile(const ProcessHandle *p, const char *szFile, char *buf, size_t cb)
{
    int fd = openat(p->dirfd, szFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t cbRead = read(fd, buf, cb - 1);
    close(fd);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

// Whether the process runs a program of its own: not a kernel thread, and
// not ended. A process whose first thread has ended still runs while any
// other does.
bool IsRunningProgram(const ProcessHandle *p)
{
    char szStat[1024];
    if (ReadProcessFile(p, "stat", szStat, sizeof szStat) <= 0)
        return false;
    // pid (comm) state ppid pgrp session tty_nr tpgid flags ... num_threads;
    // comm may hold ") ", so the fields start after the last ')'.
    const char *pch = strrchr(szStat, ')');
    if (pch == nullptr || pch[1] != ' ')
        return false;
    char state = pch[2];
    char *end = const_cast<char *>(pch + 3);
    unsigned long fields[18];
    for (unsigned long &field : fields)
        field = strtoul(end, &end, 10);
    unsigned long flags = fields[5], threads = fields[16];
    if (flags & kKernelThreadFlag)
        return false;
    return (state != 'Z' && state != 'X') || threads > 1;
}

// Puts the path of the process's executable into szPath; its length, or -1.
// Once the file has been removed or replaced, Linux adds " (deleted)" to the
// path; that is dropped, so that a program whose file an upgrade replaced
// still goes by its name. A file whose name really ends so keeps it, since
// its link count is not 0.
ssize_t ReadExecutablePath(ProcessHandle *p, char *szPath, size_t cbPath)
{
    ssize_t cch = readlinkat(p->dirfd, "exe", szPath, cbPath);
    if (cch < 0 || static_cast<size_t>(cch) >= cbPath)
        return -1;
    szPath[cch] = '\0';
    p->bImageRead = true;

    static const char kDeleted[] = " (deleted)";
    const ssize_t cchDeleted = sizeof kDeleted - 1;
    struct stat st;
    if (cch > cchDeleted && memcmp(szPath + cch - cchDeleted, kDeleted, cchDeleted) == 0 &&
        fstatat(p->dirfd, "exe", &st, 0) == 0 && st.st_nlink == 0) {
        cch -= cchDeleted;
        szPath[cch] = '\0';
    }
    return cch;
}

const char *BaseName(const char *szPath)
{
    const char *pch = strrchr(szPath, '/');
    return pch != nullptr ? pch + 1 : szPath;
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
    ssize_t cbRead = ReadProcessFile(p, "cmdline", buf, cb);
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
    ssize_t cch = p != nullptr ? ReadProcessFile(p, "comm", szComm, sizeof szComm) : -1;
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
