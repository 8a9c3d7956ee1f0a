// What the rooms of the Linux backend share: the handles.
//
// The backend keeps a process's names in /proc/<id>, and reaches it through
// a handle of its own:
//   - a handle opened for query holds the process's /proc directory open.
//     Reads through it fail once the process is gone, even after its id has
//     been reused, so every name read through one handle is that process's;
//   - a handle opened for termination, or to wait for the end, holds a
//     pidfd, through which the signal goes to the process it was opened for
//     and to no other, and which tells when that process has ended. Where
//     the kernel has no pidfds, it holds the directory instead, and the
//     process's start time, which the signal confirms first.
// A handle holds only what its rights need: most processes are only looked
// at, and for them the directory is all it costs.
#ifndef TASKPROBE_LINUX_PROCESS_H
#define TASKPROBE_LINUX_PROCESS_H

#include "process_api.h"

#include <sys/types.h>

namespace linux_process {

// What /proc/<id>/stat says of a process.
struct ProcessStat {
    char state;
    unsigned long flags;
    long threads;
    unsigned long long startTime;
};

struct ProcessHandle {
    bool bOpen;
    DWORD dwAccess;
    pid_t pid;
    // /proc/<id> as an O_PATH directory, or -1.
    int dirfd;
    // A pidfd, or -1.
    int pidfd;
    // Its executable's name was read: it has a memory of its own, so it is
    // neither a kernel thread nor a process that has ended.
    bool bImageRead;
    // Its stat, once read; for a termination without pidfds, read when the
    // handle is opened.
    bool bStatRead;
    ProcessStat stat;
};

const DWORD kAnyQueryRights = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION;

// The open handle h, when it was opened with all of dwRights; else null.
ProcessHandle *LookupHandle(HANDLE h, DWORD dwRights);

// Reads up to cb - 1 bytes of a file in the directory dirfd into buf,
// NUL-terminated; their count, or -1.
ssize_t ReadProcessFile(int dirfd, const char *szFile, char *buf, size_t cb);

// Reads the stat of the directory dirfd's process; false when it is gone.
bool ReadStat(int dirfd, ProcessStat *stat);

// Whether /proc lists the processes of our own PID namespace, and every one
// of them: else a list read from it is not to be trusted.
bool IsProcWhole();

// The handle's stat, read once; null when it cannot be read.
const ProcessStat *StatOf(ProcessHandle *p);

} // namespace linux_process

#endif
