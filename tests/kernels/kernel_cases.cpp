// The one program of the tests that boot Debian's kernels, built for each
// architecture: the init of each machine, which runs there the cases of
// the Linux suite (tests/linux/linux_test.cpp) that need no program but
// the tool and this one, under the same names and with the same
// expectations, and prints a line for each; and, started again in a mode,
// every process those cases start.
//
//   /init                    as process 1: runs the cases, then powers
//                            the machine off
//   PROGRAM parent PATH      starts PATH as a target whose first thread
//                            ends, and waits: process 2 of a PID
//                            namespace, which is no kernel thread
//   PROGRAM [--script SCRIPT | SCRIPT] [--leave-main] [--heavy] [READY_FD [COMM [ARGV0]]]
//                            a process to find and end, with the arguments
//                            of tests/linux/probe_target.cpp, so that its
//                            command line is the suite's word for word
//
// The machine holds nothing else: every process but the kernel's is the
// cases'. Each case ends what it started, by pid, before the next.
#include "held_calls.h"
#include "namespaces.h"
#include "processes.h"
#include "refusals.h"
#include "users.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/utsname.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// What posix_spawn does in the child, undone on every way out of a scope.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
};

// Where the kernel finds this program, and the tool beside it.
const char kSelf[] = "/init";
const char kTool[] = "/taskprobe";
// The cases' copies, removed after each case, and the tool's copy, kept.
const char kCopies[] = "/tmp/cases";
const char kToolFolder[] = "/tmp/tool";
// The tag of the names the cases give, as the suite's {id}.
const char kTag[] = "tpvm";

const int kNone = -1;
const int kFirstListed = -2;
// How a shell sees the end of a process killed by SIGKILL.
const int kKilledStatus = 128 + SIGKILL;

// How the tool runs: as the case is; as nobody, or as nobody holding
// CAP_SYS_PTRACE or CAP_SYS_ADMIN alone; with pidfd_open refused as on a
// kernel before 5.3; with /proc not to be listed; with room for 16 file
// descriptors.
enum Setting { kAsWeAre, kNobody, kNobodyWithPtrace, kNobodyWithAdmin, kNoPidfds, kListingRefused, kFewDescriptors };

// What happens to a target's file once it runs.
enum FileChange { kKeep, kDelete, kDeleteLinked, kReplace };

// A copy of this program in target mode, and how it is started.
struct Target {
    std::string name;
    std::string comm = "";
    FileChange change = kKeep;
    // The first argument it rewrites itself to.
    std::string argv0 = "";
    // Started through a symbolic link of this name to the file; or as a #!
    // script of this name, "#!{file} --script", the file its interpreter.
    std::string link = "";
    std::string script = "";
    bool leaveMain = false;
    // It lies in a folder whose path is longer than PATH_MAX.
    bool deep = false;
    bool heavy = false;
    // Its command line's first word, when not the path it is started by;
    // and words after those the target reads.
    std::string execAs = "";
    std::string more = "";
};

struct Case {
    const char *name;
    std::vector<Target> targets;
    // {id} is the tag, {ID} the same in capitals.
    std::vector<std::string> args;
    int status;
    int ends;
    Setting setting = kAsWeAre;
};

// Who runs the tool in a case of a /proc of its own.
enum Caller { kRootCaller, kNobodyCaller, kInGroups, kWithPtrace, kWithAdmin };

struct Mount {
    const char *name;
    const char *options;
    Caller caller;
    const char *arg;
    int status;
    // Changes the mount table, making what it mounts in scratch.
    std::function<bool(const std::string &scratch)> change = nullptr;
    std::vector<gid_t> groups = {};
};

int g_cCases = 0;
int g_cFailed = 0;
// The processes the case started, ended after it.
std::vector<pid_t> g_started;
int g_cCopies = 0;
// The tool's copy, under a name of the tag.
std::string g_tool;
// The folder longer than PATH_MAX, open, once made.
int g_deepfd = -1;

std::string Expand(std::string text)
{
    std::string upper = kTag;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (size_t at; (at = text.find("{id}")) != std::string::npos;)
        text.replace(at, 4, kTag);
    for (size_t at; (at = text.find("{ID}")) != std::string::npos;)
        text.replace(at, 4, upper);
    return text;
}

// A line for the case: "ok NAME", or "FAIL NAME: " and what went wrong,
// the tool's status first where it was not the one expected.
void Report(const std::string &name, int status, int expected, const std::string &problem = "")
{
    ++g_cCases;
    if (status == expected && problem.empty()) {
        printf("ok %s\n", name.c_str());
        return;
    }
    ++g_cFailed;
    std::string what;
    if (status != expected) {
        what = "status " + std::to_string(status) + ", expected " + std::to_string(expected);
        if (!WhyNot(status).empty())
            what += " (" + WhyNot(status) + ")";
    }
    if (!problem.empty())
        what += (what.empty() ? "" : "; ") + problem;
    printf("FAIL %s: %s\n", name.c_str(), what.c_str());
}

