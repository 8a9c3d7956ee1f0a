// The Linux build against real processes: copies of a target program under
// the names the cases need, and a copy of the tool under a name of its own.
// Names carry a tag unique to the run. Everything a case starts it ends by
// pid; every wait is bounded.
#include "linux/linux_process.h"
#include "processes.h"
#include "support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <string.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// How the tool runs: as we are, as nobody, or as nobody who may read every
// process (CAP_SYS_PTRACE) but signal none of root's, or who holds
// CAP_SYS_ADMIN alone; as root of a user namespace of its own, whose
// capabilities reach no process outside it; on a kernel without pidfds,
// as a seccomp filter makes pidfd_open fail with ENOSYS or EPERM; with
// pidfd_open refused otherwise (EACCES, EINVAL), which no kernel without it
// answers; with pidfd_send_signal refused (ENOSYS, EPERM) by a filter that
// lets pidfds be opened; with getdents64 refused, so that /proc cannot be
// listed; or with room for 16 file descriptors.
enum Setting {
    kAsWeAre,
    kNobody,
    kNobodyWithPtrace,
    kNobodyWithAdmin,
    kOwnUserNamespace,
    kNoPidfdsENOSYS,
    kNoPidfdsEPERM,
    kPidfdsRefusedEACCES,
    kPidfdsRefusedEINVAL,
    kSignalsRefusedENOSYS,
    kSignalsRefusedEPERM,
    kListingRefused,
    kFewDescriptors
};

// What a run as root of its own user namespace answers where the system
// refuses one (in a chroot).
const int kNoUserNamespace = 0x7b;

// The system call a setting's seccomp filter refuses, and with what error;
// no call for the others.
struct Refusal {
    long call;
    int error;
};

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
    default: return {-1, 0};
    }
}

// The environment the tool runs in under a refusal. A sanitized tool's leak
// check lists its threads in /proc at exit, by getdents64 on every
// architecture in newer sanitizers: with that refused, the check would end
// the run with its own status, so it is left out there, and there only.
std::vector<std::string> EnvironmentFor(Refusal refusal)
{
    bool blind = refusal.call == SYS_getdents64;
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e)
        if (!blind || strncmp(*e, "LSAN_OPTIONS=", 13) != 0)
            environment.push_back(*e);
    if (blind)
        environment.push_back("LSAN_OPTIONS=detect_leaks=0");
    return environment;
}

// Makes the calling process root of a user namespace of its own, as
// unshare -U -r does: it holds every capability there, and none over the
// processes of the namespace it came from.
bool EnterOwnUserNamespace()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    auto write = [](const char *path, const std::string &text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return ok;
    };
    return write("/proc/self/setgroups", "deny") && write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// What happens to a target's file once it runs: kept, deleted, deleted with
// another link kept, or replaced; or its script deleted.
enum FileChange { kKeep, kDelete, kDeleteLinked, kReplace, kDeleteScript };

// What a target's script does: nothing of its own, the copy that runs it
// being the target; in sh or in Python, says that it runs and waits; or it
// is no script but a FIFO of its name.
enum Body { kCopyRunsIt, kShBody, kPythonBody, kFifo };

// A copy of the target program, and how it is started.
struct Target {
    // The file's name.
    std::string name;
    // The comm it sets itself, and the first argument it rewrites itself to.
    std::string comm = "";
    FileChange change = kKeep;
    std::string argv0 = "";
    // Started through a symbolic link of this name to the file; or as a #!
    // script of this name with the file as its interpreter.
    std::string link = "";
    std::string script = "";
    // Its first thread ends, another runs on.
    bool leaveMain = false;
    // It lies in a folder whose path is longer than PATH_MAX.
    bool deep = false;
    // Its end takes time.
    bool heavy = false;
    // The first word of its command line, when not the path it is started
    // by.
    std::string execAs = "";
    // A script's first line, "#!{file} --script" unless given ({file} is
    // the copy's path), and what it does.
    std::string shebang = "";
    Body body = kCopyRunsIt;
    // Started, rather than by exec of the script, by this command, whose
    // words may hold {file}, {link} and {script}, the script's path as
    // started; and from the script's folder, by a path relative to it.
    std::string startedBy = "";
    bool relative = false;
    // It says nothing once it runs (tail): it runs once exec has started it.
    bool quiet = false;
};

const int kNone = -1;
const int kFirstListed = -2;
// How a shell sees the end of a process killed by SIGKILL.
const int kKilledStatus = 128 + SIGKILL;

struct Case {
    const char *name;
    std::vector<Target> targets;
    // The tool's arguments; {id} is the run's tag, {ID} the same in capitals.
    std::vector<std::string> args;
    int status;
    int ends;
    Setting setting = kAsWeAre;
};

