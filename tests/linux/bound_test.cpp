// The Linux build answers in bounded time, where what it reads never
// answers: a file system of the test's own that reads a request and sends
// nothing back, as a hung FUSE daemon does, after which neither the reader
// nor SIGKILL can end the wait until the daemon goes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "linux/time_bound.h"
#include "stalling_fs.h"
#include "tool_fixture.h"

namespace {

using namespace linux_tool_tests;

// The processes of this PID namespace besides its first.
std::vector<pid_t> OthersHere()
{
    std::vector<pid_t> others;
    DIR *d = opendir("/proc");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (atoi(e->d_name) > 1)
            others.push_back(atoi(e->d_name));
    if (d != nullptr)
        closedir(d);
    return others;
}

// What the machine may take beyond the bound to end the child and answer,
// when it is loaded.
const double kSlack = 3;

TEST_F(LinuxTool, AnswersInTimeWhereAFileSystemNeverAnswers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file system of its own";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse, to serve a file system of the test's own";
    const std::string report = m_dir + "/report";
    int result = InPrivateProc("", [&]() -> int {
        std::string failures;
        auto check = [&](bool bOk, const std::string &what) {
            if (!bOk)
                failures += what + "\n";
        };
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return kNoPrivateMounts;
        const std::string root = m_dir + "/stalling";
        pid_t daemon = MountStalling(root);
        if (daemon < 0)
            return kNotSetUp;
        // A process whose script word names each kind of file there, and
        // one whose arguments are a mapping of a file there.
        const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
        std::string said;
        for (const char *kind : {"L", "O", "R"})
            if (SpawnAndHear({.argv = {interpreter, root + "/" + kind + Expand("-{id}.sh"), "3"}}, &said) <= 0 ||
                said != "r")
                return kNotStarted;
        // A word of three pages, so that the arguments hold a whole page
        // or two: of 4 KB, or 64 KB where the kernel has such (POWER's 6.1).
        const std::string word(3 * static_cast<size_t>(sysconf(_SC_PAGESIZE)), 'a');
        if (SpawnAndHear({.argv = {interpreter, "--map-arguments", root + "/R-mapped", word, "3"}}, &said) <= 0 ||
            said != "r")
            return kNotStarted;
        const std::vector<pid_t> targets = m_started;

        // Every run at once, since each waits out the bound; one of them
        // with its output read through a pipe.
        struct Run {
            std::vector<std::string> args;
            std::vector<int> statuses;
            pid_t pid = -1;
            int status = -1;
            double took = 0;
        };
        std::vector<Run> runs;
        for (const char *kind : {"L", "O", "R"}) {
            const std::string name = kind + Expand("-{id}.sh");
            runs.push_back({{name}, {2}});
            runs.push_back({{"/k", name}, {2}});
        }
        runs.push_back({{"{id}-absent"}, {0, 1, 2}});
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return kNotSetUp;
        const double start = Now();
        for (Run &run : runs)
            run.pid = Spawn(Tool(run.args));
        Program toPipe = Tool({"R-{id}.sh"});
        toPipe.output = output[1];
        pid_t piped = Spawn(toPipe);
        close(output[1]);
        // Each run's end, and the pipe's, seen as it comes, until well past
        // the bound, so that a run that hangs leaves time to end everything.
        const double deadline = start + kAnswerBoundMs / 1000.0 + 20;
        std::string printed;
        double tookPipe = -1;
        int pipedStatus = -1;
        for (size_t cLeft = runs.size() + 2; cLeft > 0 && Now() < deadline;) {
            struct pollfd pfd = {output[0], POLLIN, 0};
            char buf[64];
            ssize_t cb = tookPipe < 0 && poll(&pfd, 1, 10) == 1 ? read(output[0], buf, sizeof buf) : -1;
            if (cb > 0)
                printed.append(buf, static_cast<size_t>(cb));
            if (cb == 0) {
                tookPipe = Now() - start;
                --cLeft;
            }
            if (pipedStatus < 0 && (pipedStatus = WaitFor(piped, 0)) >= 0)
                --cLeft;
            for (Run &run : runs)
                if (run.status < 0 && (run.status = WaitFor(run.pid, 0)) >= 0) {
                    run.took = Now() - start;
                    --cLeft;
                }
            usleep(2000);
        }
        close(output[0]);
        const double bound = kAnswerBoundMs / 1000.0 + kSlack;
        for (const Run &run : runs) {
            const std::string what = "taskprobe " + Expand(run.args[0]) + (run.args.size() > 1 ? " " + Expand(run.args[1]) : "");
            check(std::find(run.statuses.begin(), run.statuses.end(), run.status) != run.statuses.end(),
                  what + " answered " + std::to_string(run.status));
            check(run.status < 0 || run.took <= bound, what + " took " + std::to_string(run.took) + " s");
            // Nor does it give up before the bound.
            check(run.statuses.size() > 1 || run.took >= kAnswerBoundMs / 1000.0 - 0.5,
                  what + " gave up after " + std::to_string(run.took) + " s");
        }
        check(pipedStatus == 2 && printed.empty() && tookPipe >= 0 && tookPipe <= bound,
              "with its output read through a pipe: answered " + std::to_string(pipedStatus) + ", end of file after " +
                  std::to_string(tookPipe) + " s");
        for (pid_t pid : targets)
            check(WaitFor(pid, 0) == -1, "target " + std::to_string(pid) + " was ended");

        // The daemon gone, the waits end, and with them what the tool left,
        // or, where it hung, the tool itself.
        EndAll();
        kill(daemon, SIGKILL);
        for (const Run &run : runs)
            kill(run.pid, SIGKILL);
        kill(piped, SIGKILL);
        for (double reaped = Now() + 30; !OthersHere().empty() && Now() < reaped;) {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            usleep(10000);
        }
        check(OthersHere().empty(), std::to_string(OthersHere().size()) + " processes run on");
        FILE *f = fopen(report.c_str(), "w");
        if (f != nullptr) {
            fputs(failures.c_str(), f);
            fclose(f);
        }
        return failures.empty() ? 0 : 1;
    });
    ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    if (result == kNoPrivateMounts)
        GTEST_SKIP() << "cannot make the mounts of a namespace private here (in a chroot): they would reach the system's";
    EXPECT_EQ(result, 0) << WhyNot(result) << "\n" << ReadText(report);
}

TEST_F(LinuxTool, AnAnswerIsNotHeldUpByALaterReadThatNeverEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a file system of its own";
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse, to serve a file system of the test's own";
    // On a host of 400 processes, which threads scan: the target, then 50
    // more, then one whose script word names a file that is never read,
    // then 200 more. The thread that reads that file never ends, nor can
    // the scan; the answer, found before it, comes all the same. The
    // stalling file system reads its files' names: R, for a file that is
    // opened and never read.
    auto host = [&]() -> std::string {
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "cannot make the mounts of a namespace private";
        const std::string root = m_dir + "/stalling";
        pid_t daemon = MountStalling(root);
        const std::string filler = Copy(TargetProgram(), m_tag + "-filler");
        const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
        if (daemon < 0)
            return "cannot mount the stalling file system";
        std::string problems, said;
        for (int i = 0; i < 150; ++i)
            StartFiller(filler);
        pid_t first = Start({"R-{id}-app"}), second = Start({"R-{id}-app"});
        for (int i = 0; i < 50; ++i)
            StartFiller(filler);
        if (first <= 0 || second <= 0 ||
            SpawnAndHear({.argv = {interpreter, root + "/" + Expand("R-{id}-app"), "3"}}, &said) <= 0 || said != "r")
            return "a process did not start";
        for (int i = 0; i < 200; ++i)
            StartFiller(filler);
        // A sanitized tool's leak check stops every thread first, which one
        // stuck in the kernel never does.
        setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
        for (const char *kill : {"", "/k"}) {
            const double start = Now();
            std::vector<std::string> args = {"R-{id}-app"};
            if (*kill != '\0')
                args.insert(args.begin(), kill);
            int status = RunTool(args);
            const double took = Now() - start;
            if (status != (*kill != '\0' ? 0 : 1) || took > 10)
                problems += std::string("taskprobe ") + kill + " answered " + std::to_string(status) + " after " +
                            std::to_string(took) + " s\n";
        }
        if (WaitFor(first, 0) != kKilledStatus || WaitFor(second, 0) != -1)
            problems += "not the first of the two was ended, and it alone\n";
        // The daemon gone, the read ends, and what waited on it.
        EndAll();
        kill(daemon, SIGKILL);
        return problems;
    };
    EXPECT_EQ(ProblemsInPrivateProc(host), "");
}

TEST_F(LinuxTool, ABoundCountsOnlyTheTimeTheToolRuns)
{
    // Stopped mid-scan for 31 s, as Ctrl-Z stops it, then continued: it
    // answers as though it had never stopped, a search and /k alike. Each
    // run is held as it lists the processes, while it is stopped.
#ifdef __arm__
    GTEST_SKIP() << "32-bit ARM's kernel does not run again a held call that a stop broke off: it returns the "
                    "call's first argument as its result (AListingOfNoWholeRecordCannotTell)";
#endif
    const Target app = {"{id}-app"};
    pid_t first = Start(app), second = Start(app);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    std::vector<HeldRun> runs = {{{Expand("{id}-app")}, 1}, {{"/k", Expand("{id}-app")}, 0}};
    for (HeldRun &h : runs) {
        ASSERT_TRUE(HoldRunAt(m_tool, SYS_getdents64, &h)) << "the tool did not list the processes";
        kill(h.run, SIGSTOP);
        kill(static_cast<pid_t>(h.req.pid), SIGSTOP);
    }
    for (double until = Now() + 31; Now() < until;)
        usleep(100000);
    for (HeldRun &h : runs) {
        kill(static_cast<pid_t>(h.req.pid), SIGCONT);
        kill(h.run, SIGCONT);
    }
    for (HeldRun &h : runs) {
        SCOPED_TRACE("taskprobe " + h.args.back());
        LetCallsGoOn(h.listener, h.req, h.run);
        EXPECT_EQ(WaitFor(h.run, 30), h.status);
    }
    EXPECT_EQ((WaitFor(first, 0) == kKilledStatus) + (WaitFor(second, 0) == kKilledStatus), 1)
        << "not one of the two was ended";
}

TEST_F(LinuxTool, AListingOfNoWholeRecordCannotTell)
{
    // The listing's getdents64 answered for the tool, not run: 3 bytes,
    // which hold no record, as 32-bit ARM's kernel answers a held call that
    // a stop broke off. The tool cannot tell, and says so at once, not at
    // the bound, after scanning nothing for 30 s.
    if (IsToolEmulated())
        GTEST_SKIP() << "the tool is of another machine, whose listing qemu-user reads record by record itself: "
                        "what a count without records gives the tool is qemu's";
    ASSERT_GT(Start({"{id}-app"}), 0);
    int listener;
    pid_t run = RunNotifiedOn(SYS_getdents64, {m_tool, Expand("{id}-app")}, &listener);
    struct seccomp_notif req;
    ASSERT_TRUE(run > 0 && HoldCall(listener, 30, &req)) << "the tool did not list the processes";
    struct seccomp_notif_resp resp = {};
    resp.id = req.id;
    resp.val = 3;
    const double started = Now();
    ASSERT_EQ(ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp), 0);
    LetCallsGoOn(listener, req, run);
    EXPECT_LT(Now() - started, kAnswerBoundMs / 2000.0) << "the tool answered only at its bound";
    const int status = WaitFor(run, 0);
    if (status < 0) {
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
    }
    EXPECT_EQ(status, 2) << "the tool did not end, or did not answer that it cannot tell";
}

