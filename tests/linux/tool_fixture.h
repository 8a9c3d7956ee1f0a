// The fixture of the tests of the Linux build against real processes: a
// folder of the run's own, under TMPDIR, with copies of the target program
// under the names the cases need and a copy of the tool under a name of its
// own; the processes a case starts, each ended by its id with the case; and
// the runs of the tool. Names carry a tag unique to the run. Every wait is
// bounded. What each job is made of lies in a file of its own: the target
// model and its starts (targets.h, targets.cpp), the rows and their runner
// (cases.h, cases.cpp), starting a program (launch.h), becoming another
// user (users.h), refusals and held calls (refusals.h, held_calls.h),
// namespaces and mounts (namespaces.h).
#ifndef TASKPROBE_TESTS_LINUX_TOOL_FIXTURE_H
#define TASKPROBE_TESTS_LINUX_TOOL_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cases.h"
#include "held_calls.h"
#include "launch.h"
#include "namespaces.h"
#include "processes.h"
#include "refusals.h"
#include "support.h"
#include "targets.h"
#include "users.h"

namespace linux_tool_tests {

namespace fs = std::filesystem;

// The tool under test: this build's, or the one TASKPROBE_TOOL names, such
// as another machine's build run under qemu-user, or the one of a booted
// kernel's machine; and the target program, this build's or
// TASKPROBE_TARGET's.
std::string ToolToTest();
std::string TargetProgram();

// With TASKPROBE_TEST_REFUSE_PIDFDS=ENOSYS, every run of the tool is as on
// a kernel without pidfds; else 0.
int RefusalForAll();

// Prints a line at once, so that none is lost when a process of a
// namespace of a case's own ends with _exit, nor said twice by a fork.
void Say(const std::string &line);

class LinuxTool : public testing::Test {
protected:
    // The run's folder and the tool's copy (tool_fixture.cpp).
    void SetUp() override;
    void TearDown() override;
    std::string Expand(std::string text) const;
    // Copies a program under name into a folder of its own, so that two
    // copies can share a name.
    std::string Copy(const std::string &from, const std::string &name);
    // Ends every process the case started, by its id.
    void EndAll();

    // Starting programs (tool_fixture.cpp), each ended with the case: the
    // program, answering its id or -1; the same with a pipe as descriptor 3,
    // on which its processes say that they run, putting what they said
    // until every one closed it into *pSaid; and a target that only has to
    // exist, without waiting for it.
    pid_t StartProgram(const Program &program);
    pid_t SpawnAndHear(Program program, std::string *pSaid);
    void StartFiller(const std::string &path);

    // The target (targets.cpp): starts a copy as the target says, and waits
    // until it runs; its id, or -1.
    pid_t Start(const Target &target);

    // Runs of the tool's copy (cases.cpp): the program that runs it with
    // args as the setting says, and its status as a shell shows it; or as
    // the user given.
    Program Tool(const std::vector<std::string> &args, Setting setting = kAsWeAre) const;
    int RunTool(const std::vector<std::string> &args, Setting setting = kAsWeAre) const;
    int RunTool(const std::vector<std::string> &args, const User &user) const;
    // The same with room for that many descriptors, and none open but 0 to
    // 2; and the fewest with which it still answers status to args, the
    // room shrunk from kAmpleDescriptors until it answers otherwise,
    // kAmpleDescriptors + 1 where it answers otherwise with that many
    // already. Measured, not assumed, since a sanitized tool's loader and
    // qemu-user take descriptors of their own before the tool runs.
    int RunTool(const std::vector<std::string> &args, Setting setting, rlim_t descriptors) const;
    static constexpr rlim_t kAmpleDescriptors = 32;
    rlim_t FewestDescriptorsFor(const std::vector<std::string> &args, int status) const;

    // The rows (cases.cpp). Problems runs one: starts its targets, then the
    // tool, and looks at what became of each target; a line for each thing
    // that went otherwise than the row says, none where all went so. Check
    // runs a table of them, CheckMounts a table of /proc's of their own.
    // Rows whose needs are lacking are not run, and say so.
    std::string Problems(const Case &c);
    void Check(const std::vector<Case> &cases);
    void CheckMounts(const std::vector<Mount> &cases);
    // Runs body as the first process of a PID namespace of its own, whose
    // processes are those it starts alone, and answers what it says went
    // otherwise than it should: empty where all went so. Needs root.
    std::string ProblemsInPrivateProc(const std::function<std::string()> &body);
    // Runs each row as Check does, in a PID namespace of its own with
    // cFillers processes more, started first: on a host of that size,
    // whatever runs elsewhere.
    void CheckOnAHostOf(int cFillers, const std::vector<Case> &cases);
    // What of the needs given this machine lacks, as "needs ..."; empty
    // where it lacks none. Runs says whether a row of those needs runs
    // here, and where it does not, says so.
    std::string Lacking(unsigned needs, const std::vector<std::string> &programs = {}) const;
    bool Runs(const std::string &row, unsigned needs, const std::vector<std::string> &programs = {}) const;

    // The tool's copy made set-group-ID to gid where it is not 0, or whose
    // file grants CAP_SYS_PTRACE, as permitted and not effective, where
    // bPermittedPtrace: as `setcap cap_sys_ptrace=p` sets it
    // (tool_fixture.cpp).
    bool MakeSetIdCopy(gid_t gid, bool bPermittedPtrace);
    // Why a copy of the tool that is set-ID, or whose file grants a
    // capability, would run without: empty where it would not.
    std::string WhySetIdCountsForNothing() const;
    // Whether the tool under test is of another machine than ours, which
    // qemu-user runs.
    bool IsToolEmulated() const;

    std::string m_tag;
    std::string m_dir;
    std::string m_tool;
    int m_copies = 0;
    std::vector<pid_t> m_started;
    // The levels of the deep folder, open, and the file in its last
    // (targets.cpp).
    int MakeDeepFolder();
    void RemoveDeepFolder();
    std::vector<int> m_deep;
    std::string m_deepFile;

private:
    bool WriteScript(const std::string &scriptPath, const Target &target, const std::string &path);
};

} // namespace linux_tool_tests

#endif
