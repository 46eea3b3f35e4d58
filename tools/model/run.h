// What a traced run of a program gives: the kernel's figures for the process and for each of its
// threads, each thread's slices on a processor, and when the output arrived. Plain data, for
// whatever shows a run, built once from what was captured (build.h). A timeline's times are whole
// nanoseconds from the program's start, as the kernel gave them; the figures' are in milliseconds.
#ifndef RUN_H
#define RUN_H

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "capture.h"

namespace model {

using capture::nanoseconds_per_millisecond;

// Whole nanoseconds from the program's start.
using Nanoseconds = std::int64_t;

constexpr double milliseconds(Nanoseconds time)
{
    return static_cast<double>(time) / nanoseconds_per_millisecond;
}

// The kernel's own figures, as they were captured.
using capture::Arrival;
using capture::Output;
using capture::ProcessFigures;
using capture::ProcessRecord;

// How a slice ended: the thread was preempted while still runnable, it gave the processor up to
// wait, or it stopped at its exit.
enum class SliceEnd : std::uint8_t { preempted, waited, exited };

// Why a slice ended, from the kernel's state at the switch and its stack (reasons.h says what each
// is read from): a wait's, a preemption's, or the thread's exit.
enum class Why : std::uint8_t {
    unknown,
    futex,
    pipe,
    terminal,
    poll,
    child,
    sleep,
    input,
    pin,
    page_fault,
    tracer,
    tick,
    woke_another,
    exit,
    other,
    output,
    socket,
    file,
    disk,
    fsync,
    signal,
    memory,
    yield,
    reschedule,
    waking,
    cond_resched,
    interrupt,
};

// Why a slice ended, and for "other" the stack's innermost function of note.
struct SliceReason {
    Why why = Why::unknown;
    std::string function;
    std::uint16_t stack = 0;  // the stack it was read from, in Run::stacks; 0 for none
};

// One stretch of time a thread held a processor. Packed to 21 bytes, as millions are held.
struct __attribute__((packed)) Slice {
    Nanoseconds start = 0;
    Nanoseconds end = 0;
    double start_ms() const { return milliseconds(start); }
    double end_ms() const { return milliseconds(end); }
    std::int16_t processor = -1;
    SliceEnd ended_by = SliceEnd::waited;
    std::uint16_t reason = 0;  // in Run::reasons; 0 where it is not known
};

// A thread's slices, in blocks rather than one array: millions of them grow with no copy, and
// never to twice what they hold.
using Slices = std::deque<Slice>;

// A stretch of a thread's time in which the kernel lost switch records that may have been its own:
// what the thread did then is not known, so its timeline has this in place of slices.
struct RecordGap {
    Nanoseconds start = 0;
    Nanoseconds end = 0;
    double start_ms() const { return milliseconds(start); }
    double end_ms() const { return milliseconds(end); }
    std::uint64_t records_lost = 0;  // those the kernel counted in this time, of any thread
};

// Who made a thread runnable again after a wait: the slice it then began, the thread of the program
// whose waking did it (0 where none did: an interrupt, or something outside the program), and when,
// where that is known.
struct Woken {
    std::size_t slice = 0;
    pid_t by = 0;
    std::optional<Nanoseconds> at;
    int processor = -1;  // the waking's, where it was recorded
    std::optional<double> at_ms() const { return at ? std::optional<double>(milliseconds(*at)) : std::nullopt; }
};

// A thread moved to another processor's run queue, where the other tasks were recorded.
struct Moved {
    Nanoseconds at = 0;
    int to = -1;
};

// Another task that held a thread's processor while the thread was ready to run: for how long, and
// in how many of its delays. A thread of the program's own among them.
struct KeptWaiting {
    capture::OtherTask by;
    Nanoseconds time = 0;
    std::uint64_t times = 0;
};

// Who woke a thread from outside the program, and how often: a task (none for an interrupt, on
// `interrupt_on`).
struct OutsideWaker {
    std::optional<capture::OtherTask> by;
    int interrupt_on = -1;
    std::uint64_t times = 0;
};

// Another task's time on a processor that ran the program's threads, where every processor was
// recorded: the idle task's left out.
struct OtherTaskSlice {
    Nanoseconds start = 0;
    Nanoseconds end = 0;
    int processor = -1;
    std::size_t task = 0;  // in Run::other_tasks
};

// What a thread's delays were counted from: its preemptions alone, known from the switch records,
// or its wakings as well, where they were recorded.
enum class DelaysCounted : std::uint8_t { preemptions, wakings };

// How long a thread waited, once ready to run, before it ran, as perf sched latency counts it: from
// a preemption, or from the waking that ended a wait, to the start of its next slice. The 99th is
// the nearest rank's.
struct DelaySummary {
    DelaysCounted counted = DelaysCounted::preemptions;
    std::uint64_t count = 0;
    Nanoseconds total = 0;
    Nanoseconds median = 0;
    Nanoseconds p99 = 0;
    Nanoseconds largest = 0;
    Nanoseconds largest_from = 0;  // when the largest began: the thread was ready from then
    // Slices after a wait whose waking was not recorded, where wakings are: the waker was not the
    // program's (another process, the tracer), so the wait's delay is not known.
    std::uint64_t uncounted = 0;
    Nanoseconds mean() const { return count == 0 ? 0 : total / static_cast<Nanoseconds>(count); }
};

// The time a processor gave the program's threads, and in how many slices.
struct ProcessorShare {
    int processor = -1;
    Nanoseconds time = 0;
    std::uint64_t slices = 0;
};

// A name a thread took, and when: one it gave itself, or its program's at an exec.
struct NameTaken {
    Nanoseconds at = 0;
    std::string name;
    bool exec = false;
};

// What a thread was found waiting on, from its user stack's frames where they say (a condition
// variable and a mutex both wait on a futex), else from its system call.
enum class WaitReason : std::uint8_t {
    other,
    condition_variable,
    mutex,
    semaphore,
    join,
    futex,
    read,
    write,
    poll,
    sleep,
    child,
    signal,
};

// What kind of lock a futex wait was for, from its frames (locks.h).
enum class LockKind : std::uint8_t { mutex, rwlock, condition_variable, semaphore, join, other };

// Why a sampled wait's lock names no holder: the kind has no owner to name (a condition variable, a
// semaphore: whoever signals it); the lock was free, or its words changed, as it was read; it keeps
// no owner's thread id (readers hold a rwlock, the C library's own locks, another C library's); it
// is shared between processes; the owner's word names no thread of the process; its words could not
// be read.
enum class HolderUnknown : std::uint8_t { no_owner, changed, not_kept, shared, not_a_thread, not_read };

// A thread found holding a lock that others waited for, in how many samples, and where it was then
// as most of them found it: at its own wait site, or none where it was not found waiting (running).
struct LockHolder {
    pid_t thread = 0;
    std::uint64_t samples = 0;
    std::optional<std::uint32_t> site;
};

// A lock the program's threads were found waiting on, by its process and futex word's address: its
// kind; its name, a static lock's symbol (`module` the binary it is in) or else the function of the
// program's own code that takes it; its waits, each a run of samples of one thread in successive
// looks, their total and longest time; its waiters, and its holders, most samples first; and, for
// each reason, the samples that named no holder.
struct Lock {
    pid_t process = 0;
    std::uint64_t address = 0;
    LockKind kind = LockKind::other;
    std::string name;
    std::string module;  // "" where the name is not a symbol
    std::uint64_t waits = 0;
    std::uint64_t samples = 0;
    Nanoseconds total = 0;
    Nanoseconds longest = 0;
    std::vector<pid_t> waiters;
    std::vector<LockHolder> holders;
    std::map<HolderUnknown, std::uint64_t> holder_unknown;
};

// A cycle of threads each waiting for a lock the next holds, as successive looks found them all:
// each step the thread, the lock it waited for (in Run::locks) and the site it waited at; from the
// first look that found the cycle to the last, and in how many.
struct DeadlockStep {
    pid_t thread = 0;
    std::uint32_t lock = 0;
    std::uint32_t site = 0;
};
struct Deadlock {
    Nanoseconds from = 0;
    Nanoseconds to = 0;
    std::uint64_t looks = 0;
    std::vector<DeadlockStep> cycle;
};

// Where threads were found waiting (wait_sites.h): as captured, with its reason and the first of its
// frames in the program's own code rather than the C and C++ runtime's, where one is; and where it
// waited on a lock, the one most of its samples found (in Run::locks), and its holders.
struct WaitSite : capture::WaitSite {
    WaitReason reason = WaitReason::other;
    std::optional<std::size_t> own_frame;
    std::optional<std::uint32_t> lock;
    std::vector<LockHolder> holders;
};

// How a wait weighed on the run: it was on the critical path (the path goes on in its thread as it
// ends); it blocked its thread off the path; or it was idle, waiting for work (a condition variable
// or a poll, off the path, with no holder the path could have gone on in).
enum class WaitClass : std::uint8_t { on_the_path, blocking, idle };

// How often a thread was found waiting at a site, and the time that stands for: the samples times
// their interval; and of that time, how much was on the critical path and how much idle, the rest
// blocking.
struct SiteTime {
    std::uint32_t site = 0;
    std::uint64_t samples = 0;
    Nanoseconds time = 0;
    Nanoseconds on_the_path = 0;
    Nanoseconds idle = 0;
    Nanoseconds blocking() const { return time - on_the_path - idle; }
};

// A wait in a thread's timeline that was sampled, and its site, the one most of its samples found:
// the wait after slice `after_slice`, or none for one before its first slice; and the thread that
// held what it waited for at the last of its samples that named one (locks.h), or 0.
struct SampledWait {
    std::optional<std::size_t> after_slice;
    std::uint32_t site = 0;
    pid_t held_by = 0;
};

// A thread's processor time between two looks, where it has no timeline.
struct SampledStep {
    Nanoseconds from = 0;
    Nanoseconds to = 0;
    Nanoseconds ran = 0;
};

// What the kernel kept for one thread, read at its exit, and what its records show.
struct ThreadFigures : capture::ThreadCounts {
    // Its slices from the kernel's switch records, from the thread's start (the main thread's exec,
    // a new thread's first stop) to its exit; none where the switches could not be recorded.
    std::optional<Slices> timeline;
    std::vector<RecordGap> gaps;                   // in the timeline, where records were lost
    std::vector<Woken> woken;                      // for each slice after a wait, where the wakings were recorded
    std::vector<NameTaken> renamed;                // each name it took in its timeline, the last its `name`
    std::vector<Nanoseconds> let_go;               // when the tracer let it go on from each of its stops
    std::vector<Nanoseconds> waiting_for_a_child;  // when it was seen to, as a child ended
    // From its timeline, where it has one: its delays, and how often its next slice was on another
    // processor than the last.
    std::optional<DelaySummary> delays;
    std::optional<std::uint64_t> migrations;
    std::vector<Moved> moved;  // where the other tasks were recorded
    // Where the other tasks were recorded: who held its processor while it was ready to run, longest
    // first; and who woke it from outside the program, most often first.
    std::vector<KeptWaiting> kept_waiting_by;
    std::vector<OutsideWaker> woken_from_outside;
    // How many of its slices ended each way and for each reason (its number in Run::reasons).
    std::map<std::pair<SliceEnd, std::uint16_t>, std::uint64_t> ends;
    // Where it was found waiting, longest first; and in its timeline, each wait that was sampled.
    std::vector<SiteTime> wait_sites;
    std::vector<SampledWait> sampled_waits;
    // Where it has no timeline: its processor time between each look and the next.
    std::vector<SampledStep> sampled_processor_time;
    // What the kernel had counted of the thread before its timeline began.
    std::uint64_t slices_before_timeline = 0;
    double cpu_ms_before_timeline = 0;
};

// The critical path: what stood between the program's start and its end (critical_path.h).
// What a thread on the path did: held a processor, was ready for one, or waited for something
// outside the program (a timer, a device, another process, the tracer).
enum class PathState : std::uint8_t { running, ready, waiting };

struct PathSegment {
    pid_t thread = 0;
    PathState state = PathState::running;
    Nanoseconds from = 0;
    Nanoseconds to = 0;
    // In Run::reasons: why the slice before a wait or a readiness ended; 0 for none or not known.
    std::uint16_t reason = 0;
    // Where no waking was recorded, a step the samples gave: to another thread, which they found
    // holding the wait's lock, or at its pipe's other end (this segment, from that thread's last slice
    // to the waiting thread's next); or a sleep they found, which its timer ended.
    bool from_samples = false;
    Nanoseconds length() const { return to - from; }
};

// Why the path stops short of the program's start: the thread waited and the run does not say who
// woke it (the wakings were not recorded), records of it were lost, or it was running already when
// the tool attached, and what it waited for before is not known.
enum class PathBreak : std::uint8_t { waker_not_known, records_lost, before_the_record };

struct PathStop {
    pid_t thread = 0;
    Nanoseconds at = 0;  // the path is known from here to the end
    PathBreak why = PathBreak::waker_not_known;
};

// The path in time order, from the program's start, or `incomplete`'s time, to its end.
// And how many of its steps the samples gave (a segment's `from_samples`), a step with no time
// between the other thread's slice and the waiting thread's among them.
struct CriticalPath {
    std::vector<PathSegment> segments;
    std::optional<PathStop> incomplete;
    std::uint64_t steps_from_samples = 0;
};

struct Run : capture::RunFacts {
    // Every waking of the program's threads was recorded, whoever made it, and every task that held
    // a processor while one of them was ready to run: by every processor's events, or by the BPF
    // program, where the program's own events see only its threads' own.
    bool others_recorded() const { return every_processor_recorded || recorded_by_bpf; }
    std::uint64_t lost_switch_records = 0;
    // Why the slices have no reasons, where they have none; and the reasons they refer to, the
    // first of them none.
    std::string reasons_unavailable;
    std::vector<SliceReason> reasons{SliceReason{}};
    // Where they were: the reasons of the waits that were sampled, read from the kernel function
    // each thread slept in, the stacks here being those functions alone.
    bool reasons_from_wait_sites = false;
    // The kernel's stacks the reasons were read from, innermost first, each frame by its function's
    // name; the first of them none.
    std::vector<std::vector<std::string>> stacks{{}};
    // Why no slice names who woke its thread, where none does.
    std::string wakers_unavailable;
    std::vector<Arrival> arrivals;
    // Each processor that ran a slice of the program's, in order, from the timelines.
    std::vector<ProcessorShare> processors;
    // The program first, then every process it and its children started, in the order they began.
    std::vector<ProcessRecord> processes;
    std::optional<ThreadFigures> main_thread;
    // The other threads, of every process, in the order they started: a child process's main
    // thread among them. The views group them by process.
    std::vector<ThreadFigures> threads;
    // None where no thread has a timeline.
    std::optional<CriticalPath> critical_path;
    // Why the waiting threads were not sampled, where they were not; how far apart the samples were,
    // each site the threads were found waiting at, and how many samples were not kept, their thread
    // having run while it was read or, by its timeline, at the time.
    std::string wait_sites_unavailable;
    Nanoseconds wait_sample_interval = 0;
    std::vector<WaitSite> wait_sites;
    std::uint64_t wait_samples_thrown_away = 0;
    // The locks the sampled threads waited on, longest waited for first (locks.h), and the cycles of
    // threads each waiting for a lock the next held.
    std::vector<Lock> locks;
    std::vector<Deadlock> deadlocks;
    // Where every processor was recorded: the other tasks' slices on the processors that ran the
    // program's threads, within the run, in time order, and those tasks.
    std::vector<capture::OtherTask> other_tasks;
    std::vector<OtherTaskSlice> other_slices;
};

}  // namespace model

#endif
