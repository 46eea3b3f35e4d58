// What a traced run captured, as the kernel and the tracer gave it: the run's facts, each process,
// and each thread's figures with its switches, wakings and names as recorded, not yet made into
// timelines (the model's build.h does that). Times of records are on CLOCK_MONOTONIC, in
// nanoseconds; the kernel's figures are in milliseconds.
#ifndef CAPTURE_H
#define CAPTURE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "records.h"

namespace capture {

// How the program's output was read: through a pipe or a pseudo-terminal as it came, or from a file
// once the program had ended; or not at all, the program given this side's own standard output.
enum class Output { pipe, console, file, inherited };

// What the kernel kept for one thread, read at its exit.
struct ThreadCounts {
    pid_t id = 0;       // the kernel's, as it started
    pid_t process = 0;  // the kernel's id of its process
    // The thread whose clone or fork started it, as the tracer saw it: 0 for the program's main
    // thread and for one that was running already.
    pid_t started_by = 0;
    std::string name;          // the kernel's (comm), as the thread ended
    double cpu_ms = 0;         // time on a processor
    double waiting_ms = 0;     // time waiting on a run queue
    std::uint64_t slices = 0;  // times it was given a processor
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
    std::vector<int> processors;  // those it was allowed
    int last_processor = -1;
    bool ended_on_its_own = false;  // rather than with the process
    bool left_running = false;      // of a process attached to, still running when it was left
};

// What the kernel kept for the whole process, from its end.
struct ProcessFigures {
    double user_ms = 0;
    double system_ms = 0;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
};

// A process of the run: the program, or one it or its children started, each followed to its end.
struct ProcessRecord {
    pid_t id = 0;
    pid_t parent = 0;                  // the kernel's id of the process that started it
    std::vector<std::string> command;  // as it was at its last exec, or its start
    std::optional<int> exit_status;    // or 128 + the signal that ended it; none where it was not seen to end
    std::string ended_by_signal{};     // that signal's name, as "SIGSEGV", or ""
};

// A piece of the output as it reached the reader, and the lines whose end had then arrived.
struct Arrival {
    double ms = 0;
    std::uint64_t lines = 0;
};

// A thread's switches, the wakings of it (by the program's threads, or by any where every processor
// or the BPF program recorded it), its moves between run queues, the names it gave itself, when
// the tracer let it go on from a stop and when it waited for a child as one ended, from its first
// stop to its exit, and what the kernel had counted of it before.
struct RecordedThread {
    Switches switches;
    std::vector<Waking> wakings;
    std::vector<Rename> renames;
    std::vector<Migration> migrations;               // where every processor or the BPF program recorded it
    std::vector<std::uint64_t> let_go;               // when the tracer let it go on from each of its stops
    std::vector<std::uint64_t> waiting_for_a_child;  // when it was seen to, as a child ended
    std::uint64_t exit_ns = 0;
    std::uint64_t slices_before = 0;
    double cpu_ms_before = 0;
};

struct CapturedThread {
    ThreadCounts counts;
    std::optional<RecordedThread> recorded;
};

// What the tracer saw of the run as a whole, as the run keeps it too.
struct RunFacts {
    std::vector<std::string> command;
    // A process that was running already, recorded from the moment it was attached to, its output
    // not the tool's; rather than a program the tool started.
    bool attached = false;
    Output output = Output::pipe;
    int exit_status = 0;          // or 128 + the signal that ended it
    std::string ended_by_signal;  // that signal's name, as "SIGSEGV", or ""
    double wall_ms = 0;
    ProcessFigures process;  // the program's process, with the children it waited for
    // Why there are no figures for the threads; empty when there are.
    std::string tracing_unavailable;
    // Why some or all threads have no timeline; empty when all have one.
    std::string timeline_unavailable;
    // Why the run was cut short, and every process of the program ended, at its end (wall_ms), or for
    // one attached to, left to go on; empty when the program ended on its own.
    std::string cut_short;
    // Every processor's switches were recorded, whoever's, rather than only the program's threads'.
    bool every_processor_recorded = false;
    // Why every processor was asked for and not recorded; empty where it was, or was not asked for.
    std::string every_processor_unavailable;
    // The switches, wakings, names and the kernel's stacks were recorded by a BPF program, rather
    // than by perf_event_open(2)'s events, the stacks sampled by the context-switch event.
    bool recorded_by_bpf = false;
    std::uint64_t start_ns = 0;  // the program's start, on CLOCK_MONOTONIC
};

struct Capture : RunFacts {
    // Why the switches out have no kernel stacks, each frame named, where they have none; and those
    // they have, by a switch's `stack`, the first of them none.
    std::string stacks_unavailable;
    std::vector<std::vector<std::string>> stacks{{}};
    // What the kernel's state said as each stack was taken, by the stack's number, where the BPF
    // program read it; empty where it did not.
    std::vector<LeavingState> leaving_states;
    // The program's standard input, output and error as it started, by their files.
    std::vector<Descriptor> streams;
    // Why no waking was recorded, where none was.
    std::string wakers_unavailable;
    std::vector<Arrival> arrivals;
    // The program first, then every process it and its children started, in the order they began.
    std::vector<ProcessRecord> processes;
    std::optional<CapturedThread> main_thread;
    std::vector<CapturedThread> threads;  // in the order they started
    std::vector<LostRecords> lost;        // on every processor
    // Where every processor was recorded: the other tasks that ran or woke a thread of the program,
    // and their time on each processor, in time order for each; where the BPF program recorded the
    // program, their time only where a thread of the program waited in that processor's run queue.
    std::vector<OtherTask> other_tasks;
    std::vector<OtherSlice> other_slices;
    // Why the waiting threads were not sampled, where they were not; how often they were, and what
    // was found: each site once, and each sample in time order. A sample whose thread ran while it
    // was read is not kept, only counted.
    std::string wait_samples_unavailable;
    std::uint64_t wait_sample_interval_ns = 0;
    std::vector<WaitSite> wait_sites;
    std::vector<WaitSample> wait_samples;
    std::vector<LockWords> lock_words{LockWords{}};  // each read once, the first none
    std::uint64_t wait_samples_thrown_away = 0;
    // Each thread's processor time at each look, running or not, in time order.
    std::vector<ProcessorTimeSample> processor_time_samples;
};

}  // namespace capture

#endif
