// taskprobe [/k] name.exe
//
// Tells through its exit status whether a process runs the executable
// name.exe and, with /k, terminates the first one with exit code 1. The
// statuses and what each means are written once, in release/statuses.tsv:
// 0 not running (or ended), 1 running, 2 cannot tell (or the command line
// is wrong), 3 could not be ended.
#include "process_access.h"

// The run status, which is the exit status.
int g_nStatus = 0;
// Set by the k switch.
BOOL g_bKill = FALSE;

BOOL IsSwitchChar(TCHAR c)
{
    return c == '/' || c == '-';
}

#ifdef _WIN32
// What Win32 refuses in a file's name besides the characters below 32: a
// path's separators, a drive's colon, the wildcards, the redirections and
// the quote.
static const TCHAR szNotInNames[] = TEXT("\\/:<>\"|?*");
#endif

// Whether c may stand in a file's name. A Linux file's name holds every
// byte but a path's separator.
static BOOL IsNameChar(TCHAR c)
{
#ifdef _WIN32
    if (c < ' ')
        return FALSE;
    for (const TCHAR *p = szNotInNames; *p != '\0'; ++p)
        if (c == *p)
            return FALSE;
    return TRUE;
#else
    return c != '/';
#endif
}

// Whether a file's name may end in c. Win32 strips a trailing space or dot
// from every name that it is given, so no process runs a name that ends in
// one; a Linux file's name may end in either.
static BOOL IsNameEnd([[maybe_unused]] TCHAR c)
{
#ifdef _WIN32
    return c != ' ' && c != '.';
#else
    return TRUE;
#endif
}

// Copies szName into strName, which holds MAX_PATH characters; FALSE when it
// does not fit, or when it could match no process, so that a caller who gave
// it would hear that nothing runs: an empty name, or one that no file's name
// can be, such as a path. UNKNOWN_NAME is no file's name either, but the one
// that processes go by whose own cannot be read.
static BOOL CopyName(TCHAR *strName, const TCHAR *szName)
{
    for (int i = 0; i < MAX_PATH; ++i) {
        strName[i] = szName[i];
        if (szName[i] == '\0')
            return i > 0 && IsNameEnd(szName[i - 1]);
        if (!IsNameChar(szName[i]) && !IsSameName(szName, UNKNOWN_NAME))
            return FALSE;
    }
    return FALSE;
}

// The first list's length: it fits the common host without allocating.
static const DWORD kFirstListLength = 1024;
// More process ids than any host runs: a list still full at this size is
// not to be trusted.
static const DWORD kMaxProcesses = 4194304;

// Lists the processes into aProcesses, or, when they fill it, into buffers
// from the process heap, each twice as large as the one before, until one
// leaves room to spare: a full list may have been cut short. Answers the
// list, which the caller frees unless it is aProcesses, and puts its length
// into *pcProcesses; answers NULL when the platform fails, memory is
// refused, or the list is still full at kMaxProcesses.
static DWORD *ListProcesses(DWORD *aProcesses, DWORD cbProcesses, DWORD *pcProcesses)
{
    DWORD *pList = aProcesses;
    for (DWORD cb = cbProcesses;; cb *= 2) {
        DWORD cbNeeded;
        BOOL bListed = EnumProcesses(pList, cb, &cbNeeded);
        if (bListed && cbNeeded < cb) {
            *pcProcesses = cbNeeded / sizeof(DWORD);
            return pList;
        }
        if (pList != aProcesses)
            HeapFree(GetProcessHeap(), 0, pList);
        if (!bListed || cb >= kMaxProcesses * sizeof(DWORD))
            return NULL;
        pList = (DWORD *)HeapAlloc(GetProcessHeap(), 0, 2 * (SIZE_T)cb);
        if (pList == NULL)
            return NULL;
    }
}

// On Windows the command line comes as UTF-16, the names' own form.
int _tmain(int argc, TCHAR *argv[])
{
    // The expected argument count, our own name included. Only the first
    // argument can be a switch, and only its second character counts.
    int nArgs = 2;
    if (argc > 1 && IsSwitchChar(argv[1][0])) {
        nArgs = 3;
        TCHAR c = argv[1][1];
        if (c == 'k' || c == 'K')
            g_bKill = TRUE;
        else
            g_nStatus = 2; // a search that answers 2 when nothing is found
    }
    if (argc != nArgs) {
        g_nStatus = 2;
        return g_nStatus;
    }

    // The name of the process looked for. One that does not fit, or is no
    // base name, could never be matched.
    TCHAR strOurProcessName[MAX_PATH];
    if (!CopyName(strOurProcessName, argv[nArgs - 1])) {
        g_nStatus = 2;
        return g_nStatus;
    }

    DWORD aProcesses[kFirstListLength];
    DWORD cProcesses;
    DWORD *pProcesses = ListProcesses(aProcesses, sizeof aProcesses, &cProcesses);
    if (pProcesses == NULL) {
        g_nStatus = 2;
        return g_nStatus;
    }

    // The process found is held from its lookup to its end.
    BOOL bFound = FALSE, bCutShort = FALSE;
    for (DWORD i = NextCandidate(pProcesses, cProcesses, strOurProcessName, 0, g_bKill); i < cProcesses;
         i = NextCandidate(pProcesses, cProcesses, strOurProcessName, i + 1, g_bKill)) {
        // With /k a Linux scan keeps to its share of the run's time: what it
        // would find after, it could not end and wait for in time.
        if (g_bKill == TRUE && IsScanTimeOver()) {
            bCutShort = TRUE;
            break;
        }
        if (IsProcessNamed(pProcesses[i], strOurProcessName)) {
            bFound = TRUE;
            g_nStatus = 1;
            // A process listed before it whose lookup could not tell may
            // be the first of the name, the one to end.
            if (g_bKill == TRUE)
                g_nStatus = IsAnyProcessUntold() ? 2 : KillProcess(pProcesses[i]);
            break;
        }
    }
    ReleaseProcess();
    // What could not be told, or was not looked at, proves nothing absent.
    if (!bFound && (bCutShort || IsAnyProcessUntold()))
        g_nStatus = 2;

    if (pProcesses != aProcesses)
        HeapFree(GetProcessHeap(), 0, pProcesses);
    return g_nStatus;
}
