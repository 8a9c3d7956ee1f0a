// The bound on a run's time. Reads of other processes may wait for ever:
// a command line, which the kernel takes from the process's memory, waits
// while a task stuck in the kernel holds that memory's lock (a hung NFS
// mount), and a file that a command line names may lie on a file system
// that never answers (a FUSE daemon that reads a request and sends nothing
// back), a wait that not even SIGKILL ends. So before main runs the process
// splits: the child runs the tool, and the parent, which is the tool to its
// caller, waits for its answer up to the bound, counted in the time it
// runs (run_time.cpp), and answers it. Past the bound it sends the child
// SIGKILL, which a task in uninterruptible sleep takes as it wakes, so that
// it can act no more, answers 2, and leaves it.
// The child holds none of the caller's descriptors, so that a caller that
// reads the tool's output sees its end as soon as the tool answers.
//
// Linked into the tool alone: the tests of the backend call it in their
// own process.
#include "linux_process.h"
#include "time_bound.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

using namespace linux_process;

// The run status, which main returns (driver/main.cpp).
extern int g_nStatus;

namespace {

// Closes every descriptor but fdKept, and gives standard input, output and
// error to /dev/null where there is one. close_range(2) does it at once
// since 5.9; before, the descriptors are those /proc/self/fd lists.
void LeaveTheCallersDescriptors(int fdKept)
{
    const unsigned kept = static_cast<unsigned>(fdKept);
    if (syscall(SYS_close_range, 0U, kept - 1, 0U) != 0 || syscall(SYS_close_range, kept + 1, ~0U, 0U) != 0) {
        int fdList = OpenFile("/proc/self/fd", O_RDONLY | O_DIRECTORY);
        FolderEntries entries;
        BeginEntries(&entries, fdList);
        for (const char *szFd; fdList >= 0 && (szFd = NextEntry(&entries)) != nullptr;) {
            unsigned long long fd;
            if (ParseDecimal(&szFd, INT32_MAX, &fd) && static_cast<int>(fd) != fdList && static_cast<int>(fd) != fdKept)
                close(static_cast<int>(fd));
        }
        if (fdList >= 0)
            close(fdList);
    }
    if (OpenFile("/dev/null", O_RDWR) == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
}

// Where the child writes its answer, a byte, as it ends: a thread of its
// scan stuck in the kernel keeps the child from ending, but not its answer
// from being heard.
int g_fdAnswer = -1;

void WriteAnswer()
{
#ifdef __SANITIZE_ADDRESS__
    // A leak found ends the run, as it would without an answer written.
    __lsan_do_leak_check();
#endif
    unsigned char status = static_cast<unsigned char>(g_nStatus);
    if (write(g_fdAnswer, &status, 1) != 1) {
        // The tool has gone; nobody hears.
    }
}

// Ends the run as the child's did, by the same signal: the crash of a
// child is the tool's.
void EndBySignal(int sig)
{
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);
}

// The parent's part: answers what the child answers, in time, or 2. An
// answer there at the bound is taken, however late the parent looks. It
// waits in slices, for the child's answer or end, or a stop's end. Once it
// has answered, the child ends at once, unless a thread of its scan is
// stuck in the kernel: that one alone is left behind.
void AnswerInTime(pid_t child, int fdAnswer, const sigset_t &waited)
{
    int fdSignals = signalfd(-1, &waited, SFD_NONBLOCK | SFD_CLOEXEC);
    RunClock clock;
    StartClock(&clock);
    int answer = -1;
    long long boundMs = kAnswerBoundMs;
    for (;;) {
        int wstatus;
        if (waitpid(child, &wstatus, WNOHANG) == child) {
            if (answer >= 0)
                _exit(answer);
            if (WIFSIGNALED(wstatus))
                EndBySignal(WTERMSIG(wstatus));
            _exit(WEXITSTATUS(wstatus));
        }
        long long leftMs = boundMs - clock.runMs;
        if (leftMs <= 0)
            break;
        struct pollfd pfds[2] = {{fdAnswer, POLLIN, 0}, {fdSignals, POLLIN, 0}};
        poll(pfds, 2, static_cast<int>(leftMs < kTimeSliceMs ? leftMs : kTimeSliceMs));
        // A stop ends the wait early, and the SIGCONT that ends the stop
        // then waits.
        bool bStopped = fdSignals < 0 && TakeContinue();
        struct signalfd_siginfo info;
        while (fdSignals >= 0 && read(fdSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            bStopped |= info.ssi_signo == SIGCONT;
        CountSlice(&clock, bStopped);
        // The answer, or the end of the pipe, where the child ended without
        // one: its end then tells.
        unsigned char status;
        if (pfds[0].revents != 0) {
            if (read(fdAnswer, &status, 1) == 1) {
                answer = status;
                boundMs = clock.runMs + kTimeSliceMs;
            }
            fdAnswer = -1;
        }
    }
    if (answer >= 0)
        _exit(answer);
    kill(child, SIGKILL);
    _exit(2);
}

__attribute__((constructor)) void RunInAChild()
{
    // SIGCHLD waited for, not handled; a caller's SIG_IGN, which a program
    // inherits, would have the child reaped unseen. SIGCONT kept waiting,
    // in both, to tell a stop.
    sigset_t waited, before;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGCONT);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_BLOCK, &waited, &before);
    // Above the descriptors that the child gives /dev/null.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || (g_fdAnswer = fcntl(fds[1], F_DUPFD_CLOEXEC, 3)) < 0)
        _exit(2);
    close(fds[1]);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
        _exit(2);
    if (child > 0) {
        close(g_fdAnswer);
        AnswerInTime(child, fds[0], waited);
    }
    StartScanClock();
    sigaddset(&before, SIGCONT);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // Should the tool end, by the caller or by its own /k, nothing of it
    // runs on. A change of identity undoes the setting, which the code that
    // makes one arms again (identity.cpp). No crash of the child leaves a
    // core, which would hold what it read with another user's rights.
    struct rlimit noCore = {0, 0};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || setrlimit(RLIMIT_CORE, &noCore) != 0)
        _exit(2);
    signal(SIGPIPE, SIG_IGN);
    LeaveTheCallersDescriptors(g_fdAnswer);
    if (atexit(WriteAnswer) != 0)
        _exit(2);
    g_pidScanner = getpid();
    g_pidTool = parent;
}

} // namespace
