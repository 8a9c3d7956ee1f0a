#include "process_access.h"

#include <string.h>

static TCHAR ToLowerAscii(TCHAR c)
{
    return c >= 'A' && c <= 'Z' ? (TCHAR)(c + ('a' - 'A')) : c;
}

// Character by character, folding ASCII letters only: what case means for
// the others depends on the language, so they match only themselves. One of
// the names ends within MAX_PATH characters, so the comparison stops inside
// a name buffer even if the platform left it unterminated.
BOOL IsSameName(const TCHAR *sz1, const TCHAR *sz2)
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
static void ReadImageBaseName(HANDLE hProcess, TCHAR *szProcessName)
{
    // Native paths are not bound by MAX_PATH.
    const DWORD cchImageMax = 32768;
    TCHAR szImageFileName[cchImageMax];
    DWORD cchImage = GetProcessImageFileName(hProcess, szImageFileName, cchImageMax);
    if (cchImage == 0 || cchImage >= cchImageMax)
        return;

    DWORD iBase = 0;
    for (DWORD i = 0; i < cchImage; ++i)
        if (szImageFileName[i] == IMAGE_PATH_SEPARATOR)
            iBase = i + 1;
    if (iBase >= cchImage)
        return;

    DWORD cchBase = cchImage - iBase;
    if (cchBase > MAX_PATH - 1)
        cchBase = MAX_PATH - 1;
    memcpy(szProcessName, szImageFileName + iBase, cchBase * sizeof(TCHAR));
    szProcessName[cchBase] = '\0';
}

#ifdef _WIN32
// A process has one name on Windows, its image's.
static BOOL IsStartedAs(HANDLE, const TCHAR *)
{
    return FALSE;
}
#else
// Whether szName is one of a list of names as ReadStartNames gives
// them.
static BOOL IsOneOf(const TCHAR *szNames, const TCHAR *szName)
{
    for (const TCHAR *sz = szNames; *sz != '\0'; sz += strlen(sz) + 1)
        if (IsSameName(sz, szName))
            return TRUE;
    return FALSE;
}

thread_local BOOL g_bAnyUntold = FALSE;

BOOL IsAnyProcessUntold(void)
{
    return g_bAnyUntold;
}

// Linux keeps a second name: the name the process was started by, which
// the command line may leave to one of two. An interpreter that runs a
// script goes by the script's name too, which the word of its command line
// that it runs holds, once that word proves to name a script of this
// interpreter.
static BOOL IsStartedAs(HANDLE hProcess, const TCHAR *szName)
{
    TCHAR szNames[3 * MAX_PATH + 1];
    if (ReadStartNames(hProcess, szNames, sizeof szNames / sizeof(TCHAR)) != 0 && IsOneOf(szNames, szName))
        return TRUE;
    if (ReadScriptName(hProcess, szNames, MAX_PATH) == 0 || !IsSameName(szNames, szName))
        return FALSE;
    DWORD dwRuns = RunsScript(hProcess);
    if (dwRuns == SCRIPT_UNTOLD)
        g_bAnyUntold = TRUE;
    return dwRuns == SCRIPT_RUN;
}
#endif

// The process whose name matched, held from its lookup until the driver
// is done with it: Windows gives a process's id to another only once no
// handle to it is open, so while this one is, the id names the process
// looked up, or one that has ended, and never another. On Linux, threads
// that look processes up ahead of the driver hold theirs (scan_threads.cpp).
#ifdef _WIN32
static HANDLE g_hFound = NULL;
#else
static thread_local HANDLE g_hFound = NULL;
#endif

void ReleaseProcess(void)
{
    if (g_hFound != NULL) {
        CloseHandle(g_hFound);
        g_hFound = NULL;
    }
}

BOOL IsProcessNamed(DWORD dwProcessId, const TCHAR *szName)
{
    // The rest of the buffer is filled with NUL characters.
    TCHAR szProcessName[MAX_PATH] = UNKNOWN_NAME;
    BOOL bNamed;
    ReleaseProcess();

    HANDLE hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwProcessId);
    if (hProcess != NULL) {
        // The first module of a process is its executable; where its name
        // cannot be read, its image file's is asked for.
        HMODULE hMod;
        DWORD cbNeeded;
        if (!EnumProcessModules(hProcess, &hMod, sizeof hMod, &cbNeeded) ||
            GetModuleBaseName(hProcess, hMod, szProcessName, MAX_PATH) == 0)
            ReadImageBaseName(hProcess, szProcessName);
        bNamed = IsSameName(szProcessName, szName) || IsStartedAs(hProcess, szName);
    } else {
        // Services, elevated programs and other users' processes refuse
        // those rights, but since Windows Vista any caller may still ask for
        // their image's name. Windows XP refuses this right too.
        hProcess = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
        if (hProcess != NULL)
            ReadImageBaseName(hProcess, szProcessName);
        bNamed = IsSameName(szProcessName, szName);
    }
    g_hFound = hProcess;
    if (!bNamed)
        ReleaseProcess();
    return bNamed;
}

int KillProcess(DWORD dwProcessId)
{
    // Only a handle with SYNCHRONIZE tells the end, and a process that
    // refuses it to this caller refuses it to any handle the caller can
    // have: the lookup's has query rights alone, and the exit code those
    // read is set as the end begins, while the files are still in use. So
    // a process that may be ended but not waited for is left running, with
    // 3. The process found is still held, so the id cannot name another.
    HANDLE hProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwProcessId);
    if (hProcess == NULL)
        return 3;

    int nStatus = 0;
    // TerminateProcess starts the end and returns; the process is gone, its
    // files free, once its handle is signalled. Windows refuses to end a
    // process that has already ended, as one found just before it ended by
    // itself has: refused, a process whose handle is signalled is gone too.
    // One whose handle is not is taken to run on, as where Linux refuses a
    // signal that the caller may not send: a wait would only put off the 3.
    BOOL bTerminated = TerminateProcess(hProcess, 1);
    if (WaitForSingleObject(hProcess, bTerminated ? kTerminationWaitMs : 0) != WAIT_OBJECT_0)
        nStatus = 3;
    // Released also when the termination failed.
    if (!CloseHandle(hProcess))
        nStatus = 3;
    return nStatus;
}
