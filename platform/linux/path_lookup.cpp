// Looking a path up as a process would: inside its root (a container's, or
// a chroot's), where ".." of the root is the root and an absolute link
// leads from it, and a relative path from its folder. Looked up from our
// own root, a container's absolute link (/app -> /srv/app) would lead to
// the host's file of that path.
//
// The kernel does it, from 5.6 on: openat2 with RESOLVE_IN_ROOT, from a
// descriptor of the process's root that is also the root of the lookup, so
// a relative path goes from the folder's path inside that root. Before 5.6,
// or where a filter refuses openat2, the path is walked a name at a time in
// user space. A lookup runs with the rights of the caller's thread: the
// process's owner's, as process_view.cpp takes them for the file, or ours,
// for the folder's path.
#include "linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

namespace {

#ifndef SYS_openat2
// The same on every architecture.
#define SYS_openat2 437
#endif

// openat2(2)'s how, and the ways of resolving that it takes.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
const uint64_t kResolveNoMagicLinks = 0x02, kResolveInRoot = 0x10;

// Whether openat2 is refused: a kernel before 5.6 (ENOSYS), or a seccomp
// filter (ENOSYS, EPERM, which an open by O_PATH never gives of its own).
// The first refusal decides for the rest of the run, in every thread.
int g_bNoOpenat2 = 0;

bool IsOpenat2Refused()
{
    return __atomic_load_n(&g_bNoOpenat2, __ATOMIC_RELAXED) != 0;
}

// A rename elsewhere while ".." is looked up makes openat2 answer EAGAIN,
// rather than a lookup that might have left the root.
const int kOpenat2Tries = 4;

// Most links a lookup follows, as the kernel allows.
const int kMaxLinks = 40;

const long kFuseMagic = 0x65735546, kProcMagic = 0x9fa0;

bool IsOn(int fd, long magic)
{
    struct statfs st;
    return fstatfs(fd, &st) == 0 && static_cast<long>(st.f_type) == magic;
}

bool IsSameFile(int fd1, int fd2)
{
    struct stat st1, st2;
    return fstat(fd1, &st1) == 0 && fstat(fd2, &st2) == 0 && st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

// What a refusal at the folder fdAt means. A FUSE file system mounted
// without allow_other refuses everyone but its owner's real ids, which the
// tool, whose file-system ids alone change, has not: a refusal there may
// be no refusal of the owner's. fstatfs asks such a one nothing.
LookupEnd Refused(int fdAt)
{
    return IsOn(fdAt, kFuseMagic) ? kCannotTell : kRefused;
}

// What an error of a lookup means: the file is not there for the process,
// or the tool cannot tell.
LookupEnd EndOf(int error, int fdAt)
{
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG)
        return kNotThere;
    return error == EACCES ? Refused(fdAt) : kCannotTell;
}

// By openat2. Answers kWalk where a walk must tell what the error means: a
// link on /proc (RESOLVE_NO_MAGICLINKS answers ELOOP, as for too many
// links) or a refusal, of a folder that openat2 does not name.
const LookupEnd kWalk = static_cast<LookupEnd>(-1);

LookupEnd OpenInRoot(int fdRoot, const char *szPath, int flags, int *pfd)
{
    OpenHow how = {static_cast<uint64_t>(flags | O_PATH | O_CLOEXEC), 0, kResolveInRoot | kResolveNoMagicLinks};
    for (int i = 0; i < kOpenat2Tries; ++i) {
        *pfd = static_cast<int>(syscall(SYS_openat2, fdRoot, szPath, &how, sizeof how));
        if (*pfd >= 0)
            return kFound;
        if (errno == ENOSYS || errno == EPERM) {
            __atomic_store_n(&g_bNoOpenat2, 1, __ATOMIC_RELAXED);
            return kWalk;
        }
        if (errno != EAGAIN)
            break;
    }
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
        return kNotThere;
    return errno == ELOOP || errno == EACCES || errno == EAGAIN ? kWalk : kCannotTell;
}

// Walks szPath a name at a time: from the folder fdFolder, or for an
// absolute path from the root fdRoot; ".." of the root is the root, and a
// link's target goes on the same way, an absolute one from the root.
LookupEnd Walk(int fdRoot, int fdFolder, const char *szPath, int *pfd)
{
    char szRest[PATH_MAX], szTarget[PATH_MAX];
    if (strlen(szPath) >= sizeof szRest)
        return kNotThere;
    strcpy(szRest, szPath);
    int fd = fcntl(szRest[0] == '/' ? fdRoot : fdFolder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return kCannotTell;
    int cLinks = 0;
    LookupEnd end = kCannotTell;
    for (char *pch = szRest;;) {
        while (*pch == '/')
            ++pch;
        if (*pch == '\0') {
            *pfd = fd;
            return kFound;
        }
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
        if (fdNext < 0) {
            end = EndOf(errno, fd);
            break;
        }
        if (fstat(fdNext, &st) != 0) {
            close(fdNext);
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            // Those of /proc lead where no text tells: a process's files,
            // another's root.
            ssize_t cch = -1;
            if (++cLinks > kMaxLinks)
                end = kNotThere;
            else if (!IsOn(fdNext, kProcMagic) && (cch = readlinkat(fdNext, "", szTarget, sizeof szTarget)) == 0)
                end = kNotThere;
            close(fdNext);
            // The rest of the path goes on from the link's target.
            size_t cchRest = strlen(pch), cchTarget = static_cast<size_t>(cch);
            if (cch <= 0 || cchTarget + 1 + cchRest >= sizeof szRest)
                break;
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
                if ((fd = fcntl(fdRoot, F_DUPFD_CLOEXEC, 0)) < 0)
                    return kCannotTell;
            }
            continue;
        }
        close(fd);
        fd = fdNext;
        if (!bLast && !S_ISDIR(st.st_mode)) {
            end = kNotThere;
            break;
        }
    }
    close(fd);
    return end;
}

LookupEnd LookUp(const ProcessView &view, const char *szPath, int *pfd)
{
    *pfd = -1;
    // A relative path goes from the folder, by its path in the root.
    char szRooted[2 * PATH_MAX];
    const char *szInRoot = szPath;
    if (szPath[0] != '/')
        szInRoot =
            view.szFolder != nullptr && JoinPath(view.szFolder, szPath, szRooted, sizeof szRooted) ? szRooted : nullptr;
    if (!IsOpenat2Refused() && szInRoot != nullptr) {
        LookupEnd end = OpenInRoot(view.fdRoot, szInRoot, 0, pfd);
        if (end != kWalk)
            return end;
    }
    return Walk(view.fdRoot, view.fdFolder, szPath, pfd);
}

} // namespace