// The state letter of a process, as /proc/<id>/stat gives it; 0 if none.
char StateOf(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    char state = 0;
    if (f != nullptr && fscanf(f, "%*d (%*[^)]) %c", &state) != 1)
        state = 0;
    if (f != nullptr)
        fclose(f);
    return state;
}

// The position of each pid in /proc's listing, -1 for those not listed, and
// how many processes the listing holds.
std::vector<int> ListedAt(const std::vector<pid_t> &pids, int &count)
{
    std::vector<int> at(pids.size(), -1);
    count = 0;
    DIR *d = opendir("/proc");
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        for (size_t i = 0; i < pids.size(); ++i)
            if (pids[i] == pid)
                at[i] = count;
        ++count;
    }
    if (d != nullptr)
        closedir(d);
    return at;
}

// The tool under test: this build's, or the one TASKPROBE_TOOL names, such
// as an aarch64 build run under qemu-user.
std::string ToolToTest()
{
    const char *tool = getenv("TASKPROBE_TOOL");
    return tool != nullptr && *tool != '\0' ? tool : TASKPROBE_TOOL;
}

// With TASKPROBE_TEST_REFUSE_PIDFDS=ENOSYS, every run of the tool is as on
// a kernel without pidfds; else 0.
int RefusalForAll()
{
    const char *refusal = getenv("TASKPROBE_TEST_REFUSE_PIDFDS");
    return refusal != nullptr && strcmp(refusal, "ENOSYS") == 0 ? ENOSYS : 0;
}

// Who runs the tool in a case of a /proc of its own: root, nobody, nobody
// in the groups given, or nobody with a capability.
enum Caller { kRoot, kNobodyCaller, kInGroups, kWithPtrace, kWithAdmin };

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

// What a case that changes the mount table answers where its mounts could
// reach the system's: in a chroot, whose / is no mount point to make
// private.
const int kNoPrivateMounts = 0x7a;

class LinuxTool : public testing::Test {
protected:
    void SetUp() override
    {
        m_tag = "tp" + std::to_string(getpid());
        char dir[] = "/tmp/taskprobe-linux-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Readable by nobody, who runs the tool in some cases.
        chmod(dir, 0755);
        m_tool = Copy(ToolToTest(), m_tag + "-probe");
        // Without a name the tool answers 2: it runs at all.
        ASSERT_EQ(RunTool({}, kAsWeAre), 2) << "cannot run " << ToolToTest()
                                              << " (for an aarch64 build: is qemu-aarch64 registered with binfmt_misc?)";
    }

    void TearDown() override
    {
        EndAll();
        RemoveDeepFolder();
        fs::remove_all(m_dir);
    }

