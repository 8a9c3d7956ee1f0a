// How long the Linux tool takes at most to answer (time_bound.cpp), the
// bound the docs give, counted in the time it runs (run_time.cpp): a scan
// of the largest host, and the wait for the end of the process that /k
// ends. A scan costs about 25 us a process here (0.7 s for 28,000), so
// 2.5 s for 100,000; what the wait leaves the scan is ten times that, for
// a loaded host. With /k the scan keeps to that share: what it finds after
// it is not ended, since its end could not be waited for in time.
#ifndef TASKPROBE_LINUX_TIME_BOUND_H
#define TASKPROBE_LINUX_TIME_BOUND_H

#include "process_access.h"

const long long kAnswerBoundMs = 30000;
// The slices that time is counted in; the time of one in which the tool
// was stopped is lost to the bound, no more.
const long long kTimeSliceMs = 100;
// A slice is left for the answer of a wait that took all its time to
// reach the tool.
const long long kScanBoundMs = kAnswerBoundMs - kTerminationWaitMs - kTimeSliceMs;

#endif
