// What a thread's timeline says of the scheduler: how long it waited to run once it was ready to,
// how often it moved between processors, and what each processor gave the program. Pure, from the
// timelines alone.
#ifndef SCHEDULE_H
#define SCHEDULE_H

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "run.h"

namespace model {

// A slice the thread waited for once ready to run: it was ready from `ready`, after a preemption,
// or after the waking that ended its wait.
struct Delay {
    std::size_t slice;
    Nanoseconds ready;
    DelaysCounted since;
};

// Each delay of a thread with a timeline, in order: after each preemption, and after each wait
// whose waking is in `woken`. None across a gap, where records were lost.
void for_each_delay(const ThreadFigures &thread, const std::function<void(const Delay &)> &take);

// The summary of a thread's delays; none where it has no timeline. `wakings_recorded`: whether the
// wakings were, so that delays after waits count.
std::optional<DelaySummary> delays_of(const ThreadFigures &thread, bool wakings_recorded);

// How often the thread's next slice was on another processor; none where it has no timeline.
std::optional<std::uint64_t> migrations_of(const ThreadFigures &thread);

// A time between two of a thread's slices, and the slice that ended as it began.
struct Gap {
    Nanoseconds start;
    Nanoseconds end;
    const Slice *before;
    double start_ms() const { return milliseconds(start); }
    double end_ms() const { return milliseconds(end); }
};

// The longest time between two of a thread's slices; none where it has fewer than two.
std::optional<Gap> longest_gap(const ThreadFigures &thread);

// What each processor gave the threads, in the processors' order.
std::vector<ProcessorShare> processor_shares(const std::vector<const ThreadFigures *> &threads);

// How many of the thread's slices ended each way and for each reason.
std::map<std::pair<SliceEnd, std::uint16_t>, std::uint64_t> ends_of(const ThreadFigures &thread);

// All of the above, made for every thread of `run` and for the run, from its timelines: as the run
// is built, and as it is read back.
void add_schedule_figures(Run &run, bool wakings_recorded);

}  // namespace model

#endif