    // Makes a folder in the run's folder whose path is longer than PATH_MAX,
    // one level at a time, as no single call could; answers it open.
    int MakeDeepFolder()
    {
        if (!m_deep.empty())
            return m_deep.back();
        const std::string level(200, 'd');
        int fd = open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t depth = m_dir.size(); fd >= 0 && depth <= PATH_MAX; depth += level.size() + 1) {
            m_deep.push_back(fd);
            fd = mkdirat(fd, level.c_str(), 0755) == 0 ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                      : -1;
        }
        if (fd >= 0)
            m_deep.push_back(fd);
        return fd;
    }

    void RemoveDeepFolder()
    {
        const std::string level(200, 'd');
        if (!m_deep.empty() && !m_deepFile.empty())
            unlinkat(m_deep.back(), m_deepFile.c_str(), 0);
        for (size_t i = m_deep.size(); i-- > 0;) {
            if (i > 0)
                unlinkat(m_deep[i - 1], level.c_str(), AT_REMOVEDIR);
            close(m_deep[i]);
        }
        m_deep.clear();
    }

    // Copies a program into the folder folderfd under name.
    static bool CopyInto(int folderfd, const std::string &from, const std::string &name)
    {
        int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        int out = openat(folderfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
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

    std::string Expand(std::string text) const
    {
        std::string upper = m_tag;
        for (char &c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (size_t at; (at = text.find("{id}")) != std::string::npos;)
            text.replace(at, 4, m_tag);
        for (size_t at; (at = text.find("{ID}")) != std::string::npos;)
            text.replace(at, 4, upper);
        return text;
    }

    // Copies a program under name into a folder of its own, so that two
    // copies can share a name.
    std::string Copy(const std::string &from, const std::string &name)
    {
        // A process of a private /proc copies too, from the same count.
        fs::path folder;
        do
            folder = fs::path(m_dir) / std::to_string(++m_copies);
        while (!fs::create_directory(folder));
        chmod(folder.c_str(), 0755);
        fs::path to = folder / name;
        fs::copy_file(from, to);
        chmod(to.c_str(), 0755);
        return to;
    }

    // Starts args, from the path given, or else from its first word.
    pid_t Spawn(const std::vector<std::string> &args, posix_spawn_file_actions_t *actions = nullptr,
                const std::string &path = "")
    {
        std::vector<std::string> copies = args;
        std::vector<char *> argv = Pointers(copies);
        pid_t pid = -1;
        if (posix_spawn(&pid, path.empty() ? argv[0] : path.c_str(), actions, nullptr, argv.data(), environ) != 0)
            return -1;
        return pid;
    }

    // Starts a copy of the target and waits until it runs.
    pid_t Start(const Target &target)
    {
        FileActions fileActions;
        posix_spawn_file_actions_t &actions = fileActions.actions;
        std::string path, started;
        if (target.deep) {
            // Reached from within: exec by a path that short.
            int deepfd = MakeDeepFolder();
            m_deepFile = Expand(target.name);
            if (deepfd < 0 || !CopyInto(deepfd, PROBE_TARGET, m_deepFile))
                return -1;
            posix_spawn_file_actions_addfchdir_np(&actions, deepfd);
            path = started = "./" + m_deepFile;
        } else {
            path = started = Copy(PROBE_TARGET, Expand(target.name));
        }
        std::string folder = fs::path(path).parent_path();
        if (!target.link.empty()) {
            started = folder + "/" + Expand(target.link);
            if (symlink(path.c_str(), started.c_str()) != 0)
                return -1;
        }
        std::string scriptPath;
        if (!target.script.empty()) {
            const std::string name = Expand(target.script);
            scriptPath = folder + "/" + name;
            if (!WriteScript(scriptPath, target, path))
                return -1;
            started = target.relative ? "./" + name : scriptPath;
            if (target.relative)
                posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<std::string> args = {target.execAs.empty() ? started : Expand(target.execAs)};
        if (!target.startedBy.empty()) {
            // Its words as given, {script} as the script's path is.
            std::string script = target.relative ? Expand(target.script) : scriptPath;
            std::string link = started;
            args.clear();
            for (std::string word : Words(target.startedBy)) {
                for (size_t at; (at = word.find("{file}")) != std::string::npos;)
                    word.replace(at, 6, path);
                for (size_t at; (at = word.find("{link}")) != std::string::npos;)
                    word.replace(at, 6, link);
                for (size_t at; (at = word.find("{script}")) != std::string::npos;)
                    word.replace(at, 8, script);
                args.push_back(word);
            }
            started = args[0];
        } else {
            if (target.leaveMain)
                args.push_back("--leave-main");
            if (target.heavy)
                args.push_back("--heavy");
            args.insert(args.end(), {"3", Expand(target.comm)});
            if (!target.argv0.empty())
                args.push_back(Expand(target.argv0));
        }
        pid_t pid = Spawn(args, &actions, started);
        close(ready[1]);
        struct pollfd pfd = {ready[0], POLLIN, 0};
        char c;
        bool bReady = pid > 0 && (target.quiet || (poll(&pfd, 1, 30000) == 1 && read(ready[0], &c, 1) == 1));
        close(ready[0]);
        if (pid > 0)
            m_started.push_back(pid);
        if (!bReady)
            return -1;

        if (target.leaveMain) {
            // Its first thread has ended once the kernel shows it as a zombie.
            for (double deadline = Now() + 10; StateOf(pid) != 'Z' && Now() < deadline;)
                usleep(2000);
        }
        if (target.change == kDelete && target.deep) {
            unlinkat(m_deep.back(), m_deepFile.c_str(), 0);
        } else if (target.change == kDelete) {
            unlink(path.c_str());
        } else if (target.change == kDeleteLinked) {
            // As an upgrade that keeps a backup link does.
            link(path.c_str(), (path + ".backup").c_str());
            unlink(path.c_str());
        } else if (target.change == kReplace) {
            // As an upgrade does: a new file renamed over the old one.
            std::string fresh = path + ".new";
            fs::copy_file(PROBE_TARGET, fresh);
            rename(fresh.c_str(), path.c_str());
        } else if (target.change == kDeleteScript) {
            unlink(scriptPath.c_str());
        }
        return pid;
    }

    // Writes the target's script, run by the copy at path or as its first
    // line says; or, for kFifo, makes a FIFO of its name.
    bool WriteScript(const std::string &scriptPath, const Target &target, const std::string &path)
    {
        if (target.body == kFifo)
            return mkfifo(scriptPath.c_str(), 0644) == 0;
        std::string text = target.shebang.empty() ? "#!{file} --script" : target.shebang;
        for (size_t at; (at = text.find("{file}")) != std::string::npos;)
            text.replace(at, 6, path);
        text += "\n";
        // sh says it runs, then waits to open a FIFO that nobody writes.
        if (target.body == kShBody)
            text += "printf r >&3\nexec 3>&-\nread x <\"$0.fifo\"\n";
        else if (target.body == kPythonBody)
            text += "import os, time\nos.write(3, b'r')\nos.close(3)\ntime.sleep(120)\n";
        FILE *f = fopen(scriptPath.c_str(), "w");
        if (f == nullptr)
            return false;
        fputs(text.c_str(), f);
        fclose(f);
        return chmod(scriptPath.c_str(), 0755) == 0 &&
               (target.body != kShBody || mkfifo((scriptPath + ".fifo").c_str(), 0644) == 0);
    }

    static std::vector<std::string> Words(const std::string &text)
    {
        std::vector<std::string> words;
        size_t at = 0;
        for (size_t end; (end = text.find(' ', at)) != std::string::npos; at = end + 1)
            words.push_back(text.substr(at, end - at));
        words.push_back(text.substr(at));
        return words;
    }

    // Starts a target that only has to exist, without waiting for it.
    void StartFiller(const std::string &path)
    {
        pid_t pid = Spawn({path});
        if (pid > 0)
            m_started.push_back(pid);
    }

    // Runs the copy of the tool; its status as a shell shows it.
    int RunTool(const std::vector<std::string> &args, Setting setting)
    {
        std::vector<std::string> argv;
        if (setting == kNobody || setting == kNobodyWithPtrace || setting == kNobodyWithAdmin) {
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
            if (setting != kNobody) {
                const char *cap = setting == kNobodyWithPtrace ? "sys_ptrace" : "sys_admin";
                argv.push_back(std::string("--inh-caps=+") + cap);
                argv.push_back(std::string("--ambient-caps=+") + cap);
            }
            argv.push_back("--");
        } else if (setting == kFewDescriptors) {
            argv = {"/usr/bin/prlimit", "--nofile=16:16", "--"};
        }
        argv.push_back(m_tool);
        for (const std::string &a : args)
            argv.push_back(Expand(a));
        pid_t pid;
        Refusal refusal = RefusalOf(setting);
        if (refusal.call < 0 && RefusalForAll() != 0)
            refusal = {SYS_pidfd_open, RefusalForAll()};
        if (refusal.call >= 0 || setting == kOwnUserNamespace) {
            std::vector<char *> pointers = Pointers(argv);
            std::vector<std::string> environment = EnvironmentFor(refusal);
            std::vector<char *> environmentPointers = Pointers(environment);
            pid = fork();
            if (pid == 0) {
                if (setting == kOwnUserNamespace && !EnterOwnUserNamespace())
                    _exit(kNoUserNamespace);
                if (refusal.call < 0 || RefuseCall(refusal.call, refusal.error))
                    execve(pointers[0], pointers.data(), environmentPointers.data());
                _exit(99);
            }
        } else {
            pid = Spawn(argv);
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

    // The index of the pid that comes first in /proc's listing.
    static int FirstListed(const std::vector<pid_t> &pids)
    {
        int count;
        std::vector<int> at = ListedAt(pids, count);
        int first = kNone;
        for (size_t i = 0; i < at.size(); ++i)
            if (at[i] >= 0 && (first == kNone || at[i] < at[first]))
                first = static_cast<int>(i);
        return first;
    }

    void Check(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<pid_t> pids;
            for (const Target &t : c.targets)
                pids.push_back(Start(t));
            for (pid_t pid : pids)
                ASSERT_GT(pid, 0) << "a target did not start";
            int ends = c.ends == kFirstListed ? FirstListed(pids) : c.ends;

            EXPECT_EQ(RunTool(c.args, c.setting), c.status);

            for (size_t i = 0; i < pids.size(); ++i) {
                // Gone already when the tool answered.
                if (static_cast<int>(i) == ends)
                    EXPECT_EQ(WaitFor(pids[i], 0), kKilledStatus) << "target " << i << " was not gone, killed";
                else
                    EXPECT_EQ(WaitFor(pids[i], 0.2), -1) << "target " << i << " should run on";
            }
            EndAll();
        }
    }

    // Runs each case in a /proc of its own, mounted with its options, whose
    // first process changes the mount table as the case says, starts root's
    // target, and runs the tool as the case's caller.
    void CheckMounts(const std::vector<Mount> &cases)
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
                case kRoot: return RunTool({c.arg}, kAsWeAre);
                case kNobodyCaller: return BecomeNobodyIn({}) ? RunTool({c.arg}, kAsWeAre) : kNotSetUp;
                case kInGroups: return BecomeNobodyIn(c.groups) ? RunTool({c.arg}, kAsWeAre) : kNotSetUp;
                case kWithPtrace: return RunTool({c.arg}, kNobodyWithPtrace);
                case kWithAdmin: return RunTool({c.arg}, kNobodyWithAdmin);
                }
                return kNotSetUp;
            });
            ASSERT_NE(status, kNoPrivateProc) << "cannot mount a /proc of its own with " << c.options;
            if (status == kNoPrivateMounts)
                GTEST_SKIP() << "cannot make the mounts of a namespace private here (in a chroot, whose / is no "
                                "mount point): they would reach the system's";
            EXPECT_EQ(status, c.status) << WhyNot(status);
        }
    }
    void EndAll()
    {
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            WaitFor(pid, 10);
        }
        m_started.clear();
    }

    bool CanDropPrivileges() const { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

    std::string m_tag;
    std::string m_dir;
    // The levels of the deep folder, open, and the file in its last.
    std::vector<int> m_deep;
    std::string m_deepFile;
    std::string m_tool;
    int m_copies = 0;
    std::vector<pid_t> m_started;
};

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

