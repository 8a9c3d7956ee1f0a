// The process services that taskprobe uses, and nothing more.
//
// On Windows they come from KERNEL32 and PSAPI. Elsewhere this header
// declares the same names with the same meaning, and a backend of the
// build (the Linux one, or the fake platform of the tests) defines them.
#ifndef TASKPROBE_PROCESS_API_H
#define TASKPROBE_PROCESS_API_H

#ifdef _WIN32

#include <windows.h>
#include <psapi.h>

// GetProcessImageFileNameA answers with a native path:
// \Device\HarddiskVolume1\Program Files\app.exe
#define IMAGE_PATH_SEPARATOR '\\'

#else

#include <stddef.h>
#include <stdint.h>

typedef uint32_t DWORD;
typedef int BOOL;
typedef unsigned int UINT;
typedef unsigned char BYTE;
typedef void *HANDLE;
typedef struct HINSTANCE__ *HMODULE;

#define FALSE 0
#define TRUE 1
#define MAX_PATH 260

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000

#define IMAGE_PATH_SEPARATOR '/'

// A handle, or NULL when the process cannot be opened with these rights.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
BOOL CloseHandle(HANDLE hObject);

// Fills lpidProcess with up to cb / 4 process ids; *lpcbNeeded gets the
// number of bytes filled.
BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded);
// The first module of a process is its executable.
BOOL EnumProcessModules(HANDLE hProcess, HMODULE *lphModule, DWORD cb, DWORD *lpcbNeeded);
// The module's file name without its directory, NUL-terminated, cut to nSize.
DWORD GetModuleBaseNameA(HANDLE hProcess, HMODULE hModule, char *lpBaseName, DWORD nSize);
// The full path of the process's executable; the result is its length, 0 on
// failure.
DWORD GetProcessImageFileNameA(HANDLE hProcess, char *lpImageFileName, DWORD nSize);
// Whether the byte begins a two-byte character of the ANSI code page.
BOOL IsDBCSLeadByte(BYTE TestChar);

#endif

#endif
