// Starting a program: the one way the tests start one, the tool and
// everything else, with what it runs as, what it is refused and given.
#ifndef TASKPROBE_TESTS_LINUX_LAUNCH_H
#define TASKPROBE_TESTS_LINUX_LAUNCH_H

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "refusals.h"
#include "users.h"

// This process's environment, as a program is given it unless told.
std::vector<std::string> Environment();

// A program to start, and how.
struct Program {
    std::vector<std::string> argv;
    // The file to run, where it is not argv[0]; relative to the folder.
    std::string path = "";
    // The folder it runs in: by its path, or open.
    std::string folder = "";
    int folderFd = -1;
    // As whom, where not as we are; or as root of a user namespace of its
    // own.
    std::optional<User> user = std::nullopt;
    bool ownUserNamespace = false;
    // Its threads, or a system call, refused.
    bool threadsRefused = false;
    Refusal refusal = kNoRefusal;
    // Room for that many descriptors, with none open but 0 to 2 (and 3
    // where ready gives it); 0 leaves both as they are.
    rlim_t descriptors = 0;
    std::vector<std::string> environment = Environment();
    // Given as its descriptor 3, on which it says that it runs; its
    // standard input opened from this path, read and write; its standard
    // output. -1 and empty for what it inherits.
    int ready = -1;
    std::string input = "";
    int output = -1;
};

// Starts the program: its id, or -1. A child that cannot be set up as the
// program says ends with kNotSetUp, or kNoUserNamespace, and one that
// cannot exec with kNotStarted.
pid_t Spawn(const Program &program);

// Runs the program to its end, up to seconds: its status as a shell shows
// it; -1 where it could not start, or did not end, and was killed.
int RunToEnd(const Program &program, double seconds = 60);

// What was written to fd until every writer closed it, or seconds passed.
std::string ReadUntilClosed(int fd, double seconds);

#endif
