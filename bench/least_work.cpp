// The least work a scan of the processes can do, which the tool is
// measured against. It answers nothing.
//
// On Linux: one read of each name a process goes by (its executable's link
// and its comm), nothing else; with "command-lines", a read of the command
// line too, whose words name the script an interpreter runs. Files are
// opened by openat, which unlike the C library's open takes one call. On Windows: the tool's own algorithm without
// its comparisons: every listed process opened for query and read and its
// first module's base name read, or where that is refused or fails, its
// image file's name, as the tool reads them; given a name, where a process
// of it is listed (SayWhereListed).
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <string.h>

static DWORD aProcesses[65536];

// With a name, bench/run's check that a process of it is listed last:
// prints where the first process of that module name is listed, from 1,
// and how many processes are, this one left out: "K N" (K 0 where none is).
static int SayWhereListed(const char *szWanted, DWORD cProcesses)
{
    DWORD at = 0, cOthers = 0;
    for (DWORD i = 0; i < cProcesses; ++i) {
        if (aProcesses[i] == GetCurrentProcessId())
            continue;
        ++cOthers;
        if (at != 0)
            continue;
        char szName[MAX_PATH] = "";
        HMODULE hMod;
        DWORD cb;
        HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, aProcesses[i]);
        if (hProcess != NULL && EnumProcessModules(hProcess, &hMod, sizeof hMod, &cb) &&
            GetModuleBaseNameA(hProcess, hMod, szName, MAX_PATH) > 0 && _stricmp(szName, szWanted) == 0)
            at = cOthers;
        if (hProcess != NULL)
            CloseHandle(hProcess);
    }
    printf("%lu %lu\n", static_cast<unsigned long>(at), static_cast<unsigned long>(cOthers));
    return 0;
}

int main(int argc, char *argv[])
{
    DWORD cbNeeded;
    if (!EnumProcesses(aProcesses, sizeof aProcesses, &cbNeeded))
        return 2;
    if (argc > 1)
        return SayWhereListed(argv[1], cbNeeded / sizeof(DWORD));
    DWORD cchRead = 0;
    for (DWORD i = 0; i < cbNeeded / sizeof(DWORD); ++i) {
        WCHAR szName[MAX_PATH], szImage[1024];
        HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, aProcesses[i]);
        if (hProcess != NULL) {
            HMODULE hMod;
            DWORD cb;
            if (EnumProcessModules(hProcess, &hMod, sizeof hMod, &cb))
                cchRead += GetModuleBaseNameW(hProcess, hMod, szName, MAX_PATH);
            else
                cchRead += GetProcessImageFileNameW(hProcess, szImage, 1024);
            CloseHandle(hProcess);
        } else if ((hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, aProcesses[i])) != NULL) {
            cchRead += GetProcessImageFileNameW(hProcess, szImage, 1024);
            CloseHandle(hProcess);
        }
    }
    return cchRead > 0 ? 0 : 1;
}
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

// The bytes that one read of /proc/<id>/szFile gives, or 0.
long ReadOnce(const char *szId, const char *szFile)
{
    char szPath[64], buf[4096];
    snprintf(szPath, sizeof szPath, "/proc/%s/%s", szId, szFile);
    int fd = openat(AT_FDCWD, szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t cb = read(fd, buf, sizeof buf);
    close(fd);
    return cb > 0 ? cb : 0;
}

int main(int argc, char *argv[])
{
    const bool bCommandLines = argc > 1 && strcmp(argv[1], "command-lines") == 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 2;
    char szPath[64], buf[4096];
    long cbRead = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        snprintf(szPath, sizeof szPath, "/proc/%s/exe", e->d_name);
        ssize_t cb = readlink(szPath, buf, sizeof buf);
        cbRead += cb > 0 ? cb : 0;
        cbRead += ReadOnce(e->d_name, "comm");
        if (bCommandLines)
            cbRead += ReadOnce(e->d_name, "cmdline");
    }
    closedir(d);
    return cbRead > 0 ? 0 : 1;
}
#endif
