// The Linux backend's own calls, where the tool as a whole cannot take a
// path on demand: the check before kill() without pidfds, the wait that
// times out, and the one listing of a list that did not fit. Each case
// that changes the backend's state for good (pidfds refused) runs in a
// process of its own.
#include "process_api.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <vector>

namespace {

// A child that waits to be ended.
pid_t StartIdle()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

// Runs body in a child process; its exit status, or -1.
int InChild(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return WaitFor(pid, 60);
}

TEST(LinuxBackend, WithoutPidfdsKillsOnlyTheHeldProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and give a process the number of another";
    // Between the open for termination and the termination, the process
    // ends, is reaped, and another takes its id: kill() must not reach it.
    int result = InPrivateProc("", [] {
        if (!RefusePidfds(ENOSYS))
            return 0x70;
        pid_t held = StartIdle();
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(held));
        if (h == NULL)
            return 0x71;
        kill(held, SIGKILL);
        waitpid(held, nullptr, 0);
        long other = StartWithId(held, nullptr);
        if (other != held)
            return 0x72;
        BOOL bTerminated = TerminateProcess(h, 1);
        CloseHandle(h);
        bool bOtherRuns = WaitFor(static_cast<pid_t>(other), 0.2) == -1;
        return (bTerminated ? 1 : 0) | (bOtherRuns ? 0 : 2);
    });
    ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(result, 0) << "1: TerminateProcess succeeded; 2: the process that took the id ended";
}

TEST(LinuxBackend, AWaitForAProcessThatRunsTimesOut)
{
    // With a pidfd, and without, which watches the process's stat.
    for (bool bPidfds : {true, false}) {
        SCOPED_TRACE(bPidfds ? "with pidfds" : "without pidfds");
        int result = InChild([bPidfds] {
            if (!bPidfds && !RefusePidfds(ENOSYS))
                return 0x70;
            pid_t pid = StartIdle();
            HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
            if (h == NULL)
                return 0x71;
            double start = Now();
            DWORD dwRunning = WaitForSingleObject(h, 300);
            double waited = Now() - start;
            kill(pid, SIGKILL);
            DWORD dwEnded = WaitForSingleObject(h, 5000);
            CloseHandle(h);
            waitpid(pid, nullptr, 0);
            return (dwRunning == WAIT_TIMEOUT ? 0 : 1) | (waited >= 0.29 ? 0 : 2) | (dwEnded == WAIT_OBJECT_0 ? 0 : 4);
        });
        EXPECT_EQ(result, 0) << "1: a process that runs was taken for ended; 2: the wait was cut short; "
                                "4: an ended process was not";
    }
}

TEST(LinuxBackend, AListThatDidNotFitIsGivenFromTheSameListing)
{
    // Four slots are too few for any host; asked again with room, the
    // backend gives the listing it read, without a process started since.
    DWORD aFew[4], cbFew = 0;
    ASSERT_TRUE(EnumProcesses(aFew, sizeof aFew, &cbFew));
    ASSERT_EQ(cbFew, sizeof aFew);
    pid_t later = StartIdle();
    static DWORD aAll[65536];
    DWORD cbAll = 0;
    ASSERT_TRUE(EnumProcesses(aAll, sizeof aAll, &cbAll));
    kill(later, SIGKILL);
    waitpid(later, nullptr, 0);
    std::vector<DWORD> all(aAll, aAll + cbAll / sizeof(DWORD));
    ASSERT_GE(all.size(), 4u);
    EXPECT_TRUE(std::equal(aFew, aFew + 4, all.begin()));
    EXPECT_EQ(std::count(all.begin(), all.end(), static_cast<DWORD>(later)), 0)
        << "the list was read again, and holds a process started after it";
}

} // namespace
