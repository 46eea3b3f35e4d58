// The run as text, for a person: the kernel's figures beside the transcript's turns, the timeline's
// first slices, and what they show.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "critical_path.h"
#include "exercise_constants.h"
#include "process.h"
#include "timeline.h"

namespace views {
namespace {

// Caps the longest-segments table of write_critical_path; a path with fewer segments lists them
// all, as the count is clamped there with std::min.
constexpr std::size_t longest_path_segments_listed = 5;
// Applied in write_wait_sites as a cap on the rows of one thread, so a run of ten threads may
// print up to thirty sites.
constexpr std::size_t wait_sites_listed = 3;  // for each thread

// Folds runs of consecutive numbers into ranges: {0, 1, 2, 5} becomes "0-2,5" and {3} becomes "3".
// The numbers must come in ascending order for the ranges to form; {3, 2} stays "3,2". An empty
// vector gives "", which leaves the column blank.
std::string join_processors(const std::vector<int> &processors)
{
    std::string list;
    for (std::size_t at = 0; at < processors.size();) {
        std::size_t end = at;
        // The bound is checked before processors[end + 1] is read, so the last element ends the
        // run without a read past the vector. In {0, 1, 2, 5} the scan from 0 stops with end at
        // index 2, since 5 is not 2 + 1.
        while (end + 1 < processors.size() && processors[end + 1] == processors[end] + 1) {
            ++end;
        }
        // A range is written only where it holds more than one number; a lone processor gets no
        // dash.
        list += (list.empty() ? "" : ",") + std::to_string(processors[at]) +
                (end > at ? "-" + std::to_string(processors[end]) : "");
        // Continues after the run just written. As end is never below at, each pass moves forward
        // by at least one and the loop ends.
        at = end + 1;
    }
    return list;
}

// A thread's row: its name in the run, and for the exercise's, its part (or the process it is of,
// if not the program's), the kernel's name and its turns; for a run of several processes, its process.
std::string figures_row(const NamedThread &thread, const std::string &turns, Profile profile, const model::Run &run)
{
    // NamedThread only points at its figures, and this dereferences the pointer unchecked, as do
    // the other tables here: a thread in the list must have figures.
    const model::ThreadFigures &figures = *thread.figures;
    // The widths here, and those of the two branches below, must match the headings write_run_text
    // prints for the same three cases, or the columns shift. The exercise's row replaces this text
    // whole; a run of several processes only adds a column to it.
    std::string named = format("%-15s %7d", figures.name.c_str(), figures.id);
    const bool processes = run.processes.size() > 1;
    if (profile == Profile::exercise) {
        // main_thread may be absent, so it is tested before its process is read; without it a
        // thread is shown by its process's id, as there is nothing to tell that it belongs to the
        // program.
        const bool of_the_program = run.main_thread && figures.process == run.main_thread->process;
        const std::string part = of_the_program ? thread.name : "pid " + std::to_string(figures.process);
        named = format("%-9s %-15s %7d %6s", part.c_str(), figures.name.c_str(), figures.id, turns.c_str());
    } else if (processes) {
        named += format(" %7d", figures.process);
    }
    // The strings behind the c_str() calls are temporaries that live until the end of this full
    // expression, so they hold while format reads them. left_running is tested before
    // ended_on_its_own because a thread still alive has no ending to describe.
    return format("  %s %7llu %9.2f %11.2f %10llu %12llu  %-11s %4d  %s\n", named.c_str(),
                  static_cast<unsigned long long>(figures.slices), figures.cpu_ms, figures.waiting_ms,
                  static_cast<unsigned long long>(figures.voluntary_switches),
                  static_cast<unsigned long long>(figures.involuntary_switches),
                  join_processors(figures.processors).c_str(), figures.last_processor,
                  figures.left_running       ? "left running"
                  : figures.ended_on_its_own ? "on its own"
                                             : "with the process");
}

// Items as English lists them: "a", "a and b", "a, b and c", with `between` in place of ", ".
std::string listed(const std::vector<std::string> &items, const char *between = ", ")
{
    // The last item is joined by " and " whatever `between` is: with "; " three items read "a; b
    // and c". One item comes back unchanged, and an empty list gives "".
    std::string list;
    for (std::size_t at = 0; at < items.size(); ++at) {
        list += (at == 0 ? "" : at + 1 == items.size() ? " and " : between) + items[at];
    }
    return list;
}

// How the stream's lock went from worker to worker, where the reasons and the wakings were
// recorded: how many of the workers' waits for it another worker's waking ended, and the first such
// hand-off; or "".
std::string lock_hand_offs(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    // Both recordings are needed: the reasons tell which waits were on a futex, the wakings tell
    // which thread ended them. With either absent a count would be of something else, so nothing
    // is said.
    if (!run.reasons_unavailable.empty() || !run.wakers_unavailable.empty()) {
        return "";
    }
    const std::vector<NamedThread> &threads = shown.threads;
    // Maps a kernel thread id to its place in `threads`, so that a waker's id can be turned into a
    // worker number without searching the list for each waking.
    const std::map<pid_t, std::size_t> places = places_by_id(threads);
    std::size_t waits = 0;
    std::size_t handed_on = 0;
    std::string first;
    double first_ms = 0;
    for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
        // The index in account.workers is the transcript's worker number; kernel_figures finds the
        // thread matched to it. Null means that no thread was matched, and such a worker is left
        // out rather than counted as having no waits.
        const model::ThreadFigures *figures = kernel_figures(shown.threads, worker);
        if (figures == nullptr || !figures->timeline) {
            continue;
        }
        const model::Slices &slices = *figures->timeline;
        for (const model::Woken &woken : figures->woken) {
            // woken.slice is the index of the slice that followed the waking, so the wait began at
            // the end of the one before. With woken.slice 5, slice 4 holds the reason for the wait
            // and slice 5 gives the time the worker ran again. The index must be at least 1.
            const model::Slice &waited = slices[woken.slice - 1];
            // A worker's futex wait is taken as one for the stream's lock; waits for another
            // reason do not enter either count.
            if (run.reasons[waited.reason].why != model::Why::futex) {
                continue;
            }
            // Counted before the waker is looked at, so the total also takes in waits ended by the
            // main thread, by a task outside the list or at an unknown time. Only wakings in
            // `woken` are gone through, so a wait with no recorded waking is not in the total.
            ++waits;
            const auto waker = places.find(woken.by);
            // The tests run in this order because places.end() must not be dereferenced. What
            // passes has a waker that is a worker and a known time, and so the dereferences in the
            // sentence below hold.
            if (waker == places.end() || !threads[waker->second].worker || !woken.at_ms()) {
                continue;
            }
            ++handed_on;
            // The first hand-off is the one whose wait began earliest, not the one woken earliest.
            // The workers are gone through one after another, so a later worker may still replace
            // the sentence: a wait from 2.10 ms takes the place of one from 3.40 ms.
            if (first.empty() || waited.end_ms() < first_ms) {
                first_ms = waited.end_ms();
                first = format("worker %zu waited for the stream's lock from %.2f to %.2f ms; worker %zu woke it at "
                               "%.2f ms",
                               worker, waited.end_ms(), slices[woken.slice].start_ms(), *threads[waker->second].worker,
                               *woken.at_ms());
            }
        }
    }
    // Without this a run with no lock waits would get a sentence about 0 waits; the caller drops
    // an empty string.
    if (waits == 0) {
        return "";
    }
    return format("Of the workers' %zu waits for the stream's lock, %zu ended at another worker's waking, the lock "
                  "handed on%s%s.",
                  waits, handed_on, first.empty() ? "" : ": first, ", first.c_str());
}

// What each worker waited for in its timeline, as the kernel's stack at each wait says: "worker 0,
// 40 for the stream's lock and 3 for the device; ...", or "" where the stacks were not sampled.
std::string waits_by_reason(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    if (!run.reasons_unavailable.empty()) {
        return "";
    }
    // `reason` is an index into run.reasons, not a reason itself. The lambda asks whether that
    // entry's kind is among those given, which lets several kinds share one count below.
    const auto is = [&run](std::uint16_t reason, std::initializer_list<model::Why> whys) {
        return std::find(whys.begin(), whys.end(), run.reasons[reason].why) != whys.end();
    };
    std::vector<std::string> each;
    for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
        const model::ThreadFigures *figures = kernel_figures(shown.threads, worker);
        if (figures == nullptr || !figures->timeline) {
            continue;
        }
        std::uint64_t lock = 0;
        std::uint64_t device = 0;
        std::uint64_t tracer = 0;
        std::uint64_t other = 0;
        // `ends` holds counts already summed by how a slice ended and for what reason, so the
        // timeline need not be walked again. The key's second part is the index into run.reasons.
        for (const auto &[end, count] : figures->ends) {
            const auto &[ended_by, reason] = end;
            if (ended_by != model::SliceEnd::waited) {
                // Preemptions and exits are under the same map; they are left to
                // preemptions_by_reason and timeline_observations.
                continue;
            }
            if (is(reason, {model::Why::futex})) {
                // Output, pipe and terminal waits all count as the device below, since the run's
                // output may go through different kinds of it and each shows up under its own
                // reason. A kind not named in these branches falls to `other`, so the four counts
                // add up to the worker's waits.
                lock += count;
            } else if (is(reason, {model::Why::output, model::Why::pipe, model::Why::terminal})) {
                device += count;
            } else if (is(reason, {model::Why::tracer})) {
                tracer += count;  // its stop at its exit
            } else {
                other += count;
            }
        }
        std::vector<std::string> counts;
        // The order of this list is the order of the words in the sentence, and kinds with a count
        // of 0 are left out: lock 40, device 3, tracer 0 and other 0 read "40 for the stream's
        // lock and 3 for the device".
        for (const auto &[count, what] : {std::pair<std::uint64_t, const char *>{lock, "for the stream's lock"},
                                          {device, "for the device"},
                                          {tracer, "at the tracer's stop"},
                                          {other, "for something else"}}) {
            if (count > 0) {
                counts.push_back(format("%llu %s", static_cast<unsigned long long>(count), what));
            }
        }
        // A worker with a timeline but no waits is named with "none", so that it is not mistaken
        // for one whose timeline is absent, which is skipped above.
        each.push_back(format("worker %zu, %s", worker, counts.empty() ? "none" : listed(counts).c_str()));
    }
    return "By the kernel's stack at each wait, the workers waited: " + listed(each, "; ") + ".";
}

