// Reading /proc: paths, numbers, whole files and folders.
#include "linux_process.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace linux_process {

char *FormatDecimal(unsigned long n, char *sz)
{
    // An unsigned long of 64 bits has at most 20 digits, which with the NUL makes the 21 bytes
    // asked of sz.
    char szDigits[20];
    size_t cch = 0;
    // Digits come out lowest first, so 120 is stored as 0, 2, 1 and turned round below; the test
    // of cch lets 0 still give one digit.
    for (; cch == 0 || n != 0; n /= 10)
        szDigits[cch++] = static_cast<char>('0' + n % 10);
    for (size_t i = 0; i < cch; ++i)
        sz[i] = szDigits[cch - 1 - i];
    sz[cch] = '\0';
    return sz;
}

void ProcDir(pid_t pid, char *szDir)
{
    memcpy(szDir, "/proc/", 6);
    // pid must not be negative: the cast would make it a 20-digit number, too long for
    // kProcDirSize.
    FormatDecimal(static_cast<unsigned long>(pid), szDir + 6);
}

void ProcPidPath(pid_t pid, const char *szFile, char *szPath, size_t cbPath)
{
    char szDir[kProcDirSize];
    ProcDir(pid, szDir);
    JoinPath(szDir, szFile, szPath, cbPath);
}

bool JoinPath(const char *szDir, const char *szName, char *szPath, size_t cbPath)
{
    size_t cchDir = strlen(szDir), cchName = strlen(szName);
    // The 1 is the slash; a sum equal to cbPath is refused too, since the NUL would have no room.
    if (cchDir + 1 + cchName >= cbPath) {
        szPath[0] = '\0';
        return false;
    }
    memcpy(szPath, szDir, cchDir);
    szPath[cchDir] = '/';
    memcpy(szPath + cchDir + 1, szName, cchName + 1);
    return true;
}

bool ParseDecimal(const char **ppch, unsigned long long max, unsigned long long *pn)
{
    const char *pch = *ppch;
    unsigned long long n = 0;
    for (; *pch >= '0' && *pch <= '9'; ++pch) {
        n = n * 10 + static_cast<unsigned long long>(*pch - '0');
        // Checked at each digit, so that a long run of digits stops before n can wrap, given a max
        // well below the type's own, such as INT32_MAX. On failure *ppch and *pn stay as they
        // were.
        if (n > max)
            return false;
    }
    if (pch == *ppch)
        return false;
    *ppch = pch;
    *pn = n;
    return true;
}

int OpenFile(const char *szPath, int flags)
{
    return openat(AT_FDCWD, szPath, flags | O_CLOEXEC);
}

const char *SkipFields(const char *szLine, int n)
{
    const char *pch = szLine;
    // Each space ends a field, so two in a row enclose an empty one; with n = 2, "a b c" gives
    // "c".
    for (int i = 0; i < n && pch != nullptr; ++i)
        pch = (pch = strchr(pch, ' ')) != nullptr ? pch + 1 : nullptr;
    return pch;
}

ssize_t ReadWholeFile(const char *szPath, char *buf, size_t cb)
{
    int fd = OpenFile(szPath, O_RDONLY);
    if (fd < 0)
        return -1;
    // A single read: a longer file is cut at cb - 1 bytes without notice.
    ssize_t cbRead = read(fd, buf, cb - 1);
    close(fd);
    if (cbRead >= 0)
        buf[cbRead] = '\0';
    return cbRead;
}

char *ReadFileOfAnyLength(const char *szPath)
{
    int fd = OpenFile(szPath, O_RDONLY);
    if (fd < 0)
        return nullptr;
    char *pText = nullptr;
    size_t cb = 0, cbRoom = 0;
    for (;;) {
        // Keeps room for every read, since one of zero bytes would return 0 and pass for the end
        // of the file. The block has one byte beyond cbRoom for the NUL.
        if (cbRoom - cb < 4096) {
            cbRoom = cbRoom == 0 ? 65536 : 2 * cbRoom;
            char *pMore = static_cast<char *>(GrowBlock(pText, cbRoom + 1));
            if (pMore == nullptr)
                break;
            // Replaced only on success, so that after a refusal the old block is still freed
            // below.
            pText = pMore;
        }
        ssize_t cbRead = read(fd, pText + cb, cbRoom - cb);
        if (cbRead == 0) {
            close(fd);
            pText[cb] = '\0';
            return pText;
        }
        if (cbRead < 0)
            break;
        cb += static_cast<size_t>(cbRead);
    }
    close(fd);
    FreeBlock(pText);
    return nullptr;
}

namespace {

// A record of getdents64(2), as the kernel writes it whatever the C
// library; d_name is NUL-terminated within d_reclen.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

} // namespace

void BeginEntries(FolderEntries *f, int fd)
{
    f->fd = fd;
    f->bFailed = false;
    f->cb = f->off = 0;
}

const char *NextEntry(FolderEntries *f)
{
    for (;;) {
        if (f->off < f->cb) {
            // A record that the read does not hold whole is a failed read,
            // not one to step over: one of length 0 would be given for
            // ever. getdents64 writes none, but a call answered without
            // being run may return a count with no records in it: 32-bit
            // ARM's kernel returns the descriptor, 3 or so, for a call
            // that a seccomp supervisor held and a stop broke off.
            const ssize_t cbLeft = f->cb - f->off;
            const LinuxDirent64 *d = reinterpret_cast<const LinuxDirent64 *>(f->buf + f->off);
            if (cbLeft <= static_cast<ssize_t>(offsetof(LinuxDirent64, d_name)) ||
                d->d_reclen <= offsetof(LinuxDirent64, d_name) || d->d_reclen > cbLeft) {
                f->bFailed = true;
                f->cb = f->off = 0;
                return nullptr;
            }
            f->off += d->d_reclen;
            return d->d_name;
        }
        // So that what the call did not write never passes for a record:
        // the first record of the read before, had such a count reached
        // it, would be given again.
        reinterpret_cast<LinuxDirent64 *>(f->buf)->d_reclen = 0;
        f->cb = syscall(SYS_getdents64, f->fd, f->buf, sizeof f->buf);
        f->off = 0;
        if (f->cb <= 0 || f->cb > static_cast<ssize_t>(sizeof f->buf)) {
            f->bFailed = f->cb != 0;
            f->cb = 0;
            return nullptr;
        }
    }
}

} // namespace linux_process