TEST_F(LinuxTool, TheScanEndsWithTheTool)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a script of nobody's must be read before the end, in a PID namespace of few "
                        "processes, which one thread scans";
    {
        SCOPED_TRACE("the scan ended by SIGTERM");
        int listener;
        pid_t run = RunNotifiedOn(SYS_getdents64, {m_tool, Expand("{id}-absent")}, &listener);
        struct seccomp_notif req;
        ASSERT_TRUE(run > 0 && HoldCall(listener, 30, &req)) << "the tool did not list the processes";
        kill(static_cast<pid_t>(req.pid), SIGTERM);
        EXPECT_EQ(WaitFor(run, 30), 128 + SIGTERM) << "the tool did not end by the scan's signal";
        close(listener);
    }
    // The tool killed as the scan asks for a pidfd to end the target:
    // first of all, and after a script of nobody's, listed before the
    // target, was read with nobody's rights, which clears PR_SET_PDEATHSIG.
    for (bool bScriptBefore : {false, true}) {
        SCOPED_TRACE(bScriptBefore ? "the tool killed after a script of another user's was read" : "the tool killed");
        const std::string interpreter = Copy(TargetProgram(), Expand("{id}-interp"));
        const std::string folder = fs::path(interpreter).parent_path();
        ASSERT_TRUE(WriteText(folder + "/" + Expand("{id}-app"), "#!/nothing\n", 0644));
        const Program start = {.argv = {interpreter, Expand(bScriptBefore ? "{id}-app" : "{id}-other"), "3"},
                               .folder = folder,
                               .user = Nobody()};
        auto killed = [&]() -> std::string {
            std::string said;
            pid_t decoy = SpawnAndHear(start, &said);
            pid_t target = Start({"{id}-app"});
            int listener;
            pid_t run = decoy > 0 && said == "r" && target > 0
                            ? RunNotifiedOn(SYS_pidfd_open, {m_tool, "/k", Expand("{id}-app")}, &listener)
                            : -1;
            struct seccomp_notif req;
            if (run <= 0 || !HoldCall(listener, 30, &req))
                return "the tool did not ask for a pidfd";
            kill(run, SIGKILL);
            std::string problems = WaitFor(run, 10) == kKilledStatus ? "" : "the tool was not killed\n";
            // Ended, it is left to this process, the namespace's first.
            const pid_t scan = static_cast<pid_t>(req.pid);
            for (double deadline = Now() + 10; StateOf(scan) != 0 && StateOf(scan) != 'Z' && Now() < deadline;)
                usleep(10000);
            if (StateOf(scan) != 0 && StateOf(scan) != 'Z')
                problems += "the scan runs on without the tool\n";
            // Past here the filter refuses the pidfd, which a scan
            // that ran on would end the target without.
            close(listener);
            if (WaitFor(target, 1) != -1)
                problems += "the target was ended\n";
            return problems;
        };
        EXPECT_EQ(ProblemsInPrivateProc(killed), "");
    }
}

