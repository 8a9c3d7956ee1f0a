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
// the names it was started by (ReadStartNames): comm, or where comm
// is cut, the words of the command line that it may have been cut from.
#include "linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The one module of a process that we know of: its executable.
char g_mainModule;
HMODULE const kMainModule = reinterpret_cast<HMODULE>(&g_mainModule);

// Once the executable has been removed or replaced, Linux adds " (deleted)"
// to its path. That is dropped, so that a program whose file an upgrade
// replaced still goes by its name, unless a file of the path as shown is
// the running executable itself: a file really named so. Another link to
// the file proves nothing. szDir is the process's /proc folder, or one of
// its threads'. Answers whether it had to look at the files.
bool DropDeleted(const char *szDir, char *szPath, ssize_t *pcch)
{
    static const char kDeleted[] = " (deleted)";
    const ssize_t cchDeleted = sizeof kDeleted - 1;
    if (*pcch <= cchDeleted || memcmp(szPath + *pcch - cchDeleted, kDeleted, cchDeleted) != 0)
        return false;
    char szExe[PATH_MAX];
    JoinPath(szDir, "exe", szExe, sizeof szExe);
    struct stat stShown, stRunning;
    if (lstat(szPath, &stShown) == 0 && stat(szExe, &stRunning) == 0 && stShown.st_dev == stRunning.st_dev &&
        stShown.st_ino == stRunning.st_ino)
        return true;
    *pcch -= cchDeleted;
    szPath[*pcch] = '\0';
    return true;
}