// Receives a file descriptor sent over the socket sock; -1 if none came.
int ReceiveFd(int sock)
{
    char data;
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    int fd = -1;
    if (cmsg != nullptr && cmsg->cmsg_type == SCM_RIGHTS)
        memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return fd;
}

bool SendFd(int sock, int fd)
{
    char data = 'f';
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1;
}

// In a child about to exec: makes pidfd_open wait for its supervisor, to
// whom the filter's descriptor goes over sock.
bool NotifyOnPidfdOpen(int sock)
{
    int listener = FilterCall(SYS_pidfd_open, SECCOMP_RET_USER_NOTIF);
    bool bSent = listener >= 0 && SendFd(sock, listener);
    if (listener >= 0)
        close(listener);
    return bSent;
}

TEST_F(LinuxTool, EndsOnlyTheProcessWhoseNamesWereRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and give a process the number of another";
    // Between the lookup and the termination the process found ends, and
    // another of its name takes its id: the tool is held at the moment it
    // asks for a pidfd, while the test makes that happen. Without pidfds,
    // the call is then refused as a kernel before 5.3 refuses it.
    const std::string copy = Copy(PROBE_TARGET, Expand("{id}-app"));
    for (bool bPidfds : {true, false}) {
        SCOPED_TRACE(bPidfds ? "with pidfds" : "without pidfds");
        int result = InPrivateProc("", [&] {
            pid_t found = Start({"{id}-app"});
            int sv[2];
            if (found <= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                return kNotStarted;
            std::vector<std::string> args = {m_tool, "/k", Expand("{id}-app")};
            std::vector<char *> argv = Pointers(args);
            pid_t tool = fork();
            if (tool == 0) {
                if (NotifyOnPidfdOpen(sv[1]))
                    execv(argv[0], argv.data());
                _exit(kNotSetUp);
            }
            close(sv[1]);
            int listener = ReceiveFd(sv[0]);
            struct pollfd pfd = {listener, POLLIN, 0};
            struct seccomp_notif req = {};
            if (listener < 0 || poll(&pfd, 1, 30000) != 1 || ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0 ||
                req.data.args[0] != static_cast<uint64_t>(found))
                return kNotReached;
            // The one found ends and is reaped; another takes its id.
            kill(found, SIGKILL);
            waitpid(found, nullptr, 0);
            long other = StartWithId(found, copy.c_str());
            if (other != found)
                return kIdNotGiven;
            struct seccomp_notif_resp resp = {};
            resp.id = req.id;
            resp.flags = bPidfds ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
            resp.error = bPidfds ? 0 : -ENOSYS;
            // Later asks for pidfds go on as they are.
            for (bool bAnswered = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0; bAnswered;) {
                req = {};
                bAnswered = poll(&pfd, 1, 200) == 1 && ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0;
                resp.id = req.id;
                bAnswered = bAnswered && ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0;
            }
            int status = WaitFor(tool, 30);
            return status | (waitpid(static_cast<pid_t>(other), nullptr, WNOHANG) == 0 ? 0 : kOtherEnded);
        });
        ASSERT_NE(result, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
        EXPECT_EQ(result, 3) << WhyNot(result) << " (the one that took the id)";
    }
}

// In a new PID namespace, with the target's number taken there by a
// process of its own, runs the tool on the target and answers its status,
// plus kOtherEnded when that process did not survive. Runs as the namespace's
// first process; whatever it starts ends with it.
int RunInPidNamespace(const std::string &tool, const std::string &target, pid_t pid)
{
    long decoy = StartWithId(pid, nullptr);
    if (decoy != pid)
        return kIdNotGiven;
    pid_t run = fork();
    if (run == 0) {
        execl(tool.c_str(), tool.c_str(), "/k", target.c_str(), static_cast<char *>(nullptr));
        _exit(kNotStarted);
    }
    int wstatus = 0;
    waitpid(run, &wstatus, 0);
    int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kNotReached;
    return waitpid(static_cast<pid_t>(decoy), &wstatus, WNOHANG) == 0 ? status : status | kOtherEnded;
}

TEST_F(LinuxTool, EndsNothingThroughAnotherPidNamespacesProc)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace and choose a process's number in it";
    pid_t target = Start({"{id}-app"});
    ASSERT_GT(target, 0);
    // unshare --pid --fork without a /proc of its own: the child sees ours.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(kNotSetUp);
        pid_t first = fork();
        if (first == 0)
            _exit(RunInPidNamespace(m_tool, Expand("{id}-app"), target));
        int wstatus = 0;
        waitpid(first, &wstatus, 0);
        _exit(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kNotReached);
    }
    int result = WaitFor(child, 60);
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
    });
}

