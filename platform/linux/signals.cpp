// Ending a process.
#include "linux_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// Without a pidfd: whether the held directory still holds the process that
// the handle was opened for. Reads through it fail once that process is
// gone, and its start time tells it from any process that took its id.
bool IsStillTheProcess(const ProcessHandle *p)
{
    ProcessStat now;
    return ReadStat(p->dirfd, &now) && now.startTime == p->stat.startTime;
}

} // namespace

// A process cannot be given an exit code from outside on Linux: it ends by
// SIGKILL, which its parent sees as death by signal 9.
BOOL TerminateProcess(HANDLE hProcess, UINT)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_TERMINATE);
    if (p == nullptr)
        return FALSE;
    if (p->pidfd >= 0)
        return syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0;
    // The classic way, with a window between the check and the signal in
    // which the process could end and its id be taken.
    return IsStillTheProcess(p) && kill(p->pid, SIGKILL) == 0;
}
