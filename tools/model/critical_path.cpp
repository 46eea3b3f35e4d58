#include "critical_path.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace model {
namespace {

// The run's threads by id; a reused id has a thread for each time it was given.
class Threads {
public:
    explicit Threads(const Run &run)
    {
        if (run.main_thread) {
            add(*run.main_thread);
        }
        for (const ThreadFigures &thread : run.threads) {
            add(thread);
        }
    }

    // The thread of that id whose timeline had begun by `at`, or the first of that id.
    const ThreadFigures *at(pid_t id, Nanoseconds at) const
    {
        const auto found = by_id_.find(id);
        if (found == by_id_.end()) {
            return nullptr;
        }
        const ThreadFigures *chosen = found->second.front();
        for (const ThreadFigures *thread : found->second) {
            if (thread->timeline->front().start < at) {
                chosen = thread;
            }
        }
        return chosen;
    }

    const std::vector<const ThreadFigures *> &all() const { return all_; }

private:
    void add(const ThreadFigures &thread)
    {
        if (thread.timeline && !thread.timeline->empty()) {
            by_id_[thread.id].push_back(&thread);
            all_.push_back(&thread);
        }
    }

    std::unordered_map<pid_t, std::vector<const ThreadFigures *>> by_id_;
    std::vector<const ThreadFigures *> all_;
};

// The slice after the last that began before `time`: begin() where none did.
Slices::const_iterator after_the_last_begun_before(const Slices &slices, Nanoseconds time)
{
    return std::lower_bound(slices.begin(), slices.end(), time,
                            [](const Slice &slice, Nanoseconds at) { return slice.start < at; });
}

// The walk back: `thread` is on the path up to `now`, and each step takes the path further back
// from there, adding what it crossed.
class Walk {
public:
    Walk(const Run &run, const Threads &threads) : run_(run), threads_(threads)
    {
        for (const ThreadFigures *thread : threads.all()) {
            const Nanoseconds end = thread->timeline->back().end;
            auto &last = ends_[thread->process];
            if (last.thread == nullptr || end > last.at) {
                last = {end, thread};
            }
        }
    }

    CriticalPath from(const ThreadFigures &last, Nanoseconds end)
    {
        thread_ = &last;
        now_ = end;
        const Slice &final_slice = last.timeline->back();
        add(PathState::waiting, final_slice.end, end, final_slice.reason);
        now_ = std::min(now_, final_slice.end);
        while (now_ > 0 && !path_.incomplete) {
            step();
        }
        std::reverse(path_.segments.begin(), path_.segments.end());
        return std::move(path_);
    }

private:
    // Prepends a segment of the current thread's, where it has a length, joined to the one after it
    // where that is the same thread in the same state for the same reason.
    void add(PathState state, Nanoseconds from, Nanoseconds to, std::uint16_t reason = 0, bool from_samples = false)
    {
        from = std::max<Nanoseconds>(from, 0);
        if (to <= from) {
            return;
        }
        if (!path_.segments.empty()) {
            PathSegment &after = path_.segments.back();
            if (after.thread == thread_->id && after.state == state && after.reason == reason && after.from == to &&
                after.from_samples == from_samples) {
                after.from = from;
                return;
            }
        }
        path_.segments.push_back({thread_->id, state, from, to, reason, from_samples});
    }

    void stop(PathBreak why) { path_.incomplete = PathStop{thread_->id, now_, why}; }

    void step()
    {
        const Slices &slices = *thread_->timeline;
        const auto after = after_the_last_begun_before(slices, now_);
        if (after == slices.begin()) {
            before_the_first_slice();
            return;
        }
        const auto slice = std::prev(after);
        if (slice->end < now_) {
            // Off its processor until now: after a waking that came as it ran, or at the run's end.
            off_until_now(*slice);
            return;
        }
        add(PathState::running, slice->start, now_);
        now_ = slice->start;
        if (slice != slices.begin()) {
            before(static_cast<std::size_t>(slice - slices.begin()));
        }
    }

    // Between a thread's slice and now, when it held no processor.
    void off_until_now(const Slice &slice)
    {
        if (crosses_a_gap(slice.end, now_)) {
            stop(PathBreak::records_lost);
            return;
        }
        add(slice.ended_by == SliceEnd::preempted ? PathState::ready : PathState::waiting, slice.end, now_,
            slice.reason);
        now_ = slice.end;
    }

