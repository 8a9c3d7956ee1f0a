// A process's command line: its arguments as its caller gave them to exec,
// each ended by a NUL, and free for the process to rewrite. Only its first
// words are read for names: where a cut comm may have been cut from, and
// the word an interpreter runs as its script.
#include "linux_process.h"

#include <string.h>

namespace {

// The command line of the handle that asked last: what of it fits,
// NUL-terminated, or -1 bytes where it cannot be read. One lookup at a
// time reads names, in each thread.
thread_local char g_szCommandLine[4 * PATH_MAX];
thread_local ssize_t g_cbCommandLine;
thread_local const linux_process::ProcessHandle *g_pCommandLineOf;

} // namespace

namespace linux_process {

const char *BaseName(const char *szPath)
{
    const char *pch = strrchr(szPath, '/');
    return pch != nullptr ? pch + 1 : szPath;
}

bool AddName(const char *szName, char *lpNames, DWORD nSize, DWORD *pcch)
{
    size_t cch = strlen(szName);
    if (cch == 0 || *pcch + cch + 2 > nSize)
        return false;
    memcpy(lpNames + *pcch, szName, cch + 1);
    *pcch += static_cast<DWORD>(cch + 1);
    lpNames[*pcch] = '\0';
    return true;
}

namespace {

// The word that begins at pch, where it ends within what was read: only
// such a word is whole. Null where none begins there.
const char *WholeWordAt(const char *pch)
{
    const char *end = g_szCommandLine + (g_cbCommandLine > 0 ? g_cbCommandLine : 0);
    return pch < end && pch + strlen(pch) < end ? pch : nullptr;
}

} // namespace

namespace {

void ReadCommandLine(ProcessHandle *p)
{
    if (!p->bCommandLineRead || g_pCommandLineOf != p) {
        char szPath[kProcPathSize];
        ProcPath(p, "cmdline", szPath, sizeof szPath);
        g_cbCommandLine = ReadWholeFile(szPath, g_szCommandLine, sizeof g_szCommandLine);
        g_pCommandLineOf = p;
        p->bCommandLineRead = true;
    }
}

} // namespace

bool HasCommandLine(ProcessHandle *p)
{
    ReadCommandLine(p);
    return g_cbCommandLine > 0;
}

const char *CommandLineWord(ProcessHandle *p, int iWord)
{
    ReadCommandLine(p);
    const char *szWord = WholeWordAt(g_szCommandLine);
    for (int i = 0; szWord != nullptr && i < iWord; ++i)
        szWord = WholeWordAt(szWord + strlen(szWord) + 1);
    return szWord;
}

const char *NextCommandLineWord(const char *szWord)
{
    return WholeWordAt(szWord + strlen(szWord) + 1);
}

} // namespace linux_process
