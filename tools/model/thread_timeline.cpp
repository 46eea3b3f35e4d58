#include "thread_timeline.h"

#include <algorithm>
#include <map>
#include <optional>

namespace model {

namespace {

struct Span {
    std::uint64_t from;
    std::uint64_t to;
};

// Spans sorted by their start, none overlapping another, merged where they touch.
std::vector<Span> merged(std::vector<Span> spans)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.from < b.from; });
    std::vector<Span> result;
    for (const Span &span : spans) {
        if (!result.empty() && span.from <= result.back().to) {
            result.back().to = std::max(result.back().to, span.to);
        } else {
            result.push_back(span);
        }
    }
    return result;
}

// The first of `spans` (merged) that ends after `from`: the first that can overlap a span from it.
std::vector<Span>::const_iterator first_ending_after(const std::vector<Span> &spans, std::uint64_t from)
{
    return std::partition_point(spans.begin(), spans.end(), [from](const Span &span) { return span.to <= from; });
}

bool overlaps_any(const std::vector<Span> &spans, std::uint64_t from, std::uint64_t to)
{
    const auto first = first_ending_after(spans, from);
    return first != spans.end() && first->from < to;
}

}  // namespace

ThreadTimeline timeline_of(const Switches &switches, const std::vector<LostRecords> &lost, std::uint64_t exit_ns,
                           std::uint64_t counted_slices, const std::function<Nanoseconds(std::uint64_t)> &since_start,
                           const std::function<std::uint16_t(const Switch &)> &reason_of)
{
    // Where records were lost, on each processor and on any.
    std::map<int, std::vector<Span>> lost_by_processor;
    std::vector<Span> all_lost;
    for (const LostRecords &records : lost) {
        lost_by_processor[records.processor].push_back({records.from_ns, records.to_ns});
        all_lost.push_back({records.from_ns, records.to_ns});
    }
    for (auto &[processor, spans] : lost_by_processor) {
        spans = merged(std::move(spans));
    }
    all_lost = merged(std::move(all_lost));
    const auto lost_on = [&](int processor, std::uint64_t from, std::uint64_t to) {
        const auto found = lost_by_processor.find(processor);
        return found != lost_by_processor.end() && overlaps_any(found->second, from, to);
    };
    // The start of the last span of records lost on `processor` that began before `before`.
    const auto last_lost_on = [&](int processor, std::uint64_t before) -> std::optional<std::uint64_t> {
        const auto found = lost_by_processor.find(processor);
        if (found == lost_by_processor.end()) {
            return std::nullopt;
        }
        const std::vector<Span> &spans = found->second;
        const auto after =
            std::partition_point(spans.begin(), spans.end(), [before](const Span &span) { return span.from < before; });
        return after == spans.begin() ? std::nullopt : std::optional<std::uint64_t>(std::prev(after)->from);
    };

    // One walk through the switches, giving each slice whose records can all be there, with the
    // time it ran, and each span in which records may be missing. It is walked twice, so that no
    // slice is held before it is known to stand clear of every gap.
    const auto walk = [&](const auto &on_slice, const auto &on_unknown) {
        const auto slice = [&](const Switch &in, std::uint64_t to, int out_processor, SliceEnd end,
                               std::uint16_t reason) {
            if (out_processor != in.processor || lost_on(in.processor, in.time_ns, to)) {
                on_unknown(in.time_ns, to);
            } else {
                on_slice(Span{in.time_ns, to},
                         Slice{since_start(in.time_ns), since_start(to), in.processor, end, reason});
            }
        };
        bool running = false;
        Switch in;
        std::uint64_t off_since = switches.empty() ? 0 : switches.front().time_ns;
        for (const Switch &change : switches) {
            if (change.in && running) {
                on_unknown(in.time_ns, change.time_ns);  // its switch out is missing
            } else if (change.in) {
                // Off a processor, it may have run wherever records were lost meanwhile.
                for (auto span = first_ending_after(all_lost, off_since);
                     span != all_lost.end() && span->from < change.time_ns; ++span) {
                    on_unknown(std::max(off_since, span->from), std::min(change.time_ns, span->to));
                }
            } else if (running) {
                slice(in, change.time_ns, change.processor, change.preempted ? SliceEnd::preempted : SliceEnd::waited,
                      reason_of ? reason_of(change) : 0);
            } else if (&change != &switches.front()) {
                on_unknown(off_since, change.time_ns);  // its switch in is missing
            } else if (const std::optional<std::uint64_t> lost_from = last_lost_on(change.processor, change.time_ns)) {
                on_unknown(*lost_from, change.time_ns);  // its switch in may be among them
            }
            // Otherwise a first switch out ends the slice the thread was in as its timeline began, as
            // at a stop the tracer heard of before the thread left its processor: a slice the kernel
            // counted before the timeline.
            running = change.in;
            if (change.in) {
                in = change;
            } else {
                off_since = change.time_ns;
            }
        }
        if (running) {
            slice(in, std::max(in.time_ns, exit_ns), in.processor, SliceEnd::exited, 0);
        }
    };

    // First the gaps, and which slice is the thread's last while it is known: that one ended at
    // its exit.
    std::vector<Span> unknown;
    std::size_t slices = 0;
    std::optional<std::size_t> last_known;
    std::optional<Span> running_at_exit;
    walk(
        [&](const Span &span, const Slice &slice) {
            last_known = slices++;
            running_at_exit = slice.ended_by == SliceEnd::exited ? std::optional<Span>(span) : std::nullopt;
        },
        [&](std::uint64_t from, std::uint64_t to) {
            unknown.push_back({from, to});
            last_known.reset();
        });
    // The kernel may end a thread's records on its way out, before its last switches: where it
    // counted slices that no record holds, the one it was in as its records ended is not known whole.
    if (unknown.empty() && running_at_exit && slices < counted_slices) {
        unknown.push_back(*running_at_exit);
        last_known.reset();
    }
    const std::vector<Span> gaps = merged(std::move(unknown));
    std::vector<std::uint64_t> lost_in_gap(gaps.size(), 0);
    for (const LostRecords &records : lost) {
        for (auto gap = first_ending_after(gaps, records.from_ns); gap != gaps.end() && gap->from < records.to_ns;
             ++gap) {
            lost_in_gap[static_cast<std::size_t>(gap - gaps.begin())] += records.count;
        }
    }
    ThreadTimeline timeline;
    for (std::size_t at = 0; at < gaps.size(); ++at) {
        timeline.gaps.push_back({since_start(gaps[at].from), since_start(gaps[at].to), lost_in_gap[at]});
    }
    // Then the slices clear of every gap.
    std::size_t next = 0;
    walk(
        [&](const Span &span, Slice slice) {
            if (last_known == next++) {
                slice.ended_by = SliceEnd::exited;
            }
            if (!overlaps_any(gaps, span.from, span.to)) {
                timeline.slices.push_back(slice);
            }
        },
        [](std::uint64_t, std::uint64_t) {});
    return timeline;
}

