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

// Without a pidfd: whether the held process has ended, or is gone. Its
// stat, read by its id, is its own when the held file is still readable
// after it.
bool HasEndedOrGone(ProcessHandle *p)
{
    p->bStatRead = false;
    const ProcessStat *stat = StatOf(p);
    if (!IsStillHeld(p))
        return true;
    return stat != nullptr && HasEnded(*stat);
}

} // namespace

// A process cannot be given an exit code from outside on Linux: it ends by
// SIGKILL, which its parent sees as death by signal 9. Past the scan's
// time nothing is ended: the tool could not wait for the end and answer
// in time, and a process ended while it answers 2 is an end nobody hears
// of.
BOOL TerminateProcess(HANDLE hProcess, UINT)
{
    ProcessHandle *p = LookupHandle(hProcess, PROCESS_TERMINATE);
    if (p == nullptr || IsScanTimeOver())
        return FALSE;
    if (p->pidfd >= 0) {
        if (syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0)
            return TRUE;
        // A seccomp filter may let pidfds be opened but refuse signals
        // through them: ENOSYS, or EPERM, which the call also gives where
        // the signal is not ours to send; kill(2) tells the two apart. Such
        // a refusal goes the way of a kernel without pidfds.
        if (!(errno == ENOSYS || (errno == EPERM && kill(p->pid, 0) == 0)))
            return FALSE;
    }
    // The classic way: the id is the held process's while its file can be
    // read, even after it ended and before it is reaped; so that read, not a
    // comparison of start times, is what tells it from a process that took
    // the id. It leaves a moment between the check and the signal in which
    // the process could be reaped and its id taken.
    return IsStillHeld(p) && kill(p->pid, SIGKILL) == 0;
}

// A pidfd becomes readable once its process has ended. Without one, the
// held process is looked at until it has ended or is gone.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    ProcessHandle *p = LookupHandle(hHandle, SYNCHRONIZE);
    if (p == nullptr)
        return WAIT_FAILED;
    const long long deadline = NowMs() + dwMilliseconds;
    for (long long pauseMs = 1;; pauseMs = pauseMs < 16 ? 2 * pauseMs : pauseMs) {
        long long leftMs = deadline - NowMs();
        if (p->pidfd >= 0) {
            struct pollfd pfd = {p->pidfd, POLLIN, 0};
            int n = poll(&pfd, 1, leftMs > 0 ? static_cast<int>(leftMs) : 0);
            if (n > 0)
                return WAIT_OBJECT_0;
            if (n < 0 && errno != EINTR)
                return WAIT_FAILED;
        } else if (HasEndedOrGone(p)) {
            return WAIT_OBJECT_0;
        } else if (leftMs > 0) {
            struct timespec rest = {0, static_cast<long>(leftMs < pauseMs ? leftMs : pauseMs) * 1000000};
            nanosleep(&rest, nullptr);
        }
        if (leftMs <= 0)
            return WAIT_TIMEOUT;
    }
}
