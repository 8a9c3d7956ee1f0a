#include "launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "namespaces.h"
#include "processes.h"

extern char **environ;

std::vector<std::string> Environment()
{
    std::vector<std::string> environment;
    for (char **e = environ; *e != nullptr; ++e)
        environment.push_back(*e);
    return environment;
}

namespace {

// Makes fd the descriptor to, open across exec.
bool Give(int fd, int to)
{
    return fd == to ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, to) == to;
}

// In the child: everything the program asks for but its exec, in the
// order each needs: the namespace and the filters while we may make them,
// the descriptors, then the user, who may no longer do either.
int SetUp(const Program &program)
{
    if (program.ownUserNamespace && !EnterOwnUserNamespace())
        return kNoUserNamespace;
    if ((program.threadsRefused && !RefuseThreads()) || (program.refusal.call >= 0 && !Refuse(program.refusal)))
        return kNotSetUp;
    if ((program.ready >= 0 && !Give(program.ready, 3)) || (program.output >= 0 && !Give(program.output, 1)))
        return kNotSetUp;
    if (!program.input.empty()) {
        int fd = open(program.input.c_str(), O_RDWR);
        if (fd < 0 || !Give(fd, 0))
            return kNotSetUp;
    }
    if (program.descriptors > 0) {
        struct rlimit limit = {program.descriptors, program.descriptors};
        syscall(SYS_close_range, program.ready >= 0 ? 4U : 3U, ~0U, 0U);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return kNotSetUp;
    }
    if ((program.folderFd >= 0 && fchdir(program.folderFd) != 0) ||
        (!program.folder.empty() && chdir(program.folder.c_str()) != 0))
        return kNotSetUp;
    if (program.user && !Become(*program.user))
        return kNotSetUp;
    return 0;
}

} // namespace

pid_t Spawn(const Program &program)
{
    std::vector<std::string> argv = program.argv, environment = program.environment;
    std::vector<char *> pointers = Pointers(argv), environmentPointers = Pointers(environment);
    const char *path = program.path.empty() ? pointers[0] : program.path.c_str();
    pid_t pid = -1;
    if (program.user || program.ownUserNamespace || program.threadsRefused || program.refusal.call >= 0 ||
        program.descriptors > 0) {
        pid = fork();
        if (pid == 0) {
            int failure = SetUp(program);
            if (failure == 0)
                execve(path, pointers.data(), environmentPointers.data());
            _exit(failure != 0 ? failure : kNotStarted);
        }
        return pid;
    }
    // The rest as posix_spawn does it, which costs less than a fork.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (program.ready >= 0)
        posix_spawn_file_actions_adddup2(&actions, program.ready, 3);
    if (program.output >= 0)
        posix_spawn_file_actions_adddup2(&actions, program.output, 1);
    if (!program.input.empty())
        posix_spawn_file_actions_addopen(&actions, 0, program.input.c_str(), O_RDWR, 0);
    if (program.folderFd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, program.folderFd);
    if (!program.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, program.folder.c_str());
    if (posix_spawn(&pid, path, &actions, nullptr, pointers.data(), environmentPointers.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int RunToEnd(const Program &program, double seconds)
{
    pid_t pid = Spawn(program);
    if (pid < 0)
        return -1;
    int status = WaitFor(pid, seconds);
    if (status < 0) {
        kill(pid, SIGKILL);
        WaitFor(pid, 10);
    }
    return status;
}

std::string ReadUntilClosed(int fd, double seconds)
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
