// Ending a process, and waiting until it is gone.
#include "linux_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// Without a pidfd: whether the held directory still holds the process that
// the handle was opened for, and what its stat says now. Reads through it
// fail once that process is gone, and its start time tells it from any
// process that took its id.
bool IsStillTheProcess(const ProcessHandle *p, ProcessStat *now)
{
    return ReadStat(p->dirfd, now) && now->startTime == p->stat.startTime;
}

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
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
    ProcessStat now;
    return IsStillTheProcess(p, &now) && kill(p->pid, SIGKILL) == 0;
}

// A pidfd becomes readable once its process has ended. Without one, the
// held directory is watched until its process has ended or is gone.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    ProcessHandle *p = LookupHandle(hHandle, SYNCHRONIZE);
    if (p == nullptr)
        return WAIT_FAILED;
    const long long deadline = NowMs() + dwMilliseconds;
    for (long long pauseMs = 1;; pauseMs = pauseMs < 16 ? 2 * pauseMs : pauseMs) {
        long long leftMs = deadline - NowMs();
        ProcessStat now;
        if (p->pidfd >= 0) {
            struct pollfd pfd = {p->pidfd, POLLIN, 0};
            int n = poll(&pfd, 1, leftMs > 0 ? static_cast<int>(leftMs) : 0);
            if (n > 0)
                return WAIT_OBJECT_0;
            if (n < 0 && errno != EINTR)
                return WAIT_FAILED;
        } else if (!IsStillTheProcess(p, &now) || now.state == 'Z' || now.state == 'X') {
            // Gone, or ended and not yet reaped.
            return WAIT_OBJECT_0;
        } else if (leftMs > 0) {
            struct timespec rest = {0, (leftMs < pauseMs ? leftMs : pauseMs) * 1000000};
            nanosleep(&rest, nullptr);
        }
        if (leftMs <= 0)
            return WAIT_TIMEOUT;
    }
}
