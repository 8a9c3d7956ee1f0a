// Namespaces of a case's own: a PID namespace with a /proc of its own,
// mounted as the case says, in a mount namespace of its own; a PID
// namespace that sees our /proc; a user namespace; and the mounts that
// cases make in them.
#ifndef TASKPROBE_TESTS_LINUX_NAMESPACES_H
#define TASKPROBE_TESTS_LINUX_NAMESPACES_H

#include <sys/types.h>

#include <functional>
#include <string>

// In a new PID namespace, with the target's number taken there by a
// process of its own, runs the tool on the target and answers its status,
// plus kOtherEnded when that process did not survive. Runs as the namespace's
// first process; whatever it starts ends with it.
int RunInPidNamespace(const std::string &tool, const std::string &target, pid_t pid);

// Runs the tool with /k target, which is process pid of ours, in a PID
// namespace of its own that sees our /proc, as unshare --pid --fork does
// without a /proc of its own; answers as RunInPidNamespace. Needs root.
int RunThroughOurProc(const std::string &tool, const std::string &target, pid_t pid);

// Runs body as the first process of a PID namespace of its own, whose /proc
// is mounted with options in a mount namespace of its own: what it starts,
// lists and ends is its own, and nothing it does can reach another test's
// processes. Answers what body returns, 0 to 0x7c, or 0x7d when it throws;
// everything in the namespace ends with it. Needs root.
int InPrivateProc(const std::string &options, const std::function<int()> &body);

// Mounts a tmpfs on a folder whose path is longer than 16 KiB, made in
// scratch one level at a time, as no single call could: its line in the
// mount table is longer still.
bool MountDeep(const std::string &scratch);

// Mounts a file system of type on the folder path, made where missing.
bool MountAt(const std::string &path, const char *type, const std::string &options = "");

// Mounts /proc again, with options, so that its line comes last in the
// mount table.
bool RemountProc(const std::string &options);

// Makes the calling process root of a user namespace of its own, as
// unshare -U -r does: it holds every capability there, and none over the
// processes of the namespace it came from.
bool EnterOwnUserNamespace();
#endif
