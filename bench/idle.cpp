// One of a benchmark's extra processes: sits idle for an hour. On Windows,
// given COUNT and PATH, it starts COUNT copies of PATH instead and returns,
// which is quicker than starting each through Wine.
#ifdef _WIN32
#include <windows.h>

#include <stdlib.h>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        Sleep(3600 * 1000);
        return 0;
    }
    for (int i = atoi(argv[1]); i > 0; --i) {
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        if (!CreateProcessA(argv[2], NULL, NULL, NULL, FALSE, DETACHED_PROCESS, NULL, NULL, &si, &pi))
            return 1;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return 0;
}
#else
#include <unistd.h>

int main()
{
    sleep(3600);
    return 0;
}
#endif
