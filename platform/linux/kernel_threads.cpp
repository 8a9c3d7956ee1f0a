// Which listed processes are kernel threads. They run no program, and go by
// no name; a host has hundreds of them, and telling them apart by their
// stat would cost a read each. Every kernel thread but kthreadd is a child
// of kthreadd, and so, for a moment, is each helper program that the kernel
// starts (modprobe, the handler of a core dump): so one read of kthreadd's
// children, made with the listing, leaves the stat to be read only where
// one of them has an executable after all, or cannot be read.
#include "linux_process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// PF_KTHREAD in the flags of /proc/<id>/stat.
const unsigned long kKernelThreadFlag = 0x00200000;
// kthreadd's id, in the PID namespace that the kernel starts in; in
// another, no kernel thread is listed, and 2 is some other process's.
const pid_t kKthreadd = 2;

// The kernel threads of the last listing, in ascending order.
pid_t *g_aKernelThreads = nullptr;
size_t g_cKernelThreads = 0;

int CompareIds(const void *a, const void *b)
{
    pid_t x = *static_cast<const pid_t *>(a), y = *static_cast<const pid_t *>(b);
    return (x > y) - (x < y);
}

// The text of kthreadd's list of children, whole: "3 4 5 6 ...". Null when
// it cannot be read; the caller frees it.
char *ReadChildren()
{
    int fd = open("/proc/2/task/2/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char *pText = nullptr;
    size_t cb = 0, cbRoom = 0;
    for (;;) {
        if (cbRoom - cb < 4096) {
            cbRoom = cbRoom == 0 ? 16384 : 2 * cbRoom;
            char *pMore = static_cast<char *>(realloc(pText, cbRoom + 1));
            if (pMore == nullptr)
                break;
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
    free(pText);
    return nullptr;
}

} // namespace

namespace linux_process {

void ReadKernelThreads()
{
    g_cKernelThreads = 0;
    char szStat[1024];
    ProcessStat stat;
    if (ReadWholeFile("/proc/2/stat", szStat, sizeof szStat) <= 0 || !ParseStat(szStat, &stat) ||
        !(stat.flags & kKernelThreadFlag))
        return;
    char *pText = ReadChildren();
    if (pText == nullptr)
        return;
    // One id per word, and kthreadd's own.
    size_t cIds = 1;
    for (const char *pch = pText; *pch != '\0'; ++pch)
        cIds += *pch == ' ';
    pid_t *pIds = static_cast<pid_t *>(realloc(g_aKernelThreads, (cIds + 1) * sizeof(pid_t)));
    if (pIds != nullptr) {
        g_aKernelThreads = pIds;
        pIds[g_cKernelThreads++] = kKthreadd;
        for (char *pch = pText, *end; g_cKernelThreads <= cIds; pch = end) {
            long id = strtol(pch, &end, 10);
            if (end == pch)
                break;
            pIds[g_cKernelThreads++] = static_cast<pid_t>(id);
        }
        qsort(pIds, g_cKernelThreads, sizeof(pid_t), CompareIds);
    }
    free(pText);
}

bool IsKthreaddOrChild(pid_t pid)
{
    return g_cKernelThreads != 0 &&
           bsearch(&pid, g_aKernelThreads, g_cKernelThreads, sizeof(pid_t), CompareIds) != nullptr;
}

} // namespace linux_process
