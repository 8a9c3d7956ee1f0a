// What the tests of the Linux build against real processes share: copies of
// a target program under the names the cases need, a copy of the tool under
// a name of its own, and tables of cases that start the one and run the
// other. Names carry a tag unique to the run. Everything a case starts it
// ends by pid; every wait is bounded.
#ifndef TASKPROBE_TESTS_LINUX_TOOL_FIXTURE_H
#define TASKPROBE_TESTS_LINUX_TOOL_FIXTURE_H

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

#include <algorithm>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char **environ;

namespace linux_tool_tests {

namespace fs = std::filesystem;

// How the tool runs: as we are, as nobody, or as nobody who may read every
// process (CAP_SYS_PTRACE) but signal none of root's, or who holds
// CAP_SYS_ADMIN alone; as root of a user namespace of its own, whose
// capabilities reach no process outside it; on a kernel without pidfds,
// as a seccomp filter makes pidfd_open fail with ENOSYS or EPERM; with
// pidfd_open refused otherwise (EACCES, EINVAL), which no kernel without it
// answers; with pidfd_send_signal refused (ENOSYS, EPERM) by a filter that
// lets pidfds be opened; with getdents64 refused, so that /proc cannot be
// listed; with openat2 refused, as on a kernel before 5.6; with threads
// refused; or with room for 16 file descriptors.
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
    kNoOpenat2,
    kThreadsRefused,
    kFewDescriptors
};

// The system call a setting's seccomp filter refuses, and with what error;
// no call for the others.
struct Refusal {
    long call;
    int error;
};

inline Refusal RefusalOf(Setting setting)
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
    default: return {-1, 0};
    }
}

// The environment the tool runs in under a refusal. A sanitized tool's leak
// check lists its threads in /proc at exit, by getdents64 on every
// architecture in newer sanitizers: with that refused, the check would end
// the run with its own status, so it is left out there, and there only.
inline std::vector<std::string> EnvironmentFor(Refusal refusal)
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
    // script of this name with the file as its interpreter. Another link to
    // the file, of its own name, beside them. Both links hard, where hard.
    std::string link = "";
    std::string script = "";
    std::string alias = "";
    bool hard = false;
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
    // the copy's path, {dir} its folder), and what it does. A script beside
    // it, the same but for its name, which its command line only mentions.
    std::string shebang = "";
    Body body = kCopyRunsIt;
    std::string mentions = "";
    // Started, rather than by exec of the script, by this command, whose
    // words may hold {file}, {link} and {script}, the script's path as
    // started; and from the script's folder, by a path relative to it. A
    // word in single quotes may hold spaces.
    std::string startedBy = "";
    bool relative = false;
    // It says nothing once it runs (tail): it runs once exec has started it.
    bool quiet = false;
    // Its standard input is a FIFO beside its script, which it holds open
    // at both ends, so that a read of it waits.
    bool stdinFromFifo = false;
};

const int kNone = -1;
const int kFirstListed = -2;

// nobody's id, and one of no user's, for a third user.
const uid_t kNobodyId = 65534;
const uid_t kThirdUserId = 4243;

// The words that run a command as the user uid, of the group gid and the
// groups given, with no capability.
inline std::vector<std::string> AsUser(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid)};
    std::string list;
    for (gid_t group : groups)
        list += (list.empty() ? "" : ",") + std::to_string(group);
    words.push_back(groups.empty() ? "--clear-groups" : "--groups=" + list);
    words.push_back("--");
    return words;
}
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

// The tool under test: this build's, or the one TASKPROBE_TOOL names, such
// as an aarch64 build run under qemu-user.
inline std::string ToolToTest()
{
    const char *tool = getenv("TASKPROBE_TOOL");
    return tool != nullptr && *tool != '\0' ? tool : TASKPROBE_TOOL;
}

// With TASKPROBE_TEST_REFUSE_PIDFDS=ENOSYS, every run of the tool is as on
// a kernel without pidfds; else 0.
inline int RefusalForAll()
{
    const char *refusal = getenv("TASKPROBE_TEST_REFUSE_PIDFDS");
    return refusal != nullptr && strcmp(refusal, "ENOSYS") == 0 ? ENOSYS : 0;
}

