// The whole tool over the fake platform, one process per run: main starts
// with its status at 0 each time, as it does for its callers.
#include "fake_platform.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using fake::Process;

const DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;
const DWORD kLimitedQueryAndEnd = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;

struct ToolRun {
    int status = -1;
    std::string output;
    fake::Record record;
    std::vector<DWORD> lookedUp;   // ids opened for query, in order
    std::vector<DWORD> terminated; // ids terminated, in order
};

// Runs the tool with args over the fake platform's current table.
ToolRun RunTool(const std::vector<std::string> &args)
{
    char dir[] = "/tmp/taskprobe-driver-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    const std::string table = std::string(dir) + "/table";
    const std::string record = std::string(dir) + "/record";
    const std::string output = std::string(dir) + "/output";
    std::ofstream(table) << fake::SaveTable();

    std::vector<std::string> env = {"TASKPROBE_FAKE_TABLE=" + table, "TASKPROBE_FAKE_RECORD=" + record};
    for (char **e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    std::vector<char *> envp = Pointers(env);

    std::vector<std::string> argStrings = {"taskprobe.exe"};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char *> argv = Pointers(argStrings);

    // Both standard streams go to one file, which must stay empty.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    ToolRun run;
    pid_t pid;
    if (posix_spawn(&pid, TASKPROBE_FAKE_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "cannot start " << TASKPROBE_FAKE_TOOL;
    } else {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);

    run.output = ReadText(output);
    run.record = fake::LoadRecord(ReadText(record));
    run.lookedUp = fake::OpenedIds(run.record, kQueryRights);
    run.terminated = fake::TerminatedIds(run.record);

    std::remove(table.c_str());
    std::remove(record.c_str());
    std::remove(output.c_str());
    rmdir(dir);
    return run;
}

struct Case {
    const char *name;
    std::vector<std::string> args;
    std::function<void()> setUp;
    int status;
    std::vector<DWORD> lookedUp;
    std::vector<DWORD> terminated;
};

const std::vector<DWORD> kNone;

// How many ids the driver's first list holds (driver/main.cpp); a list as
// long as that is full, and is asked for again twice as large.
const int kFirst = TASKPROBE_FIRST_LIST;
// A host past the first list, and within the second.
const int kPastFirst = kFirst + kFirst / 2;

void AddApp() { fake::AddProcess(10, "other.exe"), fake::AddProcess(20, "app.exe"); }
void AddOther() { fake::AddProcess(10, "other.exe"); }
// Process id's command line names w.sh, which is a script of its own, or
// not, or of which that cannot be told (dwRuns, as RunsScript answers).
void AddScript(DWORD id, DWORD dwRuns)
{
    fake::FindProcess(id)->scriptName = "w.sh";
    fake::FindProcess(id)->script = dwRuns == SCRIPT_RUN;
    fake::FindProcess(id)->scriptUntold = dwRuns == SCRIPT_UNTOLD;
}

// Runs each case and checks what every run must hold besides: no output, no
// misuse, no handle left open, no memory kept, a list asked for with the
// first buffer's full size and then with each buffer twice the last.
void Check(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        c.setUp();

        ToolRun run = RunTool(c.args);

        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.lookedUp, c.lookedUp);
        EXPECT_EQ(run.terminated, c.terminated);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.record.misuses, std::vector<std::string>());
        EXPECT_EQ(run.record.openHandles, 0);
        EXPECT_EQ(run.record.heldBlocks, 0);
        DWORD cbList = kFirst * sizeof(DWORD);
        for (const fake::Call &call : run.record.calls) {
            if (call.function == "EnumProcesses") {
                EXPECT_EQ(call.size, cbList);
                cbList *= 2;
            } else if (call.function == "OpenProcess") {
                EXPECT_EQ(call.inherit, FALSE);
            } else if (call.function == "TerminateProcess") {
                EXPECT_EQ(call.exitCode, 1u);
            }
        }
    }
}

