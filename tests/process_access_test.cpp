// IsProcessNamed and KillProcess against the fake platform.
#include "fake_platform.h"
#include "process_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using fake::Call;
using fake::Process;

const DWORD kQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

class ProcessAccess : public testing::Test {
protected:
    void SetUp() override { fake::Reset(); }

    void TearDown() override { ExpectClean(); }

    // The platform anew; the process that a case's lookup found is
    // released first, as the driver releases it.
    static void Reset()
    {
        ReleaseProcess();
        fake::Reset();
    }

    // Every case ends, once the process found is released, with every
    // handle released and no misuse.
    static void ExpectClean()
    {
        ReleaseProcess();
        const fake::Record &record = fake::CurrentRecord();
        EXPECT_EQ(record.openHandles, 0);
        EXPECT_EQ(record.misuses, std::vector<std::string>());
    }

    static const std::vector<Call> &Calls() { return fake::CurrentRecord().calls; }
};

TEST_F(ProcessAccess, ComparesBaseNamesFoldingOnlyAsciiLetters)
{
    struct Case {
        const char *baseName;
        const char *target;
        bool expected;
    };
    const std::string longest(259, 'x');
    const Case cases[] = {
        {"app.exe", "app.exe", true},
        {"App.EXE", "app.exe", true},
        {"app.exe", "APP.exe", true},
        // Both ends of the letters.
        {"AZ.EXE", "az.exe", true},
        {"az.exe", "AZ.EXE", true},
        {"a1_-.exe", "A1_-.EXE", true},
        // The extension is part of the name; no prefixes, no wildcards.
        {"app.exe", "app", false},
        {"app.exe", "app.ex", false},
        {"app", "app.exe", false},
        {"app.exe", "app.exe ", false},
        {"app.exe", "*.exe", false},
        {"app.exe", "ap?.exe", false},
        {"app.exe", "", false},
        // Bytes that differ by 0x20 but are no ASCII letters.
        {"[app].exe", "{app}.exe", false},
        {"@pp.exe", "`pp.exe", false},
        {"app^.exe", "app~.exe", false},
        // Letters beyond ASCII match only themselves: Latin-1 A and a umlaut.
        {"\xC4pp.exe", "\xE4pp.exe", false},
        {"\xE4pp.exe", "\xE4pp.exe", true},
        {"\xC4pp.exe", "\xC4PP.EXE", true},
        // In UTF-8: a with macron, whose best fit in code page 1252 is a,
        // and Cyrillic ZHE, which no Western code page holds.
        {"c\xC4\x81" "fe.exe", "cafe.exe", false},
        {"cafe.exe", "c\xC4\x81" "fe.exe", false},
        {"c\xC4\x81" "fe.exe", "C\xC4\x81" "FE.EXE", true},
        {"\xD0\x96\xD0\x96\xD0\x96.exe", "\xD0\xB6\xD0\xB6\xD0\xB6.exe", false},
        {"\xD0\x96\xD0\x96\xD0\x96.exe", "???.exe", false},
        {"\xD0\x96\xD0\x96\xD0\x96.exe", "\xD0\x96\xD0\x96\xD0\x96.exe", true},
        {longest.c_str(), longest.c_str(), true},
    };
    DWORD id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.baseName) + " vs " + c.target);
        fake::AddProcess(id, c.baseName);
        EXPECT_EQ(IsProcessNamed(id, c.target), c.expected ? TRUE : FALSE);
        ++id;
    }
}

TEST_F(ProcessAccess, ReadsTheFirstModuleWithQueryRightsAndReleasesTheHandle)
{
    fake::AddProcess(100, "app.exe");

    EXPECT_TRUE(IsProcessNamed(100, "app.exe"));
    // Held, until the driver releases it.
    EXPECT_EQ(Calls().size(), 3u);
    ReleaseProcess();

    const std::vector<Call> &calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "OpenProcess");
    EXPECT_EQ(calls[0].access, 0x0410u);
    EXPECT_EQ(calls[0].inherit, FALSE);
    EXPECT_EQ(calls[0].id, 100u);
    EXPECT_EQ(calls[1].function, "EnumProcessModules");
    // Room for exactly one module handle, whatever its width.
    EXPECT_EQ(calls[1].size, sizeof(HMODULE));
    EXPECT_EQ(calls[2].function, "GetModuleBaseNameA");
    EXPECT_EQ(calls[2].size, 260u);
    EXPECT_EQ(calls[3].function, "CloseHandle");
    EXPECT_TRUE(calls[3].ok);
}