// Why the threads were preempted, as the kernel's stack and the wakings say: "Of the workers' 251
// preemptions, 212 came as a worker gave way to a thread it had just woken and 13 at a tick; 26
// for other reasons.", or "" where the stacks were not sampled or none was preempted. `group` and
// `one` name them: "workers" and "worker", or "threads" and "thread".
std::string preemptions_by_reason(const model::Run &run, const std::vector<const model::ThreadFigures *> &threads,
                                  const char *group, const char *one)
{
    // Only the reasons are needed here. A preemption that gave way to a woken thread is told by
    // the kind of its reason, woke_another, so the sentence does not depend on the wakers having
    // been recorded.
    if (!run.reasons_unavailable.empty()) {
        return "";
    }
    std::uint64_t preemptions = 0;
    std::uint64_t gave_way = 0;
    std::uint64_t at_a_tick = 0;
    for (const model::ThreadFigures *figures : threads) {
        for (const auto &[end, count] : figures->ends) {
            const auto &[ended_by, reason] = end;
            if (ended_by == model::SliceEnd::preempted) {
                preemptions += count;
                // A reason has one kind, so a preemption adds to at most one of these two counts
                // while it always adds to the total above.
                gave_way += run.reasons[reason].why == model::Why::woke_another ? count : 0U;
                at_a_tick += run.reasons[reason].why == model::Why::tick ? count : 0U;
            }
        }
    }
    if (preemptions == 0) {
        return "";
    }
    // Cannot wrap below zero, as both parts were counted from the same entries as the total and
    // never for the same one: 251 - 212 - 13 leaves 26.
    const std::uint64_t other = preemptions - gave_way - at_a_tick;
    // The part on other reasons is added only where there are any; the temporary string it comes
    // from lives until format has returned.
    return format("Of the %s' %llu preemptions, %llu came as a %s gave way to a thread it had just woken and %llu at "
                  "a tick%s.",
                  group, static_cast<unsigned long long>(preemptions), static_cast<unsigned long long>(gave_way), one,
                  static_cast<unsigned long long>(at_a_tick),
                  other == 0 ? "" : format("; %llu for other reasons", static_cast<unsigned long long>(other)).c_str());
}

// What share of the process's time on a processor was the kernel's. The kernel counts a process's
// own, and its children's that it waited for: where it started others, the sentence says so, and
// where the run's threads had more, the processes it did not wait for, gives that too.
std::string kernel_share(const model::Run &run)
{
    // The share is taken of user and system time together: 30 ms user and 10 ms system make 40 ms,
    // of which 25% were the kernel's.
    const double processor_ms = run.process.user_ms + run.process.system_ms;
    // A very short process may have had no time counted at all; this keeps the division below from
    // dividing by zero.
    if (processor_ms <= 0) {
        return "";
    }
    const double kernel_percent = 100 * run.process.system_ms / processor_ms;
    if (run.processes.size() <= 1) {
        return format("Of the process's %.1f ms on a processor, %.0f%% were spent in the kernel.", processor_ms,
                      kernel_percent);
    }
    // The main thread is held apart from run.threads, so it is added here once and the loop adds
    // the rest. Putting it in run.threads as well would count its time twice.
    double threads_ms = run.main_thread ? run.main_thread->cpu_ms : 0;
    for (const model::ThreadFigures &thread : run.threads) {
        threads_ms += thread.cpu_ms;
    }
    // Within the clock ticks the process's figures are counted in.
    constexpr double ticks_apart_ms = 20;
    // Said only where the threads' sum exceeds the process's figure by more than the allowance:
    // with 100 ms for the process, 115 ms for the threads adds nothing and 125 ms adds the clause.
    const std::string more =
        threads_ms > processor_ms + ticks_apart_ms
            ? format("; the run's threads had %.1f ms in all, those of the processes it did not wait for among them",
                     threads_ms)
            : "";
    return format("Of the %.1f ms on a processor of the process and the children it waited for, %.0f%% were spent in "
                  "the kernel%s.",
                  processor_ms, kernel_percent, more.c_str());
}

// A line or two on what the figures show: how the workers' lines were spread over their slices,
// why they gave up the processor, where they ran, and whether they finished.
std::vector<std::string> observations(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    std::vector<std::string> said;
    // Starts at the largest value so that the first worker's count replaces it. It is printed only
    // after the check that at least one worker was found, so the starting value never reaches the
    // text.
    std::uint64_t fewest_slices = UINT64_MAX;
    std::uint64_t most_slices = 0;
    std::uint64_t slices = 0;
    std::uint64_t lines = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    std::size_t confined = 0;
    std::size_t cut_off = 0;
    std::vector<const model::ThreadFigures *> known_workers;
    for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
        const model::ThreadFigures *known = kernel_figures(shown.threads, worker);
        if (known == nullptr) {
            continue;
        }
        // Only workers with kernel figures enter the sums below, and this list's length is the
        // number the percentages and "of" phrases are taken against. It also becomes the input of
        // preemptions_by_reason.
        known_workers.push_back(known);
        const model::ThreadFigures &figures = *known;
        fewest_slices = std::min(fewest_slices, figures.slices);
        most_slices = std::max(most_slices, figures.slices);
        slices += figures.slices;
        // Lines come from the transcript and slices from the kernel. They are added for the same
        // workers only, so that lines per slice compares like with like.
        lines += account.workers[worker].lines;
        voluntary += figures.voluntary_switches;
        involuntary += figures.involuntary_switches;
        confined += exercise::held_to_the_pin(figures) ? 1u : 0u;
        cut_off += figures.ended_on_its_own ? 0u : 1u;
    }
    const std::size_t workers = known_workers.size();
    // Ends here before the sentences that rest on at least one worker; with none, `confined ==
    // workers` below would hold as 0 == 0 and claim something of every worker.
    if (workers == 0) {
        return {"The program started no thread besides its main one."};
    }
    // The divisor is raised to at least 1, so workers with no counted slice do not lead to a
    // division by zero. 1200 lines over 80 slices give 15 lines a time.
    const double lines_per_slice = static_cast<double>(lines) / static_cast<double>(std::max<std::uint64_t>(slices, 1));
    said.push_back(format("Through a %s, the workers were given the processor %llu to %llu times each, for about %.0f "
                          "lines a time.",
                          model::words_of(run.output), static_cast<unsigned long long>(fewest_slices),
                          static_cast<unsigned long long>(most_slices), lines_per_slice));
    // Waits and preemptions are told apart only where one kind is clearly the larger part.
    constexpr double clear_part = 0.6;
    const std::uint64_t switches = voluntary + involuntary;
    // The waits' part of all switches, from 0 to 1. With the limit at 0.6, 70 waits of 100 are
    // called mostly waits, 30 of 100 mostly preemptions, and 50 of 100 about equal. With no
    // switches this is 0, and the tests on `switches` keep the sentence out.
    const double waits = static_cast<double>(voluntary) / static_cast<double>(std::max<std::uint64_t>(switches, 1));
    // What they waited for is said from the kernel's stacks where they were sampled, and else only
    // as what it may have been.
    const std::string waited_for = waits_by_reason(account, shown);
    // waits_by_reason gives "" when the reasons are unavailable. That one test decides both
    // whether the sentence below ends plainly or goes on with a likely cause, and whether the
    // measured causes follow it.
    const bool known = !waited_for.empty();
    if (switches > 0 && waits >= clear_part) {
        said.push_back(format("Most of their switches were waits (%llu of %llu)%s",
                              static_cast<unsigned long long>(voluntary), static_cast<unsigned long long>(switches),
                              known ? "."
                                    : ": a worker gave up the processor to wait for the stream's lock or for "
                                      "the device."));
    } else if (switches > 0 && waits <= 1 - clear_part) {
        said.push_back(format("Most of their switches were preemptions (%llu of %llu)%s",
                              static_cast<unsigned long long>(involuntary), static_cast<unsigned long long>(switches),
                              known ? "." : ": a worker's time on the processor ran out while another was ready."));
    } else if (switches > 0) {
        said.push_back(format("Their switches were waits and preemptions about equally (%llu and %llu)%s",
                              static_cast<unsigned long long>(voluntary), static_cast<unsigned long long>(involuntary),
                              known ? "."
                                    : ": a worker gave up the processor to wait for the stream's lock or the "
                                      "device about as often as its time ran out while another was ready."));
    }
    if (known) {
        // Placed straight after the sentence on the switches, which ended without a cause because
        // this one supplies it.
        said.push_back(waited_for);
    }
    // The order of the sentences is the order in which they are pushed. The helpers return ""
    // where they have nothing to say, and the tests keep empty lines out of the report.
    if (const std::string handed = lock_hand_offs(account, shown); !handed.empty()) {
        said.push_back(handed);
    }
    if (const std::string preempted = preemptions_by_reason(run, known_workers, "workers", "worker");
        !preempted.empty()) {
        said.push_back(preempted);
    }
    // `confined` was counted with held_to_the_pin on the kernel's figures, so it speaks of where
    // the worker was held and not of whether the pin was asked for. With 3 of 4 confined the
    // sentence reports 1 of 4 that were not.
    said.push_back(confined == workers ? std::string("Every worker was confined to processor 0.")
                                       : format("%zu of %zu workers were not confined to processor 0 alone: a "
                                                "worker that ends before the main thread pins it, or whose pin "
                                                "fails, keeps the processors of the process.",
                                                workers - confined, workers));
    // Counts workers whose figures say that they did not end on their own, so nothing is said when
    // every one of them finished.
    if (cut_off > 0) {
        said.push_back(format("%zu of %zu workers were still running when the program ended.", cut_off, workers));
    }
    if (const std::string share = kernel_share(run); !share.empty()) {
        said.push_back(share);
    }
    return said;
}

