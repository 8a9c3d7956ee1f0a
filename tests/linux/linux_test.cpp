// The Linux build against real processes: the names it finds, what it ends,
// and what rights and mounts it trusts. Scripts' names are script_test.cpp's.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tool_fixture.h"

namespace {

using namespace linux_tool_tests;

TEST_F(LinuxTool, Search)
{
    const Target app = {"{id}-app"};
    Check({
        {"found", {app}, {"{id}-app"}, 1, kNone},
        {"absent", {}, {"{id}-absent"}, 0, kNone},
        {"another ASCII case", {{"{id}-Case"}}, {"{ID}-cASE"}, 1, kNone},
        {"a prefix of the name", {app}, {"{id}-ap"}, 0, kNone},
        {"/x, found", {app}, {"/x", "{id}-app"}, 1, kNone},
        {"/x, absent", {}, {"/x", "{id}-absent"}, 2, kNone},
        {"no argument", {app}, {}, 2, kNone},
        {"the switch after the name", {app}, {"{id}-app", "/k"}, 2, kNone},
        {"a further argument", {app}, {"/k", "{id}-app", "more"}, 2, kNone},
        // A base name is not empty and holds no '/', but may hold anything
        // else a Linux file name may.
        {"an empty name", {app}, {""}, 2, kNone},
        {"a path", {app}, {"./{id}-app"}, 2, kNone},
        {"a path, with /k", {app}, {"/k", "dir/{id}-app"}, 2, kNone},
        {"a backslash and a colon", {{"{id}-a\\b:c"}}, {"{id}-a\\b:c"}, 1, kNone},
        // As long a name as the command line takes, counted in bytes: 130
        // two-byte characters are one more.
        {"a name of 259 bytes is looked for", {}, {std::string(259, 'n')}, 0, kNone},
        {"one of 130 two-byte characters is a wrong command line", {}, {[] {
             std::string name;
             for (int i = 0; i < 130; ++i)
                 name += "\xc3\xa9";
             return name;
         }()},
         2, kNone},
        // What could not be listed whole proves nothing absent.
        {"a listing that fails", {app}, {"{id}-app"}, 2, kNone, kListingRefused},
        {"whatever is looked for", {}, {"{id}-absent"}, 2, kNone, kListingRefused},
    });
}

TEST_F(LinuxTool, KillEndsTheFirstBySigkill)
{
    const Target app = {"{id}-app"};
    Target heavy = app;
    heavy.heavy = true;
    Check({
        {"/k, on one whose end takes time", {heavy}, {"/k", "{id}-app"}, 0, kFirstListed},
        {"-k", {app}, {"-k", "{id}-app"}, 0, kFirstListed},
        {"/K", {app}, {"/K", "{id}-app"}, 0, kFirstListed},
        {"-K", {app}, {"-K", "{id}-app"}, 0, kFirstListed},
        {"a longer switch", {app}, {"/kill", "{id}-app"}, 0, kFirstListed},
        {"absent", {}, {"/k", "{id}-absent"}, 0, kNone},
        {"the first of two of one name", {app, app}, {"/k", "{id}-app"}, 0, kFirstListed},
    });
}

TEST_F(LinuxTool, NamesComeFromTheExecutableFile)
{
    const std::string longName = "{id}-a-name-longer-than-fifteen";
    // Their comm renamed, so that only the executable's name can find them.
    const Target deleted = {.name = "{id}-gone", .comm = "{id}-other", .change = kDelete};
    const Target linked = {.name = "{id}-linked", .comm = "{id}-other", .change = kDeleteLinked};
    const Target suffixed = {.name = "{id}-x (deleted)", .comm = "{id}-other"};
    Check({
        {"a name longer than comm holds", {{longName}}, {longName}, 1, kNone},
        {"comm's 15 characters are no name", {{longName}}, {Expand(longName).substr(0, 15)}, 0, kNone},
        {"the file's name despite comm", {{.name = "{id}-real", .comm = "{id}-new"}}, {"{id}-real"}, 1, kNone},
        {"a deleted executable", {deleted}, {"{id}-gone"}, 1, kNone},
        {"a deleted executable, /k", {deleted}, {"/k", "{id}-gone"}, 0, kFirstListed},
        {"an executable replaced by an upgrade", {{.name = "{id}-old", .comm = "{id}-other", .change = kReplace}},
         {"{id}-old"}, 1, kNone},
        {"a deleted executable with another link", {linked}, {"{id}-linked"}, 1, kNone},
        {"which is not its name with (deleted)", {linked}, {"{id}-linked (deleted)"}, 0, kNone},
        {"a name that really ends in (deleted)", {suffixed}, {"{id}-x (deleted)"}, 1, kNone},
        {"which is not cut off", {suffixed}, {"{id}-x"}, 0, kNone},
    });
}

TEST_F(LinuxTool, NamesOfProcessesThatReadlinkCannotName)
{
    // Their comm renamed, so that only the executable's name can find them.
    const Target leftMain = {.name = "{id}-leader", .comm = "{id}-other", .leaveMain = true};
    const Target deep = {.name = "{id}-deep", .comm = "{id}-other", .deep = true};
    const Target deepDeleted = {.name = "{id}-deep", .comm = "{id}-other", .change = kDelete, .deep = true};
    Check({
        {"its first thread ended", {leftMain}, {"{id}-leader"}, 1, kNone},
        {"and it is ended", {leftMain}, {"/k", "{id}-leader"}, 0, kFirstListed},
        {"a path longer than PATH_MAX", {deep}, {"{id}-deep"}, 1, kNone},
        {"and it is ended", {deep}, {"/k", "{id}-deep"}, 0, kFirstListed},
        // The memory map, too, adds " (deleted)" to the path of a file gone.
        {"such a path, its file deleted", {deepDeleted}, {"{id}-deep"}, 1, kNone},
    });
}

TEST_F(LinuxTool, WithoutPidfdsAnEndIsSeenHoweverSoonItIsReaped)
{
    // A target whose parent, a process that waits for it, reaps it at once:
    // gone from /proc as soon as it ends. The parent, a copy of this test,
    // runs on.
    const std::string copy = Copy(TargetProgram(), Expand("{id}-reaped"));
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t parent = fork();
    if (parent == 0) {
        pid_t target = Spawn({.argv = {copy, "3"}, .ready = ready[1]});
        close(ready[0]);
        close(ready[1]);
        if (target > 0)
            waitpid(target, nullptr, 0);
        for (;;)
            pause();
    }
    close(ready[1]);
    if (parent > 0)
        m_started.push_back(parent);
    const std::string said = parent > 0 ? ReadUntilClosed(ready[0], 30) : "";
    close(ready[0]);
    ASSERT_GT(parent, 0);
    ASSERT_EQ(said, "r");
    EXPECT_EQ(RunTool({"/k", "{id}-reaped"}, kNoPidfdsENOSYS), 0);
    EXPECT_EQ(RunTool({"{id}-reaped"}), 0) << "the target runs on";
    EXPECT_EQ(WaitFor(parent, 0.2), -1) << "the parent should run on";
}

TEST_F(LinuxTool, WithoutPidfdsAStatThatCannotBeReadIsNoEnd)
{
    // The room that the tool needs to look at every process for an absent
    // name holds, once it has found a target, the file that holds it and
    // the copy that ends it, and no more: with that room the end of the
    // process it ended cannot be seen in its stat, and it answers 3, not
    // 0; with one descriptor more it sees the end. The room is measured
    // first; it is the tool's own where the tool starts with less, and
    // below it answers that it cannot tell.
    const rlim_t start = FewestDescriptorsFor({}, 2);
    const rlim_t room = FewestDescriptorsFor({"{id}-absent"}, 0);
    ASSERT_LE(room, kAmpleDescriptors) << "an absent name was not answered 0 with " << kAmpleDescriptors
                                       << " descriptors";
    if (start >= room)
        GTEST_SKIP() << "the tool's loader or emulator needs " << start << " descriptors to start it, and it scans with "
                     << room << ": no room is the tool's own";
    EXPECT_EQ(RunTool({"{id}-absent"}, kAsWeAre, room - 1), 2) << "with " << room - 1 << " descriptors";
    for (rlim_t n : {room, room + 1}) {
        SCOPED_TRACE(std::to_string(n) + " descriptors, where an absent name needs " + std::to_string(room));
        pid_t target = Start({"{id}-app"});
        ASSERT_GT(target, 0);
        int status = RunTool({"/k", "{id}-app"}, kNoPidfdsENOSYS, n);
        EXPECT_EQ(WaitFor(target, 0), kKilledStatus) << "the target was not ended";
        EXPECT_EQ(status, n == room ? 3 : 0);
        EndAll();
    }
}

TEST_F(LinuxTool, AnyRoomForDescriptorsGivesAnAnswer)
{
    // Whatever the tool cannot open (the mount table, /proc), it answers
    // 2, or the truth where it can: with every room from the least that
    // starts it, which a sanitized tool's loader or qemu-user decide, to
    // ample room.
    const rlim_t start = FewestDescriptorsFor({}, 2);
    ASSERT_LE(start, kAmpleDescriptors) << "the tool did not start with " << kAmpleDescriptors << " descriptors";
    bool bAnswered = false;
    for (rlim_t n = start; n <= kAmpleDescriptors; ++n) {
        SCOPED_TRACE(std::to_string(n) + " descriptors");
        int status = RunTool({"{id}-absent"}, kAsWeAre, n);
        EXPECT_TRUE(status == 0 || status == 2) << "answered " << status;
        bAnswered |= status == 0;
    }
    EXPECT_TRUE(bAnswered) << "it never answered 0 with up to " << kAmpleDescriptors << " descriptors";
}

TEST_F(LinuxTool, WorksWithoutPidfds)
{
    const Target app = {"{id}-app"};
    for (Setting setting : {kNoPidfdsENOSYS, kNoPidfdsEPERM}) {
        SCOPED_TRACE(setting == kNoPidfdsENOSYS ? "ENOSYS" : "EPERM");
        Check({
            {"found", {app}, {"{id}-app"}, 1, kNone, setting},
            {"absent", {}, {"{id}-absent"}, 0, kNone, setting},
            {"ended", {app}, {"/k", "{id}-app"}, 0, kFirstListed, setting},
            {"the first of two ended", {app, app}, {"/k", "{id}-app"}, 0, kFirstListed, setting},
            {"ends itself", {}, {"/k", "{id}-probe"}, kKilledStatus, kNone, setting},
            // Its first thread shows it ended while the others still run.
            {"ended once its last thread is gone", {{.name = "{id}-leader", .leaveMain = true, .heavy = true}},
             {"/k", "{id}-leader"}, 0, kFirstListed, setting},
            // Its stat holds ") R" in comm before the state that tells it
            // ended, which is after the last ')'.
            {"ended though its comm holds \") \"", {{.name = "{id}-app", .comm = "{id}) R 1"}}, {"/k", "{id}-app"}, 0,
             kFirstListed, setting},
        });
    }
    // A filter that lets pidfds be opened but refuses signals through them
    // is taken as a kernel without pidfds.
    for (Setting setting : {kSignalsRefusedENOSYS, kSignalsRefusedEPERM}) {
        SCOPED_TRACE(setting == kSignalsRefusedENOSYS ? "signals refused, ENOSYS" : "signals refused, EPERM");
        Check({{"ended", {app}, {"/k", "{id}-app"}, 0, kFirstListed, setting}});
    }
    // Any other refusal is not a kernel without pidfds: nothing is ended
    // by its id alone.
    for (Setting setting : {kPidfdsRefusedEACCES, kPidfdsRefusedEINVAL}) {
        SCOPED_TRACE(setting == kPidfdsRefusedEACCES ? "EACCES" : "EINVAL");
        Check({
            {"found", {app}, {"{id}-app"}, 1, kNone, setting},
            {"but not ended", {app}, {"/k", "{id}-app"}, 3, kNone, setting},
        });
    }
}

TEST_F(LinuxTool, EndsOnlyTheProcessWhoseNamesWereRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and give a process the number of another";
    // Between the lookup and the termination the process found ends, and
    // another of its name takes its id: the tool is held at the moment it
    // asks for a pidfd, while the test makes that happen. Without pidfds,
    // the call is then refused as a kernel before 5.3 refuses it.
    const std::string copy = Copy(TargetProgram(), Expand("{id}-app"));
    for (bool bPidfds : {true, false}) {
        SCOPED_TRACE(bPidfds ? "with pidfds" : "without pidfds");
        int result = InPrivateProc("", [&] {
            pid_t found = Start({"{id}-app"});
            return found > 0 ? EndAsItsIdPassesOn(m_tool, Expand("{id}-app"), found, copy, bPidfds) : kNotStarted;
        });
        ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
        EXPECT_EQ(result, 3) << WhyNot(result) << " (the one that took the id)";
    }
}

TEST_F(LinuxTool, NamesMadeOfSeveralReadsAreTheHeldProcesss)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and give a process the number of another";
    // A name that takes more than one read by the process's id: the process
    // found ends at one of them, and another takes its id. What was read is
    // no name of the process held. Each process found goes by nothing else.
    //   - Started by a long link's name, but with "x" as its first word, the
    //     cut comm that the one that takes its id completes; held as its
    //     command line is read.
    //   - Its executable deleted, comm renamed; held as the path shown is
    //     looked at, the one a file of that very name would be.
    const std::string other = Copy(TargetProgram(), Expand("{id}-other-program"));
    const std::string link = fs::path(Copy(TargetProgram(), Expand("{id}-file"))).parent_path() /
                             Expand("{id}-a-long-link-name-x");
    ASSERT_EQ(symlink((fs::path(link).parent_path() / Expand("{id}-file")).c_str(), link.c_str()), 0);
    struct Read {
        const char *what;
        Target found;
        std::string name;
        std::string takenBy;
        std::vector<HeldCall> calls;
        // The path the call held gives, of the process found.
        std::function<std::string(pid_t)> held;
    };
    const std::vector<HeldCall> looks = {
#ifdef SYS_lstat
        {SYS_lstat, 0},
#endif
#ifdef SYS_newfstatat
        {SYS_newfstatat, 1},
#else
        // A 32-bit machine's.
        {SYS_lstat64, 0},
        {SYS_fstatat64, 1},
#endif
        {SYS_statx, 1},
    };
    const Read cases[] = {
        {"a cut comm completed from the command line",
         {.name = "{id}-file", .link = "{id}-a-long-link-name-x", .execAs = "x"}, "{id}-a-long-link-name-x", link,
         {{SYS_openat, 1}}, [](pid_t pid) { return "/proc/" + std::to_string(pid) + "/cmdline"; }},
        {"a deleted executable", {.name = "{id}-gone", .comm = "{id}-renamed", .change = kDelete}, "{id}-gone", other,
         looks, [](pid_t pid) { return ReadLink("/proc/" + std::to_string(pid) + "/exe"); }},
    };
    for (const Read &c : cases) {
        SCOPED_TRACE(c.what);
        int result = InPrivateProc("", [&] {
            pid_t pid = Start(c.found);
            return pid > 0 ? SearchAsItsIdPasses(m_tool, Expand(c.name), pid, c.takenBy, c.calls, c.held(pid))
                           : kNotStarted;
        });
        ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
        EXPECT_EQ(result, 0) << WhyNot(result) << " (the one that took the id)";
    }
}