TEST_F(LinuxTool, KillEndsNothingPastTheScansTime)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace of few processes, which one thread scans";
    // Each run held for 26 s as it reads a script, a scan that outlasts its
    // share of the run's time: /k then ends nothing, and answers 3 where it
    // finds the process after it, 2 where it finds none by then; a search
    // answers what it finds within the bound.
    const Target script = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
    const Target decoy = ScriptStartedBy("{id}-app", "#!/nothing", kCopyRunsIt, "{file} {script} 3");
    auto held = [&]() -> std::string {
        pid_t scriptPid = Start(script), decoyPid = Start(decoy), target = Start({"{id}-app"});
        if (scriptPid <= 0 || decoyPid <= 0 || target <= 0)
            return "a process did not start";
        std::vector<HeldRun> runs = {{{Expand("{id}-w.sh")}, 1},
                                     {{"/k", Expand("{id}-w.sh")}, 3},
                                     {{"/k", Expand("{id}-app")}, 2}};
        for (HeldRun &h : runs)
            if (!HoldRunAt(m_tool, SYS_capset, &h))
                return "the tool read no script";
        for (double until = Now() + 26; Now() < until;)
            usleep(100000);
        std::string problems;
        for (HeldRun &h : runs) {
            LetCallsGoOn(h.listener, h.req, h.run);
            int status = WaitFor(h.run, 30);
            if (status != h.status)
                problems += "taskprobe " + h.args.front() + " " + h.args.back() + " answered " +
                            std::to_string(status) + "\n";
        }
        if (WaitFor(scriptPid, 0) != -1)
            problems += "the script was ended\n";
        if (WaitFor(target, 0) != -1)
            problems += "the target was ended\n";
        return problems;
    };
    EXPECT_EQ(ProblemsInPrivateProc(held), "");
}

} // namespace
