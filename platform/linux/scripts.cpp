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

// Whether the program named so is a shell: one whose name ends so (sh,
// bash, dash, ksh, zsh...), for which -s is an option that reads commands
// from standard input, and a lone "-" one that ends the options.
bool IsShell(const char *szName)
{
    size_t cch = strlen(szName);
    return cch >= 2 && strcmp(szName + cch - 2, "sh") == 0;
}

// The word the interpreter runs: the first after its own name that does
// not begin with '-', or the one after a word "--", which ends the
// options, as a lone "-" ends a shell's. None where the interpreter runs
// its standard input: a shell given -s, any other a lone "-"; the words
// after are its arguments. An option that takes a value (bash -o pipefail
// x.sh) hides the script: its value is taken for it.
const char *ScriptWord(ProcessHandle *p)
{
    const char *szWord = CommandLineWord(p, 0);
    const bool bShell = szWord != nullptr && IsShell(BaseName(szWord));
    while (szWord != nullptr && (szWord = NextCommandLineWord(szWord)) != nullptr && szWord[0] == '-') {
        if (strcmp(szWord, "--") == 0 || (bShell && szWord[1] == '\0'))
            return NextCommandLineWord(szWord);
        if (szWord[1] == '\0' || (bShell && szWord[1] != '-' && strchr(szWord, 's') != nullptr))
            return nullptr;
    }
    return szWord;
}

// Whether the process was started by the name: comm, or where it was cut,
// a name of its command line that completes it.
bool IsStartName(ProcessHandle *p, const char *szName)
{
    char szNames[3 * MAX_PATH + 1];
    if (ReadStartNames(p, szNames, sizeof szNames) == 0)
        return false;
    for (const char *sz = szNames; *sz != '\0'; sz += strlen(sz) + 1)
        if (strcmp(sz, szName) == 0)
            return true;
    return false;
}

// Whether the program szInterpreter, as a #! line names it with its first
// argument szArgument, is the process's own: by its base name, which is a
// name the process goes by (docs/linux.md), or its executable's; or by the
// file it names, looked up as the process sees it, which is the file the
// process runs, where the process was started by that file's name
// (python3.11 of a #!/usr/bin/python3 script, python3 a link to
// python3.11). One program that is sh, tail and vi by its links is none of
// them to a script of another: tail is not its file's name (busybox), and
// of a hard link, sh is not its executable's; and a #! line that names
// the program's file, for the program it is by its first argument
// (#!/bin/busybox sh), names none other that it is by another name.
bool IsOwnInterpreter(ProcessHandle *p, const char *szInterpreter, const char *szArgument)
{
    char szPath[PATH_MAX];
    const char *szExeBase = ReadExecutablePath(p, szPath, sizeof szPath) >= 0 ? BaseName(szPath) : nullptr;
    const char *szBase = BaseName(szInterpreter);
    if (IsStartName(p, szBase))
        return true;
    if (szExeBase != nullptr && strcmp(szBase, szExeBase) == 0)
        return szArgument == nullptr || szArgument[0] == '-' || IsStartName(p, szArgument);
    return szExeBase != nullptr && strchr(szInterpreter, '/') != nullptr && IsStartName(p, szExeBase) &&
           IsExecutableAt(p, szInterpreter, szPath);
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

DWORD RunsScript(HANDLE hProcess)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION);
    const char *szWord = p != nullptr ? ScriptWord(p) : nullptr;
    if (szWord == nullptr)
        return SCRIPT_NOT_RUN;
    char szText[kReadAsProcessMax + 1];
    const char *szInterpreter, *szArgument;
    ssize_t cbText = ReadFileAsProcessWould(p, szWord, szText, sizeof szText);
    DWORD dwRuns = SCRIPT_NOT_RUN;
    if (cbText == kFileUntold)
        dwRuns = SCRIPT_UNTOLD;
    else if (cbText >= 0 && (szInterpreter = InterpreterOf(szText, &szArgument)) != nullptr &&
             IsOwnInterpreter(p, szInterpreter, szArgument))
        dwRuns = SCRIPT_RUN;
    // What was read by the process's id is its own once it is seen after;
    // one that has ended runs nothing.
    return IsStillHeld(p) ? dwRuns : SCRIPT_NOT_RUN;
}