TEST_F(LinuxTool, EndsNothingThroughAnotherPidNamespacesProc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and choose a process's number in it";
    pid_t target = Start({"{id}-app"});
    ASSERT_GT(target, 0);
    int result = RunThroughOurProc(m_tool, Expand("{id}-app"), target);
    if (result == kIdNotGiven)
        GTEST_SKIP() << "the kernel would not give the target's number in the new namespace (clone3 set_tid)";
    EXPECT_EQ(result, 2) << WhyNot(result) << " (the namespace's own)";
    EXPECT_EQ(WaitFor(target, 0.2), -1) << "the target should run on";
}

TEST_F(LinuxTool, NamesItWasStartedBy)
{
    const Target linked = {.name = "{id}-file", .link = "{id}-link"};
    const Target longLink = {.name = "{id}-file", .link = "{id}-a-long-link-name-x"};
    const Target script = {.name = "{id}-interp", .script = "{id}-a-long-script.sh"};
    // A word of 780 bytes whose base name begins with the cut comm: its
    // name fits the list of names but for the list's last NUL.
    Target longWord = {.name = "{id}-file", .link = "{id}-a-long-link-name-x"};
    longWord.execAs = "x";
    longWord.comm = Expand("{id}-a-long-link-name-x");
    longWord.comm += std::string(780 - longWord.comm.size(), 'y');
    // Started by the long link, but with "x" as its first word: its fourth
    // is the link's name, which it rewrites its first to (cut to one
    // letter): "t", "3", "", "{id}-a-long-link-name-x".
    Target fourthWord = {.name = "{id}-file", .argv0 = "{id}-a-long-link-name-x", .link = "{id}-a-long-link-name-x"};
    fourthWord.execAs = "x";
    // Both names begin with the same 15 characters, which comm holds.
    const Target alike = {.name = "{id}-a-long-shared-prefix-interp", .script = "{id}-a-long-shared-prefix-script"};
    Check({
        {"started through a link, by the link's name", {linked}, {"{id}-link"}, 1, kNone},
        {"by its file's name", {linked}, {"{id}-file"}, 1, kNone},
        {"by the link's name in another case", {linked}, {"{ID}-LINK"}, 1, kNone},
        {"a prefix of the link's name", {linked}, {"{id}-lin"}, 0, kNone},
        {"a prefix of the file's name", {linked}, {"{id}-fil"}, 0, kNone},
        {"a link name longer than comm holds, in full", {longLink}, {"{id}-a-long-link-name-x"}, 1, kNone},
        {"another long name with the same first 15", {longLink}, {"{id}-a-long-link-name-y"}, 0, kNone},
        {"the first 15 of a long name", {longLink}, {Expand("{id}-a-long-link-name-x").substr(0, 15)}, 0, kNone},
        {"a #! script by its name", {script}, {"{id}-a-long-script.sh"}, 1, kNone},
        {"/k ends the script", {script}, {"/k", "{id}-a-long-script.sh"}, 0, kFirstListed},
        {"a script whose interpreter's name starts like its own", {alike}, {"{id}-a-long-shared-prefix-script"}, 1,
         kNone},
        {"and is ended by it", {alike}, {"/k", "{id}-a-long-shared-prefix-script"}, 0, kFirstListed},
        {"a comm the process set", {{.name = "{id}-real", .comm = "{id}-new"}}, {"{id}-new"}, 1, kNone},
        {"a rewritten first argument is no name", {{.name = "{id}-real", .argv0 = "{id}-fake"}}, {"{id}-fake"}, 0,
         kNone},
        {"nor does it complete a cut comm", {{.name = "{id}-file", .argv0 = "x", .link = "{id}-a-long-link-name-x"}},
         {"{id}-a-long-link-name-x"}, 0, kNone},
        // Only the first three words may be where the name was cut from.
        {"nor does the fourth word", {fourthWord}, {"{id}-a-long-link-name-x"}, 0, kNone},
        {"nor a word that does not fit", {longWord}, {"{id}-a-long-link-name-x"}, 0, kNone},
        {"which leaves it its file's name", {longWord}, {"{id}-file"}, 1, kNone},
    });
}

