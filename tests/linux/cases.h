// The rows of the Linux suite's tables: how the tool runs in a row, what a
// row needs besides the tool, and what it expects. LinuxTool::Check and
// CheckMounts (cases.cpp) run them, on this machine and on the kernels
// that tests/kernels boots.
#ifndef TASKPROBE_TESTS_LINUX_CASES_H
#define TASKPROBE_TESTS_LINUX_CASES_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "refusals.h"
#include "targets.h"

namespace linux_tool_tests {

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
// kNoRefusal for the others.
Refusal RefusalOf(Setting setting);

// What a row needs besides the tool and the target program, each a thing
// that a machine may lack: root; the tool of this machine's own, not one
// that qemu-user runs, which makes threads of its own; the system's PID
// namespace, whose kernel threads are seen. The programs that its targets
// are started by are needs too (ProgramsRunBy), and so is root for a
// setting as nobody, and this machine's tool for threads refused. A row
// whose needs are lacking is not run, and says so.
enum Needs : unsigned { kNeedsNothing = 0, kNeedsRoot = 1, kNeedsNativeTool = 2, kNeedsSystemPidNamespace = 4 };

// One row: its targets, the tool's arguments ({id} is the run's tag, {ID}
// the same in capitals), the status expected, which target it ends
// (kNone, kFirstListed, or an index), how the tool runs, and what it needs.
struct Case {
    const char *name;
    std::vector<Target> targets;
    std::vector<std::string> args;
    int status;
    int ends;
    Setting setting = kAsWeAre;
    unsigned needs = kNeedsNothing;
};

const int kNone = -1;
const int kFirstListed = -2;

// How a shell sees the end of a process killed by SIGKILL.
const int kKilledStatus = 128 + SIGKILL;

// Who runs the tool in a case of a /proc of its own: root, nobody, nobody
// in the groups given, or nobody with a capability; or nobody running a copy
// of the tool that is set-group-ID to the first of the groups given, or
// whose file grants CAP_SYS_PTRACE as permitted, not effective.
enum Caller { kRoot, kNobodyCaller, kInGroups, kWithPtrace, kWithAdmin, kSetgidCopy, kPermittedPtraceCopy };

// A row of a /proc of its own, mounted with options: who runs the tool, its
// one argument, and the status expected.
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

} // namespace linux_tool_tests

#endif
