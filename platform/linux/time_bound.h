// How long the Linux tool takes at most to answer (time_bound.cpp), the
// bound the docs give: a scan of the largest host, and the wait for the
// end of the process that /k ends. A scan costs about 25 us a process here
// (0.7 s for 28,000), so 2.5 s for 100,000; what the wait leaves the scan
// is ten times that, for a loaded host.
#ifndef TASKPROBE_LINUX_TIME_BOUND_H
#define TASKPROBE_LINUX_TIME_BOUND_H

#include "process_access.h"

const long long kAnswerBoundMs = 30000;
const long long kScanBoundMs = kAnswerBoundMs - kTerminationWaitMs;

#endif
