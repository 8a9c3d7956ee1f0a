// The files of the system as a process sees them, for reading one that its
// command line names: looked up inside its root (a container's, or a
// chroot's), a relative path from its current folder, and read with its
// owner's rights. The tool often runs as root over what other users
// control: reading as root, it would read for them a user's link to a file
// only root may read (x.sh -> /proc/kmsg), and looking up from its own
// root, it would follow a container's absolute link (/app -> /srv/app) to
// the host's file of that path. So the file is read by a process of its
// own that has taken the owner's ids and groups, and with them lost every
// capability of ours; a process that runs with two users' rights (a
// set-ID program, started by one user as another) is read as none.
#include "linux_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// The user and the groups whose rights the process has: its ids, and its
// supplementary groups in ascending order, as the kernel keeps them.
struct Owner {
    uid_t uid;
    gid_t gid;
    gid_t *pGroups;
    size_t cGroups;
};

// The one id of a "Uid:" or "Gid:" line of /proc/<id>/status, "\treal
// \teffective\tsaved\tfs" after the key, where all four are one: a
// set-ID program runs with another's rights than those of its caller, who
// wrote its command line. False otherwise.
bool ParseOneId(const char *pch, uid_t *pid)
{
    unsigned long long aIds[4];
    for (unsigned long long &id : aIds)
        if (*pch++ != '\t' || !ParseDecimal(&pch, UINT32_MAX, &id))
            return false;
    *pid = static_cast<uid_t>(aIds[0]);
    return aIds[1] == aIds[0] && aIds[2] == aIds[0] && aIds[3] == aIds[0];
}

// The owner of the process pid, as /proc/<id>/status gives it, whose
// "Groups:" line may be long; false where it cannot be read, or the
// process runs with rights of two users.
bool ReadOwner(pid_t pid, Owner *owner)
{
    char szPath[kProcPathSize];
    ProcPidPath(pid, "status", szPath, sizeof szPath);
    char *pStatus = ReadFileOfAnyLength(szPath);
    int cFound = 0;
    for (const char *line = pStatus; line != nullptr && *line != '\0';) {
        const char *end = strchr(line, '\n');
        if (strncmp(line, "Uid:", 4) == 0) {
            cFound += ParseOneId(line + 4, &owner->uid);
        } else if (strncmp(line, "Gid:", 4) == 0) {
            cFound += ParseOneId(line + 4, &owner->gid);
        } else if (strncmp(line, "Groups:", 7) == 0) {
            size_t cRoom = 1;
            for (const char *pch = line; pch != end && *pch != '\0'; ++pch)
                cRoom += *pch == ' ';
            owner->pGroups = static_cast<gid_t *>(GrowBlock(nullptr, cRoom * sizeof(gid_t)));
            const char *pch = line + 7;
            unsigned long long n;
            for (pch += *pch == '\t'; owner->pGroups != nullptr && owner->cGroups < cRoom &&
                                      ParseDecimal(&pch, UINT32_MAX, &n);
                 pch += *pch == ' ')
                owner->pGroups[owner->cGroups++] = static_cast<gid_t>(n);
            cFound += owner->pGroups != nullptr;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    FreeBlock(pStatus);
    return cFound == 3;
}

// Whether our supplementary groups are the owner's.
bool HasOurGroups(const Owner &owner)
{
    gid_t aOurs[64];
    int n = getgroups(64, aOurs);
    return n >= 0 && static_cast<size_t>(n) == owner.cGroups &&
           memcmp(aOurs, owner.pGroups, owner.cGroups * sizeof(gid_t)) == 0;
}

// Takes the owner's ids and groups for all of ours: where they are not
// ours, with CAP_SETGID and CAP_SETUID, which the change of user then takes
// away with every other capability.
bool BecomeOwner(const Owner &owner)
{
    return (HasOurGroups(owner) || setgroups(owner.cGroups, owner.pGroups) == 0) &&
           setresgid(owner.gid, owner.gid, owner.gid) == 0 && setresuid(owner.uid, owner.uid, owner.uid) == 0;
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
    // The root and the folder, opened with our rights, which the kernel
    // grants where we may inspect the process.
    char szRoot[kProcPathSize], szFolder[kProcPathSize];
    ProcPath(p, "root", szRoot, sizeof szRoot);
    ProcPath(p, "cwd", szFolder, sizeof szFolder);
    int fdRoot = OpenFile(szRoot, O_PATH | O_DIRECTORY);
    int fdFolder = fdRoot >= 0 ? OpenFile(szFolder, O_PATH | O_DIRECTORY) : -1;
    Owner owner = {};
    int fds[2] = {-1, -1};
    ssize_t cbRead = -1;
    const pid_t scanner = getpid();
    pid_t reader = fdFolder >= 0 && ReadOwner(p->pid, &owner) && pipe2(fds, O_CLOEXEC) == 0 ? fork() : -1;
    if (reader == 0) {
        // The reader, which ends with the scan: the change of ids undoes
        // an earlier PR_SET_PDEATHSIG. It answers the text it read, or
        // nothing.
        close(fds[0]);
        if (BecomeOwner(owner) && prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == scanner) {
            int fdPath = OpenAsSeen(fdRoot, fdFolder, szPath);
            ssize_t cbText = fdPath >= 0 ? ReadRegularFile(fdPath, buf, cb) : -1;
            if (cbText > 0 && write(fds[1], buf, static_cast<size_t>(cbText)) != cbText)
                _exit(1);
        }
        _exit(0);
    }
    if (reader > 0) {
        close(fds[1]);
        fds[1] = -1;
        cbRead = 0;
        for (ssize_t cbMore; static_cast<size_t>(cbRead) < cb - 1 &&
                             (cbMore = read(fds[0], buf + cbRead, cb - 1 - static_cast<size_t>(cbRead))) > 0;)
            cbRead += cbMore;
        waitpid(reader, nullptr, 0);
    }
    const int aOpen[] = {fds[0], fds[1], fdFolder, fdRoot};
    for (int fd : aOpen)
        if (fd >= 0)
            close(fd);
    FreeBlock(owner.pGroups);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

} // namespace linux_process
