// The Linux build answers in bounded time, where what it reads never
// answers: a file system of the test's own that reads a request and sends
// nothing back, as a hung FUSE daemon does, after which neither the reader
// nor SIGKILL can end the wait until the daemon goes.
#include "linux/time_bound.h"
#include "tool_fixture.h"

#include <linux/fuse.h>

namespace {

using namespace linux_tool_tests;

// Files of the stalling file system answer as far as their names say:
//   L...  never looked up;
//   O...  looked up, never opened;
//   R...  opened, never read.
// Its root is node 1; O and R files are nodes 2 and 3.
const uint64_t kOpenNever = 2, kReadNever = 3;

void Reply(int fd, const fuse_in_header &in, int error, const void *pOut = nullptr, size_t cbOut = 0)
{
    char buf[sizeof(fuse_out_header) + 256];
    fuse_out_header out = {static_cast<uint32_t>(sizeof out + cbOut), error, in.unique};
    memcpy(buf, &out, sizeof out);
    if (cbOut > 0)
        memcpy(buf + sizeof out, pOut, cbOut);
    if (write(fd, buf, out.len) < 0) {
        // The file system went away; the next read says so.
    }
}

fuse_attr AttrOf(uint64_t node)
{
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0755;
    attr.nlink = 1;
    attr.size = 4096;
    return attr;
}

// Serves the file system on fd until it is unmounted or aborted.
void ServeStalling(int fd)
{
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
        ssize_t cb = read(fd, buf.data(), buf.size());
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        fuse_in_header in;
        memcpy(&in, buf.data(), sizeof in);
        const char *arg = buf.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            memcpy(&init, arg, sizeof init);
            fuse_init_out out = {};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            fuse_entry_out entry = {};
            entry.nodeid = arg[0] == 'O' ? kOpenNever : arg[0] == 'R' ? kReadNever : 0;
            entry.attr = AttrOf(entry.nodeid);
            if (arg[0] == 'O' || arg[0] == 'R')
                Reply(fd, in, 0, &entry, sizeof entry);
            else if (arg[0] != 'L')
                Reply(fd, in, -ENOENT);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out = {};
            out.attr = AttrOf(in.nodeid);
            Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_OPEN: {
            fuse_open_out out = {};
            out.fh = 1;
            if (in.nodeid != kOpenNever)
                Reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
            Reply(fd, in, 0);
            break;
        // Never answered, or answered by nobody.
        case FUSE_READ:
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;
        default:
            Reply(fd, in, -ENOSYS);
        }
    }
}

// Mounts the stalling file system at path, made where missing, and serves
// it from a child process of its own: its id, or -1.
pid_t MountStalling(const std::string &path)
{
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    mkdir(path.c_str(), 0755);
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (fd < 0 || mount("stalling", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    pid_t daemon = fork();
    if (daemon == 0) {
        ServeStalling(fd);
        _exit(0);
    }
    // The file system is aborted once its daemon's descriptor is the last.
    close(fd);
    return daemon;
}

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
        const std::string interpreter = Copy(PROBE_TARGET, Expand("{id}-interp"));
        std::string said;
        for (const char *kind : {"L", "O", "R"})
            if (SpawnAndHear({interpreter, root + "/" + kind + Expand("-{id}.sh"), "3"}, &said) <= 0 || said != "r")
                return kNotStarted;
        if (SpawnAndHear({interpreter, "--map-arguments", root + "/R-mapped", std::string(3 * 4096, 'a'), "3"},
                         &said) <= 0 ||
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
        for (size_t i = 0; i < runs.size(); ++i) {
            std::vector<std::string> argv = {m_tool};
            for (const std::string &arg : runs[i].args)
                argv.push_back(Expand(arg));
            runs[i].pid = Spawn(argv);
        }
        FileActions toPipe;
        posix_spawn_file_actions_adddup2(&toPipe.actions, output[1], 1);
        pid_t piped = Spawn({m_tool, Expand("R-{id}.sh")}, &toPipe.actions);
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

} // namespace