// The first slices across all threads in time order, as perf sched timehist lists them.
// A reason of run.reasons as a table shows it: in the profile's words, with its function of note;
// "-" for none.
std::string why_shown(const ShownRun &shown, std::uint16_t number)
{
    // Entry 0 stands for no reason, yet it is read here before the number is tested, so
    // run.reasons must hold an entry 0 even where no reason was recorded. Slices and path segments
    // both pass their index through this function.
    const model::SliceReason &reason = shown.run.reasons[number];
    const std::string words = reason_words(reason.why, shown.profile);
    // A reason without a function is shown by its words alone, and one with a function as "words:
    // function". The words depend on the profile, so the same kind may read differently for the
    // exercise and for another program.
    return number == 0 ? "-" : reason.function.empty() ? words : words + ": " + reason.function;
}

void write_timeline(const std::vector<NamedThread> &threads, const ShownRun &shown, SliceLimit limit, std::ostream &out)
{
    const model::Run &run = shown.run;
    // Merges the threads' own timelines into one sequence by time. It keeps its place between
    // calls: each next() gives the following slice, so the loop below must call it exactly once a
    // row.
    SlicesInTimeOrder slices(threads);
    // No slice at all: the reason is given if the run recorded one. The notes further down all
    // concern a timeline that exists, so they are skipped too.
    if (slices.size() == 0) {
        out << "\nTimeline: unavailable: "
            << (run.timeline_unavailable.empty() ? "no switch was recorded" : run.timeline_unavailable) << "\n";
        return;
    }
    // No limit lists everything, and a limit above the total is cut to it: a limit of 100 with 40
    // slices lists 40. A limit of 0 is a real value and lists none, which is told apart from no
    // limit by value_or.
    const std::size_t listed = std::min(slices.size(), limit.value_or(slices.size()));
    // The thread column as wide as its longest name.
    int thread_width = static_cast<int>(std::strlen("worker 0"));
    for (const NamedThread &thread : threads) {
        // The column is never narrower than "worker 0", eight characters, and grows with the
        // longest name, since thread names here come from the run.
        thread_width = std::max(thread_width, static_cast<int>(thread.name.size()));
    }
    if (listed == 0) {
        // Only the table and its key are left out when none is listed; the notes on gaps, lost
        // records and unknown reasons are still written, as they describe the recording and not
        // the rows.
        out << "\nTimeline: " << slices.size() << " slices, none listed (--slices lists them)\n";
    } else {
        out << "\nTimeline, " << (listed == slices.size() ? "all " : "the first " + std::to_string(listed) + " of ")
            << slices.size() << " slices in time order (ms from "
            << (shown.run.attached ? "the attach" : "the program's start") << "):\n"
            << format("  %10s  %-*s %9s %9s %14s  %-9s  %s\n", "start", thread_width, "thread", "processor", "ran ms",
                      "off before ms", "ended", "why");
    }
    for (std::size_t at = 0; at < listed; ++at) {
        // Dereferenced without a test, as `listed` is at most slices.size() and so there is a
        // slice left for each pass.
        const TimedSlice timed = *slices.next();
        const model::Slice &slice = *timed.slice;
        const std::string why = why_shown(shown, slice.reason);
        out << format("  %10.3f  %-*s %9d %9.3f %14s  %-9s  %s\n", slice.start_ms(), thread_width,
                      threads[timed.thread].name.c_str(), slice.processor, slice.end_ms() - slice.start_ms(),
                      timed.off_before_ms() ? format("%.3f", *timed.off_before_ms()).c_str() : "-",
                      model::words_of(slice.ended_by), why.c_str());
    }
    if (listed > 0) {
        out << "  Key: off before ms, the time off a processor before the slice; ended, preempted (its time ran\n"
               "  out while another was ready), waited or exited; why, from the kernel's stack where it was taken:\n"
               "  tracer, a stop of this tool's; other: FUNCTION, a wait in that kernel function (manual: REASONS).\n";
    }
    // Reached only if some slice was recorded, so a reason set here concerns a part of the
    // threads; with no slices the same text was given as the reason for the whole.
    if (!run.timeline_unavailable.empty()) {
        out << "  Some threads have no timeline: " << run.timeline_unavailable << "\n";
    }
    // Tested first because the kernel's stacks are unavailable in this case too:
    // reasons_unavailable is quoted in both branches, but here some waits do have a reason from
    // their samples and "not known" would be wrong.
    if (run.reasons_from_wait_sites) {
        out << "  Why each slice ended is known only where the wait after it was sampled, from the kernel "
               "function\n  its thread slept in; the kernel's stacks were not sampled: "
            << run.reasons_unavailable << "\n";
    } else if (!run.reasons_unavailable.empty()) {
        out << "  Why each slice ended is not known: " << run.reasons_unavailable << "\n";
    }
    if (!run.wakers_unavailable.empty()) {
        out << "  Who woke each thread is not known: " << run.wakers_unavailable << "\n";
    }
    if (run.lost_switch_records > 0) {
        out << "  " << run.lost_switch_records
            << " switch records were lost, the kernel's buffer being full: the timeline has gaps there.\n";
    }
    // Where a gap hides slices, the timeline no longer adds up to the kernel's count: say so.
    for (const NamedThread &thread : threads) {
        const model::ThreadFigures &figures = *thread.figures;
        // A thread without a timeline has nothing to compare with the kernel's count, and one
        // without gaps needs no note.
        if (figures.gaps.empty() || !figures.timeline) {
            continue;
        }
        // The gaps of one thread are added up into one figure: gaps of 0.5 and 1.25 ms are
        // reported as 2 gaps, 1.750 ms in all.
        double gap_ms = 0;
        for (const model::RecordGap &gap : figures.gaps) {
            gap_ms += gap.end_ms() - gap.start_ms();
        }
        out << format("  %s: %zu %s, %.3f ms in all, where what it did is not known: its timeline holds %zu of the "
                      "%llu slices the kernel counted from there.\n",
                      thread.name.c_str(), figures.gaps.size(), figures.gaps.size() == 1 ? "gap" : "gaps", gap_ms,
                      figures.timeline->size(),
                      static_cast<unsigned long long>(figures.slices - figures.slices_before_timeline));
    }
}

