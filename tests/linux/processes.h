// Waiting for processes and looking at them: their state, where /proc
// lists them, an id of a child chosen; and what a case's own process
// answers where the case could not be made.
#ifndef TASKPROBE_TESTS_LINUX_PROCESSES_H
#define TASKPROBE_TESTS_LINUX_PROCESSES_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "../support.h"

// The monotonic clock, in seconds.
double Now();

// Waits up to seconds for pid, a child, to end; its status as a shell shows
// it, or -1 while it runs.
int WaitFor(pid_t pid, double seconds);

// The target of the link path; empty where it cannot be read.
std::string ReadLink(const std::string &path);

// The state letter of a process, as /proc/<id>/stat gives it; 0 if none.
char StateOf(pid_t pid);

// The comm of process pid where it is a kernel thread, which has no
// executable; else empty.
std::string KernelThreadComm(pid_t pid);

// The position of each pid in /proc's listing, -1 for those not listed, and
// how many processes the listing holds.
std::vector<int> ListedAt(const std::vector<pid_t> &pids, int &count);

// Starts a child that takes the id pid, which must be free (clone3's
// set_tid, for root): it runs the program path, with arg where given, or
// waits where path is null. Answers its id, which is another where the
// kernel would not give that one.
long StartWithId(pid_t pid, const char *path, const char *arg = nullptr);

// What a case's own process answers, beside the tool's statuses, where the
// case could not be made, so that a failure names its reason (WhyNot).
constexpr int kNotStarted = 0x70;
constexpr int kNotSetUp = 0x71;
constexpr int kNotReached = 0x72;
constexpr int kIdNotGiven = 0x73;
// Added to the tool's status where a process that had to run on was ended.
constexpr int kOtherEnded = 0x40;
// What InPrivateProc answers when it cannot make its namespaces, and a run
// as root of its own user namespace where the system refuses one (in a
// chroot).
constexpr int kNoUserNamespace = 0x7b;
constexpr int kNoPrivateProc = 0x7e;

// What a case's answer says where it is none of the tool's statuses.
std::string WhyNot(int status);

#endif