// Who runs the tool in a case of a /proc of its own: root, nobody, nobody
// in the groups given, or nobody with a capability; or nobody running a copy
// of the tool that is set-group-ID to the first of the groups given, or
// whose file grants CAP_SYS_PTRACE as permitted, not effective.
enum Caller { kRoot, kNobodyCaller, kInGroups, kWithPtrace, kWithAdmin, kSetgidCopy, kPermittedPtraceCopy };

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

// Whether a program that some cases need is here.
inline bool Has(const char *path)
{
    return access(path, X_OK) == 0;
}

// What was written to fd until every writer closed it, or seconds passed.
inline std::string ReadUntilClosed(int fd, double seconds)
{
    std::string text;
    for (double deadline = Now() + seconds; Now() < deadline;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char buf[64];
        ssize_t cb = poll(&pfd, 1, 100) == 1 ? read(fd, buf, sizeof buf) : -1;
        if (cb == 0)
            break;
        if (cb > 0)
            text.append(buf, static_cast<size_t>(cb));
    }
    return text;
}

inline bool WriteFile(const std::string &path, const std::string &text, mode_t mode = 0755)
{
    FILE *f = fopen(path.c_str(), "w");
    bool bWritten = f != nullptr && fputs(text.c_str(), f) >= 0;
    if (f != nullptr)
        fclose(f);
    return bWritten && chmod(path.c_str(), mode) == 0;
}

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

    // Starts args, from the path given, or else from its first word, in
    // the folder given, where one is, with a pipe as descriptor 3, on which
    // its processes say that they run: answers its id, or -1, and puts what
    // they said until every one closed the pipe into *pSaid. It ends with
    // the case.
    pid_t SpawnAndHear(const std::vector<std::string> &args, std::string *pSaid, const std::string &folder = "",
                       const std::string &path = "")
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        FileActions fileActions;
        posix_spawn_file_actions_adddup2(&fileActions.actions, ready[1], 3);
        if (!folder.empty())
            posix_spawn_file_actions_addchdir_np(&fileActions.actions, folder.c_str());
        pid_t pid = Spawn(args, &fileActions.actions, path);
        close(ready[1]);
        *pSaid = pid > 0 ? ReadUntilClosed(ready[0], 30) : "";
        close(ready[0]);
        if (pid > 0)
            m_started.push_back(pid);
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
        std::string linkPath;
        auto makeLink = [&target, &path](const std::string &to) {
            return (target.hard ? link(path.c_str(), to.c_str()) : symlink(path.c_str(), to.c_str())) == 0;
        };
        if (!target.link.empty()) {
            started = linkPath = folder + "/" + Expand(target.link);
            if (!makeLink(started))
                return -1;
        }
        if (!target.alias.empty() && !makeLink(folder + "/" + Expand(target.alias)))
            return -1;
        std::string scriptPath;
        if (!target.script.empty()) {
            const std::string name = Expand(target.script);
            scriptPath = folder + "/" + name;
            if (!WriteScript(scriptPath, target, path) ||
                (!target.mentions.empty() && !WriteScript(folder + "/" + Expand(target.mentions), target, path)))
                return -1;
            started = target.relative ? "./" + name : scriptPath;
            if (target.relative)
                posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
            const std::string input = scriptPath + ".stdin";
            if (target.stdinFromFifo &&
                (mkfifo(input.c_str(), 0644) != 0 || posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDWR, 0) != 0))
                return -1;
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        std::vector<std::string> args = {target.execAs.empty() ? started : Expand(target.execAs)};
        if (!target.startedBy.empty()) {
            // Its words as given, {script} as the script's path is.
            std::string script = target.relative ? Expand(target.script) : scriptPath;
            args.clear();
            for (std::string word : Words(Expand(target.startedBy))) {
                for (size_t at; (at = word.find("{file}")) != std::string::npos;)
                    word.replace(at, 6, path);
                for (size_t at; (at = word.find("{link}")) != std::string::npos;)
                    word.replace(at, 6, linkPath);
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
        for (size_t at; (at = text.find("{dir}")) != std::string::npos;)
            text.replace(at, 5, fs::path(path).parent_path().string());
        text = Expand(text) + "\n";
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
        std::vector<std::string> words(1);
        bool bQuoted = false;
        for (char c : text) {
            if (c == '\'')
                bQuoted = !bQuoted;
            else if (c == ' ' && !bQuoted)
                words.emplace_back();
            else
                words.back() += c;
        }
        return words;
    }

    // Starts a target that only has to exist, without waiting for it.
    void StartFiller(const std::string &path)
    {
        pid_t pid = Spawn({path});
        if (pid > 0)
            m_started.push_back(pid);
    }

    // Runs the copy of the tool with room for nDescriptors file
    // descriptors, and without pidfds where bNoPidfds; its status as a shell
    // shows it. It is given standard input, output and error alone: what
    // else this test inherited would leave its loader less room.
    int RunToolWithDescriptors(const std::vector<std::string> &args, rlim_t nDescriptors, bool bNoPidfds)
    {
        std::vector<std::string> argv = {m_tool};
        for (const std::string &a : args)
            argv.push_back(Expand(a));
        std::vector<char *> pointers = Pointers(argv);
        pid_t pid = fork();
        if (pid == 0) {
            syscall(SYS_close_range, 3U, ~0U, 0U);
            struct rlimit limit = {nDescriptors, nDescriptors};
            if (setrlimit(RLIMIT_NOFILE, &limit) == 0 && (!bNoPidfds || RefusePidfds(ENOSYS)))
                execv(pointers[0], pointers.data());
            _exit(99);
        }
        int status = pid > 0 ? WaitFor(pid, 60) : -1;
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            WaitFor(pid, 10);
        }
        return status;
    }

    // Runs the copy of the tool after the words of prefix, which run it as
    // another (AsUser); its status as a shell shows it.
    int RunToolAs(const std::vector<std::string> &prefix, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = prefix;
        argv.push_back(m_tool);
        for (const std::string &a : args)
            argv.push_back(Expand(a));
        pid_t pid = Spawn(argv);
        int status = pid > 0 ? WaitFor(pid, 60) : -1;
        if (pid > 0 && status < 0) {
            kill(pid, SIGKILL);
            WaitFor(pid, 10);
        }
        return status;
    }

    // The fewest descriptors with which the tool still answers status to
    // args, as RunToolWithDescriptors runs it: the limit shrunk from
    // kAmpleDescriptors until it answers otherwise; kAmpleDescriptors + 1
    // where it answers otherwise with that many already. Measured, not
    // assumed, since a sanitized tool's loader and qemu-user take
    // descriptors of their own before the tool runs.
    static constexpr rlim_t kAmpleDescriptors = 32;
    rlim_t FewestDescriptorsFor(const std::vector<std::string> &args, int status)
    {
        rlim_t n = kAmpleDescriptors + 1;
        while (n > 0 && RunToolWithDescriptors(args, n - 1, false) == status)
            --n;
        return n;
    }

    // Whether the tool under test is of another machine than ours, which
    // qemu-user runs.
    bool IsToolEmulated() const
    {
        return ReadText(ToolToTest()).substr(18, 2) != ReadText("/proc/self/exe").substr(18, 2);
    }

    // Runs the copy of the tool; its status as a shell shows it.
    int RunTool(const std::vector<std::string> &args, Setting setting)
    {
        std::vector<std::string> argv;
        if (setting == kNobody || setting == kNobodyWithPtrace || setting == kNobodyWithAdmin) {
            argv = AsUser(kNobodyId, kNobodyId, {});
            if (setting != kNobody) {
                const char *cap = setting == kNobodyWithPtrace ? "sys_ptrace" : "sys_admin";
                argv.insert(argv.end() - 1, std::string("--inh-caps=+") + cap);
                argv.insert(argv.end() - 1, std::string("--ambient-caps=+") + cap);
            }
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
        if (refusal.call >= 0 || setting == kOwnUserNamespace || setting == kThreadsRefused) {
            std::vector<char *> pointers = Pointers(argv);
            std::vector<std::string> environment = EnvironmentFor(refusal);
            std::vector<char *> environmentPointers = Pointers(environment);
            pid = fork();
            if (pid == 0) {
                if (setting == kOwnUserNamespace && !EnterOwnUserNamespace())
                    _exit(kNoUserNamespace);
                if (setting == kThreadsRefused && !RefuseThreads())
                    _exit(99);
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

    // Runs a case: starts its targets, then the tool, and looks at what
    // became of each target. A line for each thing that went otherwise than
    // the case says; none where all went as it says.
    std::string Problems(const Case &c)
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

    void Check(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Problems(c), "");
        }
    }

    // Runs body as the first process of a PID namespace of its own, whose
    // processes are those it starts alone, and answers what it says went
    // otherwise than it should: empty where all went so. Needs root.
    std::string ProblemsInPrivateProc(const std::function<std::string()> &body)
    {
        const std::string report = m_dir + "/report";
        unlink(report.c_str());
        int result = InPrivateProc("", [&] {
            std::string problems = body();
            EndAll();
            return WriteFile(report, problems, 0644) ? 0 : kNotSetUp;
        });
        if (result == kNoPrivateProc)
            return "cannot make a PID namespace with a /proc of its own";
        return result == 0 ? ReadText(report) : "the namespace's first process answered " + std::to_string(result);
    }

    // Runs each case as Check does, in a PID namespace of its own with
    // cFillers processes more, started first: on a host of that size,
    // whatever runs elsewhere.
    void CheckOnAHostOf(int cFillers, const std::vector<Case> &cases)
    {
        auto host = [&] {
            std::string filler = Copy(PROBE_TARGET, m_tag + "-filler");
            for (int i = 0; i < cFillers; ++i)
                StartFiller(filler);
            std::string problems;
            for (const Case &c : cases) {
                std::string these = Problems(c);
                if (!these.empty())
                    problems += std::string(c.name) + ": " + these;
            }
            return problems;
        };
        EXPECT_EQ(ProblemsInPrivateProc(host), "");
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
                case kSetgidCopy:
                case kPermittedPtraceCopy:
                    if (!MakeSetIdCopy(c.caller == kSetgidCopy ? c.groups[0] : 0, c.caller == kPermittedPtraceCopy))
                        return kNotSetUp;
                    return BecomeNobodyIn({}) ? RunTool({c.arg}, kAsWeAre) : kNotSetUp;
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
    // Makes the tool to run a copy of it that is set-group-ID to gid where
    // it is not 0, or whose file grants CAP_SYS_PTRACE, as permitted and not
    // effective, where bPermittedPtrace: as `setcap cap_sys_ptrace=p` sets it.
    bool MakeSetIdCopy(gid_t gid, bool bPermittedPtrace)
    {
        const std::string copy = m_tool + "-set-id";
        std::error_code error;
        if (!fs::copy_file(m_tool, copy, fs::copy_options::overwrite_existing, error) || chown(copy.c_str(), 0, gid) != 0 ||
            chmod(copy.c_str(), gid != 0 ? 02755 : 0755) != 0)
            return false;
        if (bPermittedPtrace) {
            vfs_cap_data caps = {};
            caps.magic_etc = VFS_CAP_REVISION_2;
            caps.data[0].permitted = 1u << CAP_SYS_PTRACE;
            if (setxattr(copy.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
                return false;
        }
        m_tool = copy;
        return true;
    }

    void EndAll()
    {
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            WaitFor(pid, 10);
        }
        m_started.clear();
    }

    // Why a copy of the tool that is set-ID, or whose file grants a
    // capability, would run without: empty where it would not.
    std::string WhySetIdCountsForNothing() const
    {
        struct statvfs vfs;
        if (statvfs(m_dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
            return m_dir + " lies on a file system mounted nosuid";
        if (RefusalForAll() != 0)
            return "the tool runs under a seccomp filter, which sets no_new_privs";
        if (IsToolEmulated())
            return "the tool is of another machine, which qemu-user runs with its own rights unless binfmt_misc "
                   "gives it the file's (flag C)";
#ifdef TASKPROBE_TOOL_SANITIZED
        return "the tool is built with sanitizers, which run set-ID only to fail: the kernel keeps the process's "
               "environment from it, and lets its leak check trace nothing";
#endif
        return "";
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

// A script of the name given, its first line shebang, its body as body says.
inline Target Script(const std::string &name, const std::string &shebang, Body body)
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
inline Target ScriptStartedBy(const std::string &name, const std::string &shebang, Body body, const std::string &startedBy,
                       bool quiet = false)
{
    Target t = Script(name, shebang, body);
    t.startedBy = startedBy;
    t.relative = true;
    t.quiet = quiet;
    return t;
}

} // namespace linux_tool_tests

#endif
