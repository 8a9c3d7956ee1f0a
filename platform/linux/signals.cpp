// Ending a process.
#include "linux_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace linux_process;

// A process cannot be given an exit code from outside on Linux: it ends by
// SIGKILL, which its parent sees as death by signal 9.
BOOL TerminateProcess(HANDLE hProcess, UINT)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_TERMINATE);
    return p != nullptr && syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0;
}
