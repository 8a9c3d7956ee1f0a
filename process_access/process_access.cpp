#include "process_access.h"

#include <string.h>

static char ToLowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c + ('a' - 'A')) : c;
}

// Byte by byte, folding ASCII letters only: what case means for the other
// bytes depends on the code page, so they match only themselves.
static BOOL IsSameName(const char *sz1, const char *sz2)
{
    for (;; ++sz1, ++sz2) {
        if (ToLowerAscii(*sz1) != ToLowerAscii(*sz2))
            return FALSE;
        if (*sz1 == '\0')
            return TRUE;
    }
}

// A 32-bit process cannot read the module list of a 64-bit one, and a
// process opened for limited query has none to read, but either can still
// ask for the path of its image file. Puts the part after the last
// separator into szProcessName, cut to MAX_PATH - 1 characters; leaves
// szProcessName alone when no name comes back.
static void ReadImageBaseName(HANDLE hProcess, char *szProcessName)
{
    // Native paths are not bound by MAX_PATH.
    char szImageFileName[32768];
    DWORD cchImage = GetProcessImageFileNameA(hProcess, szImageFileName, sizeof szImageFileName);
    if (cchImage == 0 || cchImage >= sizeof szImageFileName)
        return;

    // In a double-byte code page a trail byte can equal the separator, so
    // walk whole characters rather than search for the byte.
    DWORD iBase = 0;
    for (DWORD i = 0; i < cchImage; ++i) {
        if (szImageFileName[i] == IMAGE_PATH_SEPARATOR)
            iBase = i + 1;
        else if (IsDBCSLeadByte((BYTE)szImageFileName[i]))
            ++i;
    }
    if (iBase >= cchImage)
        return;

    DWORD cchBase = cchImage - iBase;
    if (cchBase > MAX_PATH - 1)
        cchBase = MAX_PATH - 1;
    memcpy(szProcessName, szImageFileName + iBase, cchBase);
    szProcessName[cchBase] = '\0';
}

BOOL IsProcessNamed(DWORD dwProcessId, const char *szName)
{
    // The rest of the buffer is filled with NUL characters.
    char szProcessName[MAX_PATH] = "<unknown>";

    HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwProcessId);
    if (hProcess != NULL) {
        // The first module of a process is its executable.
        HMODULE hMod;
        DWORD cbNeeded;
        if (EnumProcessModules(hProcess, &hMod, sizeof hMod, &cbNeeded))
            GetModuleBaseNameA(hProcess, hMod, szProcessName, sizeof szProcessName);
        else
            ReadImageBaseName(hProcess, szProcessName);
        CloseHandle(hProcess);
    } else {
        // Services, elevated programs and other users' processes refuse
        // those rights, but since Windows Vista any caller may still ask for
        // their image's name. Windows XP refuses this right too.
        hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
        if (hProcess != NULL) {
            ReadImageBaseName(hProcess, szProcessName);
            CloseHandle(hProcess);
        }
    }

    // szName ends within MAX_PATH characters, so the comparison stops inside
    // szProcessName even if the platform left it unterminated.
    return IsSameName(szProcessName, szName);
}

int KillProcess(DWORD dwProcessId)
{
    HANDLE hProcess = OpenProcess(PROCESS_TERMINATE, FALSE, dwProcessId);
    if (hProcess == NULL)
        return 3;

    int nStatus = 0;
    if (!TerminateProcess(hProcess, 1))
        nStatus = 3;
    // Released also when the termination failed.
    if (!CloseHandle(hProcess))
        nStatus = 3;
    return nStatus;
}
