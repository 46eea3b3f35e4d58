/*
 * Derives scheduling figures from the slices already in each thread's timeline: delays, changes of
 * processor, how slices ended, the longest gap and each processor's share. The entry point that
 * fills a run calls the per-thread functions for the main thread and then the others, storing
 * their results in place, and sums the processors last over them all. Timelines, gaps and wakings
 * must therefore be complete beforehand. A thread with no timeline gives an empty result and adds
 * nothing to the shares.
 */
#include "schedule.h"

#include <algorithm>
#include <map>

namespace model {
namespace {

// Whether a gap of the thread's lies between `from` and `to`: what it did then is not known.
bool gap_between(const std::vector<RecordGap> &gaps, Nanoseconds from, Nanoseconds to)
{
    // Both comparisons are strict, so a gap that only touches an end of the stretch does not
    // count.
    return std::any_of(gaps.begin(), gaps.end(),
                       [&](const RecordGap &gap) { return gap.start < to && gap.end > from; });
}

// The element at `rank` (from 1) of the sorted `lengths`.
Nanoseconds ranked(const std::vector<Nanoseconds> &lengths, std::size_t rank)
{
    // The clamp needs at least one length, so callers check for an empty list first.
    return lengths[std::clamp<std::size_t>(rank, 1, lengths.size()) - 1];
}

}  // namespace

// Walks neighbouring slices and hands `take` each delay in time order. The cursor into `woken`
// only moves forward, which relies on its entries being in ascending order of slice.
void for_each_delay(const ThreadFigures &thread, const std::function<void(const Delay &)> &take)
{
    if (!thread.timeline) {
        return;
    }
    const Slices &slices = *thread.timeline;
    auto woken = thread.woken.begin();
    for (std::size_t at = 1; at < slices.size(); ++at) {
        const Slice &before = slices[at - 1];
        std::optional<Delay> delay;
        if (before.ended_by == SliceEnd::preempted) {
            delay = Delay{at, before.end, DelaysCounted::preemptions};
        } else if (before.ended_by == SliceEnd::waited) {
            while (woken != thread.woken.end() && woken->slice < at) {
                ++woken;
            }
            // A waking recorded without its time gives no delay, as there is no moment to count
            // from.
            if (woken != thread.woken.end() && woken->slice == at && woken->at) {
                delay = Delay{at, *woken->at, DelaysCounted::wakings};
            }
        }
        // Tested from the end of the slice before, not from the waking, so records lost during the
        // wait also drop the delay.
        if (delay && !gap_between(thread.gaps, before.end, slices[at].start)) {
            take(*delay);
        }
    }
}

std::optional<DelaySummary> delays_of(const ThreadFigures &thread, bool wakings_recorded)
{
    if (!thread.timeline) {
        return std::nullopt;
    }
    DelaySummary summary;
    summary.counted = wakings_recorded ? DelaysCounted::wakings : DelaysCounted::preemptions;
    std::vector<Nanoseconds> lengths;
    std::uint64_t after_waits = 0;
    for_each_delay(thread, [&](const Delay &delay) {
        const Nanoseconds length = (*thread.timeline)[delay.slice].start - delay.ready;
        // The empty test lets a first delay of zero set `largest_from`; on a tie the earliest
        // stays.
        if (lengths.empty() || length > summary.largest) {
            summary.largest = length;
            summary.largest_from = delay.ready;
        }
        lengths.push_back(length);
        summary.total += length;
        after_waits += delay.since == DelaysCounted::wakings ? 1U : 0U;
    });
    if (wakings_recorded) {
        const auto waited = static_cast<std::uint64_t>(thread.woken.size());
        // Wakings with no known time, or dropped for a gap, are left in this difference; the
        // minimum keeps the unsigned subtraction from wrapping.
        summary.uncounted = waited - std::min(waited, after_waits);
    }
    summary.count = lengths.size();
    if (!lengths.empty()) {
        std::sort(lengths.begin(), lengths.end());
        // The lower middle for an even count: 4 lengths give rank 2, 5 give rank 3.
        summary.median = ranked(lengths, (lengths.size() + 1) / 2);
        // Rounds 99% of the count up in whole numbers: 10 lengths give rank 10, 200 give rank 198.
        summary.p99 = ranked(lengths, (lengths.size() * 99 + 99) / 100);
    }
    return summary;
}

std::optional<std::uint64_t> migrations_of(const ThreadFigures &thread)
{
    if (!thread.timeline) {
        return std::nullopt;
    }
    const Slices &slices = *thread.timeline;
    std::uint64_t moves = 0;
    for (std::size_t at = 1; at < slices.size(); ++at) {
        // Processors 0, 1, 1, 0 count as two moves.
        moves += slices[at].processor != slices[at - 1].processor ? 1U : 0U;
    }
    return moves;
}

std::vector<ProcessorShare> processor_shares(const std::vector<const ThreadFigures *> &threads)
{
    // An ordered map, so the shares come out by ascending processor number.
    std::map<int, ProcessorShare> by_processor;
    for (const ThreadFigures *thread : threads) {
        if (!thread->timeline) {
            continue;
        }
        for (const Slice &slice : *thread->timeline) {
            ProcessorShare &share = by_processor[slice.processor];
            share.processor = slice.processor;
            share.time += slice.end - slice.start;
            ++share.slices;
        }
    }
    std::vector<ProcessorShare> shares;
    for (const auto &[processor, share] : by_processor) {
        shares.push_back(share);
    }
    return shares;
}

std::optional<Gap> longest_gap(const ThreadFigures &thread)
{
    std::optional<Gap> longest;
    if (!thread.timeline) {
        return longest;
    }
    const Slices &slices = *thread.timeline;
    for (std::size_t next = 1; next < slices.size(); ++next) {
        // Points into the thread's own timeline, so the result must not outlive it.
        const Gap gap{slices[next - 1].end, slices[next].start, &slices[next - 1]};
        if (!longest || gap.end - gap.start > longest->end - longest->start) {
            longest = gap;
        }
    }
    return longest;
}

std::map<std::pair<SliceEnd, std::uint16_t>, std::uint64_t> ends_of(const ThreadFigures &thread)
{
    std::map<std::pair<SliceEnd, std::uint16_t>, std::uint64_t> ends;
    if (thread.timeline) {
        for (const Slice &slice : *thread.timeline) {
            // The reason copied first: a slice is packed, and no reference may bind to its fields.
            ++ends[{slice.ended_by, std::uint16_t{slice.reason}}];
        }
    }
    return ends;
}

void add_schedule_figures(Run &run, bool wakings_recorded)
{
    std::vector<const ThreadFigures *> every_thread;
    const auto add = [&](ThreadFigures &thread) {
        thread.delays = delays_of(thread, wakings_recorded);
        thread.migrations = migrations_of(thread);
        thread.ends = ends_of(thread);
        // These pointers hold because `run.threads` is not resized before the shares are summed.
        every_thread.push_back(&thread);
    };
    if (run.main_thread) {
        add(*run.main_thread);
    }
    for (ThreadFigures &thread : run.threads) {
        add(thread);
    }
    run.processors = processor_shares(every_thread);
}

}  // namespace model
