#include "other_tasks.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <unordered_map>

#include "schedule.h"

namespace model {
namespace {

// A task's time on one processor: another task's, by its place in the tasks named.
struct Held {
    Nanoseconds start = 0;
    Nanoseconds end = 0;
    std::size_t task = 0;
};

// The program's slices, each by its number among all of them, the threads' in turn: so that a
// processor's list of them costs four bytes a slice, rather than a copy of each.
class SliceNumbers {
public:
    explicit SliceNumbers(const std::vector<const ThreadFigures *> &threads)
    {
        std::size_t count = 0;
        for (const ThreadFigures *thread : threads) {
            first_.push_back(count);
            count += thread->timeline->size();
            timelines_.push_back(&*thread->timeline);
        }
    }
    // The thread, by its place among the threads, and its slice, of slice `number`.
    std::size_t thread_of(std::uint64_t number) const
    {
        return static_cast<std::size_t>(std::upper_bound(first_.begin(), first_.end(), number) - first_.begin()) - 1;
    }
    const Slice &slice(std::uint64_t number) const
    {
        const std::size_t thread = thread_of(number);
        return (*timelines_[thread])[static_cast<std::size_t>(number - first_[thread])];
    }
    // Hands `take(processor, number)` each slice in time order.
    template <typename Take>
    void in_time_order(Take &&take) const
    {
        // The threads' next slices, earliest first: one merge of timelines each in time order.
        using Next = std::pair<Nanoseconds, std::size_t>;
        std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
        std::vector<std::size_t> at(timelines_.size(), 0);
        for (std::size_t thread = 0; thread < timelines_.size(); ++thread) {
            if (!timelines_[thread]->empty()) {
                next.push({timelines_[thread]->front().start, thread});
            }
        }
        while (!next.empty()) {
            const std::size_t thread = next.top().second;
            next.pop();
            const Slices &timeline = *timelines_[thread];
            take(timeline[at[thread]].processor, first_[thread] + at[thread]);
            if (++at[thread] < timeline.size()) {
                next.push({timeline[at[thread]].start, thread});
            }
        }
    }

private:
    std::vector<std::size_t> first_;  // each thread's first slice's number
    std::vector<const Slices *> timelines_;
};

// Slice numbers, four bytes each where there are fewer than four thousand million of them.
class NumberList {
public:
    explicit NumberList(bool wide) : wide_(wide) {}
    void reserve(std::size_t count) { wide_ ? wide_numbers_.reserve(count) : narrow_.reserve(count); }
    void push_back(std::uint64_t number)
    {
        wide_ ? wide_numbers_.push_back(number) : narrow_.push_back(static_cast<std::uint32_t>(number));
    }
    std::size_t size() const { return wide_ ? wide_numbers_.size() : narrow_.size(); }
    std::uint64_t operator[](std::size_t at) const { return wide_ ? wide_numbers_[at] : narrow_[at]; }

private:
    bool wide_;
    std::vector<std::uint32_t> narrow_;
    std::vector<std::uint64_t> wide_numbers_;
};

// Every task that held a processor, named once, and their slices on each processor in time order:
// the program's threads' where they lie, the other tasks' beside them.
class Processors {
public:
    Processors(const capture::Capture &capture, const std::vector<const ThreadFigures *> &threads) : numbers_(threads)
    {
        std::unordered_map<pid_t, std::string> process_names;
        for (const ThreadFigures *thread : threads) {
            if (thread->id == thread->process) {
                process_names[thread->process] = thread->name;
            }
        }
        std::size_t slices = 0;
        std::vector<std::size_t> on_each;
        for (const ThreadFigures *thread : threads) {
            const auto process = process_names.find(thread->process);
            const std::size_t task =
                name({thread->process, thread->id, process == process_names.end() ? thread->name : process->second,
                      thread->name, false});
            program_tasks_[thread] = task;
            thread_tasks_.push_back(task);
            for (const Slice &slice : *thread->timeline) {
                if (slice.processor >= 0) {
                    on_each.resize(std::max(on_each.size(), static_cast<std::size_t>(slice.processor) + 1), 0);
                    ++on_each[static_cast<std::size_t>(slice.processor)];
                }
            }
            slices += thread->timeline->size();
        }
        const bool wide = slices > std::numeric_limits<std::uint32_t>::max();
        for (const std::size_t count : on_each) {
            program_by_processor_.emplace_back(wide);
            program_by_processor_.back().reserve(count);
        }
        numbers_.in_time_order([&](int processor, std::uint64_t number) {
            if (processor >= 0) {
                program_by_processor_[static_cast<std::size_t>(processor)].push_back(number);
            }
        });
        // A thread of the program's among them, at its death, is the program's.
        std::unordered_map<pid_t, std::size_t> others;
        for (const auto &[thread, task] : program_tasks_) {
            others[thread->id] = task;
        }
        for (const capture::OtherTask &task : capture.other_tasks) {
            if (others.count(task.thread) == 0) {
                others[task.thread] = name(task);
            }
        }
        const auto since_start = [&capture](std::uint64_t ns) {
            return static_cast<Nanoseconds>(ns) - static_cast<Nanoseconds>(capture.start_ns);
        };
        for (const capture::OtherSlice &slice : capture.other_slices) {
            if (const auto task = others.find(slice.thread); task != others.end()) {
                add(slice.processor, {since_start(slice.start_ns), since_start(slice.end_ns), task->second});
            }
        }
        for (std::vector<Held> &held : others_by_processor_) {
            std::sort(held.begin(), held.end(), [](const Held &a, const Held &b) { return a.start < b.start; });
        }
    }

