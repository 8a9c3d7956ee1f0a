// Whose rights a file that a process names is read with: its owner's. The
// tool often runs as root over what other users control, and reading as
// root it would read for them a link to a file only root may read (x.sh ->
// /proc/kmsg). So for the read alone the scan takes the owner's groups,
// file-system group and user, and the process's own capabilities in place
// of its own, then gives them back in the reverse order. Only the
// file-system ids change: the scan stays root's process to every signal,
// ptrace and /proc check, so that no process of the owner's ever runs the
// tool's code or reads its memory.
//
// Each change is a system call of its own, made for the calling thread
// alone: the C library's set*id calls make every thread of the process take
// part. setfsuid and setfsgid report no failure, so each is read back. A
// change of file-system user also clears PR_SET_PDEATHSIG, which is armed
// again after the change back.
#include "linux_process.h"

#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

namespace {

// The calls that take ids of 32 bits, where the first ones took 16.
#ifdef SYS_setfsuid32
const long kSetFsUid = SYS_setfsuid32, kSetFsGid = SYS_setfsgid32, kSetGroups = SYS_setgroups32,
           kGetGroups = SYS_getgroups32;
#else
const long kSetFsUid = SYS_setfsuid, kSetFsGid = SYS_setfsgid, kSetGroups = SYS_setgroups, kGetGroups = SYS_getgroups;
#endif

// capget(2) and capset(2) in their version 3: each set in two halves of 32
// bits.
struct CapHeader {
    uint32_t version;
    int pid;
};
struct CapData {
    uint32_t effective, permitted, inheritable;
};
const uint32_t kCapVersion3 = 0x20080522;
const unsigned kCapSetgid = 6, kCapSetuid = 7;

// Ours, as the run found them: read once, before any thread of the scan
// starts, since only the taking changes them, and the giving back
// restores them.
struct Ours {
    bool bAsked;
    bool bRead;
    CapData caps[2];
    gid_t *pGroups;
    size_t cGroups;
    uid_t fsuid;
    gid_t fsgid;
};
Ours g_ours;
// Whether ours are given up for an owner's now, our groups among them: in
// the thread, whose own they are.
thread_local bool g_bTaken = false;
thread_local bool g_bGroupsTaken = false;

bool ReadCaps(CapData *caps)
{
    CapHeader header = {kCapVersion3, 0};
    return syscall(SYS_capget, &header, caps) == 0;
}

bool SetEffective(uint64_t effective)
{
    CapHeader header = {kCapVersion3, 0};
    CapData caps[2];
    memcpy(caps, g_ours.caps, sizeof caps);
    caps[0].effective = static_cast<uint32_t>(effective) & caps[0].permitted;
    caps[1].effective = static_cast<uint32_t>(effective >> 32) & caps[1].permitted;
    return syscall(SYS_capset, &header, caps) == 0;
}

uint64_t Effective(const CapData *caps)
{
    return static_cast<uint64_t>(caps[1].effective) << 32 | caps[0].effective;
}

bool SetGroups(const gid_t *pGroups, size_t cGroups)
{
    return syscall(kSetGroups, cGroups, pGroups) == 0;
}

// The value given, read back: the call answers the one before, whether it
// took or not, and -1, no id, changes nothing.
bool SetFsUid(uid_t uid)
{
    syscall(kSetFsUid, uid);
    return static_cast<uid_t>(syscall(kSetFsUid, static_cast<uid_t>(-1))) == uid;
}

bool SetFsGid(gid_t gid)
{
    syscall(kSetFsGid, gid);
    return static_cast<gid_t>(syscall(kSetFsGid, static_cast<gid_t>(-1))) == gid;
}

// Read at the first ask, which the threads of a scan never make: one that
// fails is not asked again.
bool ReadOurs()
{
    if (g_ours.bAsked)
        return g_ours.bRead;
    g_ours.bAsked = true;
    long cGroups = syscall(kGetGroups, 0, nullptr);
    gid_t *pGroups =
        cGroups > 0 ? static_cast<gid_t *>(GrowBlock(nullptr, static_cast<size_t>(cGroups) * sizeof(gid_t))) : nullptr;
    if (cGroups < 0 || (cGroups > 0 && (pGroups == nullptr || syscall(kGetGroups, cGroups, pGroups) != cGroups)) ||
        !ReadCaps(g_ours.caps)) {
        FreeBlock(pGroups);
        return false;
    }
    g_ours.pGroups = pGroups;
    g_ours.cGroups = static_cast<size_t>(cGroups);
    g_ours.fsuid = static_cast<uid_t>(syscall(kSetFsUid, static_cast<uid_t>(-1)));
    g_ours.fsgid = static_cast<gid_t>(syscall(kSetFsGid, static_cast<gid_t>(-1)));
    g_ours.bRead = true;
    return true;
}

bool IsSameGroups(const gid_t *pGroups1, size_t cGroups1, const gid_t *pGroups2, size_t cGroups2)
{
    return cGroups1 == cGroups2 && (cGroups1 == 0 || memcmp(pGroups1, pGroups2, cGroups1 * sizeof(gid_t)) == 0);
}

bool HasCap(const CapData *caps, unsigned cap)
{
    return (caps[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// The id a user namespace shows for one it does not map.
bool IsOverflowId(const char *szFile, unsigned long long id)
{
    char szId[24];
    const char *pch = szId;
    unsigned long long overflow;
    return ReadWholeFile(szFile, szId, sizeof szId) > 0 && ParseDecimal(&pch, UINT32_MAX, &overflow) && id == overflow;
}

// The one id of a "Uid:" or "Gid:" line of /proc/<id>/status, "\treal
// \teffective\tsaved\tfs" after the key, where all four are one: a
// set-ID program runs with another's rights than those of its caller, who
// wrote its command line. False otherwise.
bool ParseOneId(const char *pch, uint32_t *pid)
{
    unsigned long long aIds[4];
    for (unsigned long long &id : aIds)
        if (*pch++ != '\t' || !ParseDecimal(&pch, UINT32_MAX, &id))
            return false;
    *pid = static_cast<uint32_t>(aIds[0]);
    return aIds[1] == aIds[0] && aIds[2] == aIds[0] && aIds[3] == aIds[0];
}

// The hexadecimal number at pch.
bool ParseHex(const char *pch, uint64_t *pn)
{
    uint64_t n = 0;
    int cDigits = 0;
    for (;; ++pch, ++cDigits) {
        int digit = *pch >= '0' && *pch <= '9' ? *pch - '0' : *pch >= 'a' && *pch <= 'f' ? *pch - 'a' + 10 : -1;
        if (digit < 0)
            break;
        n = n << 4 | static_cast<uint64_t>(digit);
    }
    *pn = n;
    return cDigits > 0 && cDigits <= 16;
}

// Whether the process pid is of our user namespace, in which its
// capabilities are what ours are.
bool IsOfOurUserNamespace(pid_t pid)
{
    char szPath[kProcPathSize];
    ProcPidPath(pid, "ns/user", szPath, sizeof szPath);
    struct stat stTheirs, stOurs;
    return stat(szPath, &stTheirs) == 0 && stat("/proc/self/ns/user", &stOurs) == 0 &&
           stTheirs.st_dev == stOurs.st_dev && stTheirs.st_ino == stOurs.st_ino;
}

} // namespace

bool IsInInitialUserNamespace()
{
    static const char kInitial[] = "user:[4026531837]";
    char szNamespace[32];
    ssize_t cch = readlink("/proc/self/ns/user", szNamespace, sizeof szNamespace);
    return cch == static_cast<ssize_t>(sizeof kInitial - 1) && memcmp(szNamespace, kInitial, sizeof kInitial - 1) == 0;
}

bool MayTakeIdentities()
{
    return ReadOurs() && HasCap(g_ours.caps, kCapSetuid) && HasCap(g_ours.caps, kCapSetgid);
}

bool HoldsCapability(unsigned cap)
{
    return ReadOurs() && HasCap(g_ours.caps, cap);
}

bool IsInGroup(gid_t gid)
{
    if (!ReadOurs())
        return false;
    if (g_ours.fsgid == gid)
        return true;
    for (size_t i = 0; i < g_ours.cGroups; ++i)
        if (g_ours.pGroups[i] == gid)
            return true;
    return false;
}

OwnerRead ReadOwner(pid_t pid, Owner *owner)
{
    char szPath[kProcPathSize];
    ProcPidPath(pid, "status", szPath, sizeof szPath);
    // The "Groups:" line may be long.
    char *pStatus = ReadFileOfAnyLength(szPath);
    *owner = {};
    int cFound = 0;
    bool bOneUser = true;
    uint64_t capEffective = 0;
    for (const char *line = pStatus; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (strncmp(line, "Uid:", 4) == 0) {
            bOneUser &= ParseOneId(line + 4, &owner->uid);
            ++cFound;
        } else if (strncmp(line, "Gid:", 4) == 0) {
            bOneUser &= ParseOneId(line + 4, &owner->gid);
            ++cFound;
        } else if (strncmp(line, "CapEff:\t", 8) == 0) {
            cFound += ParseHex(line + 8, &capEffective);
        } else if (strncmp(line, "Groups:", 7) == 0) {
            size_t cRoom = 1;
            for (const char *pch = line; pch != end && *pch != '\0'; ++pch)
                cRoom += *pch == ' ';
            owner->pGroups = static_cast<gid_t *>(GrowBlock(nullptr, cRoom * sizeof(gid_t)));
            const char *pch = line + 7;
            unsigned long long n;
            for (pch += *pch == '\t';
                 owner->pGroups != nullptr && owner->cGroups < cRoom && ParseDecimal(&pch, UINT32_MAX, &n);
                 pch += *pch == ' ')
                owner->pGroups[owner->cGroups++] = static_cast<gid_t>(n);
            cFound += owner->pGroups != nullptr;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    FreeBlock(pStatus);
    if (cFound != 4 || !ReadOurs())
        return kOwnerUnread;
    if (!bOneUser)
        return kOwnerTwoUsers;
    owner->capEffective = capEffective;
    owner->bOurUserNamespace = IsOfOurUserNamespace(pid);
    // An id that our user namespace does not map is shown as the overflow
    // id, which could not be taken for it.
    if (!IsInInitialUserNamespace()) {
        bool bUnmapped = IsOverflowId("/proc/sys/kernel/overflowuid", owner->uid) ||
                         IsOverflowId("/proc/sys/kernel/overflowgid", owner->gid);
        for (size_t i = 0; !bUnmapped && i < owner->cGroups; ++i)
            bUnmapped = IsOverflowId("/proc/sys/kernel/overflowgid", owner->pGroups[i]);
        if (bUnmapped)
            return kOwnerUnread;
    }
    return kOwnerRead;
}

void FreeOwner(Owner *owner)
{
    FreeBlock(owner->pGroups);
    owner->pGroups = nullptr;
    owner->cGroups = 0;
}

bool IsSameOwner(const Owner &a, const Owner &b)
{
    return a.uid == b.uid && a.gid == b.gid && a.capEffective == b.capEffective &&
           a.bOurUserNamespace == b.bOurUserNamespace &&
           IsSameGroups(a.pGroups, a.cGroups, b.pGroups, b.cGroups);
}

bool TakeIdentity(const Owner &owner, bool *pbWhole)
{
    // Capabilities count in the user namespace they are held in: those of a
    // process of another (a container's root, over the files its own users
    // own) are none of ours to take, and where it holds any, what our
    // rights refuse, its own may not.
    if (!ReadOurs())
        return false;
    const uint64_t capOurs = Effective(g_ours.caps);
    const uint64_t capTaken = owner.bOurUserNamespace ? owner.capEffective & capOurs : 0;
    // A caller that may not take another user's rights reads its own
    // processes' files with its own, whatever groups either has.
    if (!MayTakeIdentities()) {
        *pbWhole = owner.uid == g_ours.fsuid && owner.gid == g_ours.fsgid && owner.capEffective == capOurs &&
                   owner.bOurUserNamespace &&
                   IsSameGroups(owner.pGroups, owner.cGroups, g_ours.pGroups, g_ours.cGroups);
        return owner.uid == g_ours.fsuid;
    }
    *pbWhole = capTaken == owner.capEffective;
    g_bTaken = true;
    // Groups the same as ours are left alone: a user namespace may refuse
    // any change of them.
    g_bGroupsTaken = !IsSameGroups(owner.pGroups, owner.cGroups, g_ours.pGroups, g_ours.cGroups);
    if ((!g_bGroupsTaken || SetGroups(owner.pGroups, owner.cGroups)) && SetFsGid(owner.gid) && SetFsUid(owner.uid) &&
        SetEffective(capTaken))
        return true;
    GiveIdentityBack();
    return false;
}

void GiveIdentityBack()
{
    if (!g_bTaken)
        return;
    g_bTaken = false;
    // Nothing can be told, nor ended, with another's rights.
    if (!(SetEffective(Effective(g_ours.caps)) && (!g_bGroupsTaken || SetGroups(g_ours.pGroups, g_ours.cGroups)) &&
          SetFsGid(g_ours.fsgid) && SetFsUid(g_ours.fsuid)))
        _exit(2);
    // The tool may have ended meanwhile: then so does the scan.
    if (g_pidTool != 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != g_pidTool))
        _exit(2);
}

} // namespace linux_process
