// How long the Linux tool takes at most to answer (time_bound.cpp): a scan
// of the largest host, and the wait for the end of the process that /k
// ends. A scan costs about 25 us a process here (0.7 s for 28,000), so
// 2.5 s for 100,000; the bound gives it ten times that, for a loaded host.
#ifndef TASKPROBE_LINUX_TIME_BOUND_H
#define TASKPROBE_LINUX_TIME_BOUND_H

#include "process_access.h"

const long long kScanBoundMs = 25000;
const long long kAnswerBoundMs = kScanBoundMs + kTerminationWaitMs;

#endif
