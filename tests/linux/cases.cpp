#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "tool_fixture.h"

namespace linux_tool_tests {

Refusal RefusalOf(Setting setting)
{
    switch (setting) {
    case kNoPidfdsENOSYS: return {SYS_pidfd_open, ENOSYS};
    case kNoPidfdsEPERM: return {SYS_pidfd_open, EPERM};
    case kPidfdsRefusedEACCES: return {SYS_pidfd_open, EACCES};
    case kPidfdsRefusedEINVAL: return {SYS_pidfd_open, EINVAL};
    case kSignalsRefusedENOSYS: return {SYS_pidfd_send_signal, ENOSYS};
    case kSignalsRefusedEPERM: return {SYS_pidfd_send_signal, EPERM};
    case kListingRefused: return {SYS_getdents64, EPERM};
    case kNoOpenat2: return {SYS_openat2, ENOSYS};
    default: return kNoRefusal;
    }
}

namespace {

// What a setting needs: nobody's rights are root's to give, and a tool
// that qemu-user runs makes threads of its own, whatever is refused.
unsigned NeedsOf(Setting setting)
{
    switch (setting) {
    case kNobody:
    case kNobodyWithPtrace:
    case kNobodyWithAdmin: return kNeedsRoot;
    case kThreadsRefused: return kNeedsNativeTool;
    default: return kNeedsNothing;
    }
}

// What a row needs, of its own, by its setting, and by its targets.
std::pair<unsigned, std::vector<std::string>> NeedsOf(const Case &c)
{
    std::vector<std::string> programs;
    for (const Target &t : c.targets)
        for (const std::string &program : ProgramsRunBy(t))
            programs.push_back(program);
    return {c.needs | NeedsOf(c.setting), programs};
}

// The environment the tool runs in under a refusal. A sanitized tool's leak
// check lists its threads in /proc at exit, by getdents64 on every
// architecture in newer sanitizers: with that refused, the check would end
// the run with its own status, so it is left out there, and there only.
std::vector<std::string> EnvironmentFor(Refusal refusal)
{
    bool blind = refusal.call == SYS_getdents64;
    std::vector<std::string> environment;
    for (const std::string &e : Environment())
        if (!blind || e.rfind("LSAN_OPTIONS=", 0) != 0)
            environment.push_back(e);
    if (blind)
        environment.push_back("LSAN_OPTIONS=detect_leaks=0");
    return environment;
}

// The test that runs, for the rows' lines.
std::string TestName()
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
}

// A line for a row: "ok   TEST: ROW", "FAIL TEST: ROW", or, where what it
// needs is lacking, "not run here: TEST: ROW: needs ...".
void Report(const std::string &row, const std::string &problems, const std::string &lacking = "")
{
    if (!lacking.empty())
        Say("not run here: " + TestName() + ": " + row + ": " + lacking);
    else
        Say((problems.empty() ? "ok   " : "FAIL ") + TestName() + ": " + row);
}

// The index of the pid that comes first in /proc's listing.
int FirstListed(const std::vector<pid_t> &pids)
{
    int count;
    std::vector<int> at = ListedAt(pids, count);
    int first = kNone;
    for (size_t i = 0; i < at.size(); ++i)
        if (at[i] >= 0 && (first == kNone || at[i] < at[first]))
            first = static_cast<int>(i);
    return first;
}

} // namespace

Program LinuxTool::Tool(const std::vector<std::string> &args, Setting setting) const
{
    Program tool = {.argv = {m_tool}};
    for (const std::string &a : args)
        tool.argv.push_back(Expand(a));
    tool.refusal = RefusalOf(setting);
    if (tool.refusal.call < 0 && RefusalForAll() != 0)
        tool.refusal = {SYS_pidfd_open, RefusalForAll()};
    tool.environment = EnvironmentFor(tool.refusal);
    switch (setting) {
    case kNobody: tool.user = Nobody(); break;
    case kNobodyWithPtrace: tool.user = Nobody({}, {CAP_SYS_PTRACE}); break;
    case kNobodyWithAdmin: tool.user = Nobody({}, {CAP_SYS_ADMIN}); break;
    case kOwnUserNamespace: tool.ownUserNamespace = true; break;
    case kThreadsRefused: tool.threadsRefused = true; break;
    case kFewDescriptors: tool.descriptors = 16; break;
    default: break;
    }
    return tool;
}

int LinuxTool::RunTool(const std::vector<std::string> &args, Setting setting) const
{
    return RunToEnd(Tool(args, setting));
}

int LinuxTool::RunTool(const std::vector<std::string> &args, const User &user) const
{
    Program tool = Tool(args);
    tool.user = user;
    return RunToEnd(tool);
}

int LinuxTool::RunTool(const std::vector<std::string> &args, Setting setting, rlim_t descriptors) const
{
    Program tool = Tool(args, setting);
    tool.descriptors = descriptors;
    return RunToEnd(tool);
}

rlim_t LinuxTool::FewestDescriptorsFor(const std::vector<std::string> &args, int status) const
{
    rlim_t n = kAmpleDescriptors + 1;
    while (n > 0 && RunTool(args, kAsWeAre, n - 1) == status)
        --n;
    return n;
}

std::string LinuxTool::Lacking(unsigned needs, const std::vector<std::string> &programs) const
{
    std::vector<std::string> lacks;
    if ((needs & kNeedsRoot) && geteuid() != 0)
        lacks.push_back("root");
    if ((needs & kNeedsNativeTool) && IsToolEmulated())
        lacks.push_back("the tool of this machine, not one that qemu-user runs with threads of its own");
    if ((needs & kNeedsSystemPidNamespace) && KernelThreadComm(2).empty())
        lacks.push_back("the system's PID namespace, whose process 2 is kthreadd (not a container's, nor a test's own)");
    for (const std::string &program : programs)
        if (access(program.c_str(), X_OK) != 0 && std::find(lacks.begin(), lacks.end(), program) == lacks.end())
            lacks.push_back(program);
    std::string lacking;
    for (const std::string &what : lacks)
        lacking += (lacking.empty() ? "needs " : ", ") + what;
    return lacking;
}

