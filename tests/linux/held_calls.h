// The tool held at a system call, by a seccomp filter that makes the call
// wait for the test, its supervisor: what the test then does happens at
// that very moment of the tool's run, such as the process found ending
// and another taking its id.
#ifndef TASKPROBE_TESTS_LINUX_HELD_CALLS_H
#define TASKPROBE_TESTS_LINUX_HELD_CALLS_H

#include <linux/seccomp.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Receives a file descriptor sent over the socket sock; -1 if none came.
int ReceiveFd(int sock);

bool SendFd(int sock, int fd);

// In a child about to exec: makes the system call nr wait for its
// supervisor, to whom the filter's descriptor goes over sock.
bool NotifyOn(long nr, int sock);

// Starts args, whose system call nr waits for us, its supervisor: answers
// its id, or -1, and puts the filter's descriptor into *pListener, -1 where
// none came.
pid_t RunNotifiedOn(long nr, std::vector<std::string> args, int *pListener);

// Waits up to seconds for a call that a filter of RunNotifiedOn holds, into
// *pReq; false where none came, as when the program ended without one.
bool HoldCall(int listener, double seconds, struct seccomp_notif *pReq);

// Lets the one call held go on, as though no filter had held it.
void LetCallGoOn(int listener, const struct seccomp_notif &held);

// A run of the tool held at a call, and the status it is to answer.
struct HeldRun {
    std::vector<std::string> args;
    int status;
    pid_t run = -1;
    int listener = -1;
    struct seccomp_notif req = {};
};

// Starts tool with h's args, and holds it at its first call nr, waiting up
// to half a minute: false where it did not start or made no such call.
bool HoldRunAt(const std::string &tool, long nr, HeldRun *h);

// Lets the call held go on, and every one after it, until run, a child of
// ours, has ended, up to 60 s; then closes the listener, after which the
// filter would refuse the call it holds. run is left to be waited for.
void LetCallsGoOn(int listener, const struct seccomp_notif &held, pid_t run);

// Runs the tool with /k name, where found, a child of ours, goes by name:
// the tool is held at the moment it asks for a pidfd while found ends and
// another, started from the program copy, takes its id; then the call goes
// on, or, without bPidfds, is refused as a kernel before 5.3 refuses it.
// Answers the tool's status, plus kOtherEnded when the one that took the
// id did not survive. Runs as the first process of a PID namespace of its
// own, whatever it starts ending with it.
int EndAsItsIdPassesOn(const std::string &tool, const std::string &name, pid_t found, const std::string &copy,
                       bool bPidfds);

// Installs a seccomp filter on this process and what it execs that makes
// the system calls nrs wait for the filter's listener, which it answers.
int NotifyOnAny(const std::vector<long> &nrs);

// The path that the held call gives as its argument iPath, as far as 255
// bytes, read from the caller's memory.
std::string PathOfCall(const struct seccomp_notif &req, int iPath);

// A system call of the tool's for the tests to hold, and which argument
// holds its path, if any (-1 for none).
struct HeldCall {
    long nr;
    int iPath;
};

// Runs the tool's search for name, where found, a child of ours, goes by
// names that a read made by its id tells: the tool is held at one of the
// calls given, the first whose path is held (or the first, where held is
// empty), while found ends and another, started from the program at path,
// takes its id. What the read then gives is no name of the process held.
// Answers the tool's status.
int SearchAsItsIdPasses(const std::string &tool, const std::string &name, pid_t found, const std::string &path,
                        const std::vector<HeldCall> &calls, const std::string &held);
#endif
