// Listing the processes: the numeric entries of /proc, in the kernel's order.
#include "linux_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The id that a /proc entry's name spells, or 0 when it spells none.
DWORD ParseId(const char *szName)
{
    uint64_t id = 0;
    for (const char *pch = szName; *pch != '\0'; ++pch) {
        if (*pch < '0' || *pch > '9')
            return 0;
        id = id * 10 + static_cast<uint64_t>(*pch - '0');
        if (id > INT32_MAX)
            return 0;
    }
    return static_cast<DWORD>(id);
}

} // namespace

BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded)
{
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;

    const DWORD cMax = cb / sizeof(DWORD);
    DWORD n = 0;
    BOOL bOk = TRUE;
    alignas(struct dirent64) char buf[32768];
    while (n < cMax) {
        ssize_t cbRead = getdents64(fd, buf, sizeof buf);
        if (cbRead <= 0) {
            bOk = cbRead == 0;
            break;
        }
        for (ssize_t off = 0; off < cbRead && n < cMax;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += d->d_reclen;
            DWORD id = ParseId(d->d_name);
            if (id != 0)
                lpidProcess[n++] = id;
        }
    }
    close(fd);

    if (bOk)
        *lpcbNeeded = n * sizeof(DWORD);
    return bOk;
}

// The list of a big host does not fit the tool's first buffer; the larger
// ones come from the C heap.
HANDLE GetProcessHeap()
{
    static char s_heap;
    return &s_heap;
}

void *HeapAlloc(HANDLE, DWORD, SIZE_T dwBytes)
{
    return malloc(dwBytes);
}

BOOL HeapFree(HANDLE, DWORD, void *lpMem)
{
    free(lpMem);
    return TRUE;
}