// What the timeline adds, in words: the launch phase and the pins, the main thread's sleep, how the
// workers' slices ended, and the longest of them.
std::vector<std::string> timeline_observations(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    std::vector<std::string> said;
    std::size_t preempted = 0;
    std::size_t waited = 0;
    std::size_t exited = 0;
    const model::Slice *longest = nullptr;
    std::size_t longest_worker = 0;
    std::size_t workers = 0;
    for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
        const model::ThreadFigures *figures = kernel_figures(shown.threads, worker);
        // Counts a worker as soon as its figures exist, even without a timeline, since the check
        // before the pins' sentence asks whether each worker was matched to a thread, not whether
        // its slices were recorded.
        workers += figures != nullptr ? 1 : 0;
        if (figures == nullptr || !figures->timeline) {
            continue;
        }
        for (const model::Slice &slice : *figures->timeline) {
            preempted += slice.ended_by == model::SliceEnd::preempted ? 1 : 0;
            waited += slice.ended_by == model::SliceEnd::waited ? 1 : 0;
            exited += slice.ended_by == model::SliceEnd::exited ? 1 : 0;
            // The comparison is strict, so of two equally long slices the one met first is kept,
            // by worker number and then by time. The pointer goes into the run's own timeline,
            // which outlives this function.
            if (longest == nullptr || slice.end_ms() - slice.start_ms() > longest->end_ms() - longest->start_ms()) {
                longest = &slice;
                longest_worker = worker;
            }
        }
    }
    const std::optional<Gap> &sleep = shown.sleep;
    // Needs both ends of the phase: the first worker's first slice is kept in nanoseconds and the
    // sleep gives milliseconds, hence the conversion on one side only.
    if (shown.first_worker_start && sleep) {
        said.push_back(format("The launch phase lasted %.2f ms, from the first worker's first slice to the main "
                              "thread's sleep.",
                              sleep->start_ms() - model::milliseconds(*shown.first_worker_start)));
    }
    // The counts rest on one notice for each worker and on each worker being known. With a notice
    // absent, notice_lines[worker + 1] would belong to another launch or lie past the end, so the
    // whole sentence is dropped.
    if (sleep && account.notices == static_cast<std::uint64_t>(WORKER_COUNT) && workers == account.workers.size()) {
        // The main thread prints each notice but the first just after the pin before it; the last pin is
        // followed by its sleep, by when the lines printed had arrived, at the latest.
        std::uint64_t arrived_lines = 0;
        // Arrivals are in time order and their line counts run on from the start, so the last one
        // at or before the sleep gives the total so far. For arrivals of 10 lines at 1 ms, 25 at 3
        // ms and 60 at 9 ms with the sleep at 5 ms, this leaves 25.
        for (const model::Arrival &arrival : run.arrivals) {
            arrived_lines = arrival.ms <= sleep->start_ms() ? arrival.lines : arrived_lines;
        }
        std::vector<std::string> counts;
        for (std::size_t worker = 0; worker < workers; ++worker) {
            // `before` is the first line number not counted. For the last worker no notice
            // follows, so the arrived lines set the bound, plus one to let the last of them in:
            // with 25 arrived, lines up to 25 count and 26 is the bound.
            const std::uint64_t before = worker + 1 < workers ? account.notice_lines[worker + 1] : arrived_lines + 1;
            counts.push_back("worker " + std::to_string(worker) + " " +
                             std::to_string(lines_before(account, worker, before)));
        }
        said.push_back("Lines each worker printed before its pin held: " + listed(counts) +
                       " (those before the next launch notice, which the main thread prints just after each pin; "
                       "for the last worker, those that had arrived when the main thread began its sleep).");
    }
    // Separate from the launch sentence, as the sleep can be known while the first worker's start
    // is not.
    if (sleep) {
        said.push_back(format("The main thread slept from %.1f to %.1f ms (%.1f ms) while the workers printed on.",
                              sleep->start_ms(), sleep->end_ms(), sleep->end_ms() - sleep->start_ms()));
    }
    // Null means that no worker had a recorded slice; then neither the counts nor the longest
    // slice can be given.
    if (longest != nullptr) {
        said.push_back(format("Of the workers' %zu slices, %zu ended in a preemption, %zu in a wait and %zu at the "
                              "thread's exit.",
                              preempted + waited + exited, preempted, waited, exited));
        said.push_back(format("The longest slice was worker %zu's: %.2f ms on processor %d, from %.2f ms.",
                              longest_worker, longest->end_ms() - longest->start_ms(), longest->processor,
                              longest->start_ms()));
    }
    return said;
}

// A wait's reason in a sentence: "waited on a futex (a lock or a condition variable)"; for
// "other", in the function of note.
std::string waited_for(const model::SliceReason &reason)
{
    using model::Why;
    // Built once, on the first call, and only read afterwards. A kind added to model::Why needs a
    // phrase here, or it is worded by its kernel function alone.
    static const std::map<Why, const char *> phrases{
        {Why::futex, "on a futex (a lock or a condition variable)"},
        {Why::pipe, "on a pipe"},
        {Why::terminal, "on a terminal"},
        {Why::input, "for input"},
        {Why::output, "to write its output"},
        {Why::socket, "on a socket"},
        {Why::file, "on a file"},
        {Why::disk, "for the disk"},
        {Why::fsync, "for its data to reach the disk (fsync)"},
        {Why::signal, "for a signal"},
        {Why::memory, "for its memory map"},
        {Why::poll, "in poll, select or epoll"},
        {Why::child, "for a child process to end"},
        {Why::sleep, "in a sleep"},
        {Why::pin, "for a change of its processors"},
        {Why::page_fault, "on a page fault"},
        {Why::tracer, "at a stop of the tracer's"},
        {Why::exit, "on its way out"},
    };
    // Uses find and not operator[], which a const map does not offer and which would add an empty
    // entry for an unknown kind. A kind without a phrase falls back to its function, and without
    // that to "something else".
    const auto phrase = phrases.find(reason.why);
    return phrase != phrases.end()   ? phrase->second
           : reason.function.empty() ? "for something else"
                                     : "in " + reason.function;
}