// Copies a program under name into a folder of its own, so that two copies
// can share a name.
std::string Copy(const std::string &from, const std::string &folder, const std::string &name)
{
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    fs::path dir;
    do
        dir = fs::path(folder) / std::to_string(++g_cCopies);
    while (!fs::create_directory(dir));
    chmod(dir.c_str(), 0755);
    fs::path to = dir / name;
    fs::copy_file(from, to);
    chmod(to.c_str(), 0755);
    return to;
}

// A folder whose path is longer than PATH_MAX, made one level at a time, as
// no single call could; answered open. The machine's memory holds it, and
// the one copy in it, until the machine is off.
int DeepFolder()
{
    const std::string level(200, 'd');
    if (g_deepfd >= 0)
        return g_deepfd;
    mkdir("/deep", 0755);
    int fd = open("/deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t depth = 5; fd >= 0 && depth <= PATH_MAX; depth += level.size() + 1) {
        int next = mkdirat(fd, level.c_str(), 0755) == 0 ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                        : -1;
        close(fd);
        fd = next;
    }
    return g_deepfd = fd;
}

// Copies this program into the deep folder under name; false on failure.
bool CopyDeep(const std::string &name)
{
    int in = open(kSelf, O_RDONLY | O_CLOEXEC);
    int out = openat(DeepFolder(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    char buf[65536];
    ssize_t cb = in >= 0 && out >= 0 ? 1 : -1;
    while (cb > 0 && (cb = read(in, buf, sizeof buf)) > 0)
        cb = write(out, buf, static_cast<size_t>(cb)) == cb ? cb : -1;
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return cb == 0;
}

// Writes an executable script of the text given.
bool WriteScript(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0 && chmod(path.c_str(), 0755) == 0;
}

pid_t Spawn(const std::string &path, std::vector<std::string> args, posix_spawn_file_actions_t *actions = nullptr)
{
    std::vector<char *> argv = Pointers(args);
    pid_t pid = -1;
    return posix_spawn(&pid, path.c_str(), actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Starts a copy of this program as the target says, and waits until it
// runs; its pid, or -1.
pid_t Start(const Target &target)
{
    FileActions fileActions;
    posix_spawn_file_actions_t &actions = fileActions.actions;
    const std::string name = Expand(target.name);
    std::string path, started;
    if (target.deep) {
        // Reached from within: exec by a path that short.
        if (!CopyDeep(name))
            return -1;
        posix_spawn_file_actions_addfchdir_np(&actions, DeepFolder());
        path = started = "./" + name;
    } else {
        path = started = Copy(kSelf, kCopies, name);
    }
    if (!target.link.empty()) {
        started = fs::path(path).parent_path() / Expand(target.link);
        if (symlink(path.c_str(), started.c_str()) != 0)
            return -1;
    }
    if (!target.script.empty()) {
        started = fs::path(path).parent_path() / Expand(target.script);
        if (!WriteScript(started, "#!" + path + " --script\n"))
            return -1;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    std::vector<std::string> args = {target.execAs.empty() ? started : Expand(target.execAs)};
    if (target.leaveMain)
        args.push_back("--leave-main");
    if (target.heavy)
        args.push_back("--heavy");
    args.insert(args.end(), {"3", Expand(target.comm)});
    if (!target.argv0.empty())
        args.push_back(Expand(target.argv0));
    if (!target.more.empty())
        args.push_back(target.more);
    pid_t pid = Spawn(started, args, &actions);
    close(ready[1]);
    struct pollfd pfd = {ready[0], POLLIN, 0};
    char c;
    bool bReady = pid > 0 && poll(&pfd, 1, 30000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (pid > 0)
        g_started.push_back(pid);
    if (!bReady)
        return -1;

    if (target.leaveMain) {
        // Its first thread has ended once the kernel shows it as a zombie.
        for (double deadline = Now() + 10; StateOf(pid) != 'Z' && Now() < deadline;)
            usleep(2000);
    }
    if (target.change == kDelete && target.deep) {
        unlinkat(DeepFolder(), name.c_str(), 0);
    } else if (target.change == kDelete) {
        unlink(path.c_str());
    } else if (target.change == kDeleteLinked) {
        // As an upgrade that keeps a backup link does.
        link(path.c_str(), (path + ".backup").c_str());
        unlink(path.c_str());
    } else if (target.change == kReplace) {
        // As an upgrade does: a new file renamed over the old one.
        std::string fresh = path + ".new";
        fs::copy_file(kSelf, fresh);
        rename(fresh.c_str(), path.c_str());
    }
    return pid;
}

void EndAll()
{
    for (pid_t pid : g_started) {
        kill(pid, SIGKILL);
        WaitFor(pid, 10);
    }
    g_started.clear();
    std::error_code error;
    fs::remove_all(kCopies, error);
}

// As setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+CAP
// --ambient-caps=+CAP does: nobody, who keeps the capability cap, and
// only it, across exec.
bool BecomeNobodyWith(unsigned cap)
{
    return Become(Nobody({}, {cap}));
}

// Runs the tool's copy as the setting says, or as root of a user namespace
// of its own; its status as a shell shows it.
int RunTool(const std::vector<std::string> &args, Setting setting, bool bOwnUserNamespace = false)
{
    std::vector<std::string> argv = {g_tool};
    for (const std::string &a : args)
        argv.push_back(Expand(a));
    std::vector<char *> pointers = Pointers(argv);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit few = {16, 16};
        bool bSet = true;
        switch (setting) {
        case kAsWeAre: break;
        case kNobody: bSet = Become(Nobody()); break;
        case kNobodyWithPtrace: bSet = BecomeNobodyWith(CAP_SYS_PTRACE); break;
        case kNobodyWithAdmin: bSet = BecomeNobodyWith(CAP_SYS_ADMIN); break;
        case kNoPidfds: bSet = RefusePidfds(ENOSYS); break;
        case kListingRefused: bSet = Refuse({SYS_getdents64, EPERM}); break;
        case kFewDescriptors: bSet = setrlimit(RLIMIT_NOFILE, &few) == 0; break;
        }
        if (bOwnUserNamespace && !EnterOwnUserNamespace())
            _exit(kNoUserNamespace);
        if (bSet)
            execv(pointers[0], pointers.data());
        _exit(kNotSetUp);
    }
    if (pid < 0)
        return -1;
    int status = WaitFor(pid, 60);
    if (status < 0) {
        kill(pid, SIGKILL);
        WaitFor(pid, 10);
    }
    return status;
}

// Runs each case: starts its targets, runs the tool, and checks that the
// one it ends, and only it, is gone when the tool has answered.
void Check(const char *group, const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        const std::string name = std::string(group) + ": " + c.name;
        std::vector<pid_t> pids;
        for (const Target &t : c.targets)
            pids.push_back(Start(t));
        int ends = c.ends;
        if (ends == kFirstListed) {
            int count;
            std::vector<int> at = ListedAt(pids, count);
            for (size_t i = 0; i < at.size(); ++i)
                if (at[i] >= 0 && (ends < 0 || at[i] < at[ends]))
                    ends = static_cast<int>(i);
        }
        std::string problem;
        for (pid_t pid : pids)
            if (pid <= 0)
                problem = "a target did not start";
        int status = problem.empty() ? RunTool(c.args, c.setting) : kNotStarted;
        // The one ended is gone already when the tool answered; the others
        // run on a moment later, all given the same moment.
        if (problem.empty() && ends >= 0 && WaitFor(pids[ends], 0) != kKilledStatus)
            problem = "target " + std::to_string(ends) + " was not gone, killed";
        if (pids.size() > (ends >= 0 ? 1u : 0u))
            usleep(200000);
        for (size_t i = 0; problem.empty() && i < pids.size(); ++i)
            if (static_cast<int>(i) != ends && WaitFor(pids[i], 0) != -1)
                problem = "target " + std::to_string(i) + " should run on";
        Report(name, status, c.status, problem);
        EndAll();
    }
}

// Runs each case in a /proc of its own, mounted with its options, whose
// first process changes the mount table as the case says, starts root's
// target, and runs the tool as the case's caller.
void CheckMounts(const char *group, const std::vector<Mount> &cases)
{
    for (const Mount &c : cases) {
        int status = InPrivateProc(c.options, [&] {
            // The mounts lie in a tmpfs of the namespace, and end with it.
            std::string scratch = "/tmp/scratch";
            if (c.change != nullptr && !(MountAt(scratch, "tmpfs") && c.change(scratch)))
                return kNotSetUp;
            if (Start({"{id}-app"}) <= 0)
                return kNotStarted;
            switch (c.caller) {
            case kRootCaller: return RunTool({c.arg}, kAsWeAre);
            case kNobodyCaller: return Become(Nobody()) ? RunTool({c.arg}, kAsWeAre) : kNotSetUp;
            case kInGroups: return Become(Nobody(c.groups)) ? RunTool({c.arg}, kAsWeAre) : kNotSetUp;
            case kWithPtrace: return RunTool({c.arg}, kNobodyWithPtrace);
            case kWithAdmin: return RunTool({c.arg}, kNobodyWithAdmin);
            }
            return kNotSetUp;
        });
        Report(std::string(group) + ": " + c.name + " (" + (*c.options ? c.options : "no options") + ")", status,
               c.status);
        EndAll();
    }
}

void Search()
{
    const Target app = {"{id}-app"};
    Check("Search", {
        {"found", {app}, {"{id}-app"}, 1, kNone},
        {"absent", {}, {"{id}-absent"}, 0, kNone},
        {"another ASCII case", {{"{id}-Case"}}, {"{ID}-cASE"}, 1, kNone},
        {"a prefix of the name", {app}, {"{id}-ap"}, 0, kNone},
        {"a listing that fails", {app}, {"{id}-app"}, 2, kNone, kListingRefused},
        {"whatever is looked for", {}, {"{id}-absent"}, 2, kNone, kListingRefused},
    });
}

void KillEndsTheFirstBySigkill()
{
    const Target app = {"{id}-app"};
    Target heavy = app;
    heavy.heavy = true;
    Check("KillEndsTheFirstBySigkill", {
        {"/k, on one whose end takes time", {heavy}, {"/k", "{id}-app"}, 0, kFirstListed},
        {"-k", {app}, {"-k", "{id}-app"}, 0, kFirstListed},
        {"absent", {}, {"/k", "{id}-absent"}, 0, kNone},
        {"the first of two of one name", {app, app}, {"/k", "{id}-app"}, 0, kFirstListed},
    });
}

void NamesComeFromTheExecutableFile()
{
    const std::string longName = "{id}-a-name-longer-than-fifteen";
    // Their comm renamed, so that only the executable's name can find them.
    const Target deleted = {.name = "{id}-gone", .comm = "{id}-other", .change = kDelete};
    const Target linked = {.name = "{id}-linked", .comm = "{id}-other", .change = kDeleteLinked};
    const Target suffixed = {.name = "{id}-x (deleted)", .comm = "{id}-other"};
    Check("NamesComeFromTheExecutableFile", {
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

void NamesOfProcessesThatReadlinkCannotName()
{
    const Target leftMain = {.name = "{id}-leader", .comm = "{id}-other", .leaveMain = true};
    const Target deep = {.name = "{id}-deep", .comm = "{id}-other", .deep = true};
    const Target deepDeleted = {.name = "{id}-deep", .comm = "{id}-other", .change = kDelete, .deep = true};
    Check("NamesOfProcessesThatReadlinkCannotName", {
        {"its first thread ended", {leftMain}, {"{id}-leader"}, 1, kNone},
        {"and it is ended", {leftMain}, {"/k", "{id}-leader"}, 0, kFirstListed},
        {"a path longer than PATH_MAX", {deep}, {"{id}-deep"}, 1, kNone},
        {"and it is ended", {deep}, {"/k", "{id}-deep"}, 0, kFirstListed},
        {"such a path, its file deleted", {deepDeleted}, {"{id}-deep"}, 1, kNone},
    });
}

void NamesItWasStartedBy()
{
    const Target linked = {.name = "{id}-file", .link = "{id}-link"};
    const Target longLink = {.name = "{id}-file", .link = "{id}-a-long-link-name-x"};
    const Target script = {.name = "{id}-interp", .script = "{id}-a-long-script.sh"};
    // Both names begin with the same 15 characters, which comm holds.
    const Target alike = {.name = "{id}-a-long-shared-prefix-interp", .script = "{id}-a-long-shared-prefix-script"};
    Target fourthWord = {.name = "{id}-file", .argv0 = "{id}-a-long-link-name-x", .link = "{id}-a-long-link-name-x"};
    // Its words: "x", "3", "", the link's name.
    fourthWord.execAs = "x";
    // A command line longer than the tool keeps of it, after the name.
    Target longLine = longLink;
    longLine.argv0 = longLine.link;
    longLine.more = std::string(20000, 'a');
    Check("NamesItWasStartedBy", {
        {"started through a link, by the link's name", {linked}, {"{id}-link"}, 1, kNone},
        {"by its file's name", {linked}, {"{id}-file"}, 1, kNone},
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
        {"nor does the fourth word", {fourthWord}, {"{id}-a-long-link-name-x"}, 0, kNone},
        {"a long link's name, and a command line of 20 KB", {longLine}, {"{id}-a-long-link-name-x"}, 1, kNone},
    });
}

void WorksWithoutPidfds()
{
    const Target app = {"{id}-app"};
    Check("WorksWithoutPidfds", {
        {"found", {app}, {"{id}-app"}, 1, kNone, kNoPidfds},
        {"ended", {app}, {"/k", "{id}-app"}, 0, kFirstListed, kNoPidfds},
        {"ends itself", {}, {"/k", "{id}-probe"}, kKilledStatus, kNone, kNoPidfds},
        {"ended once its last thread is gone", {{.name = "{id}-leader", .leaveMain = true, .heavy = true}},
         {"/k", "{id}-leader"}, 0, kFirstListed, kNoPidfds},
        {"ended though its comm holds \") \"", {{.name = "{id}-app", .comm = "{id}) R 1"}}, {"/k", "{id}-app"}, 0,
         kFirstListed, kNoPidfds},
    });
}

void FindsAndEndsItself()
{
    Check("FindsAndEndsItself", {
        {"finds itself", {}, {"{id}-probe"}, 1, kNone},
        {"ends itself", {}, {"/k", "{id}-probe"}, kKilledStatus, kNone},
    });
}

void SeesOnlyWhatTheCallerMayRead()
{
    const Target app = {"{id}-app"};
    const Target linked = {.name = "{id}-file", .link = "{id}-link"};
    const Target script = {.name = "{id}-interp", .script = "{id}-a-long-script.sh"};
    const Target alike = {.name = "{id}-a-long-shared-prefix-interp", .script = "{id}-a-long-shared-prefix-script"};
    Check("SeesOnlyWhatTheCallerMayRead", {
        {"root's process, by the name it was started by", {app}, {"{id}-app"}, 1, kNone, kNobody},
        {"but not ended", {app}, {"/k", "{id}-app"}, 3, kNone, kNobody},
        {"root's linked program, by the link's name", {linked}, {"{id}-link"}, 1, kNone, kNobody},
        {"but not by the file's name, which it may not read", {linked}, {"{id}-file"}, 0, kNone, kNobody},
        {"and not ended", {linked}, {"/k", "{id}-link"}, 3, kNone, kNobody},
        {"root's script, by its name", {script}, {"{id}-a-long-script.sh"}, 1, kNone, kNobody},
        {"root's script whose interpreter's name starts like its own", {alike}, {"{id}-a-long-shared-prefix-script"},
         1, kNone, kNobody},
        {"but not ended", {script}, {"/k", "{id}-a-long-script.sh"}, 3, kNone, kNobody},
        {"readable with CAP_SYS_PTRACE", {app}, {"{id}-app"}, 1, kNone, kNobodyWithPtrace},
        {"but not to be signalled", {app}, {"/k", "{id}-app"}, 3, kNone, kNobodyWithPtrace},
    });
}

void AScriptIsReadAsItsProcessSeesIt()
{
    // An interpreter run by hand in a root of its own, where the script's
    // absolute path names a file that exists only there.
    const std::string folder = fs::path(Copy(kSelf, kCopies, "interp")).parent_path();
    const std::string name = Expand("{id}-w.sh");
    int ready[2];
    pid_t pid = WriteScript(folder + "/" + name, "#!/interp\n") && pipe(ready) == 0 ? fork() : -1;
    if (pid == 0) {
        dup2(ready[1], 3);
        std::string script = "/" + name;
        if (chroot(folder.c_str()) == 0 && chdir("/") == 0)
            execl("/interp", "/interp", script.c_str(), "3", static_cast<char *>(nullptr));
        _exit(99);
    }
    char c;
    bool bStarted = pid > 0 && (close(ready[1]), read(ready[0], &c, 1) == 1);
    if (pid > 0) {
        close(ready[0]);
        g_started.push_back(pid);
    }
    const char *problem = bStarted ? "" : "the interpreter did not start in its root";
    Report("AScriptIsReadAsItsProcessSeesIt: its script, in its root", RunTool({"{id}-w.sh"}, kAsWeAre), 1, problem);
    int status = RunTool({"/k", "{id}-w.sh"}, kAsWeAre);
    Report("AScriptIsReadAsItsProcessSeesIt: and ended", status, 0,
           !bStarted || WaitFor(pid, 0) == kKilledStatus ? problem : "it was not gone, killed");
    EndAll();
}

void HoldsNoDescriptorPastItsUse()
{
    // A descriptor left open for each process looked at would use up 16
    // long before the target, listed after 32 others.
    std::vector<Target> targets(32, Target{"{id}-before"});
    targets.push_back({.name = "{id}-file", .link = "{id}-app"});
    Check("HoldsNoDescriptorPastItsUse", {
        {"found with room for 16 descriptors", targets, {"{id}-app"}, 1, kNone, kFewDescriptors},
        {"and ended", targets, {"/k", "{id}-app"}, 0, 32, kFewDescriptors},
    });
}

void AnEndedProcessIsNotFound()
{
    // Ended and not yet reaped, it keeps its comm, but runs nothing.
    pid_t pid = Start({"{id}-ended"});
    kill(pid, SIGKILL);
    for (double deadline = Now() + 10; StateOf(pid) != 'Z' && Now() < deadline;)
        usleep(2000);
    const char *problem = pid > 0 && StateOf(pid) == 'Z' ? "" : "the target did not become a zombie";
    Report("AnEndedProcessIsNotFound: a zombie", RunTool({"{id}-ended"}, kAsWeAre), 0, problem);
    Report("AnEndedProcessIsNotFound: nor ended", RunTool({"/k", "{id}-ended"}, kAsWeAre), 0, problem);
    EndAll();
}

// The comm of process pid, without its newline, where it is a kernel
// thread; else empty.
std::string KernelThreadComm(pid_t pid)
{
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid pgrp session tty tpgid flags
    unsigned flags = 0;
    size_t end = stat.rfind(')');
    if (end == std::string::npos ||
        sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %u", &flags) != 1 || !(flags & 0x00200000))
        return "";
    std::string comm = ReadText("/proc/" + std::to_string(pid) + "/comm");
    return comm.substr(0, comm.find('\n'));
}

void KernelThreadsHaveNoName()
{
    // kthreadd, and its first child, as kthreadd's children file lists it.
    std::string kthreadd = KernelThreadComm(2);
    std::string child = KernelThreadComm(atoi(ReadText("/proc/2/task/2/children").c_str()));
    Report("KernelThreadsHaveNoName: kthreadd's comm is no name (" + kthreadd + ")",
           kthreadd.empty() ? kNotReached : RunTool({kthreadd}, kAsWeAre), 0);
    Report("KernelThreadsHaveNoName: nor its child's (" + child + ")",
           child.empty() ? kNotReached : RunTool({child}, kAsWeAre), 0);
    Report("KernelThreadsHaveNoName: nor to nobody", child.empty() ? kNotReached : RunTool({child}, kNobody), 0);
}

void OnlyKthreaddsChildrenAreKernelThreads()
{
    // In a PID namespace of its own, process 2 is a copy of this program,
    // kthreadd's id elsewhere; its child's first thread has ended, so that
    // the child, like a kernel thread, has no executable link.
    const std::string leader = Copy(kSelf, kCopies, Expand("{id}-leader"));
    const std::string parent = Copy(kSelf, kCopies, Expand("{id}-parent"));
    int status = InPrivateProc("", [&] {
        int ready[2];
        if (pipe(ready) != 0)
            return kNotSetUp;
        FileActions fileActions;
        posix_spawn_file_actions_adddup2(&fileActions.actions, ready[1], 3);
        pid_t two = Spawn(parent, {parent, "parent", leader}, &fileActions.actions);
        close(ready[1]);
        char c;
        if (two != 2 || read(ready[0], &c, 1) != 1)
            return kNotStarted;
        for (double deadline = Now() + 10; StateOf(3) != 'Z' && Now() < deadline;)
            usleep(2000);
        return StateOf(3) == 'Z' ? RunTool({"{id}-leader"}, kAsWeAre) : kNotReached;
    });
    Report("OnlyKthreaddsChildrenAreKernelThreads: process 2 an ordinary program, its child's first thread ended",
           status, 1);
    EndAll();
}

void WhatTheCallerCannotReadGoesByUnknown()
{
    // Where the target is the only process that nobody cannot read.
    for (bool bTarget : {true, false}) {
        int status = InPrivateProc("", [&] {
            if (bTarget && Start({"{id}-app"}) <= 0)
                return kNotStarted;
            return Become(Nobody()) ? RunTool({"<unknown>"}, kAsWeAre) : kNotSetUp;
        });
        Report(std::string("WhatTheCallerCannotReadGoesByUnknown: ") + (bTarget ? "root's target" : "no target"),
               status, bTarget ? 1 : 0);
        EndAll();
    }
}

void AListWithProcessesHiddenIsNotWhole()
{
    // More groups than one call of 256 would read, the one that counts last.
    std::vector<gid_t> manyGroups;
    for (gid_t gid = 1000; gid < 1300; ++gid)
        manyGroups.push_back(gid);
    manyGroups.push_back(4242);
    // Numbers as kernels before 5.8 take and show them, names as later ones
    // do; these take both. What this one shows:
    InPrivateProc("hidepid=2,gid=65534", [] {
        std::string table = ReadText("/proc/self/mountinfo"), last;
        for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
            if (table.find(" - proc ", at) < end)
                last = table.substr(at, end - at);
        printf("note: mounted with hidepid=2,gid=65534, /proc shows in the mount table as: %s\n", last.c_str());
        return 0;
    });
    CheckMounts("AListWithProcessesHiddenIsNotWhole", {
        {"a plain /proc shows it", "", kNobodyCaller, "{id}-app", 1},
        {"hidepid=0 shows it", "hidepid=0", kNobodyCaller, "{id}-app", 1},
        {"hidepid=off shows it", "hidepid=off", kNobodyCaller, "{id}-app", 1},
        {"subset=pid shows it", "subset=pid", kNobodyCaller, "{id}-app", 1},
        {"hidepid=2 hides root's target from nobody", "hidepid=2", kNobodyCaller, "{id}-app", 2},
        {"whatever is looked for", "hidepid=2", kNobodyCaller, "{id}-absent", 2},
        {"hidepid=invisible is hidepid=2", "hidepid=invisible", kNobodyCaller, "{id}-app", 2},
        {"hidepid=4 hides it too", "hidepid=4", kNobodyCaller, "{id}-app", 2},
        {"hidepid=ptraceable is hidepid=4", "hidepid=ptraceable", kNobodyCaller, "{id}-app", 2},
        {"hidepid=1 lists it, unreadable", "hidepid=1", kNobodyCaller, "{id}-app", 2},
        {"hidepid=noaccess is hidepid=1", "hidepid=noaccess", kNobodyCaller, "{id}-app", 2},
        {"so <unknown> cannot be told either", "hidepid=1", kNobodyCaller, "<unknown>", 2},
        {"but not from root", "hidepid=2", kRootCaller, "{id}-app", 1},
        {"nor from root under hidepid=1", "hidepid=1", kRootCaller, "{id}-app", 1},
        {"nor from root under ptraceable", "hidepid=ptraceable", kRootCaller, "{id}-app", 1},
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

void TheMountThatCountsIsTheOneProcReaches()
{
    // A hidepid /proc moved over a plain one, which the mount table lists
    // after it: what /proc shows is the moved one.
    auto moveOver = [](const std::string &scratch) {
        return MountAt(scratch + "/hidden", "proc", "hidepid=2") && MountAt(scratch + "/plain", "proc") &&
               mount((scratch + "/plain").c_str(), "/proc", nullptr, MS_MOVE, nullptr) == 0 &&
               mount((scratch + "/hidden").c_str(), "/proc", nullptr, MS_MOVE, nullptr) == 0;
    };
    auto mountUnder = [](const std::string &) { return MountAt("/proc/sys", "tmpfs"); };
    // A line longer than 16 KiB before /proc's.
    auto longLine = [](const char *options) {
        return [options](const std::string &scratch) { return MountDeep(scratch) && RemountProc(options); };
    };
    // A table of more than 64 KiB, /proc's line last.
    auto bigTable = [](const char *options) {
        return [options](const std::string &scratch) {
            for (int i = 0; i < 400; ++i)
                if (!MountAt(scratch + "/" + std::to_string(i) + std::string(150, 't'), "tmpfs"))
                    return false;
            return RemountProc(options);
        };
    };
    CheckMounts("TheMountThatCountsIsTheOneProcReaches", {
        {"a hidepid mount moved over a plain one", "", kNobodyCaller, "{id}-app", 2, moveOver},
        {"a mount under /proc is not /proc", "hidepid=2", kNobodyCaller, "{id}-app", 2, mountUnder},
        {"a line of over 16 KiB before /proc's", "", kNobodyCaller, "{id}-app", 1, longLine("")},
        {"and before a hidepid /proc's", "", kNobodyCaller, "{id}-app", 2, longLine("hidepid=2")},
        {"a table of over 16 KiB", "", kNobodyCaller, "{id}-app", 1, bigTable("")},
        {"ending with a hidepid /proc", "", kNobodyCaller, "{id}-app", 2, bigTable("hidepid=2")},
    });
}

void CapabilitiesOfAnotherUserNamespaceDoNotCount()
{
    int status = InPrivateProc("hidepid=invisible", [&] {
        if (Start({"{id}-app"}) <= 0)
            return kNotStarted;
        return Become(Nobody()) ? RunTool({"{id}-app"}, kAsWeAre, true) : kNotSetUp;
    });
    Report("CapabilitiesOfAnotherUserNamespaceDoNotCount: root of its own user namespace, under hidepid", status, 2);
    EndAll();
}

void EndsOnlyTheProcessWhoseNamesWereRead()
{
    const std::string copy = Copy(kSelf, kCopies, Expand("{id}-app"));
    for (bool bPidfds : {true, false}) {
        int status = InPrivateProc("", [&] {
            pid_t found = Start({"{id}-app"});
            return found > 0 ? EndAsItsIdPassesOn(g_tool, Expand("{id}-app"), found, copy, bPidfds) : kNotStarted;
        });
        Report(std::string("EndsOnlyTheProcessWhoseNamesWereRead: another took its id, ") +
                   (bPidfds ? "with pidfds" : "without pidfds"),
               status, 3);
    }
    EndAll();
}

void EndsNothingThroughAnotherPidNamespacesProc()
{
    pid_t target = Start({"{id}-app"});
    int status = target > 0 ? RunThroughOurProc(g_tool, Expand("{id}-app"), target) : kNotStarted;
    Report("EndsNothingThroughAnotherPidNamespacesProc: a /proc not of its PID namespace", status, 2,
           target > 0 && WaitFor(target, 0.2) == -1 ? "" : "the target should run on");
    EndAll();
}

// The suite's cases that are not run here, and why.
void SayWhatIsNotRun()
{
    static const char *const aNotRun[] = {
        "AScriptGoesByItsNameHoweverStarted: needs /bin/sh, /usr/bin/env and tail",
        "APythonScriptThroughEnvGoesByItsName: needs python3",
        "SeesOnlyWhatTheCallerMayRead, root's interpreter run by hand from its folder: run on the host only",
        "ExaminesEveryProcessOfABigHost: 3000 processes, minutes under emulation; run on the host only",
        "Search's and KillEndsTheFirstBySigkill's command-line rows (/x, /K, paths): no kernel's answer in them",
        "WorksWithoutPidfds, pidfd_send_signal refused and other refusals: a filter's answer, no kernel's",
    };
    for (const char *sz : aNotRun)
        printf("not run here: %s\n", sz);
}

// As the machine's init: what the cases need mounted, the console as
// output, the cases, and the machine off.
int RunCases()
{
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    if (fcntl(1, F_GETFD) < 0) {
        int fd = open("/dev/console", O_RDWR);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Nobody, who runs the tool in some cases, must reach it.
    chmod("/", 0755);
    mkdir("/proc", 0555);
    mkdir("/tmp", 01777);
    struct utsname name;
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 || uname(&name) != 0) {
        printf("FAIL the machine: cannot mount /proc\n");
    } else {
        printf("uname -r: %s\nuname -v: %s\nuname -m: %s\n", name.release, name.version, name.machine);
        g_tool = Copy(kTool, kToolFolder, Expand("{id}-probe"));
        Search();
        KillEndsTheFirstBySigkill();
        NamesComeFromTheExecutableFile();
        NamesOfProcessesThatReadlinkCannotName();
        NamesItWasStartedBy();
        WorksWithoutPidfds();
        FindsAndEndsItself();
        SeesOnlyWhatTheCallerMayRead();
        AScriptIsReadAsItsProcessSeesIt();
        HoldsNoDescriptorPastItsUse();
        AnEndedProcessIsNotFound();
        KernelThreadsHaveNoName();
        OnlyKthreaddsChildrenAreKernelThreads();
        WhatTheCallerCannotReadGoesByUnknown();
        AListWithProcessesHiddenIsNotWhole();
        TheMountThatCountsIsTheOneProcReaches();
        CapabilitiesOfAnotherUserNamespaceDoNotCount();
        EndsOnlyTheProcessWhoseNamesWereRead();
        EndsNothingThroughAnotherPidNamespacesProc();
        SayWhatIsNotRun();
    }
    printf("done: %d cases, %d failed\n", g_cCases, g_cFailed);
    fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    return 1;
}

// Waits, as a target does, two minutes at the most, so that none outlives
// its machine's run by much.
void *Wait(void *)
{
    struct timespec rest = {120, 0};
    while (nanosleep(&rest, &rest) != 0) {
    }
    exit(0);
}

// A target, as tests/linux/probe_target.cpp: writes a byte to READY_FD once
// it runs, with its comm and first argument as given; --leave-main ends its
// first thread while a second waits, --heavy holds memory, which takes time
// to free when it ends.
int RunTarget(int argc, char *argv[])
{
    char **args = argv + 1;
    int nArgs = argc - 1;
    bool bLeaveMain = false;
    // A first argument that is no number and no option is a script's path.
    if (nArgs >= 1 && args[0][0] != '-' && strspn(args[0], "0123456789") != strlen(args[0])) {
        args += 1;
        nArgs -= 1;
    }
    for (;;) {
        if (nArgs >= 2 && strcmp(args[0], "--script") == 0) {
            args += 2;
            nArgs -= 2;
        } else if (nArgs >= 1 && strcmp(args[0], "--leave-main") == 0) {
            bLeaveMain = true;
            args += 1;
            nArgs -= 1;
        } else if (nArgs >= 1 && strcmp(args[0], "--heavy") == 0) {
            // A quarter of the suite's 256 MB: emulated, its end still
            // takes time, and well within the tool's wait of 5 seconds on
            // a loaded host. Whether a tool that did not wait is caught
            // depends on how the one processor is shared; the suite on
            // the host catches it.
            const size_t cb = 64 << 20;
            void *p = mmap(nullptr, cb, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                return 1;
            memset(p, 1, cb);
            args += 1;
            nArgs -= 1;
        } else {
            break;
        }
    }
    if (nArgs > 1 && args[1][0] != '\0')
        prctl(PR_SET_NAME, args[1], 0, 0, 0);
    if (nArgs > 2) {
        // In place, within the room the first argument had.
        size_t cchRoom = strlen(argv[0]), cch = strlen(args[2]);
        memset(argv[0], 0, cchRoom);
        memcpy(argv[0], args[2], cch < cchRoom ? cch : cchRoom);
    }
    pthread_t thread;
    if (bLeaveMain && pthread_create(&thread, nullptr, Wait, nullptr) != 0)
        return 1;
    if (nArgs > 0) {
        int fd = atoi(args[0]);
        if (write(fd, "r", 1) != 1)
            return 1;
        close(fd);
    }
    if (bLeaveMain)
        pthread_exit(nullptr);
    Wait(nullptr);
    return 0;
}

// Starts the program at path as a target whose first thread ends, given
// READY_FD 3, which it then closes, and waits.
int RunParent(const char *path)
{
    if (Spawn(path, {path, "--leave-main", "3"}) < 0)
        return 1;
    close(3);
    Wait(nullptr);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (getpid() == 1)
        return RunCases();
    if (argc == 3 && strcmp(argv[1], "parent") == 0)
        return RunParent(argv[2]);
    return RunTarget(argc, argv);
}
