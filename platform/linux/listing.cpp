// Listing the processes: the numeric entries of /proc, in the kernel's order.
#include "linux_process.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

pid_t linux_process::g_pidScanner = 0;
pid_t linux_process::g_pidTool = 0;

namespace {

// The ids of the last listing, and how the last call left it: with how
// many slots, and whether they were all filled.
DWORD *g_pListed = nullptr;
DWORD g_cListed = 0;
DWORD g_cListedRoom = 0;
DWORD g_cLastSlots = 0;
bool g_bLastFull = false;

// The id that a /proc entry's name spells, or 0 when it spells none.
DWORD ParseId(const char *szName)
{
    unsigned long long id;
    return linux_process::ParseDecimal(&szName, INT32_MAX, &id) && *szName == '\0' ? static_cast<DWORD>(id) : 0;
}

bool Remember(DWORD id)
{
    if (g_cListed == g_cListedRoom) {
        DWORD cRoom = g_cListedRoom == 0 ? 1024 : 2 * g_cListedRoom;
        void *p = linux_process::GrowBlock(g_pListed, cRoom * sizeof(DWORD));
        if (p == nullptr)
            return false;
        g_pListed = static_cast<DWORD *>(p);
        g_cListedRoom = cRoom;
    }
    g_pListed[g_cListed++] = id;
    return true;
}

// Reads every numeric entry of /proc into g_pListed.
bool ReadListing()
{
    int fd = linux_process::OpenFile("/proc", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    g_cListed = 0;
    bool bOk = linux_process::IsProcWhole(fd);
    linux_process::FolderEntries entries;
    linux_process::BeginEntries(&entries, fd);
    for (const char *szName; bOk && (szName = linux_process::NextEntry(&entries)) != nullptr;) {
        DWORD id = ParseId(szName);
        bOk = id == 0 || id == static_cast<DWORD>(linux_process::g_pidScanner) || Remember(id);
    }
    bOk = bOk && !entries.bFailed;
    close(fd);
    if (bOk)
        linux_process::ReadKernelThreads();
    return bOk;
}

} // namespace

// A call with more room right after one that came back full is the caller
// asking again for a list that did not fit: it gets the rest of the
// listing already read rather than a new one, since on /proc a listing
// costs nearly as much as reading every process's name.
BOOL EnumProcesses(DWORD *lpidProcess, DWORD cb, DWORD *lpcbNeeded)
{
    const DWORD cSlots = cb / sizeof(DWORD);
    bool bAgain = g_bLastFull && cSlots > g_cLastSlots;
    g_bLastFull = false;
    if (!bAgain && !ReadListing())
        return FALSE;
    DWORD n = g_cListed < cSlots ? g_cListed : cSlots;
    memcpy(lpidProcess, g_pListed, n * sizeof(DWORD));
    g_cLastSlots = cSlots;
    g_bLastFull = n == cSlots;
    *lpcbNeeded = n * sizeof(DWORD);
    return TRUE;
}
