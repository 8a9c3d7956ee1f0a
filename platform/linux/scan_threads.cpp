// The scan of a big host spread over the machine's cores. Looking a process
// up costs reads of /proc that wait on nothing but the kernel, so threads
// that each look up chunks of the list, taken in order, find the first
// match in a fraction of the time; a host of a few hundred processes is
// scanned faster than threads start.
//
// The threads only look ahead: each looks up the processes of its chunk
// as the driver would, releases each, and keeps the first that goes by the
// name and the first that cannot be told. The driver then looks up, holds
// and ends, in the list's order, only those that the threads point it to,
// so that the first match in the system's order wins and it alone is held
// from its lookup to its end. A chunk after one that holds a match is
// looked at no further. A thread stuck in the kernel (a read on a file
// system that never answers) holds up only the chunks from its own on:
// with /k, at the scan's time the driver is told that what is left cannot
// be told, and the tool hears the answer though the thread cannot end
// (time_bound.cpp).
#include "linux_process.h"
#include "process_access.h"
#include "time_bound.h"

#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

using namespace linux_process;

namespace {

// Below this many processes one thread is faster: measured on 15 cores,
// two or four threads took 1.2 to 1.4 times as long as one with 80
// processes, 0.9 with 120, 0.6 to 0.8 with 160 and more.
const DWORD kThreadsPayFrom = 150;
// The processes a thread takes at a time.
const DWORD kChunk = 64;
// Most threads. With 5,000 processes, four took 0.38 of one thread's time
// and 1.16 of its CPU time, eight 0.26 and 1.34: the kernel's own locks on
// /proc cost more with each.
const int kMaxThreads = 4;
// The most descriptors a thread's lookup holds at once (a script's: the
// held process's comm, its status, root and folder, the file looked up and
// opened, and one more a walk holds), and those the scan keeps besides.
const rlim_t kDescriptorsPerThread = 8, kDescriptorsKept = 16;
// Enough for the deepest lookup, and a sanitizer's redzones.
#ifdef __SANITIZE_ADDRESS__
const size_t kThreadStack = 4 << 20;
#else
const size_t kThreadStack = 256 << 10;
#endif

// What a chunk's lookups found, once it is done: the first process that
// goes by the name, and the first that cannot be told, as indexes into the
// list, kNoIndex for none; and the index where they stopped, at the end,
// after the first that goes by the name, or where the chunk came to be
// past a match.
const DWORD kNoIndex = ~0u;
struct Chunk {
    DWORD iNamed;
    DWORD iUntold;
    DWORD iStop;
    // Set, with release order, once the others are written.
    int bDone;
};

// The scan under way: its list and name, its chunks, and the next one that
// a thread takes.
struct Scan {
    const DWORD *aProcesses;
    DWORD cProcesses;
    const TCHAR *szName;
    Chunk *aChunks;
    DWORD cChunks;
    DWORD iNextChunk;
    // The first chunk in which a match was found: no later one need be
    // looked at.
    DWORD iFirstNamedChunk;
    // Set when the driver no longer waits.
    int bOver;
};
Scan g_scan;
// Whether threads were started for this run's list; once tried, the run
// goes on with what it got.
bool g_bStarted = false;
int g_cThreads = 0;

DWORD Load(const DWORD *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

bool IsPast(DWORD iChunk)
{
    return __atomic_load_n(&g_scan.bOver, __ATOMIC_ACQUIRE) || iChunk > Load(&g_scan.iFirstNamedChunk);
}

// Looks up the processes of chunk iChunk, in the list's order, up to the
// first that goes by the name.
void LookUpChunk(DWORD iChunk)
{
    Chunk &chunk = g_scan.aChunks[iChunk];
    DWORD iNamed = kNoIndex, iUntold = kNoIndex;
    const DWORD iEnd = (iChunk + 1) * kChunk < g_scan.cProcesses ? (iChunk + 1) * kChunk : g_scan.cProcesses;
    DWORD i = iChunk * kChunk;
    for (; i < iEnd && iNamed == kNoIndex && !IsPast(iChunk); ++i) {
        g_bAnyUntold = FALSE;
        if (IsProcessNamed(g_scan.aProcesses[i], g_scan.szName))
            iNamed = i;
        else if (g_bAnyUntold && iUntold == kNoIndex)
            iUntold = i;
        ReleaseProcess();
    }
    chunk.iNamed = iNamed;
    chunk.iUntold = iUntold;
    chunk.iStop = i;
    __atomic_store_n(&chunk.bDone, 1, __ATOMIC_RELEASE);
    if (iNamed != kNoIndex) {
        DWORD iFirst = Load(&g_scan.iFirstNamedChunk);
        while (iChunk < iFirst && !__atomic_compare_exchange_n(&g_scan.iFirstNamedChunk, &iFirst, iChunk, true,
                                                               __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
    }
}

void *LookUpChunks(void *)
{
    for (;;) {
        DWORD iChunk = __atomic_fetch_add(&g_scan.iNextChunk, 1, __ATOMIC_ACQ_REL);
        if (iChunk >= g_scan.cChunks || IsPast(iChunk))
            return nullptr;
        LookUpChunk(iChunk);
    }
}

// How many of the machine's cores the process may use: those its affinity
// allows, no more than its cgroup's CPU quota gives time for (cgroup v2's
// cpu.max, v1's cfs quota), and kMaxThreads.
// The whole cores that a quota of quota microseconds each period gives:
// none is a limit on nothing.
int CoresOfQuota(const char *szQuota, const char *szPeriod)
{
    unsigned long long quota, period;
    if (szQuota == nullptr || szPeriod == nullptr || !ParseDecimal(&szQuota, ~0ULL, &quota) ||
        !ParseDecimal(&szPeriod, ~0ULL, &period) || period == 0)
        return kMaxThreads;
    unsigned long long cCores = (quota + period - 1) / period;
    return cCores < static_cast<unsigned long long>(kMaxThreads) ? static_cast<int>(cCores) : kMaxThreads;
}

// Whether the comma-separated list holds the item.
bool HasItem(const char *szList, const char *szItem)
{
    size_t cch = strlen(szItem);
    for (const char *pch = szList; pch != nullptr; pch = strchr(pch, ',') != nullptr ? strchr(pch, ',') + 1 : nullptr)
        if (strncmp(pch, szItem, cch) == 0 && (pch[cch] == ',' || pch[cch] == '\0'))
            return true;
    return false;
}

// The whole cores that the CPU quota of our cgroup gives: v2's cpu.max
// ("max 100000", or "200000 100000"), or v1's cfs quota and period ("-1"
// for none).
int CoresOfCgroup()
{
    static const char *const kV1Mounts[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"};
    char szGroups[1024], szDir[PATH_MAX], szFile[PATH_MAX], szQuota[64], szPeriod[64];
    if (ReadWholeFile("/proc/self/cgroup", szGroups, sizeof szGroups) <= 0)
        return kMaxThreads;
    // A line each, "ID:CONTROLLERS:PATH": "0::/path" for v2.
    for (char *line = szGroups; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        char *pchControllers = strchr(line, ':');
        char *pchPath = pchControllers != nullptr ? strchr(pchControllers + 1, ':') : nullptr;
        if (pchPath != nullptr) {
            *pchControllers++ = *pchPath++ = '\0';
            if (strcmp(line, "0") == 0 && *pchControllers == '\0' &&
                JoinPath("/sys/fs/cgroup", pchPath, szDir, sizeof szDir) &&
                JoinPath(szDir, "cpu.max", szFile, sizeof szFile) &&
                ReadWholeFile(szFile, szQuota, sizeof szQuota) > 0) {
                const char *pchPeriod = strchr(szQuota, ' ');
                return CoresOfQuota(szQuota, pchPeriod != nullptr ? pchPeriod + 1 : nullptr);
            }
            for (const char *szMount : kV1Mounts)
                if (HasItem(pchControllers, "cpu") && JoinPath(szMount, pchPath, szDir, sizeof szDir) &&
                    JoinPath(szDir, "cpu.cfs_quota_us", szFile, sizeof szFile) &&
                    ReadWholeFile(szFile, szQuota, sizeof szQuota) > 0 &&
                    JoinPath(szDir, "cpu.cfs_period_us", szFile, sizeof szFile) &&
                    ReadWholeFile(szFile, szPeriod, sizeof szPeriod) > 0)
                    return szQuota[0] == '-' ? kMaxThreads : CoresOfQuota(szQuota, szPeriod);
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    return kMaxThreads;
}

int CoresToUse()
{
    cpu_set_t set;
    int cCores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    int cQuota = CoresOfCgroup();
    cCores = cQuota < cCores ? cQuota : cCores;
    // Each thread's lookups hold a few descriptors at once: where the
    // process may open few, one lookup at a time holds the fewest.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kDescriptorsKept + 2 * kDescriptorsPerThread)
        return 1;
    rlim_t cRoom = (limit.rlim_cur - kDescriptorsKept) / kDescriptorsPerThread;
    cCores = cRoom < static_cast<rlim_t>(cCores) ? static_cast<int>(cRoom) : cCores;
    return cCores < kMaxThreads ? cCores : kMaxThreads;
}

// Starts the threads for the list, where they pay; false where they do not,
// or none could be made.
bool StartThreads(const DWORD *aProcesses, DWORD cProcesses, const TCHAR *szName)
{
    g_bStarted = true;
    int cCores = cProcesses >= kThreadsPayFrom ? CoresToUse() : 1;
    if (cCores < 2)
        return false;
    g_scan.cChunks = (cProcesses + kChunk - 1) / kChunk;
    g_scan.aChunks = static_cast<Chunk *>(GrowBlock(nullptr, g_scan.cChunks * sizeof(Chunk)));
    if (g_scan.aChunks == nullptr)
        return false;
    memset(g_scan.aChunks, 0, g_scan.cChunks * sizeof(Chunk));
    g_scan.aProcesses = aProcesses;
    g_scan.cProcesses = cProcesses;
    g_scan.szName = szName;
    g_scan.iFirstNamedChunk = kNoIndex;
    // What the threads share, read before they start: our own rights.
    MayTakeIdentities();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (int i = 0; i < cCores; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, LookUpChunks, nullptr) != 0)
            break;
        ++g_cThreads;
    }
    pthread_attr_destroy(&attr);
    return g_cThreads > 0;
}

// How a wait for a chunk ended.
enum ChunkWait { kChunkDone, kChunkLeft, kTimeOver };

// Waits, a little at a time, until the chunk is done; or until it is past
// a match, where no thread need look at it, and none may; or where bTimed,
// until the scan's time is over.
ChunkWait WaitForChunk(DWORD iChunk, BOOL bTimed)
{
    for (long pauseUs = 20; !__atomic_load_n(&g_scan.aChunks[iChunk].bDone, __ATOMIC_ACQUIRE);
         pauseUs = pauseUs < 1000 ? 2 * pauseUs : pauseUs) {
        if (iChunk > Load(&g_scan.iFirstNamedChunk))
            return kChunkLeft;
        if (bTimed && IsScanTimeOver())
            return kTimeOver;
        struct timespec rest = {0, pauseUs * 1000};
        nanosleep(&rest, nullptr);
    }
    return kChunkDone;
}

} // namespace

DWORD NextCandidate(const DWORD *aProcesses, DWORD cProcesses, const TCHAR *szName, DWORD iFrom, BOOL bTimed)
{
    if (!g_bStarted && !StartThreads(aProcesses, cProcesses, szName))
        g_cThreads = 0;
    if (g_cThreads == 0 || iFrom >= cProcesses)
        return iFrom;
    for (DWORD iChunk = iFrom / kChunk; iChunk < g_scan.cChunks; ++iChunk) {
        const DWORD iFirst = iChunk * kChunk > iFrom ? iChunk * kChunk : iFrom;
        ChunkWait wait = WaitForChunk(iChunk, bTimed);
        if (wait == kTimeOver) {
            // What is not looked up by now cannot be told.
            __atomic_store_n(&g_scan.bOver, 1, __ATOMIC_RELEASE);
            g_bAnyUntold = TRUE;
            return cProcesses;
        }
        // Where the threads' lookups stopped short, which only a match that
        // the driver found gone makes it reach, the driver looks for
        // itself.
        const Chunk &chunk = g_scan.aChunks[iChunk];
        const DWORD iEnd = (iChunk + 1) * kChunk < cProcesses ? (iChunk + 1) * kChunk : cProcesses;
        if (wait == kChunkLeft)
            return iFirst;
        if (chunk.iUntold != kNoIndex && chunk.iUntold >= iFirst)
            return chunk.iUntold;
        if (chunk.iNamed != kNoIndex && chunk.iNamed >= iFirst)
            return chunk.iNamed;
        if (chunk.iStop < iEnd)
            return chunk.iStop > iFirst ? chunk.iStop : iFirst;
    }
    __atomic_store_n(&g_scan.bOver, 1, __ATOMIC_RELEASE);
    return cProcesses;
}
