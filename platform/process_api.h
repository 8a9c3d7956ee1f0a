// The process services that taskprobe uses, and nothing more.
//
// On Windows they come from KERNEL32 and PSAPI. Elsewhere this header
// declares the same names with the same meaning, and a backend of the
// build (the Linux one, or the fake platform of the tests) defines them.
//
// Names are TCHAR strings. On Windows a TCHAR is a WCHAR: names are read and
// compared in UTF-16, as the system keeps them, since converting them to the
// ANSI code page would turn characters it lacks into '?' or into look-alikes.
// Elsewhere a TCHAR is a char: a Linux file name is a string of bytes.
#ifndef TASKPROBE_PROCESS_API_H
#define TASKPROBE_PROCESS_API_H

#ifdef _WIN32

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <psapi.h>
#include <tchar.h>

// GetProcessImageFileName answers with a native path:
// \Device\HarddiskVolume1\Program Files\app.exe
#define IMAGE_PATH_SEPARATOR TEXT('\\')

#else

#include <stddef.h>
#include <stdint.h>

typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef struct HINSTANCE__ *HMODULE;
typedef char TCHAR;

#define TEXT(s) s
#define _tmain main

#define FALSE 0
#define TRUE 1
#define MAX_PATH 260

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define SYNCHRONIZE 0x00100000

#define WAIT_OBJECT_0 0x00000000
#define WAIT_TIMEOUT 0x00000102
#define WAIT_FAILED 0xFFFFFFFF

#define IMAGE_PATH_SEPARATOR '/'

// A handle, or NULL when the process cannot be opened with these rights.
// On Linux a handle holds the process's comm file open, and one for
// termination a pidfd too on kernels 5.3 and later, so that the signal
// reaches the process it was opened for; older kernels, and seccomp
// filters that refuse pidfd_open with ENOSYS or EPERM, get the held file
// checked before a kill() instead. The first refusal decides for the rest
// of the run. A handle opened while another of the same id is open holds
// the same process, or fails, as on Windows, where an id passes to another
// process only once no handle to its own is open.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
BOOL CloseHandle(HANDLE hObject);
// WAIT_OBJECT_0 once the process of a handle opened with SYNCHRONIZE has
// ended, WAIT_TIMEOUT when it has not within dwMilliseconds, WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Fills lpidProcess with up to cb / 4 process ids; *lpcbNeeded gets the
// number of bytes filled.
BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded);
// The first module of a process is its executable.
BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, DWORD *lpcbNeeded);
// The module's file name without its directory, NUL-terminated, cut to nSize
// characters.
DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char *lpBaseName, DWORD nSize);
// The full path of the process's executable; the result is its length, 0 on
// failure.
DWORD GetProcessImageFileNameA(HANDLE hProcess, char *lpImageFileName, DWORD nSize);

// Linux keeps a second name, which Windows has no call for: the name the
// process was started by, as the base name of the path given to exec (a
// link's name, a script's own). Only the Linux backend and the fake
// platform define it; on Windows a process has one name, its image's.
// Where the command line cannot tell which word the kernel named the
// process after, it may go by two. Fills lpNames with the names, each
// ended by a NUL and the list by another, as a REG_MULTI_SZ value holds
// strings, in nSize characters; answers their length without the last NUL,
// or 0, and no name, where none fits whole or can be trusted. The rules of
// the names, and of a script's below, are docs/linux.md's.
DWORD ReadStartNames(HANDLE hProcess, char *lpNames, DWORD nSize);

// A script that an interpreter runs, started by hand with the script's
// path or through env by the script's #! line, has no name of its own
// among those: only its path, the word of the command line that the
// interpreter runs, names it. ReadScriptName puts that word's base
// name into lpName, of nSize characters; answers its length, or 0 where
// there is no such word or it does not fit. It is no name until
// RunsScript confirms it: that the file it names, as the process
// sees it, is a #! script of the very program the process runs. That
// file is read as the process would read it; where it cannot be, the
// answer is SCRIPT_UNTOLD: whether the process goes by the name cannot be
// told. Only the Linux backend and the fake platform define them.
#define SCRIPT_NOT_RUN 0
#define SCRIPT_RUN 1
#define SCRIPT_UNTOLD 2
DWORD ReadScriptName(HANDLE hProcess, char *lpName, DWORD nSize);
DWORD RunsScript(HANDLE hProcess);

// Whether the scan has run past its share of the time that a Linux run has
// to answer in: then the process found is not ended, since its end could
// not be waited for in time. FALSE where the scan is not timed.
BOOL IsScanTimeOver(void);

// The index of the first process of the list, from iFrom on, that may go by
// szName, for the driver to look it up: on a big host the Linux backend
// looks the list up ahead, on the machine's cores, and skips what surely
// does not; iFrom where it does not. cProcesses where none may. Where
// bTimed, it waits no longer than the scan's time, after which it answers
// cProcesses, and IsAnyProcessUntold, for what it has not looked up.
DWORD NextCandidate(const DWORD *aProcesses, DWORD cProcesses, const char *szName, DWORD iFrom, BOOL bTimed);

// Memory for what does not fit a fixed buffer; null when it is refused.
HANDLE GetProcessHeap(void);
void *HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, void *lpMem);

#define GetModuleBaseName GetModuleBaseNameA
#define GetProcessImageFileName GetProcessImageFileNameA

#endif

#endif