TEST_F(ProcessAccess, GoesByUnknownWhenNoNameCanBeRead)
{
    struct Case {
        const char *what;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"no such process", [] {}},
        {"opened for termination only",
         [] { fake::AddProcess(100, "app.exe").access = PROCESS_TERMINATE; }},
        {"opened for limited query, without an image name",
         [] {
             Process &p = fake::AddProcess(100, "app.exe");
             p.access = PROCESS_QUERY_LIMITED_INFORMATION;
             p.imageFileName.clear();
         }},
        {"module list and image name unreadable",
         [] {
             Process &p = fake::AddProcess(100, "app.exe");
             p.modulesUnreadable = true;
             p.imageFileName.clear();
         }},
        {"base name and image name unreadable",
         [] {
             Process &p = fake::AddProcess(100, "app.exe");
             p.baseNameUnreadable = true;
             p.imageFileName.clear();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.setUp();
        EXPECT_FALSE(IsProcessNamed(100, "app.exe"));
        EXPECT_TRUE(IsProcessNamed(100, "<unknown>"));
        EXPECT_TRUE(IsProcessNamed(100, "<UNKNOWN>"));
        EXPECT_FALSE(IsProcessNamed(100, "<unknown"));
        ExpectClean();
    }
}

TEST_F(ProcessAccess, FallsBackToTheImageFileNameWhenModulesCannotBeRead)
{
    struct Case {
        std::string imageFileName;
        std::string target;
        bool expected;
    };
    const Case cases[] = {
        {"/Device/HarddiskVolume2/Program Files/App64.exe", "app64.exe", true},
        {"/Device/HarddiskVolume2/Program Files/App64.exe", "Program Files/App64.exe", false},
        {"/Device/HarddiskVolume2/Program Files/App64.exe", "<unknown>", false},
        {"app.exe", "app.exe", true},
        // Longer than MAX_PATH, as native paths may be.
        {"/Device/HarddiskVolume1/" + std::string(2000, 'd') + "/app.exe", "app.exe", true},
        // A path that names no file keeps the placeholder.
        {"/Device/HarddiskVolume2/dir/", "<unknown>", true},
        {"/Device/HarddiskVolume2/dir/", "", false},
        // A name that does not fit the buffer is cut, as the module name is.
        {"/dir/" + std::string(300, 'y'), std::string(259, 'y'), true},
    };
    for (bool bModulesRead : {false, true}) {
        // The module list read, but not the first module's name, as of a
        // process that ends between the two calls.
        SCOPED_TRACE(bModulesRead ? "module list read, its name not" : "module list unreadable");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.imageFileName);
            Reset();
            Process &p = fake::AddProcess(100, "ignored.exe");
            p.modulesUnreadable = !bModulesRead;
            p.baseNameUnreadable = bModulesRead;
            p.imageFileName = c.imageFileName;
            EXPECT_EQ(IsProcessNamed(100, c.target.c_str()), c.expected ? TRUE : FALSE);
            ExpectClean();
        }
    }
}

TEST_F(ProcessAccess, ReadsTheImageFileNameWhenOnlyLimitedQueryIsGranted)
{
    // As Windows grants services, elevated programs and other users'
    // processes to an ordinary caller.
    const DWORD cases[] = {
        PROCESS_QUERY_LIMITED_INFORMATION,
        PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
        PROCESS_QUERY_INFORMATION,
    };
    for (DWORD access : cases) {
        SCOPED_TRACE(access);
        Reset();
        Process &p = fake::AddProcess(100, "ignored.exe");
        p.access = access;
        p.imageFileName = "/Device/HarddiskVolume1/Windows/System32/App.exe";

        EXPECT_TRUE(IsProcessNamed(100, "app.exe"));
        ReleaseProcess();

        // The full rights are still asked for first.
        const std::vector<Call> &calls = Calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].function, "OpenProcess");
        EXPECT_EQ(calls[0].access, 0x0410u);
        EXPECT_FALSE(calls[0].ok);
        EXPECT_EQ(calls[1].function, "OpenProcess");
        EXPECT_EQ(calls[1].access, 0x1000u);
        EXPECT_EQ(calls[1].inherit, FALSE);
        EXPECT_TRUE(calls[1].ok);
        EXPECT_EQ(calls[2].function, "GetProcessImageFileNameA");
        EXPECT_EQ(calls[3].function, "CloseHandle");
        EXPECT_TRUE(calls[3].ok);
        ExpectClean();
    }
}