    // The time before the slice `at` (now's), since the one before it ended.
    void before(std::size_t at)
    {
        const Slices &slices = *thread_->timeline;
        const Slice &last = slices[at - 1];
        const Nanoseconds began = slices[at].start;
        if (crosses_a_gap(last.end, began)) {
            stop(PathBreak::records_lost);
            return;
        }
        if (last.ended_by != SliceEnd::waited) {
            add(PathState::ready, last.end, began, last.reason);
            now_ = last.end;
            return;
        }
        const auto woken = std::lower_bound(thread_->woken.begin(), thread_->woken.end(), at,
                                            [](const Woken &each, std::size_t slice) { return each.slice < slice; });
        const bool recorded = woken != thread_->woken.end() && woken->slice == at && woken->at;
        const Nanoseconds waking = recorded ? std::clamp(*woken->at, last.end, began) : began;
        if (const ThreadFigures *waker = recorded && woken->by != 0 ? threads_.at(woken->by, waking) : nullptr) {
            add(PathState::ready, waking, began);
            thread_ = waker;
            now_ = waking;
        } else if (any_within(thread_->let_go, last.end, began)) {
            // A stop of the tracer's, which it ended: outside the program, known without the wakings.
            add(PathState::waiting, last.end, began, last.reason);
            now_ = last.end;
        } else if (const ThreadFigures *child = child_that_ended(last, began)) {
            // A child's waking of its parent comes after the kernel has ended its records.
            const Nanoseconds end = child->timeline->back().end;
            add(PathState::ready, end, began);
            thread_ = child;
            now_ = end;
        } else if (const auto [holder, released] = found_by_the_samples(at - 1, last.end, began);
                   !recorded && holder != nullptr) {
            // No waking recorded: the thread that held its lock, or wrote its pipe, as the samples found
            // them, given it up as its last slice in the wait ended.
            add(PathState::ready, released, began, 0, true);
            ++path_.steps_from_samples;
            thread_ = holder;
            now_ = released;
        } else if (!recorded && sampled_asleep(at - 1)) {
            // Its timer ended it, as the samples found it asleep: outside the program.
            add(PathState::waiting, last.end, began, last.reason, true);
            ++path_.steps_from_samples;
            now_ = last.end;
        } else if (recorded || run_.wakers_unavailable.empty()) {
            // An interrupt, or, where the wakings were recorded and none of the program's ended the
            // wait, something outside the program.
            add(PathState::ready, waking, began);
            add(PathState::waiting, last.end, waking, last.reason);
            now_ = last.end;
        } else {
            stop(PathBreak::waker_not_known);
        }
    }

    bool sampled_asleep(std::size_t before) const
    {
        return std::any_of(thread_->sampled_waits.begin(), thread_->sampled_waits.end(), [&](const SampledWait &wait) {
            return wait.after_slice == before && run_.wait_sites[wait.site].reason == WaitReason::sleep;
        });
    }

    // Where the wait after slice `before` was sampled: the thread that held its lock at its last sample
    // that named one, or of a pipe's other end the process's thread that ran last in the wait; and
    // the end of that thread's last slice in the wait, where it has one.
    std::pair<const ThreadFigures *, Nanoseconds> found_by_the_samples(std::size_t before, Nanoseconds from,
                                                                       Nanoseconds to) const
    {
        const auto wait = std::find_if(thread_->sampled_waits.begin(), thread_->sampled_waits.end(),
                                       [before](const SampledWait &sampled) { return sampled.after_slice == before; });
        if (wait == thread_->sampled_waits.end()) {
            return {nullptr, 0};
        }
        std::vector<const ThreadFigures *> candidates;
        if (wait->held_by != 0) {
            candidates.push_back(threads_.at(wait->held_by, to));
        } else if (const pid_t peer = run_.wait_sites[wait->site].peer; peer != 0) {
            for (const ThreadFigures *thread : threads_.all()) {
                if (thread->process == peer) {
                    candidates.push_back(thread);
                }
            }
        }
        std::pair<const ThreadFigures *, Nanoseconds> last{nullptr, 0};
        for (const ThreadFigures *thread : candidates) {
            if (thread == nullptr || thread == thread_) {
                continue;
            }
            const auto after = after_the_last_begun_before(*thread->timeline, to);
            if (after == thread->timeline->begin()) {
                continue;
            }
            const Nanoseconds end = std::min(std::prev(after)->end, to);
            if (end > from && (last.first == nullptr || end > last.second)) {
                last = {thread, end};
            }
        }
        return last;
    }

