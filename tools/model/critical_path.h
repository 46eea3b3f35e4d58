// What stood between the program's start and its end: the critical path, walked back from the
// thread that ran last, as Trace Compass and Perfetto walk theirs. Where a thread ran, the path is
// that thread's; where it was ready, it waited for a processor; where it waited, the path goes on in
// the thread whose waking ended the wait, from the time of the waking, or stays with the thread
// where something outside the program woke it (a stop of the tracer's, which the run knows without
// the wakings). Pure, from the timelines, in one pass back through
// the slices the path crosses.
#ifndef CRITICAL_PATH_H
#define CRITICAL_PATH_H

#include <optional>
#include <vector>

#include "run.h"

namespace model {

// Walked back from the run's end (its wall time) through the threads' timelines; none where no
// thread has one.
std::optional<CriticalPath> critical_path_of(const Run &run);

// A thread's share of the path, in each state.
struct PathShare {
    pid_t thread = 0;
    Nanoseconds running = 0;
    Nanoseconds ready = 0;
    Nanoseconds waiting = 0;
    Nanoseconds total() const { return running + ready + waiting; }
};

// Each thread's share, largest first; threads of equal shares in the order they join the path.
std::vector<PathShare> shares_of(const CriticalPath &path);

// The whole path's time in each state, from the threads' shares; its thread 0.
PathShare whole_of(const std::vector<PathShare> &shares);

}  // namespace model

#endif
