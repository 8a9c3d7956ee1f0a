// System calls refused, as a seccomp filter refuses them: pidfds as on a
// kernel before 5.3, or under a filter older than them, getdents64 or
// openat2 as a stricter one does, threads as a pids limit does. A filter
// holds for the process and what it execs, and sets no_new_privs.
#ifndef TASKPROBE_TESTS_LINUX_REFUSALS_H
#define TASKPROBE_TESTS_LINUX_REFUSALS_H

#include <stdint.h>

// A system call refused, and with what error; call -1 for none.
struct Refusal {
    long call;
    int error;
};
const Refusal kNoRefusal = {-1, 0};

// Installs a filter that answers the system call nr with action and lets
// every other through; answers the filter's listener for
// SECCOMP_RET_USER_NOTIF, else 0; -1 on failure.
int FilterCall(long nr, uint32_t action);

// Makes the refused call fail with its error from now on. Checks that it
// does, with arguments that no call takes. The program it execs is of this
// test's own architecture, or runs through qemu-user, whose own calls are
// filtered.
bool Refuse(const Refusal &refusal);

// A new thread refused from now on: clone with CLONE_THREAD fails with
// EAGAIN, clone3 with ENOSYS, so that a C library falls back to clone.
// Processes may still be made. Checks that it does.
bool RefuseThreads();

// pidfd_open refused with error, as on a kernel before 5.3 (ENOSYS).
bool RefusePidfds(int error);

#endif
