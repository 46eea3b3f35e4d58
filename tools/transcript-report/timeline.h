// What the views make of a run's timeline: the threads by the names they show, every slice in time
// order, when each line of the transcript arrived, and the moments the exercise turns on.
#ifndef TIMELINE_H
#define TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace report {

// A thread of the run with the name the views give it: "main", "worker 0" to "worker 4", and any
// further thread by the order it started in.
struct NamedThread {
    std::string name;
    const tracing::ThreadFigures *figures;
    std::optional<std::size_t> worker;  // the worker it is taken for: the n-th thread started is worker n-1
};
std::vector<NamedThread> named_threads(const transcript::Account &account, const tracing::Run &run);

// A slice, the thread it is of, and how long that thread had been off a processor before it.
struct TimedSlice {
    std::size_t thread;  // in named_threads
    const tracing::Slice *slice;
    std::optional<double> off_before_ms;  // none for a thread's first slice, or one after a gap
};
std::vector<TimedSlice> slices_in_time_order(const std::vector<NamedThread> &threads);

// When a line of the transcript (from 1) reached the reader; none if it never did.
std::optional<double> arrival_ms(const tracing::Run &run, std::uint64_t line);

// The longest time between two of a thread's slices: the main thread's sleep.
struct Gap {
    double start_ms;
    double end_ms;
};
std::optional<Gap> longest_gap(const tracing::ThreadFigures &thread);

// The start of the first of a thread's slices from which on all were on processor 0: where its pin
// had held, if it ran off processor 0 before; none when it ended elsewhere or had no slice.
std::optional<double> on_processor_zero_from(const tracing::ThreadFigures &thread);

// How many count lines a worker printed before line `line` of the transcript.
std::uint64_t lines_before(const transcript::Account &account, std::size_t worker, std::uint64_t line);

// "preempted", "waited" or "exited".
const char *slice_end_name(tracing::SliceEnd end);

}  // namespace report

#endif
