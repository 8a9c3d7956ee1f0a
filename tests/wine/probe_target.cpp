// A process for the end-to-end tests to find and end. Copies of it run
// under the names the cases need.
//
//   probe_target READY [SECONDS]
//
// Signals the inherited event READY (a handle value) once it runs, then waits
// SECONDS (two minutes unless given) and exits with 0, so that none outlives
// a broken test run.
#include <windows.h>

#include <stdlib.h>

int main(int argc, char *argv[])
{
    if (argc > 1) {
        HANDLE hReady = (HANDLE)(ULONG_PTR)strtoull(argv[1], NULL, 10);
        SetEvent(hReady);
        CloseHandle(hReady);
    }
    DWORD dwSeconds = argc > 2 ? strtoul(argv[2], NULL, 10) : 120;
    Sleep(dwSeconds * 1000);
    return 0;
}
