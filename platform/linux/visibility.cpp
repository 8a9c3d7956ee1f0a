// Whether /proc shows the whole truth: the processes of our own PID
// namespace, every one of them. Checked once per listing, by what the mount
// and our own process say, not process by process.
//
// A /proc mounted with hidepid hides other users' processes, or their
// files, from a caller the kernel lets inspect none of them. The kernel
// lets through, for hidepid=noaccess (1) and invisible (2), a caller in the
// group that gid= names (0 when it names none), and for those and
// ptraceable (4), which consults no group, one that may ptrace the
// process: its own user's, or any to a caller with CAP_SYS_PTRACE over the
// process's user namespace. Of a caller in another user namespace than the
// first one, neither can be told to hold for every process, so neither
// counts there.
#include "linux_process.h"

#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// Whether /proc is our own PID namespace's. Mounted for another one (after
// nsenter -m into a container, or unshare --pid without a /proc of its own)
// it lists ids that name other processes than ours do: a signal by such an
// id, or a pidfd opened for it, would reach a process that was never looked
// at. /proc/self names us by the id that /proc gives us.
bool IsOurPidNamespace()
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

// The fields of a line of /proc/self/mountinfo that tell a /proc mount:
// "id parent major:minor root mount-point options [tags] - type source
// super-options", as in "... 0:22 / /proc rw,nosuid - proc proc
// rw,hidepid=invisible,gid=27". Puts the line's device into *pdev and its
// super options, the rest of the line, into *pszOptions; false for a line
// not made so.
bool ParseMountLine(const char *szLine, dev_t *pdev, const char **pszOptions)
{
    const char *pch = SkipFields(szLine, 2);
    unsigned long long major, minor;
    if (pch == nullptr || !ParseDecimal(&pch, UINT32_MAX, &major) || *pch++ != ':' ||
        !ParseDecimal(&pch, UINT32_MAX, &minor) || *pch != ' ')
        return false;
    // The tags end with a field of one '-'.
    const char *field = SkipFields(pch, 3);
    while (field != nullptr && !(field[0] == '-' && field[1] == ' '))
        field = SkipFields(field, 1);
    const char *super = field != nullptr ? SkipFields(field, 3) : nullptr;
    if (super == nullptr)
        return false;
    *pdev = makedev(major, minor);
    *pszOptions = super;
    return true;
}

// The values of hidepid, by name as kernels since 5.8 show them, or by the
// number that older ones show.
const struct {
    char szName[11];
    char chNumber;
    int value;
} kHidepid[] = {
    {"off", '0', kHidepidOff},
    {"noaccess", '1', kHidepidNoAccess},
    {"invisible", '2', kHidepidInvisible},
    {"ptraceable", '4', kHidepidPtraceable},
};

// The options, comma-separated, of the /proc file system whose device is
// dev, as the mount table lists them; false when the table cannot be read
// or does not list it. The table is read whole, since a line may be of any
// length: a mount point's path may be long.
bool ReadProcOptions(dev_t dev, char *szOptions, size_t cbOptions)
{
    char *pTable = ReadFileOfAnyLength("/proc/self/mountinfo");
    bool bFound = false;
    for (char *line = pTable; !bFound && line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        dev_t devLine;
        const char *szSuper;
        if (ParseMountLine(line, &devLine, &szSuper) && devLine == dev && strlen(szSuper) < cbOptions) {
            memcpy(szOptions, szSuper, strlen(szSuper) + 1);
            bFound = true;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    FreeBlock(pTable);
    return bFound;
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

// Whether /proc, opened as procfd, lists every process to us, each of them
// readable as far as the kernel lets anybody read it.
bool ListsEveryProcess(int procfd)
{
    struct stat st;
    char szOptions[1024], szValue[32];
    if (fstat(procfd, &st) != 0 || !ReadProcOptions(st.st_dev, szOptions, sizeof szOptions))
        return false;
    const char *szHide = OptionValue(szOptions, "hidepid", szValue, sizeof szValue);
    int hidepid = szHide != nullptr ? ParseHidepid(szHide) : kHidepidOff;
    if (hidepid == kHidepidOff)
        return true;
    if (hidepid < 0 || !IsInInitialUserNamespace())
        return false;
    // The group is shown in the first user namespace's numbers.
    const char *szGid = OptionValue(szOptions, "gid", szValue, sizeof szValue);
    unsigned long long gid = 0;
    if (szGid != nullptr && (!ParseDecimal(&szGid, UINT32_MAX, &gid) || *szGid != '\0'))
        return false;
    return (hidepid != kHidepidPtraceable && IsInGroup(static_cast<gid_t>(gid))) || HoldsCapability(kCapSysPtrace);
}

} // namespace

namespace linux_process {

int ParseHidepid(const char *szValue)
{
    for (const auto &h : kHidepid)
        if (strcmp(szValue, h.szName) == 0 || (szValue[0] == h.chNumber && szValue[1] == '\0'))
            return h.value;
    return -1;
}

bool IsProcWhole(int procfd)
{
    return IsOurPidNamespace() && ListsEveryProcess(procfd);
}

} // namespace linux_process
