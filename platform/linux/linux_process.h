// What the rooms of the Linux backend share: the handles.
//
// The backend keeps a process's names in /proc/<id>, and reaches it through
// a handle of its own, which holds the process's /proc/<id>/comm open. Reads
// through that file fail once the process is gone, even after its id has
// been reused, so the file holds the very process it was opened for:
//   - names are read by the process's id (/proc/<id>/exe and the like),
//     which costs no more than reading them at all; what is read so belongs
//     to the held process once a read through the held file has succeeded
//     after it, since the id cannot pass to another process in between.
//     That proof is made where it matters: where a name is made of more
//     than one read, and before a process is ended;
//   - a handle opened for termination, or to wait for the end, also holds
//     a pidfd, through which the signal goes to the process it was opened
//     for, and which tells when that process has ended. Where the kernel
//     has no pidfds, the held file is checked before the signal instead.
// A handle opened while another of the same id is open holds that one's
// process, through a copy of its file: so the termination that is opened
// while the process looked up is still held reaches that process, or none,
// as on Windows, which gives no process's id to another while a handle to
// it is open.
#ifndef TASKPROBE_LINUX_PROCESS_H
#define TASKPROBE_LINUX_PROCESS_H

#include "process_api.h"

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

namespace linux_process {

// comm holds 15 characters; a longer name was cut to them. Room for one
// read of it, and more.
const size_t kCommLength = 15;
const size_t kCommSize = 64;

// PF_KTHREAD in the flags of /proc/<id>/stat: a kernel thread.
const unsigned long kKernelThreadFlag = 0x00200000;

// What /proc/<id>/stat says of a process.
struct ProcessStat {
    // As /proc/<id>/comm gives it, without its newline.
    char comm[kCommSize];
    char state;
    unsigned long flags;
    long threads;
};

struct ProcessHandle {
    bool bOpen;
    DWORD dwAccess;
    pid_t pid;
    // /proc/<id>/comm, open: the process the handle holds.
    int commfd;
    // A pidfd, or -1.
    int pidfd;
    // Its executable's name was read: it has a memory of its own, so it is
    // neither a kernel thread nor a process that has ended.
    bool bImageRead;
    // Its executable's name was looked for and could not be read.
    bool bImageUnreadable;
    // Its executable's link is missing: it has no memory of its own, being
    // a kernel thread, or ended, or a process whose first thread has ended.
    bool bNoExeLink;
    // Its stat, once read.
    bool bStatRead;
    ProcessStat stat;
    // Its command line was read (CommandLineWord keeps it).
    bool bCommandLineRead;
};

// The process that scans, where the tool runs the scan in a child of its
// own (time_bound.cpp): the listing leaves it out, since to the tool's
// caller the tool is its parent, g_pidTool. That one runs no script, though
// the word of its command line that an interpreter's would run is the name
// asked. 0 where there is none.
extern pid_t g_pidScanner;
extern pid_t g_pidTool;

// The time of the monotonic clock, in milliseconds.
long long NowMs();

// The time a run has run, counted in slices: a slice in which the process
// was stopped counts for nothing (run_time.cpp).
struct RunClock {
    long long lastMs;
    long long runMs;
};
void StartClock(RunClock *clock);
// Ends the slice since the clock was last looked at: it counts unless
// bStopped.
void CountSlice(RunClock *clock, bool bStopped);
// Whether a SIGCONT, which the tool keeps blocked, came since the last
// call: the process was stopped meanwhile. Takes it.
bool TakeContinue();
// Starts the scan's clock, which IsScanTimeOver looks at: in the process
// that scans.
void StartScanClock();

// The open handle h, when it was opened with all of dwRights; else null.
ProcessHandle *LookupHandle(HANDLE h, DWORD dwRights);

// Room for "/proc/<id>" and its NUL, and for a file of it.
const size_t kProcDirSize = 24;
const size_t kProcPathSize = 48;

// Writes n in decimal, NUL-terminated, into sz, of room for 21 bytes;
// answers sz.
char *FormatDecimal(unsigned long n, char *sz);

// Puts "/proc/<pid>" into szDir, of kProcDirSize bytes.
void ProcDir(pid_t pid, char *szDir);

// Puts szDir, a '/' and szName into szPath of cbPath bytes; false, and an
// empty szPath, when they do not fit.
bool JoinPath(const char *szDir, const char *szName, char *szPath, size_t cbPath);

// Puts /proc/<pid>/szFile into szPath, of cbPath bytes: kProcPathSize for
// a file of the folder itself.
void ProcPidPath(pid_t pid, const char *szFile, char *szPath, size_t cbPath);
// The same for the handle's process.
void ProcPath(const ProcessHandle *p, const char *szFile, char *szPath, size_t cbPath);

// Reads the decimal number that *ppch points to, and moves it past; false
// when no digit is there, or the number is above max.
bool ParseDecimal(const char **ppch, unsigned long long max, unsigned long long *pn);

// Opens szPath with flags, never to be inherited. By openat: the C
// library's open follows an open with O_CLOEXEC by an fcntl that sets it
// again, for kernels before 2.6.23, a call more for every file.
int OpenFile(const char *szPath, int flags);

// What follows the first n space-separated fields of szLine; null when it
// has fewer.
const char *SkipFields(const char *szLine, int n);

// Reads up to cb - 1 bytes of the file szPath into buf, NUL-terminated;
// their count, or -1.
ssize_t ReadWholeFile(const char *szPath, char *buf, size_t cb);

// The whole of the file szPath, NUL-terminated, in a block that the caller
// frees with FreeBlock; null when it cannot be read.
char *ReadFileOfAnyLength(const char *szPath);

// A folder's entries, as getdents64(2) gives them, a buffer at a time.
struct FolderEntries {
    int fd;
    // Set when a read failed: the entries given were not all.
    bool bFailed;
    ssize_t cb;
    ssize_t off;
    alignas(8) char buf[32768];
};

// Starts on the entries of the folder fd, which the caller opened.
void BeginEntries(FolderEntries *f, int fd);
// The name of the folder's next entry; null after the last, or on failure.
const char *NextEntry(FolderEntries *f);

// A block of at least cb bytes, holding what pBlock held (null for a new
// one); null, and pBlock as it was, when memory is refused.
void *GrowBlock(void *pBlock, size_t cb);
void FreeBlock(void *pBlock);

// Reads the held comm file into buf, as ReadWholeFile does; -1 once the
// process is gone.
ssize_t ReadHeldComm(const ProcessHandle *p, char *buf, size_t cb);

// Whether the held process is still there: then whatever was read by its
// id before this call is its own.
bool IsStillHeld(const ProcessHandle *p);

// The base name of a path: what follows its last '/'.
const char *BaseName(const char *szPath);

// Appends szName, ended by a NUL, to the list of names at lpNames, of nSize
// characters, and a NUL after the list, as ReadStartNames gives it;
// false when it is empty or does not fit whole.
bool AddName(const char *szName, char *lpNames, DWORD nSize, DWORD *pcch);

// Whether the process runs a program of its own: not a kernel thread, and
// not ended; known where its executable's name was read.
bool RunsProgram(ProcessHandle *p);

// Whether the process's command line, read as CommandLineWord reads it,
// holds anything: it is read from the process's own memory, which neither
// a kernel thread nor a process that has ended has.
bool HasCommandLine(ProcessHandle *p);

// Word iWord of the process's command line, counted from 0, read by its id
// once per handle, and kept for the last handle that asked; null when it
// has no such word, or the word does not end within what fits.
const char *CommandLineWord(ProcessHandle *p, int iWord);
// The word after szWord, which CommandLineWord gave for the handle that
// asked last, as that gives it.
const char *NextCommandLineWord(const char *szWord);

// The most of a file that ReadFileAsProcessWould reads: as much of a #!
// line as the kernel reads.
const size_t kReadAsProcessMax = 256;
// What it answers where it gives no text: the file is not there for the
// process, or is no regular file, or its owner may not read it; or the
// tool cannot tell.
const ssize_t kFileNotRead = -1;
const ssize_t kFileUntold = -2;

// Reads up to cb - 1 bytes of the file szPath, at most kReadAsProcessMax,
// into buf, NUL-terminated, as the process would (docs/linux.md's "Read as
// its owner"): looked up inside its root, a relative path from its current
// folder, with its owner's rights. Only a regular file is opened. Their
// count, or kFileNotRead or kFileUntold.
ssize_t ReadFileAsProcessWould(ProcessHandle *p, const char *szPath, char *buf, size_t cb);

// Whether the absolute path szPath, looked up as the process sees it and
// its links followed, leads to szExePath, the path of the file that the
// process runs, as ReadExecutablePath gives it.
bool IsExecutableAt(ProcessHandle *p, const char *szPath, const char *szExePath);

// The program that the #! line that szText begins with runs its script
// with (shebang.cpp): the interpreter it names, or where that is env, the
// command that env runs; its first argument, if any, into *pszArgument.
// Null when szText begins with no #! line, or what it runs cannot be
// known. Cuts szText into words in place.
const char *InterpreterOf(char *szText, const char **pszArgument);

// The executable's path of the handle's process, as GetModuleBaseNameA
// takes its name from (names.cpp): " (deleted)" dropped, read through a
// thread that runs where the first has ended. Its length, or -1.
ssize_t ReadExecutablePath(ProcessHandle *p, char *szPath, size_t cbPath);

// A process's root and folder, open, for a lookup as it sees them.
struct ProcessView {
    pid_t pid;
    int fdRoot;
    int fdFolder;
    // The folder's path inside the root, once FindFolderInRoot found it;
    // else null.
    const char *szFolder;
    char aFolder[PATH_MAX];
};

// How a lookup ended: the file found; not there (absent, or past too many
// links); the way to it refused by the rights it is looked up with; or the
// tool cannot tell. A file of /proc is one the tool cannot tell of: a
// process sees its own there as self.
enum LookupEnd : int { kFound, kNotThere, kRefused, kCannotTell };

// Opens szPath, O_PATH, as the process of the view sees it, with the rights
// of the calling thread, its links followed (path_lookup.cpp). A relative
// path goes by the folder's path, which FindFolderInRoot finds, where it
// can be had, else a name at a time from the folder.
LookupEnd LookUpAsSeen(const ProcessView &view, const char *szPath, int *pfd);
// Finds the folder's path inside the root, as the kernel looks it up; false
// where it cannot be had.
bool FindFolderInRoot(ProcessView *view);
// Whether the file fd names lies on a FUSE file system.
bool IsOnFuse(int fd);

// A process's owner, as /proc/<id>/status shows it: its user, its group and
// its groups, in ascending order as the kernel keeps them, and its
// effective capabilities, which count as ours only where it is of our user
// namespace (identity.cpp).
struct Owner {
    uint32_t uid;
    uint32_t gid;
    gid_t *pGroups;
    size_t cGroups;
    uint64_t capEffective;
    bool bOurUserNamespace;
};
enum OwnerRead {
    kOwnerRead,
    // It runs with two users' rights: a set-ID program, whose command line
    // its caller wrote.
    kOwnerTwoUsers,
    // Its status cannot be read, or shows an id that our user namespace
    // does not map.
    kOwnerUnread,
};
OwnerRead ReadOwner(pid_t pid, Owner *owner);
void FreeOwner(Owner *owner);
bool IsSameOwner(const Owner &a, const Owner &b);

// Takes the owner's rights for a read, in the calling thread; false where
// they cannot be taken, ours kept. Sets *pbWhole where the rights read with
// are all the process's own, so that what they refuse, it is refused too.
// GiveIdentityBack gives ours back, and ends the scan with 2 where it
// cannot.
bool TakeIdentity(const Owner &owner, bool *pbWhole);
void GiveIdentityBack();

// Whether we may take another user's rights: CAP_SETUID and CAP_SETGID.
bool MayTakeIdentities();
// Whether we hold the capability, effective.
const unsigned kCapSysPtrace = 19;
bool HoldsCapability(unsigned cap);
// Whether we are in the group gid, as the kernel tells it: our file system
// group, or one of our supplementary groups, of any count.
bool IsInGroup(gid_t gid);
// Whether we are in the first user namespace, the kernel's own, of which
// every other descends, and whose inode number the kernel fixes.
bool IsInInitialUserNamespace();

// Parses the text of a stat file; false when it is not one.
bool ParseStat(const char *szStat, ProcessStat *stat);

// Reads the stat of the process that has the id pid now; false when it
// cannot be read.
bool ReadStat(pid_t pid, ProcessStat *stat);

// The stat of the process that has the handle's id, read once; null when
// it cannot be read. Its own once the held process is seen after it.
const ProcessStat *StatOf(ProcessHandle *p);

// Reads which processes are kthreadd or its children, as they are now.
void ReadKernelThreads();
// Whether the process of id pid was kthreadd or its child when the list
// was read: a kernel thread, or a helper program that the kernel started.
bool IsKthreaddOrChild(pid_t pid);

// Whether /proc, open as procfd, lists the processes of our own PID
// namespace, and every one of them: else a list read from it is not to be
// trusted.
bool IsProcWhole(int procfd);

// The values of /proc's hidepid option.
enum { kHidepidOff = 0, kHidepidNoAccess = 1, kHidepidInvisible = 2, kHidepidPtraceable = 4 };
// The value of a hidepid option given by its name or by its number; -1
// for any other text.
int ParseHidepid(const char *szValue);

// Whether a process with this stat is a kernel thread, which runs no
// program.
bool IsKernelThread(const ProcessStat &stat);

// Whether a process with this stat has ended: its last thread is gone. Its
// first thread shows it ended (Z) as soon as that thread ends, while any
// other may still run.
bool HasEnded(const ProcessStat &stat);

} // namespace linux_process

#endif