TEST_F(ProcessAccess, GoesByTheNameItWasStartedByToo)
{
    struct Case {
        const char *baseName;
        std::string startName;
        const char *target;
        bool expected;
    };
    // Two names, where the command line leaves it to either.
    const std::string two("interp-and-script-i\0interp-and-script-s", 39);
    const Case cases[] = {
        {"python3.11", "python3", "python3", true},
        {"python3.11", "python3", "python3.11", true},
        {"python3.11", "python3", "PYTHON3", true},
        {"python3.11", "python3", "python", false},
        {"dash", "run-worker.sh", "run-worker.sh", true},
        {"app", "", "", false},
        // An executable that cannot be read keeps the placeholder beside it.
        {nullptr, "postgres", "postgres", true},
        {nullptr, "postgres", "<unknown>", true},
        {nullptr, "", "postgres", false},
        {"interp", two, "interp-and-script-i", true},
        {"interp", two, "interp-and-script-s", true},
        {"interp", two, "interp-and-script-", false},
    };
    DWORD id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startName + " vs " + c.target);
        Process &p = fake::AddProcess(id, c.baseName != nullptr ? c.baseName : "unread");
        p.startName = c.startName;
        // As on Linux, where the executable's path cannot be read either.
        p.baseNameUnreadable = c.baseName == nullptr;
        if (c.baseName == nullptr)
            p.imageFileName.clear();
        EXPECT_EQ(IsProcessNamed(id, c.target), c.expected ? TRUE : FALSE);
        ++id;
    }
}

