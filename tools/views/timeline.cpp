#include "timeline.h"

#include <algorithm>

#include "exercise_constants.h"

namespace views {

std::string program_thread_name(const model::ThreadFigures &figures)
{
    return figures.name + " " + std::to_string(figures.id);
}

namespace {

bool pinned(const model::ThreadFigures &figures)
{
    return figures.processors == std::vector<int>{WORKER_PROCESSOR};
}

}  // namespace

bool workers_by_their_pin(const exercise::Account &account, const model::Run &run)
{
    if (!run.main_thread || pinned(*run.main_thread) || account.notices == 0) {
        return false;
    }
    const auto pinned_threads = std::count_if(run.threads.begin(), run.threads.end(), [&](const auto &figures) {
        return figures.process == run.main_thread->process && pinned(figures);
    });
    return static_cast<std::uint64_t>(pinned_threads) == account.notices;
}

std::vector<NamedThread> named_threads(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    const bool exercise = shown.profile == Profile::exercise;
    std::vector<NamedThread> threads;
    if (run.main_thread) {
        threads.push_back({exercise ? "main" : program_thread_name(*run.main_thread), &*run.main_thread, std::nullopt});
    }
    // Counted in the program's own process alone: another process's threads (Wine's server and
    // services, started beside the workers) are no worker; nor, where the workers are told by their
    // pin, is a thread a runtime started first (a sanitizer's).
    const pid_t program = run.main_thread ? run.main_thread->process : 0;
    const bool by_pin = exercise && workers_by_their_pin(account, run);
    std::size_t started = 0;
    std::size_t workers = 0;
    for (const model::ThreadFigures &figures : run.threads) {
        if (!exercise || figures.process != program) {
            threads.push_back({program_thread_name(figures), &figures, std::nullopt});
            continue;
        }
        ++started;
        const bool worker = by_pin ? pinned(figures) : workers < account.workers.size();
        threads.push_back({worker ? "worker " + std::to_string(workers) : "thread " + std::to_string(started), &figures,
                           worker ? std::optional<std::size_t>(workers) : std::nullopt});
        workers += worker ? 1 : 0;
    }
    // Grouped by process, the program's first, each in the order its threads started.
    std::map<pid_t, std::size_t> process_order;
    for (std::size_t at = 0; at < run.processes.size(); ++at) {
        process_order[run.processes[at].id] = at;
    }
    std::stable_sort(threads.begin() + (run.main_thread ? 1 : 0), threads.end(),
                     [&](const NamedThread &a, const NamedThread &b) {
                         return process_order[a.figures->process] < process_order[b.figures->process];
                     });
    return threads;
}

std::map<pid_t, std::size_t> places_by_id(const std::vector<NamedThread> &threads)
{
    std::map<pid_t, std::size_t> places;
    for (std::size_t at = 0; at < threads.size(); ++at) {
        places[threads[at].figures->id] = at;
    }
    return places;
}

const model::ThreadFigures *kernel_figures(const std::vector<NamedThread> &threads, std::size_t worker)
{
    for (const NamedThread &thread : threads) {
        if (thread.worker == worker) {
            return thread.figures;
        }
    }
    return nullptr;
}

const model::ThreadFigures *kernel_figures(const exercise::Account &account, const ShownRun &shown, std::size_t worker)
{
    return kernel_figures(named_threads(account, shown), worker);
}

SlicesInTimeOrder::SlicesInTimeOrder(const std::vector<NamedThread> &threads) : threads_(threads)
{
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
        const model::ThreadFigures &figures = *threads[thread].figures;
        if (figures.timeline && !figures.timeline->empty()) {
            places_.push_back({thread, 0, 0});
            size_ += figures.timeline->size();
        }
    }
    std::make_heap(places_.begin(), places_.end(), [this](const Place &a, const Place &b) { return later(a, b); });
}

bool SlicesInTimeOrder::later(const Place &one, const Place &other) const
{
    const model::Nanoseconds one_start = (*threads_[one.thread].figures->timeline)[one.slice].start;
    const model::Nanoseconds other_start = (*threads_[other.thread].figures->timeline)[other.slice].start;
    return one_start != other_start ? one_start > other_start : one.thread > other.thread;
}

std::optional<TimedSlice> SlicesInTimeOrder::next()
{
    if (places_.empty()) {
        return std::nullopt;
    }
    const auto order = [this](const Place &a, const Place &b) { return later(a, b); };
    std::pop_heap(places_.begin(), places_.end(), order);
    Place &place = places_.back();
    const model::ThreadFigures &figures = *threads_[place.thread].figures;
    const model::Slice &slice = (*figures.timeline)[place.slice];
    // How long it was off a processor is known only where no gap lies between two slices.
    bool after_a_gap = false;
    for (; place.gap < figures.gaps.size() && figures.gaps[place.gap].start < slice.start; ++place.gap) {
        after_a_gap = true;
    }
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

std::optional<Gap> longest_gap(const model::ThreadFigures &thread)
{
    std::optional<Gap> longest;
    if (!thread.timeline) {
        return longest;
    }
    const model::Slices &slices = *thread.timeline;
    for (std::size_t next = 1; next < slices.size(); ++next) {
        const Gap gap{slices[next - 1].end, slices[next].start, &slices[next - 1]};
        if (!longest || gap.end - gap.start > longest->end - longest->start) {
            longest = gap;
        }
    }
    return longest;
}

std::uint64_t lines_before(const exercise::Account &account, std::size_t worker, std::uint64_t line)
{
    std::uint64_t lines = 0;
    for (const exercise::Turn &turn : account.turns) {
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