TEST(Driver, CommandLine)
{
    // A name holds at most 259 characters: one of 260 is a wrong command
    // line, even where a process's name, cut, would match it.
    const std::string longest(259, 'n');
    const std::string tooLong(260, 'n');
    auto addLongest = [longest] { fake::AddProcess(10, longest); };
    auto addTooLong = [tooLong] { fake::AddProcess(10, tooLong.substr(0, 259)); };
    Check({
        {"no argument", {}, AddApp, 2, kNone, kNone},
        {"name, found", {"app.exe"}, AddApp, 1, {10, 20}, kNone},
        {"name in another case, found", {"APP.Exe"}, AddApp, 1, {10, 20}, kNone},
        {"name without extension", {"app"}, AddApp, 0, {10, 20}, kNone},
        {"name, absent", {"app.exe"}, AddOther, 0, {10}, kNone},
        // Names that can never be a base name: a path, or nothing.
        {"empty name", {""}, AddApp, 2, kNone, kNone},
        {"empty name, with /k", {"/k", ""}, AddApp, 2, kNone, kNone},
        {"a path", {"dir/app.exe"}, AddApp, 2, kNone, kNone},
        {"a path, with /k", {"/k", "./app.exe"}, AddApp, 2, kNone, kNone},
        {"a path's separator alone", {"/x", "/"}, AddApp, 2, kNone, kNone},
        // Every other character is a file name's: here a Linux one's.
        {"a backslash and a colon", {"a\\b:c.exe"}, [] { fake::AddProcess(10, "a\\b:c.exe"); }, 1, {10}, kNone},
        {"what Win32 refuses in a name, and a trailing dot and space", {"a<b>c\"d|e?f*g\th.exe. "},
         [] { fake::AddProcess(10, "a<b>c\"d|e?f*g\th.exe. "); }, 1, {10}, kNone},
        {"/k, found", {"/k", "app.exe"}, AddApp, 0, {10, 20}, {20}},
        {"-k, found", {"-k", "app.exe"}, AddApp, 0, {10, 20}, {20}},
        {"/K, found", {"/K", "app.exe"}, AddApp, 0, {10, 20}, {20}},
        {"-K, found", {"-K", "app.exe"}, AddApp, 0, {10, 20}, {20}},
        {"longer switch", {"/kill", "app.exe"}, AddApp, 0, {10, 20}, {20}},
        {"/k, absent", {"/k", "app.exe"}, AddOther, 0, {10}, kNone},
        {"/x, found", {"/x", "app.exe"}, AddApp, 1, {10, 20}, kNone},
        {"/x, absent", {"/x", "app.exe"}, AddOther, 2, {10}, kNone},
        {"switch k second", {"/xk", "app.exe"}, AddApp, 1, {10, 20}, kNone},
        {"lone /, found", {"/", "app.exe"}, AddApp, 1, {10, 20}, kNone},
        {"lone -, absent", {"-", "app.exe"}, AddOther, 2, {10}, kNone},
        {"lone switch", {"/k"}, AddApp, 2, kNone, kNone},
        {"lone dash-led name", {"-app.exe"}, [] { fake::AddProcess(10, "-app.exe"); }, 2, kNone, kNone},
        {"dash-led name after a switch", {"/k", "-app.exe"}, [] { fake::AddProcess(10, "-app.exe"); }, 0, {10},
         {10}},
        {"name and a further argument", {"app.exe", "more"}, AddApp, 2, kNone, kNone},
        {"switch, name and a further argument", {"/k", "app.exe", "more"}, AddApp, 2, kNone, kNone},
        {"switch after the name", {"app.exe", "/k"}, AddApp, 2, kNone, kNone},
        {"name with spaces", {"my app.exe"}, [] { fake::AddProcess(10, "My App.exe"); }, 1, {10}, kNone},
        {"longest name", {longest}, addLongest, 1, {10}, kNone},
        {"name too long", {tooLong}, addTooLong, 2, kNone, kNone},
        {"name too long, with /k", {"/k", tooLong}, addTooLong, 2, kNone, kNone},
    });
}