TEST_F(ProcessAccess, GoesByTheScriptItRunsOnceItIsConfirmed)
{
    // The word that names the script its interpreter runs: it is asked
    // about only where it is named like the target, and found only where
    // confirmed.
    struct Case {
        const char *what;
        std::string scriptName;
        bool script;
        const char *target;
        bool expected;
        bool asked;
        bool untold = false;
    };
    const Case cases[] = {
        {"a script", "w.sh", true, "w.sh", true, true},
        {"in another ASCII case", "w.sh", true, "W.SH", true, true},
        {"a word that names no script of it", "w.sh", false, "w.sh", false, true},
        {"a word of which that cannot be told", "w.sh", false, "w.sh", false, true, true},
        {"another word", "x.sh", true, "w.sh", false, false},
        {"no word", "", false, "w.sh", false, false},
        {"a prefix of the word", "w.sh", true, "w.s", false, false},
        {"a word longer than any name", std::string(MAX_PATH, 'w'), true, "w.sh", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Process &p = fake::AddProcess(100, "dash");
        p.startName = "sh";
        p.scriptName = c.scriptName;
        p.script = c.script;
        p.scriptUntold = c.untold;

        EXPECT_EQ(IsProcessNamed(100, c.target), c.expected ? TRUE : FALSE);

        std::vector<std::string> called = fake::FunctionsCalled(fake::CurrentRecord());
        EXPECT_EQ(std::count(called.begin(), called.end(), "RunsScript"), c.asked ? 1 : 0);
        ExpectClean();
    }
}

TEST_F(ProcessAccess, ReadsTheStartNameOnlyWhenTheExecutablesDoesNotMatch)
{
    Process &p = fake::AddProcess(100, "python3.11");
    p.startName = "python3";

    EXPECT_TRUE(IsProcessNamed(100, "python3.11"));
    EXPECT_TRUE(IsProcessNamed(100, "python3"));
    ReleaseProcess();

    const std::vector<std::string> expected = {
        "OpenProcess", "EnumProcessModules", "GetModuleBaseNameA", "CloseHandle",
        "OpenProcess", "EnumProcessModules", "GetModuleBaseNameA", "ReadStartNames", "CloseHandle",
    };
    EXPECT_EQ(fake::FunctionsCalled(fake::CurrentRecord()), expected);
}

TEST_F(ProcessAccess, HoldsTheProcessFoundUntilItIsReleased)
{
    fake::AddProcess(100, "app.exe");
    fake::AddProcess(200, "other.exe").access = PROCESS_QUERY_LIMITED_INFORMATION;
    auto open = [] { return fake::CurrentRecord().openHandles; };

    // Released before the answer where the name does not match, on either
    // way of reading it.
    EXPECT_FALSE(IsProcessNamed(100, "other.exe"));
    EXPECT_EQ(open(), 0);
    EXPECT_FALSE(IsProcessNamed(200, "app.exe"));
    EXPECT_EQ(open(), 0);
    // Held where it matches; a lookup after it releases it first.
    EXPECT_TRUE(IsProcessNamed(200, "other.exe"));
    EXPECT_EQ(open(), 1);
    EXPECT_TRUE(IsProcessNamed(100, "app.exe"));
    EXPECT_EQ(open(), 1);
    // The termination is opened while it is held, and leaves it held.
    EXPECT_EQ(KillProcess(100), 0);
    EXPECT_EQ(open(), 1);
    ReleaseProcess();
    EXPECT_EQ(open(), 0);
    ReleaseProcess();

    std::vector<std::string> opensAndCloses;
    for (const Call &call : Calls())
        if (call.function == "OpenProcess" || call.function == "CloseHandle")
            opensAndCloses.push_back(call.function + " " + std::to_string(call.id));
    const std::vector<std::string> expected = {
        "OpenProcess 100", "CloseHandle 100", "OpenProcess 200", "OpenProcess 200", "CloseHandle 200",
        "OpenProcess 200", "OpenProcess 200", "CloseHandle 200", "OpenProcess 100", "OpenProcess 100",
        "CloseHandle 100", "CloseHandle 100",
    };
    EXPECT_EQ(opensAndCloses, expected);
}

TEST_F(ProcessAccess, ModuleNameWinsOverTheImageFileName)
{
    Process &p = fake::AddProcess(100, "module.exe");
    p.imageFileName = "/Device/HarddiskVolume1/image.exe";

    EXPECT_TRUE(IsProcessNamed(100, "module.exe"));
    EXPECT_FALSE(IsProcessNamed(100, "image.exe"));
}

TEST_F(ProcessAccess, KillsWithExitCodeOneAndWaitsForTheEnd)
{
    fake::AddProcess(100, "app.exe");

    EXPECT_EQ(KillProcess(100), 0);

    const std::vector<Call> &calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "OpenProcess");
    EXPECT_EQ(calls[0].access, 0x00100001u);
    EXPECT_EQ(calls[0].inherit, FALSE);
    EXPECT_EQ(calls[1].function, "TerminateProcess");
    EXPECT_EQ(calls[1].exitCode, 1u);
    EXPECT_EQ(calls[2].function, "WaitForSingleObject");
    // The documented bound, which tests/docs/check holds the docs to: an
    // installer that hears 3 waited that long and no longer.
    EXPECT_EQ(calls[2].timeout, kTerminationWaitMs);
    EXPECT_EQ(calls[3].function, "CloseHandle");
    EXPECT_FALSE(fake::FindProcess(100)->running);
    EXPECT_EQ(fake::FindProcess(100)->exitCode, 1u);
}

