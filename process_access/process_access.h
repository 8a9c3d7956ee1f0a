// Operations on one process, each opening it with only the rights it needs.
// The process whose name matched stays held from its lookup until
// ReleaseProcess, so that KillProcess reaches that process or none.
#ifndef TASKPROBE_PROCESS_ACCESS_H
#define TASKPROBE_PROCESS_ACCESS_H

#include "process_api.h"

// What a process goes by whose executable's name cannot be read. No file
// has this name: on Windows it holds characters that Win32 refuses in one.
#define UNKNOWN_NAME TEXT("<unknown>")

// Whether two names are the same, ASCII letters compared regardless of
// case and every other character only as itself. One of them ends within
// MAX_PATH characters.
BOOL IsSameName(const TCHAR *sz1, const TCHAR *sz2);

// Whether the process goes by szName, ignoring the case of ASCII letters:
// the base name of the executable it runs, and on Linux also the name it
// was started by, and the name of the script it runs, by the rules of
// docs/linux.md. szName has at most MAX_PATH - 1 characters. A process whose executable's name
// cannot be read goes by UNKNOWN_NAME. A process that matches is held until
// ReleaseProcess; one that does not is released before the answer.
BOOL IsProcessNamed(DWORD dwProcessId, const TCHAR *szName);

// How long a termination is given to complete: ending a process takes the
// system milliseconds, longer only while a driver finishes work that it
// cannot cancel; one that has not ended in this time is not taken for
// ended.
const DWORD kTerminationWaitMs = 5000;

// Terminates the process with exit code 1 and waits until it is gone, up to
// kTerminationWaitMs. Answers 0 when it was opened both to be terminated
// and to be waited for, terminated or found ended by itself, gone in time
// and released, 3 when any of that failed; one that may be terminated but
// not waited for is left running.
int KillProcess(DWORD dwProcessId);

// Releases the process that IsProcessNamed holds, if any.
void ReleaseProcess(void);

#ifdef _WIN32
// A Windows lookup tells every process, in no bounded time, and each is
// looked up in turn.
#define IsAnyProcessUntold() FALSE
#define IsScanTimeOver() FALSE
#define NextCandidate(aProcesses, cProcesses, szName, iFrom, bTimed) (iFrom)
#else
// Set once a lookup of the calling thread since it began could not tell
// whether its process goes by the name: one whose script could not be read
// as it would read it. That process may be the one looked for.
extern thread_local BOOL g_bAnyUntold;
BOOL IsAnyProcessUntold(void);
#endif

#endif
