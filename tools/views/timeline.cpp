/*
 * Merges the slices of several threads into one sequence by start time, and answers lookups that
 * tie threads, output lines and times together. The merge keeps a heap with one cursor per thread;
 * the constructor fills it, and each call of next takes the earliest slice and moves that thread's
 * cursor on. It relies on slices and gaps being in time order within a thread.
 */
#include "timeline.h"

#include <algorithm>

namespace views {

std::map<pid_t, std::size_t> places_by_id(const std::vector<NamedThread> &threads)
{
    std::map<pid_t, std::size_t> places;
    for (std::size_t at = 0; at < threads.size(); ++at) {
        // If two threads share an id, the later one in the list wins.
        places[threads[at].figures->id] = at;
    }
    return places;
}

SlicesInTimeOrder::SlicesInTimeOrder(const std::vector<NamedThread> &threads) : threads_(threads)
{
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
        const model::ThreadFigures &figures = *threads[thread].figures;
        // Threads without slices get no cursor, so later and next can read a cursor's slice
        // without checking.
        if (figures.timeline && !figures.timeline->empty()) {
            places_.push_back({thread, 0, 0});
            size_ += figures.timeline->size();
        }
    }
    // A standard heap keeps its greatest element in front; ordering by later puts the earliest
    // slice there.
    std::make_heap(places_.begin(), places_.end(), [this](const Place &a, const Place &b) { return later(a, b); });
}

bool SlicesInTimeOrder::later(const Place &one, const Place &other) const
{
    const model::Nanoseconds one_start = (*threads_[one.thread].figures->timeline)[one.slice].start;
    const model::Nanoseconds other_start = (*threads_[other.thread].figures->timeline)[other.slice].start;
    // Equal starts go by thread index, so the sequence is the same each time: with both at 50,
    // thread 1 comes before thread 2.
    return one_start != other_start ? one_start > other_start : one.thread > other.thread;
}

std::optional<TimedSlice> SlicesInTimeOrder::next()
{
    if (places_.empty()) {
        return std::nullopt;
    }
    const auto order = [this](const Place &a, const Place &b) { return later(a, b); };
    // Moves the earliest cursor to the back, outside the heap, where it can be advanced without
    // upsetting the heap order.
    std::pop_heap(places_.begin(), places_.end(), order);
    Place &place = places_.back();
    const model::ThreadFigures &figures = *threads_[place.thread].figures;
    const model::Slice &slice = (*figures.timeline)[place.slice];
    // How long it was off a processor is known only where no gap lies between two slices.
    bool after_a_gap = false;
    // The gap cursor only moves forward, so a gap counts for the first slice that starts after it.
    // If the previous slice ended at 100 and this one starts at 160, the time off is 60, but a gap
    // starting at 120 leaves it empty.
    for (; place.gap < figures.gaps.size() && figures.gaps[place.gap].start < slice.start; ++place.gap) {
        after_a_gap = true;
    }
    // Built before the cursor advances, as it reads the current position. It points into the
    // thread's timeline, which must outlive it.
    const TimedSlice timed{place.thread, &slice,
                           place.slice > 0 && !after_a_gap ? std::optional<model::Nanoseconds>(
                                                                 slice.start - (*figures.timeline)[place.slice - 1].end)
                                                           : std::nullopt};
    if (++place.slice < figures.timeline->size()) {
        std::push_heap(places_.begin(), places_.end(), order);
    } else {
        places_.pop_back();
    }
    return timed;
}

std::optional<double> arrival_ms(const model::Run &run, std::uint64_t line)
{
    const auto arrived =
        std::lower_bound(run.arrivals.begin(), run.arrivals.end(), line,
                         [](const model::Arrival &arrival, std::uint64_t wanted) { return arrival.lines < wanted; });
    return arrived == run.arrivals.end() ? std::nullopt : std::optional<double>(arrived->ms);
}

std::uint64_t lines_before(const exercise::Account &account, std::size_t worker, std::uint64_t line)
{
    std::uint64_t lines = 0;
    for (const exercise::Turn &turn : account.turns) {
        // The line itself is not counted, so a turn that starts on it adds nothing.
        if (static_cast<std::size_t>(turn.worker) != worker || turn.first_line >= line) {
            continue;
        }
        if (turn.last_line < line) {
            lines += turn.lines;
            continue;
        }
        // A turn goes on across launch notices: those within it are not the worker's.
        const std::uint64_t notices = static_cast<std::uint64_t>(
            std::count_if(account.notice_lines.begin(), account.notice_lines.end(),
                          [&](std::uint64_t notice) { return notice > turn.first_line && notice < line; }));
        lines += line - turn.first_line - notices;
    }
    return lines;
}

}  // namespace views
