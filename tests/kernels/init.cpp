// The init of each machine that tests/kernels/boot starts: it mounts what
// the Linux suite needs, runs every test of it (/linux_tests, the host's own
// program, built for this machine), each in a process of its own, as many
// at once as the machine has processors and the heaviest alone after (the
// big hosts', as ctest runs them on the host, and one more: see main); and
// powers the machine off. The suite's
// rows print their own lines ("ok   TEST: ROW", "FAIL TEST: ROW", "not run
// here: TEST: ROW: needs ..."), which pass through, as do its notes and the
// skips of a part of a test ("note: ", "skip: "); each test adds a line of
// its own ("ok TEST", "skip TEST: REASON", or "FAIL TEST" and its output),
// and the run a last one: "done: ..., N failed".
//
// The machine holds nothing but this program, the suite, the tool
// (/taskprobe), the target program (/probe_target) and the modules that
// the suite needs and the kernel has not built in (/modules: fuse.ko, in
// 6.1), which it loads first: a row that needs another program says so,
// and is not run.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

const char kSuite[] = "/linux_tests";

// What the file at path holds; empty where it cannot be read.
std::string ReadAll(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "r");
    char buf[4096];
    for (size_t cb; f != nullptr && (cb = fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, cb);
    if (f != nullptr)
        fclose(f);
    return text;
}

// Starts the suite with the argument given, its output into the file out.
pid_t StartSuite(const std::string &argument, const std::string &out)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) != 1 || dup2(fd, 2) != 2)
            _exit(127);
        execl(kSuite, kSuite, argument.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The suite's tests, as it lists them: "Suite." lines, then a name each.
std::vector<std::string> Tests()
{
    const std::string out = "/tmp/list";
    pid_t pid = StartSuite("--gtest_list_tests", out);
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        return {};
    std::vector<std::string> tests;
    std::string suite, text = ReadAll(out);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text.substr(at, end - at);
        if (line.empty() || line[0] != ' ')
            suite = line;
        else
            tests.push_back(suite + line.substr(line.find_first_not_of(' ')));
    }
    return tests;
}

// The tests run, skipped and failed, and the rows run and not run.
struct Tally {
    int tests = 0, skipped = 0, failed = 0, rows = 0, rowsNotRun = 0;
};

// Prints what a test's run said: its rows' lines, and its own.
void Report(const std::string &test, int wstatus, const std::string &output, Tally &tally)
{
    ++tally.tests;
    for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = output.substr(at, end - at);
        if (line.rfind("ok   ", 0) == 0 || line.rfind("FAIL ", 0) == 0 || line.rfind("not run here: ", 0) == 0 ||
            line.rfind("note: ", 0) == 0 || line.rfind("skip: ", 0) == 0) {
            printf("%s\n", line.c_str());
            tally.rows += line[0] == 'o' || line[0] == 'F';
            tally.rowsNotRun += line.rfind("not run here: ", 0) == 0;
        }
    }
    bool bPassed = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
    size_t skip = output.find("Skipped\n");
    if (!bPassed) {
        ++tally.failed;
        printf("FAIL %s, %s %d; its output:\n%s", test.c_str(), WIFEXITED(wstatus) ? "status" : "signal",
               WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus), output.c_str());
    } else if (skip != std::string::npos) {
        ++tally.skipped;
        std::string why = output.substr(skip + 8, output.find('\n', skip + 8) - skip - 8);
        printf("skip %s: %s\n", test.c_str(), why.c_str());
    } else {
        printf("ok %s\n", test.c_str());
    }
}

// Runs the tests, up to cAtOnce of them at a time.
void Run(const std::vector<std::string> &tests, long cAtOnce, Tally &tally)
{
    std::map<pid_t, std::string> running;
    size_t next = 0;
    while (next < tests.size() || !running.empty()) {
        while (next < tests.size() && static_cast<long>(running.size()) < cAtOnce) {
            const std::string &test = tests[next++];
            pid_t pid = StartSuite("--gtest_filter=" + test, "/tmp/" + test);
            if (pid > 0) {
                running[pid] = test;
            } else {
                ++tally.tests;
                ++tally.failed;
                printf("FAIL %s: cannot start it\n", test.c_str());
            }
        }
        int wstatus = 0;
        pid_t pid = wait(&wstatus);
        if (running.count(pid) == 0)
            continue;
        const std::string test = running[pid];
        running.erase(pid);
        Report(test, wstatus, ReadAll("/tmp/" + test), tally);
        unlink(("/tmp/" + test).c_str());
    }
}

// What the suite needs mounted: /proc, a tmpfs /tmp, and cgroup2 with its
// pids controller given to the groups that the suite makes.
bool MountWhatItNeeds()
{
    chmod("/", 0755);
    mkdir("/proc", 0555);
    mkdir("/tmp", 01777);
    mkdir("/sys", 0555);
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", MS_NODEV, "mode=1777") != 0 ||
        mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return false;
    if (mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        FILE *f = fopen("/sys/fs/cgroup/cgroup.subtree_control", "w");
        if (f != nullptr) {
            fputs("+pids", f);
            fclose(f);
        }
    }
    return true;
}

// Loads each module of /modules, saying which; one that cannot be loaded
// is a note, and the cases that need it are skipped, with their reason.
void LoadModules()
{
    std::vector<std::string> names;
    if (DIR *d = opendir("/modules")) {
        for (struct dirent *e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &name : names) {
        int fd = open(("/modules/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && syscall(SYS_finit_module, fd, "", 0) == 0)
            printf("module: %s\n", name.c_str());
        else
            printf("note: cannot load the module %s: %s\n", name.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
    }
}

} // namespace

int main()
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
    struct utsname name;
    Tally tally;
    const long cProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<std::string> tests;
    if (!MountWhatItNeeds() || uname(&name) != 0) {
        printf("FAIL the machine: cannot mount what the suite needs\n");
        tally.failed = 1;
    } else if ((tests = Tests()).empty()) {
        printf("FAIL the machine: %s lists no test\n", kSuite);
        tally.failed = 1;
    } else {
        printf("uname -r: %s\nuname -v: %s\nuname -m: %s\nprocessors: %ld\n", name.release, name.version,
               name.machine, cProcessors);
        LoadModules();
        setenv("TASKPROBE_TOOL", "/taskprobe", 1);
        setenv("TASKPROBE_TARGET", "/probe_target", 1);
        std::vector<std::string> together, alone;
        // Alone: the big hosts', and the lookup of 400 scripts' paths of
        // 32,000 names each, which takes 15 s alone on emulated 32-bit ARM,
        // and with three tests beside it passed the tool's 30 s bound.
        for (const std::string &test : tests)
            (test.find("BigHost") != std::string::npos || test == "LinuxTool.AScriptsPathIsLookedUpOnce" ? alone
                                                                                                       : together)
                .push_back(test);
        Run(together, cProcessors, tally);
        Run(alone, 1, tally);
    }
    printf("done: %d tests, %d skipped; %d rows run, %d not run here; %d failed\n", tally.tests, tally.skipped,
           tally.rows, tally.rowsNotRun, tally.failed);
    fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    return 1;
}
