// The files of the system as a process sees them, for reading one that its
// command line names: looked up inside its root and from its folder
// (path_lookup.cpp), with its owner's rights (identity.cpp), by the scan
// itself, so that no process of the owner's runs any of it. A process that
// runs with two users' rights (a set-ID program, started by one user as
// another) is read as nobody's.
//
// What cannot be read so, the tool cannot tell: a caller that may neither
// take the owner's rights nor open the process's root and folder, a take
// refused, a lookup or a read that fails for any cause but the file's
// absence or the owner's rights. Where a reader that waits on a file system
// never answers, the bound on the run's time ends the scan.
#include "linux_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// A folder as the cache tells folders apart: its file, and the mount it is
// reached through, where the kernel says (statx, 5.8 on).
struct FolderId {
    uint64_t dev;
    uint64_t ino;
    uint64_t mnt;
};

// What statx(2) writes, as far as the mount's id: the kernel's layout, one
// on every architecture.
struct StatxMount {
    uint32_t mask;
    uint8_t before[0x90 - 4];
    uint64_t mntId;
    uint8_t after[0x100 - 0x98];
};
const unsigned kStatxMntId = 0x1000;

FolderId IdOf(int fd)
{
    FolderId id = {};
    struct stat st;
    StatxMount stx;
    if (fstat(fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, kStatxMntId, &stx) == 0 && (stx.mask & kStatxMntId))
        id.mnt = stx.mntId;
    return id;
}

bool IsSameFolder(const FolderId &a, const FolderId &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.mnt == b.mnt;
}

// A read already made this run: the same word, looked up by the same
// owner, root and folder (none for an absolute word), gives the same text
// or failure. Names are not what is kept, since they are each process's
// own.
struct Reading {
    char *szWord;
    Owner owner;
    FolderId root, folder;
    ssize_t cbText;
    char text[kReadAsProcessMax];
};
Reading **g_apReadings = nullptr;
size_t g_cReadings = 0, g_cReadingsRoom = 0;
// The threads of a scan share them, each in turn: none holds the turn
// while it reads.
int g_bReadingsTaken = 0;

void TakeReadings()
{
    while (__atomic_exchange_n(&g_bReadingsTaken, 1, __ATOMIC_ACQUIRE))
        sched_yield();
}

void GiveReadingsBack()
{
    __atomic_store_n(&g_bReadingsTaken, 0, __ATOMIC_RELEASE);
}

Reading *FindReading(const char *szWord, const Owner &owner, const FolderId &root, const FolderId &folder)
{
    for (size_t i = 0; i < g_cReadings; ++i) {
        Reading *r = g_apReadings[i];
        if (strcmp(r->szWord, szWord) == 0 && IsSameOwner(r->owner, owner) && IsSameFolder(r->root, root) &&
            IsSameFolder(r->folder, folder))
            return r;
    }
    return nullptr;
}

// Keeps what a read gave; a reading that cannot be kept is read again
// when asked again.
void Remember(const char *szWord, const Owner &owner, const FolderId &root, const FolderId &folder, ssize_t cbText,
              const char *text)
{
    size_t cchWord = strlen(szWord), cbGroups = owner.cGroups * sizeof(gid_t);
    if (g_cReadings == g_cReadingsRoom) {
        size_t cRoom = g_cReadingsRoom == 0 ? 16 : 2 * g_cReadingsRoom;
        void *p = GrowBlock(g_apReadings, cRoom * sizeof(Reading *));
        if (p == nullptr)
            return;
        g_apReadings = static_cast<Reading **>(p);
        g_cReadingsRoom = cRoom;
    }
    // One block: the reading, then the owner's groups, then the word.
    Reading *r = static_cast<Reading *>(GrowBlock(nullptr, sizeof(Reading) + cbGroups + cchWord + 1));
    if (r == nullptr)
        return;
    r->owner = owner;
    r->owner.pGroups = reinterpret_cast<gid_t *>(r + 1);
    if (cbGroups > 0)
        memcpy(r->owner.pGroups, owner.pGroups, cbGroups);
    r->szWord = reinterpret_cast<char *>(r + 1) + cbGroups;
    memcpy(r->szWord, szWord, cchWord + 1);
    r->root = root;
    r->folder = folder;
    r->cbText = cbText;
    if (cbText > 0)
        memcpy(r->text, text, static_cast<size_t>(cbText));
    g_apReadings[g_cReadings++] = r;
}

// Opens the process's root, and its folder where bFolder, and finds the
// folder's path in the root, with our rights, which the kernel grants where
// we may inspect the process.
bool OpenView(pid_t pid, bool bFolder, ProcessView *view)
{
    char szPath[kProcPathSize];
    view->pid = pid;
    view->szFolder = nullptr;
    ProcPidPath(pid, "root", szPath, sizeof szPath);
    view->fdRoot = OpenFile(szPath, O_PATH | O_DIRECTORY);
    ProcPidPath(pid, "cwd", szPath, sizeof szPath);
    view->fdFolder = bFolder && view->fdRoot >= 0 ? OpenFile(szPath, O_PATH | O_DIRECTORY) : -1;
    if (view->fdFolder >= 0)
        FindFolderInRoot(view);
    return view->fdRoot >= 0 && (!bFolder || view->fdFolder >= 0);
}