// The base name of a path longer than PATH_MAX, which readlink cannot give:
// from the process's memory map, whose lines name the files mapped in full,
// the executable's among them. Each line holds "start-end perms offset
// dev inode path"; the executable's is the one with its inode (stacked file
// systems show another device there). Puts the name into szName; its
// length, or -1.
ssize_t ReadMappedBaseName(const char *szDir, char *szName, size_t cbName)
{
    char szFile[PATH_MAX];
    struct stat st;
    if (!JoinPath(szDir, "exe", szFile, sizeof szFile) || stat(szFile, &st) != 0 ||
        !JoinPath(szDir, "maps", szFile, sizeof szFile))
        return -1;
    // Read whole, since the line wanted may be of any length.
    char *pMaps = ReadFileOfAnyLength(szFile);
    ssize_t cch = -1;
    if (pMaps != nullptr) {
        for (char *line = pMaps; cch < 0 && *line != '\0';) {
            char *end = strchr(line, '\n');
            if (end != nullptr)
                *end = '\0';
            const char *field = SkipFields(line, 4);
            unsigned long long ino = 0;
            char *path = nullptr;
            if (field != nullptr && ParseDecimal(&field, ~0ULL, &ino)) {
                while (*field == ' ')
                    ++field;
                path = const_cast<char *>(field);
            }
            if (path != nullptr && ino == static_cast<unsigned long long>(st.st_ino) && *path == '/') {
                ssize_t cchPath = static_cast<ssize_t>(strlen(path));
                DropDeleted(szDir, path, &cchPath);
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
    FreeBlock(pMaps);
    return cch;
}

// Puts the path of the executable that the process of the /proc folder
// szDir runs into szPath: in full, or for a path longer than PATH_MAX its
// base name alone. Its length, or -1 with errno set. Sets *pbOneRead when
// the name is what the one read of the link gave.
ssize_t ReadImagePath(const char *szDir, char *szPath, size_t cbPath, bool *pbOneRead)
{
    char szExe[PATH_MAX];
    JoinPath(szDir, "exe", szExe, sizeof szExe);
    ssize_t cch = readlink(szExe, szPath, cbPath);
    *pbOneRead = false;
    if (cch < 0 && errno == ENAMETOOLONG)
        return ReadMappedBaseName(szDir, szPath, cbPath);
    if (cch < 0 || static_cast<size_t>(cch) >= cbPath)
        return -1;
    szPath[cch] = '\0';
    *pbOneRead = !DropDeleted(szDir, szPath, &cch);
    return cch;
}

// Whether the process shows a memory of its own, so that it is neither a
// kernel thread nor ended: its executable's name was read, or, where the
// link is refused to the caller (another user's process; a kernel
// thread's too, which has none), its command line, read from that memory,
// holds something. That read is needed for its script anyway, and costs
// less than its stat's. Where the link is missing, the memory is too; so
// it is where the first thread has ended, though the others run.
bool HasOwnMemory(ProcessHandle *p)
{
    return p->bImageRead || (!p->bNoExeLink && HasCommandLine(p));
}

// Whether the process runs a program of its own: not a kernel thread, and
// not ended. A process whose first thread has ended still runs while any
// other does.
bool IsRunningProgram(ProcessHandle *p)
{
    if (HasOwnMemory(p))
        return true;
    // Showing none, kthreadd's child is a kernel thread, or a helper program
    // not yet past its exec, or has ended.
    if (IsKthreaddOrChild(p->pid))
        return false;
    const ProcessStat *stat = StatOf(p);
    return stat != nullptr && !IsKernelThread(*stat) && !HasEnded(*stat);
}

// The executable of a process whose first thread has ended, read through
// one of the threads that still run.
ssize_t ReadLiveThreadImagePath(ProcessHandle *p, char *szPath, size_t cbPath)
{
    char szTasks[kProcPathSize];
    ProcPath(p, "task", szTasks, sizeof szTasks);
    int fd = OpenFile(szTasks, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    FolderEntries entries;
    BeginEntries(&entries, fd);
    ssize_t cch = -1;
    for (const char *szTid; cch < 0 && (szTid = NextEntry(&entries)) != nullptr;) {
        const char *pch = szTid;
        unsigned long long tid;
        char szThread[320];
        bool bOneRead;
        if (ParseDecimal(&pch, INT32_MAX, &tid) && *pch == '\0' && tid != static_cast<unsigned long long>(p->pid) &&
            JoinPath(szTasks, szTid, szThread, sizeof szThread))
            cch = ReadImagePath(szThread, szPath, cbPath, &bOneRead);
    }
    close(fd);
    return cch;
}

} // namespace

// A lookup that cannot read the module's name asks for the image's, which
// is the same file's: a link that could not be read is not read again.
ssize_t linux_process::ReadExecutablePath(ProcessHandle *p, char *szPath, size_t cbPath)
{
    if (p->bImageUnreadable)
        return -1;
    char szDir[kProcDirSize];
    ProcDir(p->pid, szDir);
    bool bOneRead;
    ssize_t cch = ReadImagePath(szDir, szPath, cbPath, &bOneRead);
    p->bNoExeLink = cch < 0 && errno == ENOENT;
    // The first thread's memory goes with it; the others share another.
    if (p->bNoExeLink && IsRunningProgram(p) && StatOf(p)->state == 'Z') {
        cch = ReadLiveThreadImagePath(p, szPath, cbPath);
        bOneRead = false;
    }
    // One read is of one process; a name made of more is the held one's
    // only once that is seen after them.
    if (cch >= 0 && !bOneRead && !IsStillHeld(p))
        cch = -1;
    p->bImageRead = cch >= 0;
    p->bImageUnreadable = cch < 0;
    return cch;
}

namespace {

// The full names that a comm of 15 characters may have been cut from. A
// program's command line is as its caller gave it, and begins with the
// path given to exec; for a #! script the kernel writes it: the
// interpreter's path, the argument of the #! line if it has one, then the
// path given to exec. So the base name of the first word that begins with
// the cut comm is a name, and so is that of the second or third, which is
// the script's path where the process is a script. Puts them into lpNames;
// their length, or 0 when no word fits, as when the process rewrote its
// arguments.
DWORD FindUncutNames(ProcessHandle *p, const char *szComm, char *lpNames, DWORD nSize)
{
    DWORD cch = 0;
    bool bFirstDone = false, bScriptDone = false;
    for (int i = 0; i < 3; ++i) {
        const char *szWord = CommandLineWord(p, i);
        if (szWord == nullptr)
            break;
        const char *szBase = BaseName(szWord);
        bool &bDone = i == 0 ? bFirstDone : bScriptDone;
        if (!bDone && strncmp(szBase, szComm, kCommLength) == 0)
            bDone = AddName(szBase, lpNames, nSize, &cch);
    }
    // The command line is the held process's only if that is seen after it.
    return cch > 0 && IsStillHeld(p) ? cch : 0;
}

} // namespace

namespace linux_process {

bool RunsProgram(ProcessHandle *p)
{
    return IsRunningProgram(p);
}

} // namespace linux_process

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

DWORD ReadStartNames(HANDLE hProcess, char *lpNames, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    if (p == nullptr || nSize < 2)
        return 0;
    // Kernel threads have a comm, and ended processes keep theirs; neither
    // runs a program. Where the process showed a memory of its own, the
    // read of comm through the held file shows what was read of that
    // memory to be the held process's too; else the stat told, and gives
    // comm in the same read.
    if (!IsRunningProgram(p))
        return 0;
    char szComm[kCommSize];
    ssize_t cchComm;
    if (HasOwnMemory(p)) {
        cchComm = ReadHeldComm(p, szComm, sizeof szComm);
        if (cchComm <= 1 || szComm[cchComm - 1] != '\n')
            return 0;
        szComm[--cchComm] = '\0';
    } else {
        cchComm = static_cast<ssize_t>(strlen(StatOf(p)->comm));
        memcpy(szComm, StatOf(p)->comm, static_cast<size_t>(cchComm) + 1);
    }
    lpNames[0] = '\0';
    DWORD cch = 0;
    if (static_cast<size_t>(cchComm) < kCommLength)
        AddName(szComm, lpNames, nSize, &cch);
    else
        cch = FindUncutNames(p, szComm, lpNames, nSize);
    return cch;
}
