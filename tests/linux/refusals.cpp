#include "refusals.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int FilterCall(long nr, uint32_t action)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    unsigned flags = action == SECCOMP_RET_USER_NOTIF ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog));
}

bool Refuse(const Refusal &refusal)
{
    return FilterCall(refusal.call, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal.error)) == 0 &&
           syscall(refusal.call, -1, -1, 0, 0) == -1 && errno == refusal.error;
}

namespace {

// Which of clone's arguments holds its flags: IBM Z's clone takes the new
// stack first and the flags second; the other machines, the flags first.
#ifdef __s390x__
const int kCloneFlags = 1;
#else
const int kCloneFlags = 0;
#endif

// Where the filter reads the low 32 bits of argument i, a 64-bit word in
// the machine's byte order: its first half on a little-endian machine, its
// second on a big-endian one (IBM Z).
constexpr uint32_t LowWordOfArgument(int i)
{
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * i +
                                 (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0));
}

// clone(2) as a thread is made, with no stack of its own: the filter
// refuses it, so it never runs.
long CloneAThread()
{
    const unsigned long flags = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
#ifdef __s390x__
    return syscall(SYS_clone, nullptr, flags, nullptr, nullptr, 0);
#else
    return syscall(SYS_clone, flags, nullptr, nullptr, nullptr, 0);
#endif
}

} // namespace

bool RefuseThreads()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The flags, in the argument's low word.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, LowWordOfArgument(kCloneFlags)),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0 &&
           CloneAThread() == -1 &&
           errno == EAGAIN;
}

bool RefusePidfds(int error)
{
    return Refuse({SYS_pidfd_open, error});
}