// What any program's figures show: how often its threads ran, what they waited for and why they
// were preempted, as the kernel's stacks say, the longest wait, and the kernel's part of the time.
std::vector<std::string> program_observations(const std::vector<NamedThread> &threads, const model::Run &run)
{
    std::vector<std::string> said;
    std::uint64_t fewest_slices = UINT64_MAX;
    std::uint64_t most_slices = 0;
    std::map<std::string, std::uint64_t> waits;  // by their words
    std::vector<const model::ThreadFigures *> figures_of;
    const NamedThread *longest_of = nullptr;
    std::optional<Gap> longest;
    for (const NamedThread &thread : threads) {
        const model::ThreadFigures &figures = *thread.figures;
        figures_of.push_back(&figures);
        // Taken before the timeline is tested, as the kernel's count of slices exists without one;
        // the waits and the longest gap below do need the timeline.
        fewest_slices = std::min(fewest_slices, figures.slices);
        most_slices = std::max(most_slices, figures.slices);
        if (!figures.timeline) {
            continue;
        }
        for (const auto &[end, count] : figures.ends) {
            if (end.first == model::SliceEnd::waited) {
                // Keyed by the phrase, so several reasons that read alike are summed: futex waits
                // through two different kernel functions become one count, while two kinds worded
                // by their function stay apart.
                waits[waited_for(run.reasons[end.second])] += count;
            }
        }
        const std::optional<Gap> gap = longest_gap(figures);
        // `longest` and `longest_of` are set together, so where the first has a value the second
        // is not null. A gap only replaces a strictly longer-than-before one, so the first thread
        // keeps a tie.
        if (gap && (!longest || gap->end_ms() - gap->start_ms() > longest->end_ms() - longest->start_ms())) {
            longest = gap;
            longest_of = &thread;
        }
    }
    // Also covers an empty list, where fewest_slices would still hold its starting value and must
    // not be printed.
    if (threads.size() <= 1) {
        said.emplace_back("The program started no thread besides its main one.");
    } else {
        said.push_back(format("Its %zu threads were given a processor %llu to %llu times each.", threads.size(),
                              static_cast<unsigned long long>(fewest_slices),
                              static_cast<unsigned long long>(most_slices)));
    }
    // `waits` may have been filled while the stacks were unavailable, since a reason can also come
    // from the wait's samples; the sentence names the kernel's stack as its source, so it is held
    // back then.
    if (run.reasons_unavailable.empty() && !waits.empty()) {
        std::vector<std::pair<std::size_t, std::string>> by_count;
        for (const auto &[words, count] : waits) {
            // Turned round to count first, as the map is ordered by its words and the sentence is
            // to begin with the most frequent wait.
            by_count.emplace_back(count, words);
        }
        // Sorts from high to low on the count alone: 40, 7 and 1 read "40 times on a futex (a lock
        // or a condition variable), 7 times on a pipe and 1 time for input".
        std::sort(by_count.begin(), by_count.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        std::vector<std::string> counts;
        for (const auto &[count, words] : by_count) {
            counts.push_back(format("%zu %s %s", count, count == 1 ? "time" : "times", words.c_str()));
        }
        said.push_back("By the kernel's stack at each wait, the threads waited " + listed(counts) + ".");
    }
    if (const std::string preempted = preemptions_by_reason(run, figures_of, "threads", "thread"); !preempted.empty()) {
        said.push_back(preempted);
    }
    if (longest) {
        const model::Slice &before = *longest->before;
        // How the slice before the gap ended tells why the thread was off. A preemption is tested
        // first because its reason explains the preemption and is not something waited for; reason
        // 0 means none is known, so only "waiting" is said.
        const std::string why = before.ended_by == model::SliceEnd::preempted ? "preempted"
                                : before.reason == 0                          ? "waiting"
                                                     : "waiting " + waited_for(run.reasons[before.reason]);
        said.push_back(format("The longest time a thread was off a processor was %s's (thread %d): %.1f ms, from %.1f "
                              "to %.1f ms, %s.",
                              longest_of->figures->name.c_str(), longest_of->figures->id,
                              longest->end_ms() - longest->start_ms(), longest->start_ms(), longest->end_ms(),
                              why.c_str()));
    }
    if (const std::string share = kernel_share(run); !share.empty()) {
        said.push_back(share);
    }
    return said;
}

// What any program wrote: "Output: 2 lines, 8 bytes, from 1.2 to 1.3 ms"; binary output is said to
// be so, and never shown.
std::string output_line(const ShownRun &shown)
{
    const OutputSummary &output = shown.output;
    // Tested before the arrivals are read: back() and front() on an empty vector are undefined,
    // and only output with at least one byte brings an arrival.
    if (output.bytes() == 0) {
        return "Output: none\n";
    }
    const std::vector<model::Arrival> &arrivals = shown.run.arrivals;
    // Each arrival holds the lines so far, so the last one has the total and nothing needs adding
    // up.
    const std::uint64_t lines = arrivals.back().lines;
    // Lines mean nothing for binary output, so only its size is given. For text the noun follows
    // the count: "1 line" but "0 lines" and "2 lines".
    const std::string size =
        output.binary() ? format("%llu bytes, binary", static_cast<unsigned long long>(output.bytes()))
                        : format("%llu %s, %llu bytes", static_cast<unsigned long long>(lines),
                                 lines == 1 ? "line" : "lines", static_cast<unsigned long long>(output.bytes()));
    return format("Output: %s, from %.1f to %.1f ms\n", size.c_str(), arrivals.front().ms, arrivals.back().ms);
}

// Every process of the run, where the program started any: its id, its parent's, how it ended, and
// its command.
void write_processes(const model::Run &run, std::ostream &out)
{
    // A run of one process is already described by the lines on the run and the process above, so
    // the table would only repeat them.
    if (run.processes.size() <= 1) {
        return;
    }
    out << format("Processes, %zu in all, the program first:\n  %7s %7s  %-13s  %s\n", run.processes.size(), "id",
                  "parent", "exit status", "command");
    for (const model::ProcessRecord &process : run.processes) {
        // A process whose end was not seen has no exit status and shows a dash, which keeps it
        // apart from one that ended with 0.
        out << format("  %7d %7d  %-13s  %s\n", process.id, process.parent,
                      process.exit_status ? status_words(*process.exit_status, process.ended_by_signal).c_str() : "-",
                      process::command_line(process.command).c_str());
    }
}

// Each thread's delays once ready to run, as perf sched latency lists tasks, and its migrations;
// what they were counted from, beside the kernel's own run-queue time.
void write_delays(const std::vector<NamedThread> &threads, const model::Run &run, std::ostream &out)
{
    // The first thread with delays stands for the run: how its delays were counted decides the
    // heading and columns for the others too, so the threads must have been counted in the same
    // way.
    const auto timed = std::find_if(threads.begin(), threads.end(),
                                    [](const NamedThread &thread) { return thread.figures->delays.has_value(); });
    if (timed == threads.end()) {
        return;
    }
    // `wakings` says that delays after waits were counted as well as those after preemptions;
    // `everyone` says that the wakings by tasks outside the program were recorded too. The
    // heading, the extra column and the closing note follow these two.
    const bool wakings = timed->figures->delays->counted == model::DelaysCounted::wakings;
    const bool everyone = run.others_recorded();
    // The three texts differ in what a delay includes, which is needed to read the figures:
    // without wakings a thread that only waited shows no delays though it may have queued for a
    // processor.
    out << "\nDelays, in ms, from ready to run to running: "
        << (!wakings   ? "after each preemption only, as the wakings\nwere not recorded; the threads' waiting ms "
                         "above is the kernel's own run-queue time:\n"
            : everyone ? "after each preemption, and after each wait\nfrom the waking that ended it, by any task or "
                         "interrupt, as every waking was recorded; the\nthreads' waiting ms above is the kernel's "
                         "own run-queue time:\n"
                       : "after each preemption, and after each wait that\nthe program's own threads ended; the "
                         "threads' waiting ms above is the kernel's own run-queue time:\n")
        << format("  %-22s %7s %9s %9s %9s %9s %11s%s %10s\n", "thread", "delays", "mean", "p50", "p99", "max",
                  "max from", wakings ? format(" %9s", "uncounted").c_str() : "", "migrations");
    for (const NamedThread &thread : threads) {
        const std::optional<model::DelaySummary> &delays = thread.figures->delays;
        if (!delays) {
            continue;
        }
        // Empty where wakings were not recorded, matching the heading, which leaves the column out
        // in the same case; both are ten characters wide otherwise.
        const std::string uncounted =
            wakings ? format(" %9llu", static_cast<unsigned long long>(delays->uncounted)) : "";
        const unsigned long long migrations = thread.figures->migrations.value_or(0);
        // With no delays there is no mean, median or longest, so dashes are shown; 0.000 would
        // read as a measured delay. The uncounted waits and the migrations still hold and are
        // printed.
        if (delays->count == 0) {
            out << format("  %-22s %7d %9s %9s %9s %9s %11s%s %10llu\n", thread.name.c_str(), 0, "-", "-", "-", "-",
                          "-", uncounted.c_str(), migrations);
            continue;
        }
        out << format("  %-22s %7llu %9.3f %9.3f %9.3f %9.3f %11.3f%s %10llu\n", thread.name.c_str(),
                      static_cast<unsigned long long>(delays->count), model::milliseconds(delays->mean()),
                      model::milliseconds(delays->median), model::milliseconds(delays->p99),
                      model::milliseconds(delays->largest), model::milliseconds(delays->largest_from),
                      uncounted.c_str(), migrations);
    }
    out << "  Key: max from, when the longest delay began; migrations, its moves to another processor\n"
           "  (manual: DELAYS).\n";
    // The note explains the uncounted column, so there is none where only preemptions were
    // counted. With every waking recorded a wait can be uncounted only because a record is absent,
    // hence the second text.
    if (wakings && !everyone) {
        out << "  A wait is uncounted where its waking came from outside the program (another process, an\n"
               "  interrupt elsewhere, the tracer), which is not recorded.\n";
    } else if (wakings) {
        out << "  A wait is uncounted where its waking was not recorded, as where records were lost.\n";
    }
    out << "Processors, and the time each gave the program's threads:\n"
        << format("  %9s %11s %8s\n", "processor", "ms", "slices");
    for (const model::ProcessorShare &share : run.processors) {
        out << format("  %9d %11.3f %8llu\n", share.processor, model::milliseconds(share.time),
                      static_cast<unsigned long long>(share.slices));
    }
}

// Where the other tasks were recorded: who held each thread's processor while it was ready to run,
// its longest; and who woke it from outside the program, most often first. A thread of the
// program's is named as the threads' table names it.
void write_other_tasks(const std::vector<NamedThread> &threads, const model::Run &run, std::ostream &out)
{
    // Says why the other tasks are not known, but only where a reason was given; a run with
    // neither the recording nor a reason prints nothing, as the next test returns.
    if (!run.every_processor_unavailable.empty() && !run.others_recorded()) {
        out << "\nKept waiting by: not known, as every processor was not recorded: " << run.every_processor_unavailable
            << "\n";
    }
    if (!run.others_recorded()) {
        return;
    }
    std::map<pid_t, std::string> program_names;
    for (const NamedThread &thread : threads) {
        // Lets a holder that is one of the program's own threads appear under the name used in the
        // first column, so that a program that holds up itself can be seen.
        program_names[thread.figures->id] = thread.name;
    }
    const auto named = [&program_names](const capture::OtherTask &task) {
        const auto program = program_names.find(task.thread);
        // Id 0 is the kernel's idle task and not a thread of the program, so it goes to task_named
        // whatever the map holds. The end test comes first in the expression, but program->second
        // is read only where both hold.
        return program != program_names.end() && task.thread != 0 ? program->second : task_named(task);
    };
    // Caps both tables below; a thread with two holders prints two rows, and one with none prints
    // no row.
    constexpr std::size_t listed_each = 3;
    const auto first_column = [](const NamedThread &thread, std::size_t row) {
        // The name stands on a thread's first row only; the rows under it are left blank in that
        // column and belong to the same thread.
        return row == 0 ? thread.name : std::string();
    };
    out << "\nKept waiting by: who held each thread's processor while it was ready to run, its " << listed_each
        << " longest,\nin ms, and in how many of its delays:\n"
        << format("  %-22s %-44s %10s %7s\n", "thread", "kept waiting by", "ms", "times");
    for (const NamedThread &thread : threads) {
        const std::vector<model::KeptWaiting> &kept = thread.figures->kept_waiting_by;
        // Takes the first entries as they stand, so kept_waiting_by must already be ordered with
        // the longest first; the heading promises that order and nothing is sorted here. The same
        // goes for woken_from_outside below.
        for (std::size_t row = 0; row < std::min(listed_each, kept.size()); ++row) {
            out << format("  %-22s %-44s %10.3f %7llu\n", first_column(thread, row).c_str(),
                          named(kept[row].by).c_str(), model::milliseconds(kept[row].time),
                          static_cast<unsigned long long>(kept[row].times));
        }
    }
    // Looks for one thread with such a waker before the heading is written, so that the table is
    // not left with a heading and no rows.
    const auto woken = std::find_if(threads.begin(), threads.end(), [](const NamedThread &thread) {
        return !thread.figures->woken_from_outside.empty();
    });
    if (woken == threads.end()) {
        return;
    }
    out << "Woken from outside the program, most often first:\n"
        << format("  %-22s %-44s %7s\n", "thread", "woken by", "times");
    for (const NamedThread &thread : threads) {
        const std::vector<model::OutsideWaker> &wakers = thread.figures->woken_from_outside;
        for (std::size_t row = 0; row < std::min(listed_each, wakers.size()); ++row) {
            const model::OutsideWaker &waker = wakers[row];
            // A waker without a task is an interrupt, and then only the processor it came on can
            // be told.
            const std::string by =
                waker.by ? task_named(*waker.by) : format("an interrupt on processor %d", waker.interrupt_on);
            out << format("  %-22s %-44s %7llu\n", first_column(thread, row).c_str(), by.c_str(),
                          static_cast<unsigned long long>(waker.times));
        }
    }
}

// What stood between the program's start and its end: the path's length and each state's part of
// it, each thread's share, largest first, and its longest segments; or where the path stops short,
// and why.
void write_critical_path(const std::vector<NamedThread> &threads, const ShownRun &shown, std::ostream &out)
{
    const model::Run &run = shown.run;
    if (!run.critical_path) {
        return;
    }
    const model::CriticalPath &path = *run.critical_path;
    std::map<pid_t, std::string> names;
    for (const NamedThread &thread : threads) {
        // try_emplace keeps the first name for an id that comes twice in the list and does not
        // overwrite it.
        names.try_emplace(thread.figures->id, thread.name);
    }
    const auto name_of = [&names](pid_t thread) {
        const auto named = names.find(thread);
        // The path may go through a thread that is not among the named ones; it is shown by its id
        // rather than left out, so that the shares still add up to the whole.
        return named != names.end() ? named->second : "thread " + std::to_string(thread);
    };
    // The shares and their sum were worked out before, in ShownRun; write_conclusion reads the
    // same ones, so the two parts of the report agree.
    const std::vector<model::PathShare> &shares = shown.path_shares;
    const model::PathShare &whole = shown.path_whole;
    out << format("\nCritical path: %.1f ms", model::milliseconds(whole.total()));
    // The path is followed back from the run's end, so an incomplete one covers only the last
    // stretch: if it stops at 40 ms of a 100 ms run, the text gives the part from 40 ms to the
    // end, with the thread and the reason it stopped at.
    if (path.incomplete) {
        const model::PathStop &stop = *path.incomplete;
        out << format(" of the run's %.1f ms, from %.3f ms to its end\n  It stops at %.3f ms, at %s: ", run.wall_ms,
                      model::milliseconds(stop.at), model::milliseconds(stop.at), name_of(stop.thread).c_str())
            << model::words_of(stop.why)
            << (stop.why == model::PathBreak::waker_not_known ? " (" + run.wakers_unavailable + ")" : "") << "\n";
    } else {
        out << ", from the program's start to its end\n";
    }
    model::Nanoseconds sampled_time = 0;
    for (const model::PathSegment &segment : path.segments) {
        // Adds the length of the segments marked as drawn from samples, so that the reader can
        // weigh how much of the path rests on them.
        sampled_time += segment.from_samples ? segment.length() : 0;
    }
    if (path.steps_from_samples > 0) {
        out << format("  %llu of its steps, %.3f ms, came from the samples, not from recorded wakings: to the "
                      "thread that\n  held the lock waited for, or wrote the pipe read, or through a sleep its "
                      "timer ended\n",
                      static_cast<unsigned long long>(path.steps_from_samples), model::milliseconds(sampled_time));
    }
    // The three states make up the length given in the first line, so running 60, ready 10 and
    // waiting 30 go with a path of 100 ms.
    out << format("  %.1f ms running, %.1f ms ready for a processor, %.1f ms waiting for something outside the "
                  "program\n",
                  model::milliseconds(whole.running), model::milliseconds(whole.ready),
                  model::milliseconds(whole.waiting))
        << format("  %-22s %11s %11s %11s %11s\n", "thread", "on the path", "running", "ready", "waiting");
    for (const model::PathShare &share : shares) {
        out << format("  %-22s %11.3f %11.3f %11.3f %11.3f\n", name_of(share.thread).c_str(),
                      model::milliseconds(share.total()), model::milliseconds(share.running),
                      model::milliseconds(share.ready), model::milliseconds(share.waiting));
    }
    std::vector<const model::PathSegment *> longest;
    for (const model::PathSegment &segment : path.segments) {
        // Pointers are collected, not copies, so that ordering them by length leaves path.segments
        // in its own order. They stay valid because the vector is not changed while they are in
        // use.
        longest.push_back(&segment);
    }
    // Clamped to the number of segments, as partial_sort must not be given a middle beyond the
    // end.
    const std::size_t listed = std::min(longest.size(), longest_path_segments_listed);
    // Puts only the first `listed` places in order, longest first, and leaves the rest in no
    // particular order: of 200 segments the five longest are sorted, which is all the table reads.
    std::partial_sort(
        longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(listed), longest.end(),
        [](const model::PathSegment *a, const model::PathSegment *b) { return a->length() > b->length(); });
    out << format("  Its %zu longest of %zu segments:\n", listed, path.segments.size())
        << format("  %10s %10s %10s  %-22s %-8s  %s\n", "from ms", "to ms", "ms", "thread", "state", "why");
    for (std::size_t at = 0; at < listed; ++at) {
        const model::PathSegment &segment = *longest[at];
        const std::string why = why_shown(shown, segment.reason) + (segment.from_samples ? " (from the samples)" : "");
        out << format("  %10.3f %10.3f %10.3f  %-22s %-8s  %s\n", model::milliseconds(segment.from),
                      model::milliseconds(segment.to), model::milliseconds(segment.length()),
                      name_of(segment.thread).c_str(), model::words_of(segment.state), why.c_str());
    }
}

// Without a timeline, what the looks at each thread say of its processor time: how much it had
// between the first look and the last, and its longest stretch without any.
void write_sampled_processor_time(const std::vector<NamedThread> &threads, std::ostream &out)
{
    // Checked first, so that the heading is not printed for a run in which no thread was looked at
    // more than once.
    const bool any = std::any_of(threads.begin(), threads.end(), [](const NamedThread &thread) {
        return !thread.figures->sampled_processor_time.empty();
    });
    if (!any) {
        return;
    }
    out << "Without a timeline, each thread's processor time between the looks at it, as the kernel counted it:\n"
        << format("  %-22s %7s %11s %7s  %s\n", "thread", "looks", "ran ms", "share", "longest without a processor");
    for (const NamedThread &thread : threads) {
        const std::vector<model::SampledStep> &steps = thread.figures->sampled_processor_time;
        if (steps.empty()) {
            continue;
        }
        model::Nanoseconds ran = 0;
        // Start of the current stretch without processor time, or empty while there is none. It
        // spans several looks, since each step alone tells only about the time between two of
        // them.
        std::optional<model::Nanoseconds> still_from;  // of the looks since it last had any
        model::SampledStep longest{};
        for (const model::SampledStep &step : steps) {
            ran += step.ran;
            // Any processor time in a step ends the stretch, though the thread may have been off a
            // processor for part of it; stretches are thus made of whole steps without any.
            if (step.ran > 0) {
                still_from.reset();
                continue;
            }
            // Keeps the start of a stretch already open and opens one otherwise. For steps 0-10
            // with 2 ms, 10-20 and 20-30 with none and 30-40 with 5 ms, it becomes 10, stays 10,
            // and the longest stretch ends up as 10 to 30.
            still_from = still_from.value_or(step.from);
            if (step.to - *still_from > longest.to - longest.from) {
                longest = {*still_from, step.to, 0};
            }
        }
        // The steps must be in time order, as the first and last give the whole time looked at. It
        // is the divisor of the share: 7 ms in 40 gives 17.5%, and a span of 0 gives 0.0 in place
        // of a division by zero.
        const model::Nanoseconds looked = steps.back().to - steps.front().from;
        // A step lies between two looks, so there is one look more than there are steps.
        out << format("  %-22s %7zu %11.3f %6.1f%%  ", thread.name.c_str(), steps.size() + 1, model::milliseconds(ran),
                      looked > 0 ? 100.0 * static_cast<double>(ran) / static_cast<double>(looked) : 0.0)
            << (longest.to > longest.from
                    ? format("%.1f ms, from %.1f to %.1f ms", model::milliseconds(longest.to - longest.from),
                             model::milliseconds(longest.from), model::milliseconds(longest.to))
                    : std::string("-"))
            << "\n";
    }
}

// How each thread's sampled waits weighed on the run: on the critical path, blocking off it, or
// idle, waiting for work.
void write_wait_classes(const std::vector<NamedThread> &threads, const model::Run &run, std::ostream &out)
{
    // Whether a wait weighed on the run is judged against the critical path, so without one the
    // three classes have no meaning.
    if (!run.critical_path) {
        return;
    }
    out << "How the waits weighed: on the critical path, the path going on in the thread as each ended;\n"
           "blocking, off it; or idle, waiting for work (a condition variable or a poll off the path, that\n"
           "no holder kept), in ms:\n"
        << format("  %-22s %11s %11s %11s\n", "thread", "on the path", "blocking", "idle");
    for (const NamedThread &thread : threads) {
        model::Nanoseconds on_the_path = 0;
        model::Nanoseconds blocking = 0;
        model::Nanoseconds idle = 0;
        for (const model::SiteTime &site : thread.figures->wait_sites) {
            // A site's time is already split into these classes; here they are only summed over
            // all of the thread's sites, including those beyond the three that write_wait_sites
            // lists.
            on_the_path += site.on_the_path;
            blocking += site.blocking();
            idle += site.idle;
        }
        // Threads without a sampled wait are left out, so a row of zeros does not appear.
        if (on_the_path + blocking + idle > 0) {
            out << format("  %-22s %11.1f %11.1f %11.1f\n", thread.name.c_str(), model::milliseconds(on_the_path),
                          model::milliseconds(blocking), model::milliseconds(idle));
        }
    }
}

// Where each thread waited, by its longest sites: the time each stands for, its samples, what it
// waited on and the call, and the first frame in the program's own code; and what the call waited
// on, where a descriptor or a child says.
void write_wait_sites(const std::vector<NamedThread> &threads, const model::Run &run, std::ostream &out)
{
    // Returns before the two tables at the end of this function as well, since both are drawn from
    // the looks at the threads that did not take place.
    if (!run.wait_sites_unavailable.empty()) {
        out << "\nWhere the threads waited: not sampled, as " << run.wait_sites_unavailable << "\n";
        return;
    }
    out << format("\nWhere the threads waited, each looked at every %.1f ms while it was not running; its "
                  "longest\nsites, each sample standing for that long:\n",
                  model::milliseconds(run.wait_sample_interval))
        << format("  %-22s %9s %7s  %-18s %-15s %s\n", "thread", "ms", "samples", "waiting on", "call", "where");
    for (const NamedThread &thread : threads) {
        const std::vector<model::SiteTime> &sites = thread.figures->wait_sites;
        // Relies on wait_sites coming longest first, and takes at most three. A thread with no
        // sites prints no row, so its name does not appear in this table.
        for (std::size_t at = 0; at < std::min(sites.size(), wait_sites_listed); ++at) {
            // A thread's entry holds its own time and samples and an index into run.wait_sites,
            // where the reason, call and frames are kept once for all the threads that waited
            // there.
            const model::WaitSite &site = run.wait_sites[sites[at].site];
            out << format("  %-22s %9.1f %7llu  %-18s %-15s %s\n", at == 0 ? thread.name.c_str() : "",
                          model::milliseconds(sites[at].time), static_cast<unsigned long long>(sites[at].samples),
                          model::words_of(site.reason), site.syscall.empty() ? "-" : site.syscall.c_str(),
                          place_of(site).c_str());
            // Written as a second line under the site, with blanks as wide as the columns above
            // it. A peer of 0 means that no process is known at the other end, so that clause is
            // dropped.
            if (!site.target.empty()) {
                out << format("  %-22s %9s %7s  on %s", "", "", "", site.target.c_str())
                    << (site.peer != 0 ? format(", process %d at its other end", site.peer) : "") << "\n";
            }
        }
    }
    // Tells the reader that the samples in the table are fewer than the looks taken; left out when
    // none was dropped.
    if (run.wait_samples_thrown_away > 0) {
        out << format("  %llu samples were not kept, their thread having run while it was read\n",
                      static_cast<unsigned long long>(run.wait_samples_thrown_away));
    }
    write_sampled_processor_time(threads, out);
    write_wait_classes(threads, run, out);
}

// A thread as the text names it, with its process where the run has several.
std::string thread_called(pid_t id, const std::vector<NamedThread> &threads, const model::Run &run)
{
    // A thread name can occur in more than one process, so the process is added once the run has
    // several. An id not in the list is still named by its number, so a holder or waiter is never
    // left blank.
    for (const NamedThread &thread : threads) {
        if (thread.figures->id == id) {
            return run.processes.size() > 1 ? format("%s of process %d", thread.name.c_str(), thread.figures->process)
                                            : thread.name;
        }
    }
    return format("thread %d", id);
}

// Where a holder was as the samples found it: at a wait of its own, or running.
std::string where_held(const model::LockHolder &holder, const model::Run &run)
{
    // A holder without a site of its own was not waiting when the sample found it, so it is said
    // to be running.
    if (!holder.site) {
        return "running";
    }
    const model::WaitSite &site = run.wait_sites[*holder.site];
    return format("waiting (%s) at ", model::words_of(site.reason)) + place_of(site);
}

// A lock with a name and a module reads "name (module)". Without a name its address stands in, as
// in "0x7f10"; without a module the text is "taken in" followed by the name or address.
std::string lock_called(const model::Lock &lock)
{
    const std::string name =
        lock.name.empty() ? format("0x%llx", static_cast<unsigned long long>(lock.address)) : lock.name;
    return lock.module.empty() ? "taken in " + name : name + " (" + lock.module + ")";
}

// The locks waited on, longest waited for first: each one's waits, their total and longest time,
// its waiters and each holder with where it was meanwhile, and the samples that named none, and
// why; then each deadlock, a cycle of threads each waiting for a lock the next held.
void write_locks(const std::vector<NamedThread> &threads, const model::Run &run, std::ostream &out)
{
    // Also ends the part on deadlocks, whose steps refer to entries of run.locks by index and so
    // cannot exist without any.
    if (run.locks.empty()) {
        return;
    }
    out << "\nWho held what they waited for, by lock, longest waited for first:\n"
        << format("  %-18s %5s %9s %10s  %s\n", "kind", "waits", "total ms", "longest ms", "lock, and its waiters");
    for (const model::Lock &lock : run.locks) {
        std::vector<std::string> waiters;
        for (const pid_t waiter : lock.waiters) {
            waiters.push_back(thread_called(waiter, threads, run));
        }
        out << format("  %-18s %5llu %9.1f %10.1f  ", model::words_of(lock.kind),
                      static_cast<unsigned long long>(lock.waits), model::milliseconds(lock.total),
                      model::milliseconds(lock.longest))
            << lock_called(lock) << ", waited for by " << listed(waiters) << "\n";
        // The holders go under their lock with the first four columns blank, so the figures of the
        // lock are printed once. A lock may have several holders over the run, each with the
        // samples that found it holding.
        for (const model::LockHolder &holder : lock.holders) {
            out << format("  %-18s %5s %9s %10s    held by ", "", "", "", "")
                << thread_called(holder.thread, threads, run)
                << format(" in %llu samples, ", static_cast<unsigned long long>(holder.samples))
                << where_held(holder, run) << "\n";
        }
        // Samples that named no holder are listed by reason, so that the holders' samples are not
        // taken for the whole of the wait.
        for (const auto &[why, samples] : lock.holder_unknown) {
            out << format("  %-18s %5s %9s %10s    no holder named in %llu samples: %s\n", "", "", "", "",
                          static_cast<unsigned long long>(samples), model::words_of(why));
        }
    }
    for (const model::Deadlock &deadlock : run.deadlocks) {
        out << format("Deadlock: from %.1f to %.1f ms, in %llu looks, each thread waiting for a lock the next "
                      "held:\n",
                      model::milliseconds(deadlock.from), model::milliseconds(deadlock.to),
                      static_cast<unsigned long long>(deadlock.looks));
        for (std::size_t at = 0; at < deadlock.cycle.size(); ++at) {
            const model::DeadlockStep &step = deadlock.cycle[at];
            // Each thread waits for the lock held by the next, and the remainder closes the ring:
            // in a cycle of three, the step at 2 has the one at 0 as its next. An empty cycle
            // never enters the loop, so the remainder is not taken by zero.
            const model::DeadlockStep &next = deadlock.cycle[(at + 1) % deadlock.cycle.size()];
            const model::WaitSite &site = run.wait_sites[step.site];
            out << "  " << thread_called(step.thread, threads, run) << " waits for "
                << lock_called(run.locks[step.lock]) << ", held by " << thread_called(next.thread, threads, run)
                << ", at:\n";
            // The whole stack is written out here, where the wait sites' table shows only one
            // place, since the way each thread came to its lock is what explains the cycle.
            for (const capture::Frame &frame : site.frames) {
                out << "    " << frame_shown(frame) << "\n";
            }
        }
    }
}

// A thread of the run as the tables name it, by its kernel id.
std::string thread_named(const std::vector<NamedThread> &threads, pid_t id)
{
    // Differs from thread_called in that it adds no process, to match the names in the tables'
    // first column.
    const auto named = std::find_if(threads.begin(), threads.end(),
                                    [id](const NamedThread &thread) { return thread.figures->id == id; });
    return named != threads.end() ? named->name : "thread " + std::to_string(id);
}

// The account's last lines: where the time went, by the critical path's largest share, the longest
// wait and where it was, and the threads that did next to nothing; and what to look at next.
void write_conclusion(const std::vector<NamedThread> &threads, const ShownRun &shown, std::ostream &out)
{
    out << "\nIn short:\n";
    const model::PathShare &whole = shown.path_whole;
    // Both tests are needed: front() must not be called on an empty list, and the whole is the
    // divisor of the percentage. A run without a critical path simply gets no such line.
    if (!shown.path_shares.empty() && whole.total() > 0) {
        const model::PathShare &largest = shown.path_shares.front();
        // Names the largest of the three states. On a tie running wins over the others, and ready
        // wins over waiting: running 40, ready 10 and waiting 50 gives "waiting", while 40, 20 and
        // 40 gives "running".
        const char *most = largest.running >= std::max(largest.ready, largest.waiting) ? "running"
                           : largest.ready >= largest.waiting                          ? "ready for a processor"
                                                                                       : "waiting";
        out << format("  The time went to %s: %.1f of the critical path's %.1f ms (%.0f%%), most of it %s.\n",
                      thread_named(threads, largest.thread).c_str(), model::milliseconds(largest.total()),
                      model::milliseconds(whole.total()),
                      100.0 * static_cast<double>(largest.total()) / static_cast<double>(whole.total()), most);
    }
    const NamedThread *waited = nullptr;
    const model::SiteTime *longest = nullptr;
    for (const NamedThread &thread : threads) {
        for (const model::SiteTime &site : thread.figures->wait_sites) {
            // Goes through every site of every thread, so this does not depend on their order. It
            // compares the time added up at one site, not a single wait, and keeps the first of
            // equals.
            if (longest == nullptr || site.time > longest->time) {
                longest = &site;
                waited = &thread;
            }
        }
    }
    // `longest` and `waited` were set together, so the one test covers both pointers.
    if (longest != nullptr && shown.run.wait_sites_unavailable.empty()) {
        const model::WaitSite &site = shown.run.wait_sites[longest->site];
        out << format("  The longest wait was %s's: %.1f ms waiting on %s", waited->name.c_str(),
                      model::milliseconds(longest->time), model::words_of(site.reason))
            << (site.syscall.empty() ? "" : " in " + site.syscall + "()") << ", at " << place_of(site) << ".\n";
    }
    // Next to nothing: less than this part of the busiest thread's processor time.
    constexpr double idle_part = 0.01;
    double busiest_ms = 0;
    for (const NamedThread &thread : threads) {
        busiest_ms = std::max(busiest_ms, thread.figures->cpu_ms);
    }
    std::vector<std::string> idle;
    for (const NamedThread &thread : threads) {
        // Measured against the busiest thread: if that had 500 ms, those under 5 ms are named.
        // Where no thread had any time the test is 0 < 0, so none is called idle; the busiest
        // itself is never listed either.
        if (thread.figures->cpu_ms < idle_part * busiest_ms) {
            idle.push_back(thread.name);
        }
    }
    constexpr std::size_t idle_named = 4;
    if (!idle.empty()) {
        // At most four are named and the rest become one item. With seven idle threads, unnamed is
        // 3, the list is cut to four names and "3 more" is added as a fifth.
        const std::size_t unnamed = idle.size() > idle_named ? idle.size() - idle_named : 0;
        idle.resize(idle.size() - unnamed);
        if (unnamed > 0) {
            idle.push_back(format("%zu more", unnamed));
        }
        // Gets back the number of idle threads from the shortened list by taking off the "more"
        // item and adding what it stands for: 5 - 1 + 3 is 7. With four or fewer nothing was cut
        // and the size is the number itself.
        out << format("  %zu of the %zu threads did next to nothing, under 1%% of the busiest one's processor time: ",
                      idle.size() - (unnamed > 0 ? 1 : 0) + unnamed, threads.size())
            << listed(idle) << ".\n";
    }
    out << "  Next: --html PAGE draws the run, --folded FILE gives its waits to a flame graph; the manual,\n"
           "  man transcript-report, explains each table: CRITICAL PATH, WAIT SITES, DELAYS, REASONS.\n";
}

}  // namespace

