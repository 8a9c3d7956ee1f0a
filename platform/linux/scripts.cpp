// The script that a process runs, where its names are its interpreter's:
// an interpreter started by hand with the script's path (python3
// worker.py, a service's ExecStart), or through env by the script's #!
// line (#!/usr/bin/env python3), which makes the kernel run env, and env
// run the interpreter by an exec of its own. Only a word of the command
// line then names the script: the one the interpreter runs, the first
// after its own name that is no option. No later word names it, though it
// may name a script too: python3 sup.py worker.py runs sup.py, which only
// mentions worker.py, and bash -c CMD x.sh runs no file at all. And that
// word names the script only where its file, read as the process would
// read it, is a #! script of the very program the process runs, by its
// name: else tail -f worker.sh, or vim run.sh, would go by it too.
#include "linux_process.h"

#include <string.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The kernel reads no more of a #! line than this.
const size_t kShebangLength = 256;

// The word the interpreter runs: the first after its own name that does
// not begin with '-', or the one after a word "--", which ends the
// options. An option that takes a value (bash -o pipefail x.sh) hides the
// script: its value is taken for it.
const char *ScriptWord(ProcessHandle *p)
{
    const char *szWord = CommandLineWord(p, 0);
    while (szWord != nullptr && (szWord = NextCommandLineWord(szWord)) != nullptr && szWord[0] == '-')
        if (strcmp(szWord, "--") == 0)
            return NextCommandLineWord(szWord);
    return szWord;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The word at *ppch, ended by a blank or the text's end: NUL-terminated in
// place, and *ppch moved past it and the blanks after it.
char *NextWord(char **ppch)
{
    char *pch = *ppch;
    while (IsBlank(*pch))
        ++pch;
    char *word = pch;
    while (*pch != '\0' && !IsBlank(*pch))
        ++pch;
    if (*pch != '\0')
        *pch++ = '\0';
    *ppch = pch;
    return word;
}

// The program that a #! line runs the script with: the interpreter it
// names, or where that is env, the command that env runs, after env's
// options and its variables' settings. Null when szText does not begin
// with a #! line. Cuts the line into words in place; a line that ends in
// CRLF, as a script written on Windows, still names its interpreter.
const char *InterpreterOf(char *szText)
{
    if (szText[0] != '#' || szText[1] != '!')
        return nullptr;
    char *pch = szText + 2;
    char *end = strchr(pch, '\n');
    if (end != nullptr)
        *end = '\0';
    else
        end = pch + strlen(pch);
    if (end > pch && end[-1] == '\r')
        end[-1] = '\0';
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

// Whether the program szInterpreter, as a #! line names it, is the
// process's own: by the base name, the name the process was started by or
// its executable's. Files are not compared: one executable that is sh,
// tail and vi by its links is each of them by name alone.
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
    if (cch <= 0)
        return false;
    szName[cch] = '\0';
    return strcmp(szBase, BaseName(szName)) == 0;
}

} // namespace

DWORD ReadScriptName(HANDLE hProcess, char *lpName, DWORD nSize)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    const char *szWord = p != nullptr && p->pid != g_pidTool && RunsProgram(p) ? ScriptWord(p) : nullptr;
    if (szWord == nullptr)
        return 0;
    const char *szBase = BaseName(szWord);
    size_t cch = strlen(szBase);
    if (cch == 0 || cch >= nSize)
        return 0;
    memcpy(lpName, szBase, cch + 1);
    return static_cast<DWORD>(cch);
}

BOOL RunsScript(HANDLE hProcess)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    const char *szWord = p != nullptr ? ScriptWord(p) : nullptr;
    char szText[kShebangLength + 1];
    const char *szInterpreter;
    // What was read by the process's id is its own once it is seen after.
    return szWord != nullptr && ReadFileAsProcessWould(p, szWord, szText, sizeof szText) >= 0 &&
           (szInterpreter = InterpreterOf(szText)) != nullptr && IsOwnInterpreter(p, szInterpreter) &&
           IsStillHeld(p);
}