TEST(Driver, StatusOfEveryPath)
{
    Check({
        {"list fails", {"app.exe"}, [] { AddApp(), fake::SetEnumProcessesFails(true); }, 2, kNone, kNone},
        {"list fails, /k", {"/k", "app.exe"}, [] { AddApp(), fake::SetEnumProcessesFails(true); }, 2, kNone,
         kNone},
        {"empty list", {"app.exe"}, [] {}, 0, kNone, kNone},
        {"not openable for termination", {"/k", "app.exe"}, [] { AddApp(), fake::FindProcess(20)->access = kQueryRights; },
         3, {10, 20}, kNone},
        {"termination fails", {"/k", "app.exe"}, [] { AddApp(), fake::FindProcess(20)->terminateFails = true; }, 3,
         {10, 20}, kNone},
        {"release fails", {"/k", "app.exe"}, [] { AddApp(), fake::FindProcess(20)->closeFails = true; }, 3,
         {10, 20}, {20}},
        {"not gone in time", {"/k", "app.exe"}, [] { AddApp(), fake::FindProcess(20)->endsLate = true; }, 3,
         {10, 20}, {20}},
        {"limited query only: found", {"app.exe"},
         [] { AddApp(), fake::FindProcess(20)->access = PROCESS_QUERY_LIMITED_INFORMATION; }, 1, {10, 20}, kNone},
        {"limited query only: /k refused", {"/k", "app.exe"},
         [] { AddApp(), fake::FindProcess(20)->access = PROCESS_QUERY_LIMITED_INFORMATION; }, 3, {10, 20}, kNone},
        {"limited query, terminate and wait: /k", {"/k", "app.exe"},
         [] { AddApp(), fake::FindProcess(20)->access = kLimitedQueryAndEnd | SYNCHRONIZE; }, 0, {10, 20}, {20}},
        {"limited query and terminate, no wait: /k leaves it running", {"/k", "app.exe"},
         [] { AddApp(), fake::FindProcess(20)->access = kLimitedQueryAndEnd; }, 3, {10, 20}, kNone},
        {"found by the name it was started by", {"app"},
         [] { AddApp(), fake::FindProcess(20)->startName = "app"; }, 1, {10, 20}, kNone},
        {"and ended", {"/k", "app"}, [] { AddApp(), fake::FindProcess(20)->startName = "app"; }, 0, {10, 20},
         {20}},
        {"found by the script it runs", {"w.sh"}, [] { AddApp(), AddScript(20, SCRIPT_RUN); }, 1, {10, 20}, kNone},
        {"and ended", {"/k", "w.sh"}, [] { AddApp(), AddScript(20, SCRIPT_RUN); }, 0, {10, 20}, {20}},
        {"not by a word that names no script of it", {"/k", "w.sh"}, [] { AddApp(), AddScript(20, SCRIPT_NOT_RUN); },
         0, {10, 20}, kNone},
        {"unreadable processes go by <unknown>", {"<Unknown>"},
         [] { AddApp(), fake::FindProcess(20)->access = PROCESS_TERMINATE; }, 1, {10, 20}, kNone},
        {"an unreadable process is not the target", {"app.exe"},
         [] { AddApp(), fake::FindProcess(20)->access = PROCESS_TERMINATE; }, 0, {10, 20}, kNone},
    });
}

TEST(Driver, WhatCannotBeToldIsNoAbsence)
{
    // Where a lookup cannot tell whether its process runs the script of the
    // name, that one may be the first of the name: a process found after it
    // runs, but is not the one to end; none found is no answer.
    auto untoldFirst = [] {
        AddApp();
        AddScript(10, SCRIPT_UNTOLD);
        fake::AddProcess(30, "w.sh");
    };
    auto untoldAlone = [] { AddApp(), AddScript(20, SCRIPT_UNTOLD); };
    auto untoldAfter = [] {
        fake::AddProcess(10, "w.sh");
        AddApp();
        AddScript(20, SCRIPT_UNTOLD);
    };
    // The scan's time is over once a process has been looked up.
    auto timeOverAfterOne = [] { AddApp(), fake::SetScanTimeOverFrom(2); };
    Check({
        {"one found after it runs", {"w.sh"}, untoldFirst, 1, {10, 20, 30}, kNone},
        {"but is not ended", {"/k", "w.sh"}, untoldFirst, 2, {10, 20, 30}, kNone},
        {"none found after it", {"w.sh"}, untoldAlone, 2, {10, 20}, kNone},
        {"nor with /k", {"/k", "w.sh"}, untoldAlone, 2, {10, 20}, kNone},
        {"nor with /x", {"/x", "w.sh"}, untoldAlone, 2, {10, 20}, kNone},
        {"one found before it is ended", {"/k", "w.sh"}, untoldAfter, 0, {10}, {10}},
        // With /k the scan keeps to its time; a search does not.
        {"/k past the scan's time", {"/k", "app.exe"}, timeOverAfterOne, 2, {10}, kNone},
        {"a search past it", {"app.exe"}, timeOverAfterOne, 1, {10, 20}, kNone},
    });
}