std::vector<Woken> woken_of(const Slices &slices, const std::vector<Waking> &wakings,
                            const std::function<Nanoseconds(std::uint64_t)> &since_start)
{
    std::vector<Woken> woken;
    auto next = wakings.begin();
    for (std::size_t slice = 1; slice < slices.size(); ++slice) {
        if (slices[slice - 1].ended_by != SliceEnd::waited) {
            continue;
        }
        // The latest waking in the wait: one by the program's own thread comes last where another,
        // in an interrupt, came before it. Or one as it was leaving: a waking may begin once the
        // thread is off its run queue, before the record of its switch out is written; it is taken
        // as of the wait's start.
        std::optional<Waking> latest;
        std::optional<Waking> as_it_left;
        for (; next != wakings.end() && since_start(next->time_ns) <= slices[slice].start; ++next) {
            const Nanoseconds at = since_start(next->time_ns);
            if (at >= slices[slice - 1].end) {
                latest = *next;
            } else if (at >= slices[slice - 1].start) {
                as_it_left = *next;
            }
        }
        const auto at = [&](const Waking &waking) {
            return std::max(since_start(waking.time_ns), slices[slice - 1].end);
        };
        if (!latest) {
            latest = as_it_left;
        }
        woken.push_back(latest ? Woken{slice, latest->waker, at(*latest), latest->processor}
                               : Woken{slice, 0, std::nullopt, -1});
    }
    return woken;
}

}  // namespace model