// A script of the name given, its first line shebang, its body as body says.
Target Script(const std::string &name, const std::string &shebang, Body body)
{
    Target t;
    t.name = "{id}-interp";
    t.script = name;
    t.shebang = shebang;
    t.body = body;
    return t;
}

// The same, started from its folder by the command startedBy, which says
// that it runs unless quiet.
Target ScriptStartedBy(const std::string &name, const std::string &shebang, Body body, const std::string &startedBy,
                       bool quiet = false)
{
    Target t = Script(name, shebang, body);
    t.startedBy = startedBy;
    t.relative = true;
    t.quiet = quiet;
    return t;
}

TEST_F(LinuxTool, AScriptGoesByItsNameHoweverStarted)
{
    // Through env, which runs the interpreter by an exec of its own, or
    // by an interpreter started with the script's path: the interpreter's
    // names are the process's, and only a word of its command line names
    // the script.
    Target viaEnv = Script("{id}-w.sh", "#!/usr/bin/env sh", kShBody);
    Target viaEnvRelative = viaEnv;
    viaEnvRelative.relative = true;
    const Target viaEnvSplit = Script("{id}-w.sh", "#!/usr/bin/env -S sh -e", kShBody);
    const Target byHand = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/bin/sh {script}");
    const Target copyByHand = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
    // Programs that only name a script.
    const Target tail = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/usr/bin/tail -f {script}", true);
    const Target tailAfter = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "/usr/bin/tail {script} -f", true);
    const Target another = ScriptStartedBy("{id}-w.sh", "#!/bin/sh", kShBody, "{file} {script} 3");
    Target removed = byHand;
    removed.change = kDeleteScript;
    const Target fifo = ScriptStartedBy("{id}-w.sh", "", kFifo, "{file} {script} 3");
    Check({
        {"#!/usr/bin/env sh, started by its path", {viaEnv}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnv}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"started from its folder as ./{id}-w.sh", {viaEnvRelative}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnvRelative}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"#!/usr/bin/env -S sh -e", {viaEnvSplit}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {viaEnvSplit}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"sh {id}-w.sh of a #!/bin/sh script", {byHand}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {byHand}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"in another ASCII case", {byHand}, {"{ID}-W.SH"}, 1, kNone},
        {"an interpreter by hand, its script naming it", {copyByHand}, {"{id}-w.sh"}, 1, kNone},
        {"and ended", {copyByHand}, {"/k", "{id}-w.sh"}, 0, kFirstListed},
        {"tail -f of a script", {tail}, {"{id}-w.sh"}, 0, kNone},
        {"is not ended", {tail}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"nor tail {id}-w.sh -f", {tailAfter}, {"{id}-w.sh"}, 0, kNone},
        {"nor an interpreter whose script names another", {another}, {"{id}-w.sh"}, 0, kNone},
        {"and it is not ended", {another}, {"/k", "{id}-w.sh"}, 0, kNone},
        {"nor one whose script was removed", {removed}, {"{id}-w.sh"}, 0, kNone},
        {"nor one given a FIFO of the name, which is never opened", {fifo}, {"{id}-w.sh"}, 0, kNone},
    });
}

