// The files of the system as a process sees them, for reading one that its
// command line names: looked up inside its root (a container's, or a
// chroot's), a relative path from its current folder, and read with its
// owner's file-system identity. The tool often runs as root over what
// other users control: reading as root, it would read for them a user's
// link to a file only root may read (x.sh -> /proc/kmsg), and looking up
// from its own root, it would follow a container's absolute link
// (/app -> /srv/app) to the host's file of that path.
#include "linux_process.h"

#include <fcntl.h>
#include <grp.h>
#include <stdint.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// A file-system identity: the user and the groups whose rights a look-up
// and an open are checked with. The supplementary groups in ascending
// order, as the kernel keeps them.
struct Identity {
    uid_t uid;
    gid_t gid;
    gid_t *pGroups;
    size_t cGroups;
};

// The identity of the process pid, as /proc/<id>/status gives it in its
// lines "Uid:\treal\teffective\tsaved\tfs", "Gid:" the same, and
// "Groups:\tg1 g2 ...", which may be long.
bool ReadIdentity(pid_t pid, Identity *id)
{
    char szPath[kProcPathSize];
    ProcPidPath(pid, "status", szPath, sizeof szPath);
    char *pStatus = ReadFileOfAnyLength(szPath);
    int cFound = 0;
    for (const char *line = pStatus; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        bool bUid = strncmp(line, "Uid:\t", 5) == 0, bGid = strncmp(line, "Gid:\t", 5) == 0;
        unsigned long long n;
        if (bUid || bGid) {
            const char *pch = line + 5;
            for (int i = 0; i < 3 && pch != nullptr; ++i)
                pch = (pch = strchr(pch, '\t')) != nullptr ? pch + 1 : nullptr;
            if (pch != nullptr && ParseDecimal(&pch, UINT32_MAX, &n)) {
                (bUid ? id->uid : id->gid) = static_cast<uid_t>(n);
                ++cFound;
            }
        } else if (strncmp(line, "Groups:", 7) == 0) {
            size_t cRoom = 1;
            for (const char *pch = line; pch != end && *pch != '\0'; ++pch)
                cRoom += *pch == ' ';
            id->pGroups = static_cast<gid_t *>(GrowBlock(nullptr, cRoom * sizeof(gid_t)));
            const char *pch = line + 7;
            for (pch += *pch == '\t'; id->pGroups != nullptr && id->cGroups < cRoom &&
                                      ParseDecimal(&pch, UINT32_MAX, &n);
                 pch += *pch == ' ')
                id->pGroups[id->cGroups++] = static_cast<gid_t>(n);
            cFound += id->pGroups != nullptr;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    FreeBlock(pStatus);
    return cFound == 3;
}

// Our own identity: we never change our effective ids, which are our
// file-system ids but while we take another's.
bool ReadOwnIdentity(Identity *id)
{
    id->uid = geteuid();
    id->gid = getegid();
    int n = getgroups(0, nullptr);
    id->pGroups = n >= 0 ? static_cast<gid_t *>(GrowBlock(nullptr, (static_cast<size_t>(n) + 1) * sizeof(gid_t)))
                         : nullptr;
    n = id->pGroups != nullptr ? getgroups(n, id->pGroups) : -1;
    id->cGroups = n > 0 ? static_cast<size_t>(n) : 0;
    return n >= 0;
}

bool HaveSameGroups(const Identity &a, const Identity &b)
{
    return a.cGroups == b.cGroups && memcmp(a.pGroups, b.pGroups, a.cGroups * sizeof(gid_t)) == 0;
}

// Takes the identity to for our file-system one, as far as we may: our
// own ids and groups need no right, another's CAP_SETUID and CAP_SETGID.
// setfsuid and setfsgid answer no error; asked for an id that is none,
// they answer the one in force.
bool TakeIdentity(const Identity &to, const Identity &ours)
{
    if (!HaveSameGroups(to, ours) && setgroups(to.cGroups, to.pGroups) != 0)
        return false;
    setfsgid(to.gid);
    setfsuid(to.uid);
    return setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(to.gid) &&
           setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(to.uid);
}

void RestoreIdentity(const Identity &to, const Identity &ours)
{
    setfsuid(ours.uid);
    setfsgid(ours.gid);
    if (!HaveSameGroups(to, ours))
        setgroups(ours.cGroups, ours.pGroups);
}

// Most links a look-up follows, as the kernel allows.
const int kMaxLinks = 40;

bool IsSameFile(int fd1, int fd2)
{
    struct stat st1, st2;
    return fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// Opens szPath, O_PATH, as the process looks it up: from its folder fdFolder,
// or for an absolute path from its root fdRoot, a name at a time, so that
// ".." of its root is its root, and a link's target is looked up the same
// way, an absolute one from its root. The kernel would look up from our
// root instead: through /proc/<id>/root, ".." leads out of the process's
// root and an absolute link into ours. -1 where it cannot be looked up.
int OpenAsSeen(int fdRoot, int fdFolder, const char *szPath)
{
    char szRest[PATH_MAX], szTarget[PATH_MAX];
    if (strlen(szPath) >= sizeof szRest)
        return -1;
    strcpy(szRest, szPath);
    int fd = fcntl(szRest[0] == '/' ? fdRoot : fdFolder, F_DUPFD_CLOEXEC, 0);
    int cLinks = 0;
    for (char *pch = szRest; fd >= 0;) {
        while (*pch == '/')
            ++pch;
        if (*pch == '\0')
            return fd;
        char *szName = pch;
        while (*pch != '/' && *pch != '\0')
            ++pch;
        const bool bLast = *pch == '\0';
        if (!bLast)
            *pch++ = '\0';
        if (strcmp(szName, ".") == 0 || (strcmp(szName, "..") == 0 && IsSameFile(fd, fdRoot)))
            continue;
        int fdNext = openat(fd, szName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fdNext < 0 || fstat(fdNext, &st) != 0) {
            if (fdNext >= 0)
                close(fdNext);
            close(fd);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // The rest of the path goes on from the link's target.
            ssize_t cch = ++cLinks <= kMaxLinks ? readlinkat(fdNext, "", szTarget, sizeof szTarget) : -1;
            close(fdNext);
            size_t cchRest = strlen(pch), cchTarget = static_cast<size_t>(cch);
            if (cch <= 0 || cchTarget + 1 + cchRest >= sizeof szRest) {
                close(fd);
                return -1;
            }
            if (cchRest > 0) {
                memmove(szRest + cchTarget + 1, pch, cchRest + 1);
                szRest[cchTarget] = '/';
            } else {
                szRest[cchTarget] = '\0';
            }
            memcpy(szRest, szTarget, cchTarget);
            pch = szRest;
            if (szRest[0] == '/') {
                close(fd);
                fd = fcntl(fdRoot, F_DUPFD_CLOEXEC, 0);
            }
            continue;
        }
        close(fd);
        fd = fdNext;
        if (!bLast && !S_ISDIR(st.st_mode)) {
            close(fd);
            return -1;
        }
    }
    return -1;
}

// Reads the file fdPath names, where it is a regular file: it is looked at
// through a descriptor that only names it, so that no device or FIFO is
// ever opened, then opened through that descriptor, so that it is still
// the file looked at.
ssize_t ReadRegularFile(int fdPath, char *buf, size_t cb)
{
    struct stat st;
    char szDescriptor[32], szReopen[48];
    if (fstat(fdPath, &st) != 0 || !S_ISREG(st.st_mode) ||
        !JoinPath("/proc/self/fd", FormatDecimal(static_cast<unsigned long>(fdPath), szDescriptor), szReopen,
                  sizeof szReopen))
        return -1;
    int fd = OpenFile(szReopen, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    ssize_t cbRead = read(fd, buf, cb - 1);
    close(fd);
    return cbRead;
}

} // namespace

namespace linux_process {

ssize_t ReadFileAsProcessWould(ProcessHandle *p, const char *szPath, char *buf, size_t cb)
{
    char szRoot[kProcPathSize], szFolder[kProcPathSize];
    ProcPath(p, "root", szRoot, sizeof szRoot);
    ProcPath(p, "cwd", szFolder, sizeof szFolder);
    int fdRoot = OpenFile(szRoot, O_PATH | O_DIRECTORY);
    int fdFolder = fdRoot >= 0 ? OpenFile(szFolder, O_PATH | O_DIRECTORY) : -1;
    Identity owner = {}, ours = {};
    ssize_t cbRead = -1;
    if (fdFolder >= 0 && ReadIdentity(p->pid, &owner) && ReadOwnIdentity(&ours)) {
        if (TakeIdentity(owner, ours)) {
            int fdPath = OpenAsSeen(fdRoot, fdFolder, szPath);
            if (fdPath >= 0) {
                cbRead = ReadRegularFile(fdPath, buf, cb);
                close(fdPath);
            }
        }
        RestoreIdentity(owner, ours);
    }
    FreeBlock(owner.pGroups);
    FreeBlock(ours.pGroups);
    if (fdFolder >= 0)
        close(fdFolder);
    if (fdRoot >= 0)
        close(fdRoot);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

} // namespace linux_process
