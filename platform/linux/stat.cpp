// What /proc/<id>/stat says of a process: its comm, its state, its flags
// and its count of threads.
#include "linux_process.h"

#include <string.h>

namespace linux_process {

bool ParseStat(const char *szStat, ProcessStat *stat)
{
    // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice num_threads;
    // comm may hold ") ", so the fields start after the last ')'.
    const char *pchComm = strchr(szStat, '(');
    const char *pch = strrchr(szStat, ')');
    if (pchComm == nullptr || pch == nullptr || pch < pchComm || pch[1] != ' ' || pch[2] == '\0' ||
        static_cast<size_t>(pch - pchComm) > sizeof stat->comm)
        return false;
    memcpy(stat->comm, pchComm + 1, static_cast<size_t>(pch - pchComm - 1));
    stat->comm[pch - pchComm - 1] = '\0';
    stat->state = pch[2];
    // Some of the fields between may be negative: -1, or a negative nice.
    pch += 3;
    unsigned long long fields[17];
    for (unsigned long long &field : fields) {
        pch += pch[0] == ' ' ? 1 : 0;
        pch += pch[0] == '-' ? 1 : 0;
        if (!ParseDecimal(&pch, ~0ULL, &field))
            return false;
    }
    stat->flags = static_cast<unsigned long>(fields[5]);
    stat->threads = static_cast<long>(fields[16]);
    return true;
}

bool ReadStat(pid_t pid, ProcessStat *stat)
{
    char szPath[kProcPathSize], szStat[1024];
    ProcPidPath(pid, "stat", szPath, sizeof szPath);
    return ReadWholeFile(szPath, szStat, sizeof szStat) > 0 && ParseStat(szStat, stat);
}

const ProcessStat *StatOf(ProcessHandle *p)
{
    if (!p->bStatRead)
        p->bStatRead = ReadStat(p->pid, &p->stat);
    return p->bStatRead ? &p->stat : nullptr;
}

bool IsKernelThread(const ProcessStat &stat)
{
    return (stat.flags & kKernelThreadFlag) != 0;
}

bool HasEnded(const ProcessStat &stat)
{
    return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1;
}

} // namespace linux_process
