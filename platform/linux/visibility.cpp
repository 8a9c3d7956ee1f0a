// Whether /proc shows the whole truth: the processes of our own PID
// namespace, every one of them. Checked once per listing, by what the mount
// and our own process say, not process by process.
#include "linux_process.h"

#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// Whether /proc is our own PID namespace's. Mounted for another one (after
// nsenter -m into a container, or unshare --pid without a /proc of its own)
// it lists ids that name other processes than ours do: a signal by such an
// id, or a pidfd opened for it, would reach a process that was never looked
// at. /proc/self names us by the id that /proc gives us.
bool IsOurPidNamespaces()
{
    char szSelf[16];
    ssize_t cch = readlink("/proc/self", szSelf, sizeof szSelf - 1);
    if (cch <= 0)
        return false;
    szSelf[cch] = '\0';
    const char *pch = szSelf;
    unsigned long long id;
    return ParseDecimal(&pch, INT32_MAX, &id) && *pch == '\0' && id == static_cast<unsigned long long>(getpid());
}

// The options of the file system mounted on /proc in a line of
// /proc/self/mountinfo, into szOptions: "id parent major:minor root
// mount-point options [tags] - type source super-options", as in "... /proc
// ... - proc proc rw,hidepid=invisible,gid=27". False for another line.
bool ReadOptionsOfProc(const char *szLine, char *szOptions, size_t cbOptions)
{
    const char *pch = szLine;
    for (int field = 0; field < 4 && pch != nullptr; ++field)
        pch = strchr(pch, ' ') != nullptr ? strchr(pch, ' ') + 1 : nullptr;
    const char *dash = pch;
    while (dash != nullptr && (dash[0] != '-' || dash[-1] != ' ' || dash[1] != ' '))
        dash = (dash = strchr(dash + 1, '-')) != nullptr ? dash : nullptr;
    if (pch == nullptr || strncmp(pch, "/proc ", 6) != 0 || dash == nullptr)
        return false;
    const char *super = dash + 2;
    for (int field = 0; field < 2 && super != nullptr; ++field)
        super = strchr(super, ' ') != nullptr ? strchr(super, ' ') + 1 : nullptr;
    if (super == nullptr || strlen(super) >= cbOptions)
        return false;
    strcpy(szOptions, super);
    return true;
}

// The options of what is mounted on /proc: the last mount there, which
// hides those before it. False when there is none, or the table cannot be
// read.
bool ReadProcOptions(char *szOptions, size_t cbOptions)
{
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Line by line through a buffer, since the table may be of any length.
    char buf[16384];
    size_t cb = 0;
    bool bFound = false;
    for (;;) {
        ssize_t cbRead = read(fd, buf + cb, sizeof buf - 1 - cb);
        if (cbRead < 0)
            break;
        cb += static_cast<size_t>(cbRead);
        buf[cb] = '\0';
        char *line = buf;
        for (char *nl; (nl = strchr(line, '\n')) != nullptr; line = nl + 1) {
            *nl = '\0';
            bFound |= ReadOptionsOfProc(line, szOptions, cbOptions);
        }
        if (cbRead == 0) {
            bFound |= ReadOptionsOfProc(line, szOptions, cbOptions);
            close(fd);
            return bFound;
        }
        // What is left is the start of a line; one that fills the buffer
        // is not /proc's.
        cb = static_cast<size_t>(buf + cb - line);
        if (cb == sizeof buf - 1)
            cb = 0;
        memmove(buf, line, cb);
    }
    close(fd);
    return false;
}

// The value of option szName in a comma-separated list, or null.
const char *OptionValue(const char *szOptions, const char *szName, char *szValue, size_t cbValue)
{
    size_t cchName = strlen(szName);
    for (const char *pch = szOptions; pch != nullptr && *pch != '\0';) {
        const char *end = strchr(pch, ',');
        size_t cch = end != nullptr ? static_cast<size_t>(end - pch) : strlen(pch);
        if (cch > cchName && strncmp(pch, szName, cchName) == 0 && pch[cchName] == '=' &&
            cch - cchName - 1 < cbValue) {
            memcpy(szValue, pch + cchName + 1, cch - cchName - 1);
            szValue[cch - cchName - 1] = '\0';
            return szValue;
        }
        pch = end != nullptr ? end + 1 : nullptr;
    }
    return nullptr;
}

bool IsInGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    gid_t aGroups[256];
    int n = getgroups(256, aGroups);
    for (int i = 0; i < n; ++i)
        if (aGroups[i] == gid)
            return true;
    return false;
}

// Whether we may inspect every process, as CAP_SYS_PTRACE lets us: the
// effective set, as capget(2) gives it in its version 3, each set in two
// halves of 32 bits.
bool MayInspectAll()
{
    struct {
        uint32_t version;
        int pid;
    } header = {0x20080522, 0};
    struct {
        uint32_t effective, permitted, inheritable;
    } data[2] = {};
    const unsigned kSysPtrace = 19;
    return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << kSysPtrace));
}

// Whether /proc lists every process to us. Mounted with hidepid=invisible
// (2) or ptraceable (4), it does not list the processes that we may not
// inspect, unless we belong to the group that its gid= option names: a
// search would then answer that a program of another user does not run.
// With hidepid=noaccess (1) they are listed, but cannot be read, and go by
// <unknown>.
bool ListsEveryProcess()
{
    char szOptions[1024], szValue[32];
    if (!ReadProcOptions(szOptions, sizeof szOptions))
        return false;
    const char *szHide = OptionValue(szOptions, "hidepid", szValue, sizeof szValue);
    if (szHide == nullptr || strcmp(szHide, "0") == 0 || strcmp(szHide, "off") == 0 || strcmp(szHide, "1") == 0 ||
        strcmp(szHide, "noaccess") == 0)
        return true;
    const char *szGid = OptionValue(szOptions, "gid", szValue, sizeof szValue);
    unsigned long long gid;
    return (szGid != nullptr && ParseDecimal(&szGid, UINT32_MAX, &gid) && IsInGroup(static_cast<gid_t>(gid))) ||
           MayInspectAll();
}

} // namespace

namespace linux_process {

bool IsProcWhole()
{
    return IsOurPidNamespaces() && ListsEveryProcess();
}

} // namespace linux_process
