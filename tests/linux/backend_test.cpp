// The Linux backend's own calls, where the tool as a whole cannot take a
// path on demand: the check before kill() without pidfds, the wait that
// times out, the one listing of a list that did not fit, files of the
// lengths that /proc's reads do not reach exactly, and the hidepid values
// of kernels other than this one. Each case
// that changes the backend's state for good (pidfds refused) runs in a
// process of its own.
#include "linux/linux_process.h"
#include "process_api.h"
#include "namespaces.h"
#include "processes.h"
#include "refusals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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
            return kNotSetUp;
        pid_t held = StartIdle();
        HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(held));
        if (h == NULL)
            return 4;
        kill(held, SIGKILL);
        waitpid(held, nullptr, 0);
        long other = StartWithId(held, nullptr);
        if (other != held)
            return kIdNotGiven;
        BOOL bTerminated = TerminateProcess(h, 1);
        CloseHandle(h);
        bool bOtherRuns = WaitFor(static_cast<pid_t>(other), 0.2) == -1;
        return (bTerminated ? 1 : 0) | (bOtherRuns ? 0 : 2);
    });
    ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(result, 0) << WhyNot(result) << " (1: TerminateProcess succeeded; 2: the process that took the id ended; "
                            "4: the held process could not be opened)";
}

TEST(LinuxBackend, AWaitForAProcessThatRunsTimesOut)
{
    // With a pidfd, and without, which watches the process's stat.
    for (bool bPidfds : {true, false}) {
        SCOPED_TRACE(bPidfds ? "with pidfds" : "without pidfds");
        int result = InChild([bPidfds] {
            if (!bPidfds && !RefusePidfds(ENOSYS))
                return kNotSetUp;
            pid_t pid = StartIdle();
            HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
            if (h == NULL)
                return 8;
            double start = Now();
            DWORD dwRunning = WaitForSingleObject(h, 300);
            double waited = Now() - start;
            kill(pid, SIGKILL);
            DWORD dwEnded = WaitForSingleObject(h, 5000);
            CloseHandle(h);
            waitpid(pid, nullptr, 0);
            return (dwRunning == WAIT_TIMEOUT ? 0 : 1) | (waited >= 0.29 ? 0 : 2) | (dwEnded == WAIT_OBJECT_0 ? 0 : 4);
        });
        EXPECT_EQ(result, 0) << WhyNot(result) << " (1: a process that runs was taken for ended; "
                                "2: the wait was cut short; 4: an ended process was not; 8: it could not be opened)";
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

TEST(LinuxBackend, AFileOfAnyLengthIsReadWhole)
{
    // Lengths at the edges of the blocks it reads into, which a mount table
    // of a container host reaches: each read whole, NUL-terminated, with
    // nothing written past its block.
    char szPath[] = "/tmp/taskprobe-backend-XXXXXX";
    int fd = mkstemp(szPath);
    ASSERT_GE(fd, 0);
    for (size_t cb : {size_t(0), size_t(65535), size_t(65536), size_t(65537), size_t(200000)}) {
        SCOPED_TRACE(cb);
        std::string text(cb, 'm');
        for (size_t i = 0; i < cb; i += 100)
            text[i] = '\n';
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), cb, 0), static_cast<ssize_t>(cb));
        char *pText = linux_process::ReadFileOfAnyLength(szPath);
        ASSERT_NE(pText, nullptr);
        EXPECT_EQ(std::string(pText), text);
        linux_process::FreeBlock(pText);
    }
    close(fd);
    unlink(szPath);
}

TEST(LinuxBackend, AStatLineTellsAKernelThreadAndAnEnd)
{
    // Lines as kernels write them: kthreadd's and a kernel worker's, with
    // PF_KTHREAD among their flags; a program's, one whose comm holds ") "
    // and a negative nice, a zombie's and one whose first thread alone has
    // ended. Where no kernel thread can be seen (in a PID namespace of its
    // own), this is what proves them to run no program.
    struct Case {
        const char *line;
        bool parsed;
        bool kernelThread;
        bool ended;
    };
    const Case cases[] = {
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 4 0 0 20 0 1 0 44 0 0 18446744073709551615 0 0", true, true, false},
        {"57 (kworker/3:1-events) I 2 0 0 0 -1 69238880 0 0 0 0 0 27 0 0 20 0 1 0 60 0 0", true, true, false},
        {"5813 (cat) R 5808 5808 1571 0 -1 4194304 98 0 0 0 0 0 0 0 20 0 1 0 415200 3129344 392", true, false, false},
        {"77 (a) R (b) S 1 77 77 0 -1 4194560 0 0 0 0 0 0 0 0 39 -19 3 0 9 0 0", true, false, false},
        {"78 (app) Z 1 78 78 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0", true, false, true},
        {"79 (app) Z 1 79 79 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 2 0 9 0 0", true, false, false},
        {"80 (app) S", false, false, false},
        {"81 app S 1 81 81 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 9 0 0", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        linux_process::ProcessStat stat = {};
        ASSERT_EQ(linux_process::ParseStat(c.line, &stat), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(linux_process::IsKernelThread(stat), c.kernelThread);
            EXPECT_EQ(linux_process::HasEnded(stat), c.ended);
        }
    }
}

TEST(LinuxBackend, HidepidIsReadByNameAndByNumber)
{
    // Kernels since 5.8 show the names, older ones the numbers.
    struct Case {
        const char *value;
        int expected;
    };
    const Case cases[] = {
        {"0", linux_process::kHidepidOff},
        {"off", linux_process::kHidepidOff},
        {"1", linux_process::kHidepidNoAccess},
        {"noaccess", linux_process::kHidepidNoAccess},
        {"2", linux_process::kHidepidInvisible},
        {"invisible", linux_process::kHidepidInvisible},
        {"4", linux_process::kHidepidPtraceable},
        {"ptraceable", linux_process::kHidepidPtraceable},
        // No other value is one.
        {"3", -1},
        {"", -1},
        {"12", -1},
        {"Invisible", -1},
        {"invisible2", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(linux_process::ParseHidepid(c.value), c.expected);
    }
}

} // namespace