TEST_F(LinuxTool, AnEndedProcessIsNotFound)
{
    // Ended and not yet reaped, it keeps its comm, but runs nothing.
    pid_t pid = Start({"{id}-ended"});
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    for (double deadline = Now() + 10; StateOf(pid) != 'Z' && Now() < deadline;)
        usleep(2000);
    ASSERT_EQ(StateOf(pid), 'Z');
    EXPECT_EQ(RunTool({"{id}-ended"}), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-ended"}), 0);
    // Nor by a caller that may not read its executable's link, to whom it
    // looks like any other user's process.
    if (geteuid() == 0) {
        EXPECT_EQ(RunTool({"{id}-ended"}, kNobody), 0);
    }
    EndAll();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace in which the ended process is listed first";
    // Listed first, before the one process that runs by its file's name:
    // what the one lookup could not read tells nothing of the next.
    const Target linked = {.name = "{id}-file", .link = "{id}-app"};
    int status = InPrivateProc("", [&] {
        pid_t ended = Start({"{id}-ended"});
        if (ended <= 0 || kill(ended, SIGKILL) != 0)
            return kNotStarted;
        for (double deadline = Now() + 10; StateOf(ended) != 'Z' && Now() < deadline;)
            usleep(2000);
        return StateOf(ended) == 'Z' && Start(linked) > ended ? RunTool({"{id}-file"}) : kNotReached;
    });
    ASSERT_NE(status, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(status, 1) << WhyNot(status) << " (an ended process, then one of the name)";
}

TEST_F(LinuxTool, HoldsNoDescriptorPastItsUse)
{
    // A handle or a file left open for each process looked at would use up
    // 16 descriptors long before the target, whose names could then not be
    // read. It is started through a link, so that both must be.
    std::vector<pid_t> pids;
    for (int i = 0; i < 32; ++i)
        pids.push_back(Start({"{id}-before"}));
    pids.push_back(Start({.name = "{id}-file", .link = "{id}-app"}));
    for (pid_t pid : pids)
        ASSERT_GT(pid, 0) << "a target did not start";
    int count = 0;
    std::vector<int> at = ListedAt(pids, count);
    for (size_t i = 0; i + 1 < pids.size(); ++i)
        if (at[i] > at.back())
            GTEST_SKIP() << "process ids have wrapped: the target is not listed after the others";
    EXPECT_EQ(RunTool({"{id}-app"}, kFewDescriptors), 1);
    EXPECT_EQ(RunTool({"/k", "{id}-app"}, kFewDescriptors), 0);
}

TEST_F(LinuxTool, KernelThreadsHaveNoName)
{
    // kthreadd, and the first of its children, as its children file lists
    // them, whose comm is a name to look for (holds no '/'); where the
    // kernel's threads are seen (LinuxBackend.AStatLineTellsAKernelThreadAndAnEnd
    // proves the rule on the lines kernels write).
    const std::string kthreadd = KernelThreadComm(2);
    std::string child;
    for (const std::string &word : Words(ReadText("/proc/2/task/2/children")))
        if (child.empty() && atoi(word.c_str()) > 0 && KernelThreadComm(atoi(word.c_str())).find('/') == std::string::npos)
            child = KernelThreadComm(atoi(word.c_str()));
    Check({
        {"kthreadd's comm is no name", {}, {kthreadd}, 0, kNone, kAsWeAre, kNeedsSystemPidNamespace},
        {"nor its child's", {}, {child}, 0, kNone, kAsWeAre, kNeedsSystemPidNamespace},
        {"nor to nobody", {}, {child}, 0, kNone, kNobody, kNeedsSystemPidNamespace},
    });
}

TEST_F(LinuxTool, OnlyKthreaddsChildrenAreKernelThreads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace whose process 2 is an ordinary program";
    // In a PID namespace of its own, process 2 is a copy of this test,
    // kthreadd's id elsewhere; its child's first thread has ended, so that
    // the child, like a kernel thread, has no executable link.
    const std::string leader = Copy(TargetProgram(), Expand("{id}-leader"));
    int status = InPrivateProc("", [&] {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return kNotSetUp;
        pid_t two = fork();
        if (two == 0) {
            pid_t child = Spawn({.argv = {leader, "--leave-main", "3"}, .ready = ready[1]});
            close(ready[1]);
            if (child < 0)
                _exit(kNotStarted);
            for (;;)
                pause();
        }
        close(ready[1]);
        if (two > 0)
            m_started.push_back(two);
        char c;
        if (two != 2 || read(ready[0], &c, 1) != 1)
            return kNotStarted;
        for (double deadline = Now() + 10; StateOf(3) != 'Z' && Now() < deadline;)
            usleep(2000);
        return StateOf(3) == 'Z' ? RunTool({"{id}-leader"}) : kNotReached;
    });
    ASSERT_NE(status, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(status, 1) << WhyNot(status) << " (process 2, and its child whose first thread ends)";

    // In the system's PID namespace: such a child, given an id below a
    // kernel thread's, is no kernel thread for that. A search only.
    std::vector<pid_t> threads;
    for (const std::string &word : Words(ReadText("/proc/2/task/2/children")))
        if (atoi(word.c_str()) > 0)
            threads.push_back(atoi(word.c_str()));
    if (threads.empty())
        GTEST_SKIP() << "no kernel thread is listed here: not the system's PID namespace";
    const pid_t highest = *std::max_element(threads.begin(), threads.end());
    pid_t below = -1;
    for (pid_t id = highest - 1; id > 1 && below < 0; --id) {
        if (access(("/proc/" + std::to_string(id)).c_str(), F_OK) == 0)
            continue;
        long started = StartWithId(id, leader.c_str(), "--leave-main");
        if (started > 0)
            m_started.push_back(static_cast<pid_t>(started));
        if (started == id)
            below = id;
    }
    if (below < 0)
        GTEST_SKIP() << "the kernel gives no free id below kernel thread " << highest << " (clone3 set_tid)";
    for (double deadline = Now() + 10; StateOf(below) != 'Z' && Now() < deadline;)
        usleep(2000);
    ASSERT_EQ(StateOf(below), 'Z');
    EXPECT_EQ(RunTool({"{id}-leader"}), 1) << "process " << below << ", below kernel thread " << highest;
}

TEST_F(LinuxTool, ReadsACommandLineLongerThanItKeeps)
{
    // Started through a link of a long name, so that comm holds the link's
    // name cut, which only the command line completes, whose arguments
    // after it are more than the tool keeps of it.
    Target target = ScriptStartedBy("", "", kCopyRunsIt, "{link} 3  {link} " + std::string(20000, 'a'));
    target.name = "{id}-file";
    target.link = "{id}-a-long-link-name-x";
    target.script = "";
    Check({{"a long link's name, and a command line of 20 KB", {target}, {"{id}-a-long-link-name-x"}, 1, kNone}});
}

TEST_F(LinuxTool, AWordCutWhereTheCommandLineIsCutIsNoName)
{
    // The tool keeps the first 16 KiB of a command line. Started by a long
    // link's name, with "x" as its first word and a second that completes
    // the cut comm, the process goes by the link's name; where the part
    // kept ends right after the name, in the midst of a longer word, it does
    // not: what was kept of the word is no word.
    const std::string name = Expand("{id}-a-long-link-name-x");
    const std::string file = Copy(TargetProgram(), Expand("{id}-file"));
    const std::string link = fs::path(file).parent_path() / name;
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    const size_t cbKept = 4 * PATH_MAX - 1;
    const struct {
        const char *what;
        std::string word;
        int status;
    } cases[] = {
        {"a word that completes it", "/" + name, 1},
        {"one cut right after the name", std::string(cbKept - 2 - name.size(), '/') + name + "-and-more", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        ASSERT_GT(SpawnAndHear({.argv = {"x", c.word, "3"}, .path = link}, &said), 0);
        ASSERT_EQ(said, "r");
        EXPECT_EQ(RunTool({name}), c.status);
        EndAll();
    }
}

TEST_F(LinuxTool, FindsAndEndsItself)
{
    Check({
        {"finds itself", {}, {"{id}-probe"}, 1, kNone},
        {"ends itself", {}, {"/k", "{id}-probe"}, kKilledStatus, kNone},
    });
}

TEST_F(LinuxTool, SeesOnlyWhatTheCallerMayRead)
{
    // The targets root's, the tool nobody's.
    const Target app = {"{id}-app"};
    const Target linked = {.name = "{id}-file", .link = "{id}-link"};
    const Target script = {.name = "{id}-interp", .script = "{id}-a-long-script.sh"};
    const Target alike = {.name = "{id}-a-long-shared-prefix-interp", .script = "{id}-a-long-shared-prefix-script"};
    const Target byHand = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
    // Whose memory went with its first thread: it still runs.
    const Target leftMain = {.name = "{id}-leader", .comm = "{id}-other", .leaveMain = true};
    Check({
        {"root's process, by the name it was started by", {app}, {"{id}-app"}, 1, kNone, kNobody},
        {"but not ended", {app}, {"/k", "{id}-app"}, 3, kNone, kNobody},
        {"root's linked program, by the link's name", {linked}, {"{id}-link"}, 1, kNone, kNobody},
        {"but not by the file's name, which it may not read", {linked}, {"{id}-file"}, 0, kNone, kNobody},
        {"and not ended", {linked}, {"/k", "{id}-link"}, 3, kNone, kNobody},
        {"root's script, by its name", {script}, {"{id}-a-long-script.sh"}, 1, kNone, kNobody},
        {"root's script whose interpreter's name starts like its own", {alike}, {"{id}-a-long-shared-prefix-script"},
         1, kNone, kNobody},
        {"but not ended", {script}, {"/k", "{id}-a-long-script.sh"}, 3, kNone, kNobody},
        // Whose script nobody may not read as root would: whether it runs
        // it cannot be told.
        {"root's interpreter run by hand, by its script's name, cannot be told", {byHand}, {"{id}-w.sh"}, 2, kNone,
         kNobody},
        {"nor ended", {byHand}, {"/k", "{id}-w.sh"}, 2, kNone, kNobody},
        {"root's process whose first thread ended, by its comm", {leftMain}, {"{id}-other"}, 1, kNone, kNobody},
        {"readable with CAP_SYS_PTRACE", {app}, {"{id}-app"}, 1, kNone, kNobodyWithPtrace},
        {"but not to be signalled", {app}, {"/k", "{id}-app"}, 3, kNone, kNobodyWithPtrace},
    });
}

TEST_F(LinuxTool, WhatTheCallerCannotReadGoesByUnknown)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and a target that nobody cannot read";
    // Where the target is the only process that nobody cannot read: the
    // namespace's first process runs as nobody once it has started it.
    for (bool bTarget : {true, false}) {
        SCOPED_TRACE(bTarget ? "root's target" : "no target");
        int status = InPrivateProc("", [&] {
            if (bTarget && Start({"{id}-app"}) <= 0)
                return kNotStarted;
            return Become(Nobody()) ? RunTool({"<unknown>"}) : kNotSetUp;
        });
        ASSERT_NE(status, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
        EXPECT_EQ(status, bTarget ? 1 : 0);
    }
}

TEST_F(LinuxTool, AListWithProcessesHiddenIsNotWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a /proc of its own";
    // More groups than one call of 256 would read, the one that counts last.
    std::vector<gid_t> manyGroups;
    for (gid_t gid = 1000; gid < 1300; ++gid)
        manyGroups.push_back(gid);
    manyGroups.push_back(4242);
    // Numbers as kernels before 5.8 take and show them, names as later ones
    // do; these take both. How this one shows them:
    InPrivateProc("hidepid=2,gid=65534", [] {
        std::string table = ReadText("/proc/self/mountinfo"), last;
        for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
            if (table.find(" - proc ", at) < end)
                last = table.substr(at, end - at);
        Say("note: mounted with hidepid=2,gid=65534, /proc shows in the mount table as: " + last);
        return 0;
    });
    CheckMounts({
        {"a plain /proc shows it", "", kNobodyCaller, "{id}-app", 1},
        {"hidepid=0 shows it", "hidepid=0", kNobodyCaller, "{id}-app", 1},
        {"hidepid=off shows it", "hidepid=off", kNobodyCaller, "{id}-app", 1},
        {"subset=pid shows it", "subset=pid", kNobodyCaller, "{id}-app", 1},
        {"hidepid=2 hides root's target from nobody", "hidepid=2", kNobodyCaller, "{id}-app", 2},
        {"whatever is looked for", "hidepid=2", kNobodyCaller, "{id}-absent", 2},
        {"hidepid=invisible is hidepid=2", "hidepid=invisible", kNobodyCaller, "{id}-app", 2},
        {"hidepid=4 hides it too", "hidepid=4", kNobodyCaller, "{id}-app", 2},
        {"hidepid=ptraceable is hidepid=4", "hidepid=ptraceable", kNobodyCaller, "{id}-app", 2},
        // Listed, but nothing in it can be read: its names neither.
        {"hidepid=1 lists it, unreadable", "hidepid=1", kNobodyCaller, "{id}-app", 2},
        {"hidepid=noaccess is hidepid=1", "hidepid=noaccess", kNobodyCaller, "{id}-app", 2},
        {"so <unknown> cannot be told either", "hidepid=1", kNobodyCaller, "<unknown>", 2},
        {"but not from root", "hidepid=2", kRoot, "{id}-app", 1},
        {"nor from root under hidepid=1", "hidepid=1", kRoot, "{id}-app", 1},
        {"nor from root under ptraceable", "hidepid=ptraceable", kRoot, "{id}-app", 1},
        {"nor from the group that gid= names", "hidepid=2,gid=65534", kNobodyCaller, "{id}-app", 1},
        {"nor from it under hidepid=1", "hidepid=1,gid=65534", kNobodyCaller, "{id}-app", 1},
        {"nor from it under noaccess, named", "hidepid=noaccess,gid=65534", kNobodyCaller, "{id}-app", 1},
        {"nor from it among 301 groups", "hidepid=2,gid=4242", kInGroups, "{id}-app", 1, nullptr, manyGroups},
        {"nor from group 0, which no gid= names", "hidepid=invisible", kInGroups, "{id}-app", 1, nullptr, {0}},
        {"but another group is not 0's", "hidepid=invisible", kInGroups, "{id}-app", 2, nullptr, {4242}},
        {"ptraceable asks for no group", "hidepid=ptraceable,gid=65534", kNobodyCaller, "{id}-app", 2},
        {"nor hidepid=4", "hidepid=4,gid=65534", kNobodyCaller, "{id}-app", 2},
        {"nor from CAP_SYS_PTRACE", "hidepid=2", kWithPtrace, "{id}-app", 1},
        {"nor from it under ptraceable", "hidepid=ptraceable", kWithPtrace, "{id}-app", 1},
        {"CAP_SYS_ADMIN is not CAP_SYS_PTRACE", "hidepid=2", kWithAdmin, "{id}-app", 2},
    });
}

TEST_F(LinuxTool, ASetIdCopyIsTrustedAsTheKernelTrustsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a /proc of its own and make a copy set-ID";
    if (std::string why = WhySetIdCountsForNothing(); !why.empty())
        GTEST_SKIP() << why;
    // The group that counts is the effective one, which a set-group-ID copy
    // takes; the capability, the effective one, which a file that grants it
    // as permitted alone does not give.
    CheckMounts({
        {"a copy set-group-ID to the group gid= names", "hidepid=2,gid=4242", kSetgidCopy, "{id}-app", 1, nullptr,
         {4242}},
        {"a copy whose CAP_SYS_PTRACE is permitted, not effective", "hidepid=2", kPermittedPtraceCopy, "{id}-app", 2},
    });
}

TEST_F(LinuxTool, TheMountThatCountsIsTheOneProcReaches)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a /proc of its own";
    // A hidepid /proc moved over a plain one, which the mount table lists
    // after it: what /proc shows is the moved one.
    auto moveOver = [](const std::string &scratch) {
        return MountAt(scratch + "/hidden", "proc", "hidepid=2") && MountAt(scratch + "/plain", "proc") &&
               mount((scratch + "/plain").c_str(), "/proc", nullptr, MS_MOVE, nullptr) == 0 &&
               mount((scratch + "/hidden").c_str(), "/proc", nullptr, MS_MOVE, nullptr) == 0;
    };
    // A mount under /proc, made after it, as binfmt_misc's on systemd hosts.
    auto mountUnder = [](const std::string &) { return MountAt("/proc/sys", "tmpfs"); };
    // A line longer than 16 KiB before /proc's.
    auto longLine = [](const char *options) {
        return [options](const std::string &scratch) { return MountDeep(scratch) && RemountProc(options); };
    };
    // A table of more than 16 KiB, more than the first 64 KiB read even,
    // /proc's line last.
    auto bigTable = [](const char *options) {
        return [options](const std::string &scratch) {
            for (int i = 0; i < 400; ++i)
                if (!MountAt(scratch + "/" + std::to_string(i) + std::string(150, 't'), "tmpfs"))
                    return false;
            return RemountProc(options);
        };
    };
    CheckMounts({
        {"a hidepid mount moved over a plain one", "", kNobodyCaller, "{id}-app", 2, moveOver},
        {"a mount under /proc is not /proc", "hidepid=2", kNobodyCaller, "{id}-app", 2, mountUnder},
        {"a line of over 16 KiB before /proc's", "", kNobodyCaller, "{id}-app", 1, longLine("")},
        {"and before a hidepid /proc's", "", kNobodyCaller, "{id}-app", 2, longLine("hidepid=2")},
        {"a table of over 16 KiB", "", kNobodyCaller, "{id}-app", 1, bigTable("")},
        {"ending with a hidepid /proc", "", kNobodyCaller, "{id}-app", 2, bigTable("hidepid=2")},
    });
}

TEST_F(LinuxTool, CapabilitiesOfAnotherUserNamespaceDoNotCount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount a /proc of its own";
    // Root of a user namespace of its own holds CAP_SYS_PTRACE there, which
    // reaches no process of the namespace it came from: root's target is
    // hidden from it as from nobody.
    int status = InPrivateProc("hidepid=invisible", [&] {
        if (Start({"{id}-app"}) <= 0)
            return kNotStarted;
        return Become(Nobody()) ? RunTool({"{id}-app"}, kOwnUserNamespace) : kNotSetUp;
    });
    ASSERT_NE(status, kNoPrivateProc) << "cannot mount a /proc of its own";
    if (status == kNoUserNamespace)
        GTEST_SKIP() << "the system refuses a user namespace here (in a chroot, say)";
    EXPECT_EQ(status, 2);
}

TEST_F(LinuxTool, ABigHostIsScannedOnTheCores)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a host of its own, of 400 processes, with targets of root's";
    // On a host past what one thread scans fastest, threads look the list up
    // ahead in chunks: the answers are those of one thread, the first match
    // in the list's order the one found and ended, wherever the threads
    // find matches, and however deep the lookup. Where no thread can be
    // made, one scans. The targets come after the 400, in the last chunks.
    const Target app = {"{id}-app"};
    const Target deleted = {.name = "{id}-gone", .comm = "{id}-other", .change = kDelete};
    const Target leftMain = {.name = "{id}-leader", .comm = "{id}-other", .leaveMain = true};
    const Target deep = {.name = "{id}-deep", .comm = "{id}-other", .deep = true};
    // Root's interpreter run by hand, whose script nobody cannot read as
    // root would: listed before a process of its script's name, which
    // nobody finds, but may not end for it.
    const Target byHand = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
    const Target named = {"{id}-w.sh"};
    CheckOnAHostOf(400, {
        {"found", {app}, {"{id}-app"}, 1, kNone},
        {"absent", {}, {"{id}-absent"}, 0, kNone},
        {"the first of three ended", {app, app, app}, {"/k", "{id}-app"}, 0, kFirstListed},
        {"a deleted executable", {deleted}, {"{id}-gone"}, 1, kNone},
        {"its first thread ended", {leftMain}, {"{id}-leader"}, 1, kNone},
        {"and it is ended", {leftMain}, {"/k", "{id}-leader"}, 0, kFirstListed},
        {"a path longer than PATH_MAX", {deep}, {"{id}-deep"}, 1, kNone},
        {"one that cannot be told, then one found", {byHand, named}, {"{id}-w.sh"}, 1, kNone, kNobody},
        {"which /k does not end", {byHand, named}, {"/k", "{id}-w.sh"}, 2, kNone, kNobody},
        {"no thread made: found", {app}, {"{id}-app"}, 1, kNone, kThreadsRefused},
        {"and the first of two ended", {app, app}, {"/k", "{id}-app"}, 0, kFirstListed, kThreadsRefused},
    });

    // The first match, which a thread found, is gone by the time the driver
    // looks it up (killed as the driver opens its comm, the second open of
    // it after the thread's): the next one, which no thread looked at past
    // the first, is the one found and ended.
    auto gone = [&]() -> std::string {
        std::string filler = Copy(TargetProgram(), m_tag + "-filler");
        for (int i = 0; i < 400; ++i)
            StartFiller(filler);
        pid_t first = Start(app);
        for (int i = 0; i < 100; ++i)
            StartFiller(filler);
        pid_t second = Start(app);
        int listener;
        pid_t run = first > 0 && second > 0
                        ? RunNotifiedOn(SYS_openat, {m_tool, "/k", Expand("{id}-app")}, &listener)
                        : -1;
        if (run <= 0 || listener < 0)
            return "the tool did not start";
        const std::string held = "/proc/" + std::to_string(first) + "/comm";
        int cOpens = 0;
        for (struct seccomp_notif req; HoldCall(listener, 30, &req);) {
            if (PathOfCall(req, 1) == held && ++cOpens == 2) {
                kill(first, SIGKILL);
                waitpid(first, nullptr, 0);
            }
            LetCallGoOn(listener, req);
        }
        close(listener);
        int status = WaitFor(run, 30);
        // One thread, where no more could be used, opens it once, and ends it.
        std::string problems = status == 0 ? "" : "answered " + std::to_string(status) + "\n";
        if (WaitFor(cOpens >= 2 ? second : first, 0) != kKilledStatus)
            problems += cOpens >= 2 ? "the second match was not ended\n" : "the first match was not ended\n";
        return problems;
    };
    EXPECT_EQ(ProblemsInPrivateProc(gone), "");
}

TEST_F(LinuxTool, ExaminesEveryProcessOfABigHost)
{
    const int kFillers = 3000;
    pid_t early = Start({"{id}-early"});
    ASSERT_GT(early, 0);
    std::string filler = Copy(TargetProgram(), m_tag + "-filler");
    for (int i = 0; i < kFillers; ++i)
        StartFiller(filler);
    pid_t late = Start({"{id}-late"});
    pid_t later = Start({"{id}-late"});
    ASSERT_GT(late, 0);
    ASSERT_GT(later, 0);

    // The late ones must be listed past the tool's first list, which alone
    // would have cut them off.
    int count = 0;
    std::vector<int> at = ListedAt({early, late, later}, count);
    ASSERT_GT(count, kFillers);
    if (at[1] < TASKPROBE_FIRST_LIST || at[2] < TASKPROBE_FIRST_LIST)
        GTEST_SKIP() << "the late targets are listed at " << at[1] << " and " << at[2]
                     << ", not past the first " << TASKPROBE_FIRST_LIST << ": process ids have wrapped";

    EXPECT_EQ(RunTool({"{id}-late"}), 1);
    EXPECT_EQ(RunTool({"{id}-absent"}), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-absent"}), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-late"}), 0);

    // The first listed of the two is ended, and nothing else.
    pid_t first = at[1] < at[2] ? late : later;
    pid_t second = first == late ? later : late;
    EXPECT_EQ(WaitFor(first, 0), kKilledStatus);
    EXPECT_EQ(WaitFor(second, 0.2), -1) << "the second of the name should run on";
    EXPECT_EQ(WaitFor(early, 0), -1) << "the early target should run on";
    int ended = 0;
    for (pid_t pid : m_started)
        if (pid != first && WaitFor(pid, 0) != -1)
            ++ended;
    EXPECT_EQ(ended, 0) << "processes besides the target ended";
}

} // namespace
