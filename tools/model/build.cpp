#include "build.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "critical_path.h"
#include "locks.h"
#include "other_tasks.h"
#include "reasons.h"
#include "schedule.h"
#include "thread_timeline.h"
#include "wait_sites.h"

namespace model {
namespace {

using capture::Capture;
using capture::CapturedThread;
using capture::RecordedThread;

// The kernel ends a thread's switch records in its exit path, before what it runs on its way out
// (freeing its memory, its files), so the end of its last slice is where it was last seen: its
// death as the tracer saw it, later still for a thread whose death waited on its process's other
// threads. The processor time the kernel counted it, read at its death, is exact: the last slice
// is as long as that leaves after the others, where that is less.
void end_as_the_kernel_counted(Slices &slices, double cpu_ms)
{
    if (slices.empty() || slices.back().ended_by != SliceEnd::exited) {
        return;
    }
    Nanoseconds earlier = 0;
    for (auto slice = slices.begin(); slice != std::prev(slices.end()); ++slice) {
        earlier += slice->end - slice->start;
    }
    Slice &last = slices.back();
    const auto counted = static_cast<Nanoseconds>(cpu_ms * nanoseconds_per_millisecond);
    last.end = std::clamp(last.start + counted - earlier, last.start, last.end);
}

// Why a slice ended, from the switch that ended it; none where the switches' stacks are not named.
using ReasonOf = std::function<std::uint16_t(const Switch &)>;

// The slices the kernel counted from `before`, as a thread's timeline began, to `at_end`.
std::uint64_t counted_since(std::uint64_t at_end, std::uint64_t before)
{
    return at_end > before ? at_end - before : 0;
}

// `wakings_recorded`: where the wakings were.
ThreadFigures built(CapturedThread captured, const Capture &capture, const ReasonOf &reason_of, bool wakings_recorded)
{
    ThreadFigures figures;
    static_cast<capture::ThreadCounts &>(figures) = std::move(captured.counts);
    if (!captured.recorded) {
        return figures;
    }
    const std::uint64_t start_ns = capture.start_ns;
    const auto since_start = [start_ns](std::uint64_t ns) {
        return static_cast<Nanoseconds>(ns) - static_cast<Nanoseconds>(start_ns);
    };
    RecordedThread &recorded = *captured.recorded;
    ThreadTimeline timeline =
        timeline_of(recorded.switches, capture.lost, recorded.exit_ns,
                    counted_since(figures.slices, recorded.slices_before), since_start, reason_of);
    // Its switches are done with: freed before the next thread's slices are made.
    Switches().swap(recorded.switches);
    if (wakings_recorded) {
        figures.woken = woken_of(timeline.slices, recorded.wakings, since_start);
    }
    for (const std::uint64_t at : recorded.let_go) {
        figures.let_go.push_back(since_start(at));
    }
    for (const std::uint64_t at : recorded.waiting_for_a_child) {
        figures.waiting_for_a_child.push_back(since_start(at));
    }
    for (const capture::Migration &migration : recorded.migrations) {
        figures.moved.push_back({since_start(migration.time_ns), migration.to});
    }
    for (capture::Rename &rename : recorded.renames) {
        figures.renamed.push_back({since_start(rename.time_ns), std::move(rename.name), rename.exec});
    }
    // Where records were lost, the slices do not add up to the kernel's time.
    if (timeline.gaps.empty()) {
        end_as_the_kernel_counted(timeline.slices, figures.cpu_ms - recorded.cpu_ms_before);
    }
    figures.timeline = std::move(timeline.slices);
    figures.gaps = std::move(timeline.gaps);
    figures.slices_before_timeline = recorded.slices_before;
    figures.cpu_ms_before_timeline = recorded.cpu_ms_before;
    return figures;
}

// Where the kernel's stacks were refused, a sampled wait's slice ends for the reason its system
// call, its descriptor and its state give, or else the kernel function its thread slept in, by the
// rules of a stack's: so an unprivileged run names the waits it sampled, as a privileged one does.
void add_reasons_of_the_sampled_waits(Run &run, std::vector<capture::Descriptor> streams)
{
    if (run.wait_sites.empty()) {
        return;
    }
    std::vector<std::vector<std::string>> channels{{}};
    std::vector<capture::LeavingState> states{{}};
    for (const WaitSite &site : run.wait_sites) {
        channels.push_back({site.kernel_function});
        states.push_back(site.state);
    }
    StackReasons reasons(channels, std::move(states), std::move(streams));
    const auto read = [&reasons](ThreadFigures &thread) {
        for (const SampledWait &wait : thread.sampled_waits) {
            // A stack's number is 16 bits: sites beyond are left without.
            if (!wait.after_slice || wait.site + 1 > std::numeric_limits<std::uint16_t>::max()) {
                continue;
            }
            Slice &slice = (*thread.timeline)[*wait.after_slice];
            if (slice.ended_by == SliceEnd::waited && slice.reason == 0) {
                slice.reason = reasons.reason_of(static_cast<std::uint16_t>(wait.site + 1), false, false);
            }
        }
    };
    if (run.main_thread && run.main_thread->timeline) {
        read(*run.main_thread);
    }
    for (ThreadFigures &thread : run.threads) {
        if (thread.timeline) {
            read(thread);
        }
    }
    run.reasons = reasons.reasons();
    run.stacks = std::move(channels);
    run.reasons_from_wait_sites = true;
}

}  // namespace

Run build_run(Capture capture)
{
    Run run;
    static_cast<capture::RunFacts &>(run) = std::move(static_cast<capture::RunFacts &>(capture));
    for (const capture::LostRecords &records : capture.lost) {
        run.lost_switch_records += records.count;
    }
    run.reasons_unavailable = capture.stacks_unavailable;
    run.wakers_unavailable = std::move(capture.wakers_unavailable);
    run.arrivals = std::move(capture.arrivals);
    run.processes = std::move(capture.processes);
    std::optional<StackReasons> reasons;
    ReasonOf reason_of;
    if (run.reasons_unavailable.empty()) {
        run.stacks = std::move(capture.stacks);
        reasons.emplace(run.stacks, std::move(capture.leaving_states), capture.streams);
        reason_of = [&reasons](const Switch &change) {
            return reasons->reason_of(change.stack, change.preempted, change.to_the_woken);
        };
    }
    const bool wakings_recorded = run.wakers_unavailable.empty();
    if (capture.main_thread) {
        run.main_thread = built(std::move(*capture.main_thread), capture, reason_of, wakings_recorded);
    }
    // Reserved, as growing would copy every timeline: a deque's move may throw, so vector copies.
    run.threads.reserve(capture.threads.size());
    for (CapturedThread &thread : capture.threads) {
        run.threads.push_back(built(std::move(thread), capture, reason_of, wakings_recorded));
    }
    if (reasons) {
        run.reasons = reasons->reasons();
    }
    add_wait_sites(run, capture);
    add_locks(run, capture);
    if (!reasons) {
        add_reasons_of_the_sampled_waits(run, std::move(capture.streams));
    }
    add_schedule_figures(run, wakings_recorded);
    add_other_tasks(run, capture);
    run.critical_path = critical_path_of(run);
    add_wait_classes(run, capture);
    return run;
}

}  // namespace model