TEST(Driver, KillEndsTheProcessWhoseNameWasReadOrNone)
{
    // Before any one call of a /k run, the process found ends by itself and
    // its id passes to another, as soon as Windows lets it: once no handle
    // holds it. Whenever that happens, the tool ends the process whose name
    // it read, or finds it gone; either way it answers 0, and never ends the
    // one that took the id.
    auto setUp = [] {
        AddApp();
        fake::AddProcess(30, "app.exe");
    };
    fake::Reset();
    setUp();
    const size_t cCalls = RunTool({"/k", "app.exe"}).record.calls.size();
    ASSERT_GT(cCalls, 6u);
    for (size_t k = 0; k <= cCalls; ++k) {
        SCOPED_TRACE("before call " + std::to_string(k));
        fake::Reset();
        setUp();
        fake::SetIdReuse(static_cast<int>(k), 20, "victim.exe");

        ToolRun run = RunTool({"/k", "app.exe"});

        // The app.exe processes whose names were read: the scan stops at
        // the first.
        std::vector<DWORD> read;
        bool bTookIdEnded = false;
        for (const fake::Call &call : run.record.calls) {
            if (call.function == "GetModuleBaseNameA" && call.ok && !call.tookId && call.id != 10)
                read.push_back(call.id);
            bTookIdEnded |= call.function == "TerminateProcess" && call.ok && call.tookId;
        }
        EXPECT_FALSE(bTookIdEnded) << "the process that took the id was ended";
        ASSERT_LE(read.size(), 1u);
        if (!run.terminated.empty()) {
            EXPECT_EQ(run.terminated, read);
        }
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.record.openHandles, 0);
        EXPECT_EQ(run.record.misuses, std::vector<std::string>());
    }
}

TEST(Driver, OnlyTheFirstMatchInListOrder)
{
    auto addTwo = [] {
        fake::AddProcess(30, "other.exe");
        fake::AddProcess(20, "app.exe");
        fake::AddProcess(10, "APP.EXE");
    };
    Check({
        {"search stops at the first", {"app.exe"}, addTwo, 1, {30, 20}, kNone},
        {"/k ends the first only", {"/k", "app.exe"}, addTwo, 0, {30, 20}, {20}},
    });
}

TEST(Driver, FindsAndEndsItself)
{
    auto addSelf = [] {
        fake::AddProcess(10, "other.exe");
        fake::AddProcess(20, "taskprobe.exe").self = true;
        fake::AddProcess(30, "taskprobe.exe");
    };
    fake::Reset();
    addSelf();
    ToolRun run = RunTool({"taskprobe.exe"});
    EXPECT_EQ(run.status, 1);

    fake::Reset();
    addSelf();
    run = RunTool({"/k", "taskprobe.exe"});
    // The termination's exit code is what the caller sees.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.terminated, std::vector<DWORD>{20});
    EXPECT_EQ(run.output, "");
}

// The name of filler i.
std::string Filler(int i) { return "filler-" + std::to_string(i) + ".exe"; }

// Adds count processes named filler-N.exe, with ids from 1000 on.
void AddFillers(int count)
{
    for (int i = 0; i < count; ++i)
        fake::AddProcess(1000 + i, Filler(i));
}

std::vector<DWORD> Ids(int count)
{
    std::vector<DWORD> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(1000 + i);
    return ids;
}

// How often a list of count processes is asked for: the first list, then
// lists twice as large until one is not full.
int ListingsFor(int count)
{
    int listings = 1;
    for (long cb = kFirst; cb <= count; cb *= 2)
        ++listings;
    return listings;
}

// How often a list that is always full is asked for: the first list, then
// lists twice as large, the last of cIds ids.
int ListingsUpTo(int cIds)
{
    int listings = 1;
    for (int c = kFirst; c < cIds; c *= 2)
        ++listings;
    return listings;
}

