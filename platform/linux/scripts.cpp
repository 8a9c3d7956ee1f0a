// The script that a process runs, where its names are its interpreter's:
// an interpreter started by hand with the script's path (python3
// worker.py, a service's ExecStart), or through env by the script's #!
// line (#!/usr/bin/env python3), which makes the kernel run env, and env
// run the interpreter by an exec of its own. Only a word of the command
// line, the second to the fourth, then names the script; and such a word
// names it only where the file it names, as the process sees it, is a #!
// script of this very program: else tail -f worker.sh, or vim run.sh,
// would go by the script's name too.
#include "linux_process.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The words that may name the script: after the interpreter, and after as
// many of its own options as fit.
const int kFirstScriptWord = 1;
const int kScriptWords = 3;

// The kernel reads no more of a #! line than this.
const size_t kShebangLength = 256;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The word at *ppch, ended by a blank, the line's end or the text's: NUL-
// terminated in place, and *ppch moved past it and the blanks after it.
char *NextWord(char **ppch)
{
    char *pch = *ppch;
    while (IsBlank(*pch))
        ++pch;
    char *word = pch;
    while (*pch != '\0' && *pch != '\n' && !IsBlank(*pch))
        ++pch;
    if (*pch != '\0')
        *pch++ = '\0';
    *ppch = pch;
    return word;
}

// The program that a #! line runs the script with: the interpreter it
// names, or where that is env, the command that env runs, after env's
// options and its variables' settings. Null when szLine is no #! line.
// Cuts szLine into words in place.
const char *InterpreterOf(char *szLine)
{
    if (szLine[0] != '#' || szLine[1] != '!')
        return nullptr;
    char *pch = szLine + 2;
    const char *szInterpreter = NextWord(&pch);
    if (strcmp(BaseName(szInterpreter), "env") != 0)
        return *szInterpreter != '\0' ? szInterpreter : nullptr;
    // The kernel gives env the rest of the line as one argument, which -S
    // splits; each word is taken as -S would split it.
    for (const char *szWord; *(szWord = NextWord(&pch)) != '\0';) {
        if (strcmp(szWord, "--") == 0)
            return *(szWord = NextWord(&pch)) != '\0' ? szWord : nullptr;
        // -u NAME and -C DIR take the next word.
        if (strcmp(szWord, "-u") == 0 || strcmp(szWord, "-C") == 0)
            NextWord(&pch);
        else if (szWord[0] != '-' && strchr(szWord, '=') == nullptr)
            return szWord;
    }
    return nullptr;
}

// Puts the path by which the process sees szWord into szPath: through its
// root for an absolute path, else from its current folder.
bool SeenPath(const ProcessHandle *p, const char *szWord, char *szPath, size_t cbPath)
{
    char szFrom[kProcPathSize];
    ProcPath(p, szWord[0] == '/' ? "root" : "cwd", szFrom, sizeof szFrom);
    return JoinPath(szFrom, szWord[0] == '/' ? szWord + 1 : szWord, szPath, cbPath);
}

// Reads the first line of the file szPath into buf, NUL-terminated, where
// it is a regular file. It is looked at before it is opened, through a
// descriptor that only names it, so that no device is opened and nothing
// blocks; then opened through that descriptor, so that it is still the
// file looked at.
bool ReadFirstLine(const char *szPath, char *buf, size_t cb)
{
    int fdPath = OpenFile(szPath, O_PATH);
    struct stat st;
    if (fdPath < 0)
        return false;
    ssize_t cbRead = -1;
    char szDescriptor[32];
    if (fstat(fdPath, &st) == 0 && S_ISREG(st.st_mode) &&
        JoinPath("/proc/self/fd", FormatDecimal(static_cast<unsigned long>(fdPath), szDescriptor), buf, cb)) {
        int fd = OpenFile(buf, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            cbRead = read(fd, buf, cb - 1);
            close(fd);
        }
    }
    close(fdPath);
    if (cbRead < 0)
        return false;
    buf[cbRead] = '\0';
    return true;
}

// Whether the program szInterpreter, as a #! line names it, is the
// process's own: by the name it was started by, or its executable's, or,
// for a path, as the file that it runs.
bool IsOwnInterpreter(ProcessHandle *p, const char *szInterpreter)
{
    const char *szBase = BaseName(szInterpreter);
    char szName[PATH_MAX];
    ssize_t cch = ReadHeldComm(p, szName, sizeof szName);
    if (cch > 1 && szName[cch - 1] == '\n') {
        szName[--cch] = '\0';
        // A comm of 15 characters may have been cut from the name.
        if (static_cast<size_t>(cch) < kCommLength ? strcmp(szBase, szName) == 0
                                                    : strncmp(szBase, szName, kCommLength) == 0)
            return true;
    }
    char szExe[kProcPathSize];
    ProcPath(p, "exe", szExe, sizeof szExe);
    cch = readlink(szExe, szName, sizeof szName - 1);
    if (cch > 0) {
        szName[cch] = '\0';
        if (strcmp(szBase, BaseName(szName)) == 0)
            return true;
    }
    struct stat stNamed, stRunning;
    return szInterpreter[0] == '/' && SeenPath(p, szInterpreter, szName, sizeof szName) &&
           stat(szName, &stNamed) == 0 && stat(szExe, &stRunning) == 0 && stNamed.st_dev == stRunning.st_dev &&
           stNamed.st_ino == stRunning.st_ino;
}

} // namespace

DWORD GetProcessScriptNamesA(HANDLE hProcess, char *lpNames, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    if (p == nullptr || nSize < 2 || !RunsProgram(p))
        return 0;
    lpNames[0] = '\0';
    DWORD cch = 0;
    p->cScriptWords = 0;
    for (int i = kFirstScriptWord; i < kFirstScriptWord + kScriptWords; ++i) {
        const char *szWord = CommandLineWord(p, i);
        if (szWord == nullptr)
            break;
        if (AddName(BaseName(szWord), lpNames, nSize, &cch))
            p->aScriptWords[p->cScriptWords++] = i;
    }
    return cch;
}

BOOL IsProcessScriptA(HANDLE hProcess, DWORD iName)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    if (p == nullptr || iName >= static_cast<DWORD>(p->cScriptWords))
        return FALSE;
    const char *szWord = CommandLineWord(p, p->aScriptWords[iName]);
    char szPath[PATH_MAX], szLine[kShebangLength + 1];
    const char *szInterpreter;
    // What was read by the process's id is its own once it is seen after.
    return szWord != nullptr && SeenPath(p, szWord, szPath, sizeof szPath) &&
           ReadFirstLine(szPath, szLine, sizeof szLine) && (szInterpreter = InterpreterOf(szLine)) != nullptr &&
           IsOwnInterpreter(p, szInterpreter) && IsStillHeld(p);
}