    const capture::OtherTask &task(std::size_t number) const { return tasks_[number]; }
    std::size_t task_of(const ThreadFigures *thread) const { return program_tasks_.at(thread); }

    // Hands `take(task, time)` each task's time on `processor` between `from` and `to`.
    template <typename Take>
    void held_between(int processor, Nanoseconds from, Nanoseconds to, Take &&take) const
    {
        if (processor < 0 || from >= to) {
            return;
        }
        const auto at = static_cast<std::size_t>(processor);
        if (at < program_by_processor_.size()) {
            const NumberList &numbers = program_by_processor_[at];
            // Slices on one processor follow one another: the first that ends after `from` is the
            // first to overlap.
            std::size_t first = 0;
            for (std::size_t count = numbers.size(); count > 0;) {
                const std::size_t half = count / 2;
                if (numbers_.slice(numbers[first + half]).end <= from) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            for (; first < numbers.size(); ++first) {
                const Slice &slice = numbers_.slice(numbers[first]);
                if (slice.start >= to) {
                    break;
                }
                if (const Nanoseconds overlap = std::min(slice.end, to) - std::max(slice.start, from); overlap > 0) {
                    take(thread_tasks_[numbers_.thread_of(numbers[first])], overlap);
                }
            }
        }
        if (at < others_by_processor_.size()) {
            const std::vector<Held> &held = others_by_processor_[at];
            auto slice =
                std::partition_point(held.begin(), held.end(), [from](const Held &each) { return each.end <= from; });
            for (; slice != held.end() && slice->start < to; ++slice) {
                if (const Nanoseconds overlap = std::min(slice->end, to) - std::max(slice->start, from); overlap > 0) {
                    take(slice->task, overlap);
                }
            }
        }
    }

private:
    std::size_t name(capture::OtherTask task)
    {
        tasks_.push_back(std::move(task));
        return tasks_.size() - 1;
    }
    void add(int processor, const Held &held)
    {
        if (processor < 0) {
            return;
        }
        if (static_cast<std::size_t>(processor) >= others_by_processor_.size()) {
            others_by_processor_.resize(static_cast<std::size_t>(processor) + 1);
        }
        others_by_processor_[static_cast<std::size_t>(processor)].push_back(held);
    }

    std::vector<capture::OtherTask> tasks_;
    std::unordered_map<const ThreadFigures *, std::size_t> program_tasks_;
    std::vector<std::size_t> thread_tasks_;  // each thread's task, by its place among the threads
    SliceNumbers numbers_;
    std::vector<NumberList> program_by_processor_;
    std::vector<std::vector<Held>> others_by_processor_;
};

// Who held the thread's processor in each of its delays: the processor it last ran on, then each it
// was moved to while it waited.
std::vector<KeptWaiting> kept_waiting_by(const ThreadFigures &thread, const Processors &processors)
{
    const std::size_t itself = processors.task_of(&thread);
    std::map<std::size_t, KeptWaiting> by_task;
    for_each_delay(thread, [&](const Delay &delay) {
        const Slices &slices = *thread.timeline;
        const Nanoseconds ran = slices[delay.slice].start;
        int processor = slices[delay.slice - 1].processor;
        Nanoseconds from = delay.ready;
        std::set<std::size_t> held_it;
        const auto take = [&](std::size_t task, Nanoseconds time) {
            if (task != itself) {
                by_task[task].time += time;
                held_it.insert(task);
            }
        };
        const auto moved = std::upper_bound(thread.moved.begin(), thread.moved.end(), from,
                                            [](Nanoseconds at, const Moved &move) { return at < move.at; });
        for (auto move = moved; move != thread.moved.end() && move->at < ran; ++move) {
            processors.held_between(processor, from, move->at, take);
            processor = move->to;
            from = move->at;
        }
        processors.held_between(processor, from, ran, take);
        for (const std::size_t task : held_it) {
            ++by_task[task].times;
        }
    });
    std::vector<KeptWaiting> kept;
    for (auto &[task, time] : by_task) {
        time.by = processors.task(task);
        kept.push_back(std::move(time));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const KeptWaiting &a, const KeptWaiting &b) { return a.time > b.time; });
    return kept;
}

// Who woke the thread from outside the program: another task, or an interrupt on a processor.
std::vector<OutsideWaker> woken_from_outside(const ThreadFigures &thread, const std::set<pid_t> &program,
                                             const std::unordered_map<pid_t, const capture::OtherTask *> &others)
{
    std::map<std::pair<pid_t, int>, OutsideWaker> by_waker;
    for (const Woken &woken : thread.woken) {
        if (!woken.at || (woken.by != 0 && program.count(woken.by) != 0)) {
            continue;
        }
        const auto task = woken.by == 0 ? others.end() : others.find(woken.by);
        if (woken.by != 0 && task == others.end()) {
            continue;  // a task the recording could not read
        }
        OutsideWaker &waker = by_waker[{woken.by, woken.by == 0 ? woken.processor : -1}];
        if (task != others.end()) {
            waker.by = *task->second;
        } else {
            waker.interrupt_on = woken.processor;
        }
        ++waker.times;
    }
    std::vector<OutsideWaker> wakers;
    for (auto &[id, waker] : by_waker) {
        wakers.push_back(std::move(waker));
    }
    std::stable_sort(wakers.begin(), wakers.end(),
                     [](const OutsideWaker &a, const OutsideWaker &b) { return a.times > b.times; });
    return wakers;
}

// The other tasks' slices on the processors that ran the program's threads, within the run: the
// idle task's are no task's work.
void add_other_slices(Run &run, const capture::Capture &capture)
{
    std::set<int> program_processors;
    for (const ProcessorShare &share : run.processors) {
        program_processors.insert(share.processor);
    }
    std::unordered_map<pid_t, std::size_t> tasks;
    for (const capture::OtherTask &task : capture.other_tasks) {
        if (task.thread != 0) {
            tasks[task.thread] = run.other_tasks.size();
            run.other_tasks.push_back(task);
        }
    }
    const auto run_end = static_cast<Nanoseconds>(run.wall_ms * nanoseconds_per_millisecond);
    for (const capture::OtherSlice &slice : capture.other_slices) {
        const auto start = static_cast<Nanoseconds>(slice.start_ns) - static_cast<Nanoseconds>(capture.start_ns);
        const auto end = static_cast<Nanoseconds>(slice.end_ns) - static_cast<Nanoseconds>(capture.start_ns);
        const auto task = tasks.find(slice.thread);
        if (task != tasks.end() && program_processors.count(slice.processor) != 0 && end > 0 && start < run_end) {
            run.other_slices.push_back(
                {std::max<Nanoseconds>(start, 0), std::min(end, run_end), slice.processor, task->second});
        }
    }
}

}  // namespace

void add_other_tasks(Run &run, const capture::Capture &capture)
{
    if (!run.others_recorded()) {
        return;
    }
    std::vector<ThreadFigures *> threads;
    if (run.main_thread && run.main_thread->timeline) {
        threads.push_back(&*run.main_thread);
    }
    for (ThreadFigures &thread : run.threads) {
        if (thread.timeline) {
            threads.push_back(&thread);
        }
    }
    const Processors processors(capture, {threads.begin(), threads.end()});
    std::set<pid_t> program;
    for (const ThreadFigures *thread : threads) {
        program.insert(thread->id);
    }
    std::unordered_map<pid_t, const capture::OtherTask *> others;
    for (const capture::OtherTask &task : capture.other_tasks) {
        others[task.thread] = &task;
    }
    for (ThreadFigures *thread : threads) {
        thread->woken_from_outside = woken_from_outside(*thread, program, others);
        thread->kept_waiting_by = kept_waiting_by(*thread, processors);
    }
    // The BPF program records the other tasks only while a thread of the program waits: only every
    // processor's events have all their slices to show.
    if (run.every_processor_recorded) {
        add_other_slices(run, capture);
    }
}

}  // namespace model
