// Which listed processes are kernel threads. They run no program, and go by
// <unknown> alone; a host has hundreds of them, and telling them apart by their
// stat would cost a read each. Every kernel thread but kthreadd is a child
// of kthreadd, and so, for a moment, is each helper program that the kernel
// starts (modprobe, the handler of a core dump): so one read of kthreadd's
// children, made with the listing, tells them. One of them that shows no
// memory of its own (no executable link, nor, where the link is refused to
// the caller, a command line) runs no program, and no stat is read.
#include "linux_process.h"

#include <stdint.h>

namespace {

// kthreadd's id, in the PID namespace that the kernel starts in; in
// another, no kernel thread is listed, and 2 is some other process's.
const pid_t kKthreadd = 2;

// The kernel threads of the last listing, in ascending order.
pid_t *g_aKernelThreads = nullptr;
size_t g_cKernelThreads = 0;

} // namespace

namespace linux_process {

void ReadKernelThreads()
{
    g_cKernelThreads = 0;
    ProcessStat stat;
    if (!ReadStat(kKthreadd, &stat) || !IsKernelThread(stat))
        return;
    // "3 4 5 6 ...", of any length, in /proc/2/task/2/children: those of
    // its one thread.
    char szTasks[kProcPathSize], szThread[kProcPathSize], szChildren[kProcPathSize], szId[21];
    ProcPidPath(kKthreadd, "task", szTasks, sizeof szTasks);
    JoinPath(szTasks, FormatDecimal(kKthreadd, szId), szThread, sizeof szThread);
    JoinPath(szThread, "children", szChildren, sizeof szChildren);
    char *pText = ReadFileOfAnyLength(szChildren);
    if (pText == nullptr)
        return;
    // One id per word, and kthreadd's own.
    size_t cIds = 1;
    for (const char *pch = pText; *pch != '\0'; ++pch)
        cIds += *pch == ' ';
    pid_t *pIds = static_cast<pid_t *>(GrowBlock(g_aKernelThreads, (cIds + 1) * sizeof(pid_t)));
    if (pIds != nullptr) {
        g_aKernelThreads = pIds;
        pIds[g_cKernelThreads++] = kKthreadd;
        unsigned long long id;
        for (const char *pch = pText; g_cKernelThreads <= cIds && ParseDecimal(&pch, INT32_MAX, &id);
             pch += *pch == ' ') {
            // In order: the children come in the order of their starts,
            // which that of their ids follows but where the ids wrapped.
            size_t i = g_cKernelThreads++;
            for (; i > 0 && pIds[i - 1] > static_cast<pid_t>(id); --i)
                pIds[i] = pIds[i - 1];
            pIds[i] = static_cast<pid_t>(id);
        }
    }
    FreeBlock(pText);
}

bool IsKthreaddOrChild(pid_t pid)
{
    size_t lo = 0, hi = g_cKernelThreads;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (g_aKernelThreads[mid] < pid)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < g_cKernelThreads && g_aKernelThreads[lo] == pid;
}

} // namespace linux_process