TEST_F(ProcessAccess, KillEndsOnlyWhatItCanWaitFor)
{
    // The rights the process grants, and what /k does: only a handle that
    // may wait tells the end, so a process that refuses SYNCHRONIZE is left
    // running rather than ended unseen.
    struct Case {
        const char *what;
        DWORD access;
        bool endsLate;
        int status;
        bool terminated;
        std::vector<std::string> functions;
    };
    const DWORD kEndAndWait = PROCESS_TERMINATE | SYNCHRONIZE;
    const std::vector<std::string> withWait = {"OpenProcess", "TerminateProcess", "WaitForSingleObject",
                                               "CloseHandle"};
    const std::vector<std::string> refused = {"OpenProcess"};
    const Case cases[] = {
        {"gone in time", fake::kAllAccess, false, 0, true, withWait},
        {"still there after the wait", fake::kAllAccess, true, 3, true, withWait},
        // No query right: the termination asks for none.
        {"termination and its wait alone granted", kEndAndWait, false, 0, true, withWait},
        {"SYNCHRONIZE refused: left running", fake::kAllAccess & ~static_cast<DWORD>(SYNCHRONIZE), false, 3, false,
         refused},
        {"termination alone granted: left running", PROCESS_TERMINATE, false, 3, false, refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        Process &p = fake::AddProcess(100, "app.exe");
        p.access = c.access;
        p.endsLate = c.endsLate;

        EXPECT_EQ(KillProcess(100), c.status);

        EXPECT_EQ(fake::FunctionsCalled(fake::CurrentRecord()), c.functions);
        // One open, asking for exactly the rights to end the process and
        // wait for its end: a right more is one that a process may refuse.
        EXPECT_EQ(Calls()[0].access, kEndAndWait);
        EXPECT_EQ(fake::TerminatedIds(fake::CurrentRecord()).size(), c.terminated ? 1u : 0u);
        EXPECT_EQ(fake::FindProcess(100)->running, !c.terminated || c.endsLate);
        ExpectClean();
    }
}

TEST_F(ProcessAccess, KillFindsGoneAProcessThatEndedByItselfOnceFound)
{
    // The process found ends by itself before /k ends it: Windows then
    // refuses the termination, and the handle, signalled at once, tells
    // that the process is gone, its files free. Its id stays its own while
    // the lookup holds it.
    struct Case {
        const char *what;
        // The call before which it ends, counted from the kill's first.
        int beforeCall;
    };
    const Case cases[] = {
        {"before the kill opens it", 0},
        {"before the termination", 1},
    };
    const std::vector<std::string> expected = {"OpenProcess", "TerminateProcess", "WaitForSingleObject",
                                               "CloseHandle"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        fake::AddProcess(100, "app.exe");
        ASSERT_TRUE(IsProcessNamed(100, "app.exe"));
        const size_t cLookup = Calls().size();
        fake::SetIdReuse(static_cast<int>(cLookup) + c.beforeCall, 100, "victim.exe");

        EXPECT_EQ(KillProcess(100), 0);

        std::vector<std::string> called = fake::FunctionsCalled(fake::CurrentRecord());
        ASSERT_EQ(std::vector<std::string>(called.begin() + cLookup, called.end()), expected);
        EXPECT_FALSE(Calls()[cLookup + 1].ok);
        // Refused, it is not waited for: one that runs on would only hear
        // its 3 later.
        EXPECT_EQ(Calls()[cLookup + 2].timeout, 0u);
        EXPECT_EQ(fake::TerminatedIds(fake::CurrentRecord()), std::vector<DWORD>());
        EXPECT_FALSE(fake::FindProcess(100)->tookId);
        // Released, the id passes to another, which nothing ended.
        ReleaseProcess();
        EXPECT_TRUE(fake::FindProcess(100)->tookId);
        EXPECT_TRUE(fake::FindProcess(100)->running);
        ExpectClean();
    }
}

TEST_F(ProcessAccess, KillAnswersThreeOnEveryFailureAndStillReleasesTheHandle)
{
    struct Case {
        const char *what;
        std::function<void()> setUp;
        bool terminated;
        int closes;
    };
    const Case cases[] = {
        {"no such process", [] {}, false, 0},
        {"readable but not terminable",
         [] { fake::AddProcess(100, "app.exe").access = kQueryRights; }, false, 0},
        {"termination fails", [] { fake::AddProcess(100, "app.exe").terminateFails = true; }, false, 1},
        {"not gone in time", [] { fake::AddProcess(100, "app.exe").endsLate = true; }, true, 1},
        // A failed wait is no proof that the process is gone.
        {"the wait fails", [] { fake::AddProcess(100, "app.exe").waitFails = true; }, true, 1},
        {"release fails", [] { fake::AddProcess(100, "app.exe").closeFails = true; }, true, 1},
        {"termination and release fail",
         [] {
             Process &p = fake::AddProcess(100, "app.exe");
             p.terminateFails = true;
             p.closeFails = true;
         },
         false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        c.setUp();

        EXPECT_EQ(KillProcess(100), 3);

        const fake::Record &record = fake::CurrentRecord();
        EXPECT_EQ(fake::TerminatedIds(record).size(), c.terminated ? 1u : 0u);
        int closes = 0;
        for (const Call &call : record.calls)
            closes += call.function == "CloseHandle";
        EXPECT_EQ(closes, c.closes);
        ExpectClean();
    }
}

} // namespace
