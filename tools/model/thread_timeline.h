// A thread's timeline from its recorded switches: its slices on a processor, and a gap wherever
// records may be missing; and who woke it before each slice after a wait. Pure: the records in,
// the slices out, unit-tested from tables of records.
#ifndef THREAD_TIMELINE_H
#define THREAD_TIMELINE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "records.h"
#include "run.h"

namespace model {

using capture::LostRecords;
using capture::Switch;
using capture::Switches;
using capture::Waking;

// A thread's slices from its switches, from its first switch to `exit_ns`, where it stopped at
// its exit; `counted_slices` is how many the kernel counted in that time, `since_start` turns a
// time into the run's, and `reason_of`, where given, says why each slice ended from the switch that
// ended it. Where records may be missing (a processor lost some while the thread was off one, or
// was on it; a switch without its pair; slices the kernel counted after it ended the thread's
// records on its way out), the timeline has a gap from the last time known to the next, in place
// of the slices it may hide.
struct ThreadTimeline {
    Slices slices;
    std::vector<RecordGap> gaps;
};
ThreadTimeline timeline_of(const Switches &switches, const std::vector<LostRecords> &lost, std::uint64_t exit_ns,
                           std::uint64_t counted_slices, const std::function<Nanoseconds(std::uint64_t)> &since_start,
                           const std::function<std::uint16_t(const Switch &)> &reason_of = {});

// Who woke the thread before each of its slices that follows a wait: the latest waking recorded
// between the wait's start and the slice's, or none.
std::vector<Woken> woken_of(const Slices &slices, const std::vector<Waking> &wakings,
                            const std::function<Nanoseconds(std::uint64_t)> &since_start);

}  // namespace model

#endif
