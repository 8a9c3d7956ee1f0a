// A process's name: the base name of /proc/<id>/exe, the executable file it
// runs. Linux keeps two other names that will not do on their own: comm is
// cut at 15 characters and can be set by the process, and cmdline is
// whatever the process put into its arguments.
#include "linux_process.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The one module of a process that we know of: its executable.
char g_mainModule;
HMODULE const kMainModule = reinterpret_cast<HMODULE>(&g_mainModule);

// Puts the path of the process's executable into szPath; its length, or -1.
// Once the file has been removed or replaced, Linux adds " (deleted)" to the
// path; that is dropped, so that a program whose file an upgrade replaced
// still goes by its name. A file whose name really ends so keeps it, since
// its link count is not 0.
ssize_t ReadExecutablePath(const ProcessHandle *p, char *szPath, size_t cbPath)
{
    ssize_t cch = readlinkat(p->dirfd, "exe", szPath, cbPath);
    if (cch < 0 || static_cast<size_t>(cch) >= cbPath)
        return -1;
    szPath[cch] = '\0';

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
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    char szPath[PATH_MAX];
    ssize_t cch = p != nullptr ? ReadExecutablePath(p, szPath, sizeof szPath) : -1;
    if (cch < 0 || static_cast<size_t>(cch) >= nSize)
        return 0;
    memcpy(lpImageFileName, szPath, static_cast<size_t>(cch) + 1);
    return static_cast<DWORD>(cch);
}
