// A process for the end-to-end tests to find and end. Copies of it run
// under the names the cases need.
//
//   probe_target READY
//
// Signals the inherited event READY (a handle value) once it runs, then waits
// two minutes and exits with 0, so that none outlives a broken test run.
#include <windows.h>

#include <stdlib.h>

int main(int argc, char *argv[])
{
    if (argc > 1) {
        HANDLE hReady = (HANDLE)(ULONG_PTR)strtoull(argv[1], NULL, 10);
        SetEvent(hReady);
        CloseHandle(hReady);
    }
    Sleep(120000);
    return 0;
}
