#include "users.h"

#include <grp.h>
#include <stdint.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

User Nobody(const std::vector<gid_t> &groups, const std::vector<unsigned> &capabilities)
{
    return {kNobodyId, kNobodyId, groups, capabilities};
}

bool Become(const User &user)
{
    bool bKeep = !user.capabilities.empty();
    if ((bKeep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) || setgroups(user.groups.size(), user.groups.data()) != 0 ||
        setresgid(user.gid, user.gid, user.gid) != 0 || setresuid(user.uid, user.uid, user.uid) != 0 ||
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        return false;
    if (!bKeep)
        return true;
    // What PR_SET_KEEPCAPS kept is permitted alone: these become effective,
    // and inheritable, which raising them as ambient needs.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    for (unsigned cap : user.capabilities) {
        const uint32_t bit = 1u << (cap % 32);
        data[cap / 32].effective |= bit;
        data[cap / 32].permitted |= bit;
        data[cap / 32].inheritable |= bit;
    }
    if (syscall(SYS_capset, &header, data) != 0)
        return false;
    for (unsigned cap : user.capabilities)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0)
            return false;
    return true;
}
