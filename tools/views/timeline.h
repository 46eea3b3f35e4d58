// What the views make of a run's timeline: the threads by the names they show, every slice in time
// order, when each line of the transcript arrived, and the moments the exercise turns on.
#ifndef TIMELINE_H
#define TIMELINE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "views.h"

namespace views {

// Where each thread stands in `threads`, by the kernel's id it started with: a waking names its
// waker by that id.
std::map<pid_t, std::size_t> places_by_id(const std::vector<NamedThread> &threads);

// A slice, the thread it is of, and how long that thread had been off a processor before it.
struct TimedSlice {
    std::size_t thread;  // in named_threads
    const model::Slice *slice;
    std::optional<model::Nanoseconds> off_before;  // none for a thread's first slice, or one after a gap
    std::optional<double> off_before_ms() const
    {
        return off_before ? std::optional<double>(model::milliseconds(*off_before)) : std::nullopt;
    }
};

// Every thread's slices in one time order, as perf sched timehist lists them, one at a time: each
// thread's are in time order already, so merging them holds a place for each thread and no more.
// Slices that start together come in the order of their threads.
class SlicesInTimeOrder {
public:
    explicit SlicesInTimeOrder(const std::vector<NamedThread> &threads);
    std::size_t size() const { return size_; }
    // The next slice; none after the last.
    std::optional<TimedSlice> next();

private:
    struct Place {
        std::size_t thread;
        std::size_t slice;
        std::size_t gap;  // the first of the thread's gaps not yet passed
    };
    bool later(const Place &one, const Place &other) const;

    const std::vector<NamedThread> &threads_;
    std::vector<Place> places_;  // a heap, the earliest first
    std::size_t size_ = 0;
};

// When a line of the transcript (from 1) reached the reader; none if it never did.
std::optional<double> arrival_ms(const model::Run &run, std::uint64_t line);

// How many count lines a worker printed before line `line` of the transcript.
std::uint64_t lines_before(const exercise::Account &account, std::size_t worker, std::uint64_t line);

}  // namespace views

#endif