TEST_F(LinuxTool, APythonScriptThroughEnvGoesByItsName)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/python3";
    const Target script = Script("{id}-w.py", "#!/usr/bin/env python3", kPythonBody);
    Check({
        {"#!/usr/bin/env python3", {script}, {"{id}-w.py"}, 1, kNone},
        {"and ended", {script}, {"/k", "{id}-w.py"}, 0, kFirstListed},
    });
}

TEST_F(LinuxTool, AScriptIsReadAsItsProcessSeesIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process in a root of its own";
    // An interpreter run by hand in a root of its own, where the script's
    // absolute path names a file that exists only there.
    std::string root = Copy(PROBE_TARGET, "interp");
    std::string folder = fs::path(root).parent_path();
    std::string name = Expand("{id}-w.sh");
    FILE *f = fopen((folder + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("#!/interp\n", f);
    fclose(f);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], 3);
        std::string script = "/" + name;
        if (chroot(folder.c_str()) == 0 && chdir("/") == 0)
            execl("/interp", "/interp", script.c_str(), "3", static_cast<char *>(nullptr));
        _exit(99);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the interpreter did not start in its root";
    close(ready[0]);
    m_started.push_back(pid);
    EXPECT_EQ(RunTool({"{id}-w.sh"}, kAsWeAre), 1);
    EXPECT_EQ(RunTool({"/k", "{id}-w.sh"}, kAsWeAre), 0);
    EXPECT_EQ(WaitFor(pid, 0), kKilledStatus);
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
    EXPECT_EQ(RunTool({"{id}-ended"}, kAsWeAre), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-ended"}, kAsWeAre), 0);
}

// The comm of a kernel thread, which has no executable; empty when none is
// visible in this pid namespace.
std::string KernelThreadComm()
{
    std::string comm;
    DIR *d = opendir("/proc");
    for (struct dirent *e; d != nullptr && comm.empty() && (e = readdir(d)) != nullptr;) {
        if (atoi(e->d_name) <= 0)
            continue;
        std::string dir = std::string("/proc/") + e->d_name;
        FILE *stat = fopen((dir + "/stat").c_str(), "r");
        unsigned flags = 0;
        // pid (comm) state ppid pgrp session tty tpgid flags; comm has no ')'
        // for kernel threads.
        bool bRead = stat != nullptr && fscanf(stat, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %u", &flags) == 1;
        if (stat != nullptr)
            fclose(stat);
        FILE *f = bRead && (flags & linux_process::kKernelThreadFlag) ? fopen((dir + "/comm").c_str(), "r") : nullptr;
        char buf[64];
        if (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) {
            comm = buf;
            comm.erase(comm.find_last_not_of("\n") + 1);
        }
        if (f != nullptr)
            fclose(f);
    }
    if (d != nullptr)
        closedir(d);
    return comm;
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
    std::string comm = KernelThreadComm();
    if (comm.empty())
        GTEST_SKIP() << "no kernel thread is visible in this pid namespace";
    Check({{"a kernel thread's comm is no name", {}, {comm}, 0, kNone}});
    if (CanDropPrivileges())
        Check({{"nor to nobody", {}, {comm}, 0, kNone, kNobody}});
}

TEST_F(LinuxTool, OnlyKthreaddsChildrenAreKernelThreads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a PID namespace whose process 2 is an ordinary program";
    // In a PID namespace of its own, process 2 is a shell, kthreadd's id
    // elsewhere; its child's first thread has ended, so that the child,
    // like a kernel thread, has no executable link.
    const std::string leader = Copy(PROBE_TARGET, Expand("{id}-leader"));
    int status = InPrivateProc("", [&] {
        int ready[2];
        if (pipe(ready) != 0)
            return kNotSetUp;
        FileActions fileActions;
        posix_spawn_file_actions_adddup2(&fileActions.actions, ready[1], 3);
        pid_t shell = Spawn({"/bin/sh", "-c", "\"$0\" --leave-main 3 & wait", leader}, &fileActions.actions);
        close(ready[1]);
        char c;
        if (shell != 2 || read(ready[0], &c, 1) != 1)
            return kNotStarted;
        m_started.push_back(shell);
        for (double deadline = Now() + 10; StateOf(3) != 'Z' && Now() < deadline;)
            usleep(2000);
        return StateOf(3) == 'Z' ? RunTool({"{id}-leader"}, kAsWeAre) : kNotReached;
    });
    ASSERT_NE(status, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
    EXPECT_EQ(status, 1) << WhyNot(status) << " (the shell, process 2, and its child whose first thread ends)";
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

TEST_F(LinuxTool, FindsAndEndsItself)
{
    Check({
        {"finds itself", {}, {"{id}-probe"}, 1, kNone},
        {"ends itself", {}, {"/k", "{id}-probe"}, kKilledStatus, kNone},
    });
}

TEST_F(LinuxTool, SeesOnlyWhatTheCallerMayRead)
{
    if (!CanDropPrivileges())
        GTEST_SKIP() << "needs root and setpriv: the targets must be root's and the tool nobody's";
    const Target app = {"{id}-app"};
    const Target linked = {.name = "{id}-file", .link = "{id}-link"};
    const Target script = {.name = "{id}-interp", .script = "{id}-a-long-script.sh"};
    const Target alike = {.name = "{id}-a-long-shared-prefix-interp", .script = "{id}-a-long-shared-prefix-script"};
    const Target byHand = ScriptStartedBy("{id}-w.sh", "#!{file}", kCopyRunsIt, "{file} {script} 3");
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
        // Whose folder nobody may not read, so not the file that its
        // argument names.
        {"root's interpreter run by hand, not by its script's name", {byHand}, {"{id}-w.sh"}, 0, kNone, kNobody},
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
            return BecomeNobodyIn({}) ? RunTool({"<unknown>"}, kAsWeAre) : kNotSetUp;
        });
        ASSERT_NE(status, kNoPrivateProc) << "cannot make a PID namespace with a /proc of its own";
        EXPECT_EQ(status, bTarget ? 1 : 0);
    }
}

// Mounts a tmpfs on a folder whose path is longer than 16 KiB, made in
// scratch one level at a time, as no single call could: its line in the
// mount table is longer still.
bool MountDeep(const std::string &scratch)
{
    const std::string level(250, 'm');
    int fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < 70; ++depth) {
        int next = mkdirat(fd, level.c_str(), 0755) == 0 ? openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                                        : -1;
        close(fd);
        fd = next;
    }
    bool ok = fd >= 0 && mkdirat(fd, "deep", 0755) == 0 && fchdir(fd) == 0 &&
              mount("tmpfs", "deep", "tmpfs", 0, nullptr) == 0 && chdir("/") == 0;
    if (fd >= 0)
        close(fd);
    return ok;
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
    CheckMounts({
        {"a plain /proc shows it", "", kNobodyCaller, "{id}-app", 1},
        {"hidepid=0 shows it", "hidepid=0", kNobodyCaller, "{id}-app", 1},
        {"hidepid=off shows it", "hidepid=off", kNobodyCaller, "{id}-app", 1},
        {"subset=pid shows it", "subset=pid", kNobodyCaller, "{id}-app", 1},
        {"hidepid=2 hides root's target from nobody", "hidepid=2", kNobodyCaller, "{id}-app", 2},
        {"whatever is looked for", "hidepid=2", kNobodyCaller, "{id}-absent", 2},
        {"hidepid=invisible is hidepid=2", "hidepid=invisible", kNobodyCaller, "{id}-app", 2},
        {"hidepid=ptraceable hides it too", "hidepid=ptraceable", kNobodyCaller, "{id}-app", 2},
        // Listed, but nothing in it can be read: its names neither.
        {"hidepid=1 lists it, unreadable", "hidepid=1", kNobodyCaller, "{id}-app", 2},
        {"hidepid=noaccess is hidepid=1", "hidepid=noaccess", kNobodyCaller, "{id}-app", 2},
        {"so <unknown> cannot be told either", "hidepid=1", kNobodyCaller, "<unknown>", 2},
        {"but not from root", "hidepid=2", kRoot, "{id}-app", 1},
        {"nor from root under hidepid=1", "hidepid=1", kRoot, "{id}-app", 1},
        {"nor from root under ptraceable", "hidepid=ptraceable", kRoot, "{id}-app", 1},
        {"nor from the group that gid= names", "hidepid=2,gid=65534", kNobodyCaller, "{id}-app", 1},
        {"nor from it under hidepid=1", "hidepid=1,gid=65534", kNobodyCaller, "{id}-app", 1},
        {"nor from it among 301 groups", "hidepid=2,gid=4242", kInGroups, "{id}-app", 1, nullptr, manyGroups},
        {"nor from group 0, which no gid= names", "hidepid=invisible", kInGroups, "{id}-app", 1, nullptr, {0}},
        {"but another group is not 0's", "hidepid=invisible", kInGroups, "{id}-app", 2, nullptr, {4242}},
        {"ptraceable asks for no group", "hidepid=ptraceable,gid=65534", kNobodyCaller, "{id}-app", 2},
        {"nor from CAP_SYS_PTRACE", "hidepid=2", kWithPtrace, "{id}-app", 1},
        {"nor from it under ptraceable", "hidepid=ptraceable", kWithPtrace, "{id}-app", 1},
        {"CAP_SYS_ADMIN is not CAP_SYS_PTRACE", "hidepid=2", kWithAdmin, "{id}-app", 2},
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
        return BecomeNobodyIn({}) ? RunTool({"{id}-app"}, kOwnUserNamespace) : kNotSetUp;
    });
    ASSERT_NE(status, kNoPrivateProc) << "cannot mount a /proc of its own";
    if (status == kNoUserNamespace)
        GTEST_SKIP() << "the system refuses a user namespace here (in a chroot, say)";
    EXPECT_EQ(status, 2);
}