    // Where the thread waited for a child, as the kernel's state says or as it was seen to when one
    // ended, or for a signal, as a shell's wait does (a child's end sends its parent SIGCHLD), the
    // first of its process's children to end in the wait: its end woke the thread, which would have
    // begun a slice at an earlier one.
    const ThreadFigures *child_that_ended(const Slice &wait, Nanoseconds began) const
    {
        const Why why = run_.reasons[wait.reason].why;
        if (why != Why::child && why != Why::signal && !any_within(thread_->waiting_for_a_child, wait.end, began)) {
            return nullptr;
        }
        const ProcessEnd *first = nullptr;
        for (const ProcessRecord &process : run_.processes) {
            const auto end = ends_.find(process.id);
            if (process.parent == thread_->process && end != ends_.end() && end->second.at >= wait.end &&
                end->second.at <= now_ && (first == nullptr || end->second.at < first->at)) {
                first = &end->second;
            }
        }
        return first == nullptr ? nullptr : first->thread;
    }

    // Before a thread's first slice: it was started by another, which the path goes on in from the
    // end of the slice in which it started it; or it is the program's, from the start; or it was
    // running before the record began.
    void before_the_first_slice()
    {
        const ThreadFigures *creator =
            thread_->started_by == 0 ? nullptr : threads_.at(thread_->started_by, thread_->timeline->front().start);
        if (creator != nullptr) {
            const auto after = after_the_last_begun_before(*creator->timeline, now_);
            if (after != creator->timeline->begin()) {
                // Born as that slice ran, and held from then by the tracer's stop at its birth.
                const Nanoseconds born = std::min(std::prev(after)->end, now_);
                add(PathState::waiting, born, now_);
                thread_ = creator;
                now_ = born;
                return;
            }
        }
        if (!run_.attached && run_.main_thread && thread_ == &*run_.main_thread) {
            add(PathState::waiting, 0, now_);  // the exec, and the tracer's first stop
            now_ = 0;
            return;
        }
        stop(PathBreak::before_the_record);
    }

    // Whether any of `times`, in order, lies after `from` and by `to`.
    static bool any_within(const std::vector<Nanoseconds> &times, Nanoseconds from, Nanoseconds to)
    {
        const auto first = std::upper_bound(times.begin(), times.end(), from);
        return first != times.end() && *first <= to;
    }

    bool crosses_a_gap(Nanoseconds from, Nanoseconds to) const
    {
        return std::any_of(thread_->gaps.begin(), thread_->gaps.end(),
                           [&](const RecordGap &gap) { return gap.start < to && gap.end > from; });
    }

    struct ProcessEnd {
        Nanoseconds at = 0;
        const ThreadFigures *thread = nullptr;
    };

    const Run &run_;
    const Threads &threads_;
    std::map<pid_t, ProcessEnd> ends_;  // each process's, by its last thread's last slice
    const ThreadFigures *thread_ = nullptr;
    Nanoseconds now_ = 0;
    CriticalPath path_;
};

}  // namespace

std::optional<CriticalPath> critical_path_of(const Run &run)
{
    const Threads threads(run);
    if (threads.all().empty()) {
        return std::nullopt;
    }
    const ThreadFigures *last = *std::max_element(threads.all().begin(), threads.all().end(),
                                                  [](const ThreadFigures *a, const ThreadFigures *b) {
                                                      return a->timeline->back().end < b->timeline->back().end;
                                                  });
    const auto end = static_cast<Nanoseconds>(run.wall_ms * nanoseconds_per_millisecond);
    return Walk(run, threads).from(*last, std::max(end, last->timeline->back().end));
}

std::vector<PathShare> shares_of(const CriticalPath &path)
{
    std::vector<PathShare> shares;
    std::unordered_map<pid_t, std::size_t> at;
    for (const PathSegment &segment : path.segments) {
        const auto [found, joined] = at.try_emplace(segment.thread, shares.size());
        if (joined) {
            shares.push_back({segment.thread});
        }
        PathShare &share = shares[found->second];
        Nanoseconds &in = segment.state == PathState::running ? share.running
                          : segment.state == PathState::ready ? share.ready
                                                              : share.waiting;
        in += segment.length();
    }
    std::stable_sort(shares.begin(), shares.end(),
                     [](const PathShare &a, const PathShare &b) { return a.total() > b.total(); });
    return shares;
}

PathShare whole_of(const std::vector<PathShare> &shares)
{
    PathShare whole;
    for (const PathShare &share : shares) {
        whole.running += share.running;
        whole.ready += share.ready;
        whole.waiting += share.waiting;
    }
    return whole;
}

}  // namespace model