void CloseView(ProcessView *view)
{
    if (view->fdRoot >= 0)
        close(view->fdRoot);
    if (view->fdFolder >= 0)
        close(view->fdFolder);
}

// What a read answers, besides those of ReadFileAsProcessWould, where the
// rights it was made with refused it: the process's own, or not all of
// them.
const ssize_t kFileRefused = -3;

// Reads the file fdPath names, where it is a regular file: it is looked at
// through a descriptor that only names it, so that no device or FIFO is
// ever opened, then opened through that descriptor, so that it is still
// the file looked at. Its count of bytes, or kFileNotRead, kFileRefused or
// kFileUntold.
ssize_t ReadRegularFile(int fdPath, char *buf, size_t cb)
{
    struct stat st;
    char szDescriptor[32], szReopen[48];
    if (fstat(fdPath, &st) != 0)
        return kFileUntold;
    if (!S_ISREG(st.st_mode))
        return kFileNotRead;
    JoinPath("/proc/self/fd", FormatDecimal(static_cast<unsigned long>(fdPath), szDescriptor), szReopen,
             sizeof szReopen);
    int fd = OpenFile(szReopen, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == EACCES && !IsOnFuse(fdPath) ? kFileRefused : kFileUntold;
    ssize_t cbRead = read(fd, buf, cb);
    close(fd);
    return cbRead >= 0 ? cbRead : kFileUntold;
}

// Looks szPath up and reads it, as the owner, whose rights are ours now.
ssize_t LookUpAndRead(const ProcessView *view, const char *szPath, char *buf, size_t cb)
{
    int fdPath;
    switch (LookUpAsSeen(*view, szPath, &fdPath)) {
    case kFound: break;
    case kNotThere: return kFileNotRead;
    case kRefused: return kFileRefused;
    default: return kFileUntold;
    }
    ssize_t cbRead = ReadRegularFile(fdPath, buf, cb);
    close(fdPath);
    return cbRead;
}

} // namespace

namespace linux_process {

ssize_t ReadFileAsProcessWould(ProcessHandle *p, const char *szPath, char *buf, size_t cb)
{
    if (cb > kReadAsProcessMax + 1)
        cb = kReadAsProcessMax + 1;
    const bool bRelative = szPath[0] != '/';
    ProcessView view = {p->pid, -1, -1, nullptr, {}};
    Owner owner = {};
    OwnerRead ownerRead = kOwnerUnread;
    ssize_t cbRead = kFileUntold;
    if ((ownerRead = ReadOwner(p->pid, &owner)) == kOwnerRead && OpenView(p->pid, bRelative, &view)) {
        const FolderId root = IdOf(view.fdRoot), folder = bRelative ? IdOf(view.fdFolder) : FolderId{};
        TakeReadings();
        const Reading *r = FindReading(szPath, owner, root, folder);
        GiveReadingsBack();
        if (r != nullptr) {
            cbRead = r->cbText < static_cast<ssize_t>(cb - 1) ? r->cbText : static_cast<ssize_t>(cb - 1);
            if (cbRead > 0)
                memcpy(buf, r->text, static_cast<size_t>(cbRead));
        } else {
            bool bWhole;
            if (TakeIdentity(owner, &bWhole)) {
                cbRead = LookUpAndRead(&view, szPath, buf, cb - 1);
                GiveIdentityBack();
            }
            // A refusal is the process's own only where the rights read with
            // are all its own.
            if (cbRead == kFileRefused)
                cbRead = bWhole ? kFileNotRead : kFileUntold;
            TakeReadings();
            Remember(szPath, owner, root, folder, cbRead, buf);
            GiveReadingsBack();
        }
    }
    if (ownerRead == kOwnerTwoUsers)
        cbRead = kFileNotRead;
    FreeOwner(&owner);
    CloseView(&view);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

bool IsExecutableAt(ProcessHandle *p, const char *szPath, const char *szExePath)
{
    ProcessView view = {p->pid, -1, -1, nullptr, {}};
    Owner owner = {};
    bool bIs = false, bWhole;
    if (szPath[0] == '/' && ReadOwner(p->pid, &owner) == kOwnerRead && OpenView(p->pid, false, &view) &&
        TakeIdentity(owner, &bWhole)) {
        int fd;
        if (LookUpAsSeen(view, szPath, &fd) == kFound) {
            // The path the lookup led to, its links followed, as our root
            // names it, which is how the executable's is read: the same
            // file, by the same name, where it was replaced since too.
            char szFound[PATH_MAX], szDescriptor[32], szLink[48];
            JoinPath("/proc/self/fd", FormatDecimal(static_cast<unsigned long>(fd), szDescriptor), szLink,
                     sizeof szLink);
            ssize_t cch = readlink(szLink, szFound, sizeof szFound - 1);
            if (cch > 0) {
                szFound[cch] = '\0';
                bIs = strcmp(szFound, szExePath) == 0;
            }
            close(fd);
        }
        GiveIdentityBack();
    }
    FreeOwner(&owner);
    CloseView(&view);
    return bIs;
}

} // namespace linux_process