// How often the list was asked for.
int Listings(const fake::Record &record)
{
    int n = 0;
    for (const fake::Call &call : record.calls)
        n += call.function == "EnumProcesses";
    return n;
}

TEST(Driver, ExaminesEveryProcessOnHostsOfAnySize)
{
    const std::string last = "filler-69999.exe";
    Check({
        {"one fewer than the first list holds, no match", {"app.exe"}, [] { AddFillers(kFirst - 1); }, 0,
         Ids(kFirst - 1), kNone},
        {"as many as it holds, no match", {"app.exe"}, [] { AddFillers(kFirst); }, 0, Ids(kFirst), kNone},
        {"one more, no match", {"app.exe"}, [] { AddFillers(kFirst + 1); }, 0, Ids(kFirst + 1), kNone},
        {"one more, the last", {Filler(kFirst)}, [] { AddFillers(kFirst + 1); }, 1, Ids(kFirst + 1), kNone},
        {"70000 processes, the first", {"filler-0.exe"}, [] { AddFillers(70000); }, 1, Ids(1), kNone},
        {"70000 processes, the last", {last}, [] { AddFillers(70000); }, 1, Ids(70000), kNone},
        {"70000 processes, no match", {"app.exe"}, [] { AddFillers(70000); }, 0, Ids(70000), kNone},
        {"70000 processes, /k past the first list", {"/k", Filler(kPastFirst)}, [] { AddFillers(70000); }, 0,
         Ids(kPastFirst + 1), {1000 + kPastFirst}},
        {"70000 processes, /k, no match", {"/k", "app.exe"}, [] { AddFillers(70000); }, 0, Ids(70000), kNone},
        {"memory refused", {"app.exe"}, [] { AddFillers(kFirst), fake::SetHeapAllocFails(true); }, 2, kNone,
         kNone},
        {"memory refused, /k", {"/k", "filler-0.exe"}, [] { AddFillers(kPastFirst), fake::SetHeapAllocFails(true); },
         2, kNone, kNone},
        {"a list always full", {"app.exe"}, [] { fake::SetListAlwaysFull(true); }, 2, kNone, kNone},
        {"the second listing fails", {"app.exe"}, [] { AddFillers(kFirst), fake::SetEnumProcessesFails(true, 2); },
         2, kNone, kNone},
    });
}

TEST(Driver, AFailedListingIsNotTriedAgain)
{
    // A list that cannot be read whole is answered at once, not asked for
    // again with ever larger buffers; one that is always full, once it
    // holds 4,194,304 ids.
    struct Listing {
        const char *name;
        int fillers;
        int failsFrom;
        int listings;
    };
    const Listing cases[] = {
        {"the first listing fails", 10, 1, 1},
        {"the second fails", kFirst, 2, 2},
        {"every list full", 0, 0, ListingsUpTo(4194304)},
    };
    for (const Listing &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        AddFillers(c.fillers);
        fake::SetEnumProcessesFails(c.failsFrom != 0, c.failsFrom);
        fake::SetListAlwaysFull(c.failsFrom == 0);
        ToolRun run = RunTool({"app.exe"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(Listings(run.record), c.listings);
    }
}

TEST(Driver, ListsAgainUntilTheListLeavesRoom)
{
    struct Listing {
        const char *name;
        int fillers;
        int growth;
        int listings;
    };
    const Listing cases[] = {
        {"a list with room", kFirst - 1, 0, 1},
        {"a full list", kFirst, 0, 2},
        // Full at the second size, twice the first, with room at the third.
        {"a list that grows past the second buffer", kFirst, kFirst * 5 / 4, 3},
        {"70000 processes", 70000, 0, ListingsFor(70000)},
    };
    for (const Listing &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Reset();
        AddFillers(c.fillers);
        fake::SetGrowthPerListing(c.growth);
        ToolRun run = RunTool({"app.exe"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(Listings(run.record), c.listings);
        EXPECT_EQ(run.record.heldBlocks, 0);
        // What the last listing held is what was examined, in order.
        EXPECT_EQ(run.lookedUp.size(), static_cast<size_t>(c.fillers + (c.listings - 1) * c.growth));
    }
}

} // namespace