TEST_F(LinuxTool, ExaminesEveryProcessOfABigHost)
{
    const int kFillers = 3000;
    pid_t early = Start({"{id}-early"});
    ASSERT_GT(early, 0);
    std::string filler = Copy(PROBE_TARGET, m_tag + "-filler");
    for (int i = 0; i < kFillers; ++i)
        StartFiller(filler);
    pid_t late = Start({"{id}-late"});
    pid_t later = Start({"{id}-late"});
    ASSERT_GT(late, 0);
    ASSERT_GT(later, 0);

    // The late ones must be listed past the first 1024, which a list of
    // that size would have cut off.
    int count = 0;
    std::vector<int> at = ListedAt({early, late, later}, count);
    ASSERT_GT(count, kFillers);
    if (at[1] < 1024 || at[2] < 1024)
        GTEST_SKIP() << "the late targets are listed at " << at[1] << " and " << at[2]
                     << ", not past the first 1024: process ids have wrapped";

    EXPECT_EQ(RunTool({"{id}-late"}, kAsWeAre), 1);
    EXPECT_EQ(RunTool({"{id}-absent"}, kAsWeAre), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-absent"}, kAsWeAre), 0);
    EXPECT_EQ(RunTool({"/k", "{id}-late"}, kAsWeAre), 0);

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