// Writes the report from top to bottom, with no part depending on another having been written. It
// works out nothing that ShownRun already holds, and changes neither argument. `slices` limits
// only the timeline's table.
void write_run_text(const exercise::Account &account, const ShownRun &shown, SliceLimit slices, std::ostream &out)
{
    const model::Run &run = shown.run;
    const bool exercise = shown.profile == Profile::exercise;
    const bool processes = run.processes.size() > 1;
    if (run.attached) {
        // An attached run must hold at least one process, the one attached to, as front() is taken
        // unchecked. Its exit status is empty where the process was still running when the
        // recording ended.
        const std::optional<int> &ended = run.processes.front().exit_status;
        // This case is tested before the kind of output, since a process attached to has its
        // output set up elsewhere. These two branches say that the output was not read, so only
        // the last may call output_line.
        out << format("Recorded: process %d, ", run.processes.front().id) << process::command_line(run.command)
            << format(", attached while it ran, for %.1f ms; ", run.wall_ms)
            << (ended
                    ? "it ended with exit status " + status_words(*ended, run.processes.front().ended_by_signal) + "\n"
                    : std::string("left running, as it was\n"))
            << "Output: the process's own, which the tool does not read\n";
    } else if (run.output == model::Output::inherited) {
        out << "Run: " << process::command_line(run.command) << ", exit status "
            << status_words(run.exit_status, run.ended_by_signal) << format(", %.1f ms\n", run.wall_ms)
            << "Output: the program's own, where the tool's standard output went, which the tool does not read\n";
    } else {
        out << (exercise ? "\n" : "") << "Run: " << process::command_line(run.command) << ", output through a "
            << model::words_of(run.output) << ", exit status " << status_words(run.exit_status, run.ended_by_signal)
            << format(", %.1f ms\n", run.wall_ms)
            << (exercise ? "Read as thread-exercise's run, as the program is thread-exercise.\n" : output_line(shown));
    }
    out << format("Process: user %.1f ms, system %.1f ms, %llu voluntary and %llu involuntary switches%s\n",
                  run.process.user_ms, run.process.system_ms,
                  static_cast<unsigned long long>(run.process.voluntary_switches),
                  static_cast<unsigned long long>(run.process.involuntary_switches),
                  run.processes.size() > 1 ? ", its own and those of the children it waited for" : "");
    write_processes(run, out);
    // The run's time is the moment it was cut, so it is the same figure as in the first line; what
    // follows it is the reason.
    if (!run.cut_short.empty()) {
        out << format("Cut short at %.1f ms: ", run.wall_ms) << run.cut_short << "\n";
    }
    // Without the kernel's figures there are no threads to show, and the tables, the observations
    // and the conclusion are drawn from them, so the report ends here. What is above comes from
    // the process as a whole and still holds.
    if (!run.tracing_unavailable.empty()) {
        out << "Threads: the kernel's figures are unavailable: " << run.tracing_unavailable << "\n";
        return;
    }

    out << "\nThreads, as the kernel saw them at each one's exit"
        << (!exercise              ? std::string(":\n")
            : shown.workers_by_pin ? format(" (workers by their pin to processor %d):\n", WORKER_PROCESSOR)
                                   : std::string(" (the n-th thread started is taken as worker n-1):\n"))
        << (exercise    ? format("  %-9s %-15s %7s %6s", "thread", "name", "tid", "turns")
            : processes ? format("  %-15s %7s %7s", "thread", "tid", "process")
                        : format("  %-15s %7s", "thread", "tid"))
        << format(" %7s %9s %11s %10s %12s  %-11s %4s  %s\n", "slices", "cpu ms", "waiting ms", "voluntary",
                  "involuntary", "processors", "last", "ended");
    const std::vector<NamedThread> &threads = shown.threads;
    for (const NamedThread &thread : threads) {
        // Turns are known from the transcript for workers only; another thread gets a dash.
        // figures_row uses the turns only in the exercise's layout and ignores them otherwise.
        out << figures_row(thread, thread.worker ? std::to_string(account.workers[*thread.worker].turns) : "-",
                           shown.profile, run);
    }
    // A second pass over the threads, so that the names they took come after the table and do not
    // break its rows.
    for (const NamedThread &thread : threads) {
        // An exec is no rename: the processes' commands say what each ran.
        std::vector<std::string> names;
        for (const model::NameTaken &taken : thread.figures->renamed) {
            if (!taken.exec) {
                names.push_back(format("%s at %.2f ms", taken.name.c_str(), model::milliseconds(taken.at)));
            }
        }
        if (names.empty()) {
            continue;
        }
        out << format("  Thread %d named itself ", thread.figures->id) << listed(names) << "\n";
    }
    out << "  Key: waiting ms, ready to run but off a processor; voluntary, its waits; involuntary, its\n"
           "  preemptions; processors, those it may run on; last, the one it ran on last (manual: DESCRIPTION).\n";
    write_delays(threads, run, out);
    write_other_tasks(threads, run, out);
    write_timeline(threads, shown, slices, out);
    write_critical_path(threads, shown, out);
    write_wait_sites(threads, run, out);
    write_locks(threads, run, out);

    out << "\nWhat the figures show:\n";
    // The exercise's observations need the transcript's account of its workers, while the others
    // rest on the kernel's figures alone and so suit any program. Both return sentences in the
    // order to print them.
    std::vector<std::string> said = exercise ? observations(account, shown) : program_observations(threads, run);
    if (exercise) {
        // Added after the figures' own sentences, and only for the exercise, as it speaks of
        // launch notices and of the main thread's sleep.
        for (const std::string &more : timeline_observations(account, shown)) {
            said.push_back(more);
        }
    }
    for (const std::string &observation : said) {
        out << "  " << observation << "\n";
    }
    write_conclusion(threads, shown, out);
}

}  // namespace views