bool LinuxTool::Runs(const std::string &row, unsigned needs, const std::vector<std::string> &programs) const
{
    std::string lacking = Lacking(needs, programs);
    if (!lacking.empty())
        Report(row, "", lacking);
    return lacking.empty();
}

std::string LinuxTool::Problems(const Case &c)
{
    std::string problems;
    std::vector<pid_t> pids;
    for (const Target &t : c.targets)
        pids.push_back(Start(t));
    for (pid_t pid : pids)
        if (pid <= 0) {
            EndAll();
            return "a target did not start\n";
        }
    int ends = c.ends == kFirstListed ? FirstListed(pids) : c.ends;

    int status = RunTool(c.args, c.setting);
    if (status != c.status)
        problems += "answered " + std::to_string(status) + ", not " + std::to_string(c.status) + "\n";

    for (size_t i = 0; i < pids.size(); ++i) {
        // Gone already when the tool answered.
        if (static_cast<int>(i) == ends && WaitFor(pids[i], 0) != kKilledStatus)
            problems += "target " + std::to_string(i) + " was not gone, killed\n";
        else if (static_cast<int>(i) != ends && WaitFor(pids[i], 0.2) != -1)
            problems += "target " + std::to_string(i) + " should run on\n";
    }
    EndAll();
    return problems;
}

void LinuxTool::Check(const std::vector<Case> &cases)
{
    size_t cRun = 0;
    for (const Case &c : cases) {
        const auto [needs, programs] = NeedsOf(c);
        if (!Runs(c.name, needs, programs))
            continue;
        SCOPED_TRACE(c.name);
        std::string problems = Problems(c);
        EXPECT_EQ(problems, "");
        Report(c.name, problems);
        ++cRun;
    }
    // A table none of whose rows this machine can run is skipped, with why.
    if (cRun == 0 && !cases.empty()) {
        const auto [needs, programs] = NeedsOf(cases[0]);
        GTEST_SKIP() << "no row runs here: the first " << Lacking(needs, programs);
    }
}

std::string LinuxTool::ProblemsInPrivateProc(const std::function<std::string()> &body)
{
    const std::string report = m_dir + "/report";
    unlink(report.c_str());
    int result = InPrivateProc("", [&] {
        std::string problems = body();
        EndAll();
        return WriteText(report, problems, 0644) ? 0 : kNotSetUp;
    });
    if (result == kNoPrivateProc)
        return "cannot make a PID namespace with a /proc of its own";
    return result == 0 ? ReadText(report) : "the namespace's first process answered " + std::to_string(result);
}

void LinuxTool::CheckOnAHostOf(int cFillers, const std::vector<Case> &cases)
{
    auto host = [&] {
        std::string filler = Copy(TargetProgram(), m_tag + "-filler");
        for (int i = 0; i < cFillers; ++i)
            StartFiller(filler);
        std::string problems;
        for (const Case &c : cases) {
            const auto [needs, programs] = NeedsOf(c);
            if (!Runs(c.name, needs, programs))
                continue;
            std::string these = Problems(c);
            if (!these.empty())
                problems += std::string(c.name) + ": " + these;
            Report(c.name, these);
        }
        return problems;
    };
    EXPECT_EQ(ProblemsInPrivateProc(host), "");
}

void LinuxTool::CheckMounts(const std::vector<Mount> &cases)
{
    for (const Mount &c : cases) {
        SCOPED_TRACE(c.name);
        int status = InPrivateProc(c.options, [&] {
            // The mounts lie in a tmpfs of the namespace, and end with it.
            std::string scratch = m_dir + "/scratch";
            if (c.change != nullptr && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return kNoPrivateMounts;
            if (c.change != nullptr && !(MountAt(scratch, "tmpfs") && c.change(scratch)))
                return kNotSetUp;
            if (Start({"{id}-app"}) <= 0)
                return kNotStarted;
            switch (c.caller) {
            case kRoot: return RunTool({c.arg});
            case kNobodyCaller: return Become(Nobody()) ? RunTool({c.arg}) : kNotSetUp;
            case kInGroups: return Become(Nobody(c.groups)) ? RunTool({c.arg}) : kNotSetUp;
            case kWithPtrace: return RunTool({c.arg}, kNobodyWithPtrace);
            case kWithAdmin: return RunTool({c.arg}, kNobodyWithAdmin);
            case kSetgidCopy:
            case kPermittedPtraceCopy:
                if (!MakeSetIdCopy(c.caller == kSetgidCopy ? c.groups[0] : 0, c.caller == kPermittedPtraceCopy))
                    return kNotSetUp;
                return Become(Nobody()) ? RunTool({c.arg}) : kNotSetUp;
            }
            return kNotSetUp;
        });
        ASSERT_NE(status, kNoPrivateProc) << "cannot mount a /proc of its own with " << c.options;
        if (status == kNoPrivateMounts)
            GTEST_SKIP() << "cannot make the mounts of a namespace private here (in a chroot, whose / is no "
                            "mount point): they would reach the system's";
        EXPECT_EQ(status, c.status) << WhyNot(status);
        const std::string row = std::string(c.name) + " (" + (*c.options ? c.options : "no options") + ")";
        Report(row, status == c.status ? "" : "answered " + std::to_string(status));
    }
}

} // namespace linux_tool_tests