bool IsOnFuse(int fd)
{
    return IsOn(fd, kFuseMagic);
}

LookupEnd LookUpAsSeen(const ProcessView &view, const char *szPath, int *pfd)
{
    LookupEnd end = LookUp(view, szPath, pfd);
    if (end == kFound && IsOn(*pfd, kProcMagic)) {
        close(*pfd);
        *pfd = -1;
        end = kCannotTell;
    }
    return end;
}

bool FindFolderInRoot(ProcessView *view)
{
    view->szFolder = nullptr;
    if (IsOpenat2Refused())
        return false;
    // The root and the folder as our root names them; inside the root, the
    // folder's path is what follows the root's.
    char szRoot[PATH_MAX], szLink[kProcPathSize];
    ProcPidPath(view->pid, "root", szLink, sizeof szLink);
    ssize_t cchRoot = readlink(szLink, szRoot, sizeof szRoot - 1);
    ProcPidPath(view->pid, "cwd", szLink, sizeof szLink);
    ssize_t cchFolder = readlink(szLink, view->aFolder, sizeof view->aFolder - 1);
    if (cchRoot <= 0 || cchFolder <= 0)
        return false;
    szRoot[cchRoot] = '\0';
    view->aFolder[cchFolder] = '\0';
    if (strcmp(szRoot, "/") != 0) {
        char *pchInside = view->aFolder + cchRoot;
        if (strncmp(view->aFolder, szRoot, static_cast<size_t>(cchRoot)) != 0 ||
            (*pchInside != '/' && *pchInside != '\0'))
            return false;
        if (*pchInside == '\0')
            strcpy(view->aFolder, "/");
        else
            memmove(view->aFolder, pchInside, strlen(pchInside) + 1);
    } else if (view->aFolder[0] != '/') {
        return false;
    }
    // Names alone can mislead (a folder removed, or moved, since): the path
    // counts where it leads to the folder itself.
    int fd;
    view->szFolder = view->aFolder;
    bool bSame = OpenInRoot(view->fdRoot, view->aFolder, O_DIRECTORY, &fd) == kFound;
    if (bSame) {
        bSame = IsSameFile(fd, view->fdFolder);
        close(fd);
    }
    if (!bSame)
        view->szFolder = nullptr;
    return bSame;
}

} // namespace linux_process
