// The time a run has run. A caller may stop the tool (Ctrl-Z) and let it go
// on much later (fg): the time it was stopped is none of its own, and a
// bound that counted it would answer 2 for a run that took a moment. No
// clock leaves a stop out, but every stop ends in a SIGCONT, which the
// tool keeps blocked so that it waits to be taken: so time is counted in
// slices, and a slice in which a SIGCONT came counts as stopped, wholly.
#include "linux_process.h"
#include "time_bound.h"

#include <signal.h>
#include <time.h>

namespace linux_process {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void StartClock(RunClock *clock)
{
    clock->lastMs = NowMs();
    clock->runMs = 0;
}

void CountSlice(RunClock *clock, bool bStopped)
{
    long long nowMs = NowMs();
    if (!bStopped)
        clock->runMs += nowMs - clock->lastMs;
    clock->lastMs = nowMs;
}

bool TakeContinue()
{
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    struct timespec now = {0, 0};
    return sigtimedwait(&cont, nullptr, &now) == SIGCONT;
}

namespace {

// The scan's own clock, where the scan is timed: in the process that the
// tool runs it in.
bool g_bScanTimed = false;
RunClock g_scanClock;

} // namespace

void StartScanClock()
{
    g_bScanTimed = true;
    StartClock(&g_scanClock);
}

} // namespace linux_process

using namespace linux_process;

// Looked at between lookups and before an end, each of which may have
// waited long on a read: a slice ends where one has run its length.
BOOL IsScanTimeOver(void)
{
    if (!g_bScanTimed)
        return FALSE;
    if (NowMs() - g_scanClock.lastMs >= kTimeSliceMs)
        CountSlice(&g_scanClock, TakeContinue());
    return g_scanClock.runMs > kScanBoundMs;
}
