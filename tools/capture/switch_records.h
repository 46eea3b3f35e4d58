// The kernel's record of each time a thread was given a processor and each time it left one, read
// without privilege through perf_event_open(2). One recording per processor follows the program
// and every thread it starts, each thread's records landing in the ring of the processor it ran
// on: as many rings as processors, however many threads, as large as the memory a user may lock
// for them allows. Where the user may load a BPF program, it writes the same records into rings of
// its own, small at first and each grown as its processor's records need, and no thread carries
// an event of its own, which the kernel would switch with it at every switch. Where the user may
// record every processor whatever runs there, and asks, it does that instead: the other tasks that
// held a processor are seen too. A reader drains a ring whenever it is a quarter full; where the
// kernel still had to drop records, it says where, and the timelines show a gap there instead of a
// slice.
#ifndef SWITCH_RECORDS_H
#define SWITCH_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "kernel_stacks.h"
#include "perf_events.h"
#include "perf_records.h"
#include "records.h"
#include "scheduler_program.h"
#include "scheduler_records.h"

namespace capture {

class SwitchRecorder {
public:
    // Its reader keeps off the processors of the program, `programs_processors`, where there are others.
    explicit SwitchRecorder(std::vector<int> programs_processors);
    SwitchRecorder(const SwitchRecorder &) = delete;
    SwitchRecorder &operator=(const SwitchRecorder &) = delete;
    ~SwitchRecorder();

    // Begins recording the stopped process `program` and every thread it starts from now on, on
    // every processor; where `every_processor_wanted` and the user may, every task's switches there.
    // Gives why the kernel will not, or "".
    std::string record(pid_t program, bool every_processor_wanted);
    // Before the program starts, where this user may: loads the BPF program that records it,
    // recording no process yet.
    void prepare();
    // A thread of a process that was running already when the recording began, other than the one
    // it began with: its switches are recorded from now on too. Gives why the kernel will not, or "".
    std::string record_running(pid_t thread);
    // A thread of the program, stopped where its timeline begins: at its start, or the main thread
    // at its exec; of the process `process`, which the program started if it is new. Gives the number
    // its switches are kept under.
    std::size_t begin(pid_t process, pid_t thread);
    // Begins the timeline kept under `number` again, from now.
    void begin_again(std::size_t number);
    // A thread stopped at its exit: waits a moment for the switch out that the stop brings, as the
    // tracer hears of a stop before the thread has left its processor.
    void wait_until_off(pid_t thread);
    // A thread off its processor at its exit, or dead, at `exit_ns`: its timeline ends there, and
    // its later switches, on its way out, are not kept.
    void finish(pid_t thread, std::uint64_t exit_ns);
    // A process of the program that has ended, every thread of it, and is not yet reaped.
    void ended(pid_t process);
    // A thread that ran an exec and has taken the id `now` (main's), the switches under that id
    // being its own from then on.
    void renamed(pid_t thread, pid_t now);
    // Once the program has ended: reads what is left and stops.
    void stop();
    // The switches kept under `number`, in time order, handed over: the recorder keeps them no more.
    Switches take_switches(std::size_t number);
    // The end of the timeline kept under `number`, which the tracer saw at `seen_ns`: its switch at
    // its death where the BPF program wrote one before that, as the tracer reads a dead thread a
    // moment after it. What the slice written for it at its death holds past that end stays.
    std::uint64_t end_of(std::size_t number, std::uint64_t seen_ns);
    // Where records were lost, on every processor.
    const std::vector<LostRecords> &lost() const { return lost_; }
    // The wakings of the thread kept under `number` by the program's threads, in time order, handed
    // over; and why there are none, or "".
    std::vector<Waking> take_wakings(std::size_t number);
    // The names the thread kept under `number` gave itself, in time order, handed over.
    std::vector<Rename> take_renames(std::size_t number);
    // Its moves between run queues, in time order, handed over: where every processor was recorded,
    // or the BPF program recorded the program.
    std::vector<Migration> take_migrations(std::size_t number);
    // Whether every processor was recorded, whatever ran there, rather than the program's threads.
    bool every_processor() const { return every_processor_; }
    // Why every processor was asked for and not recorded, or "".
    const std::string &every_processor_unavailable() const { return every_processor_unavailable_; }
    // Where it was, or the BPF program recorded the program: the other tasks that ran or woke a
    // thread of the program, and their slices, in time order, handed over; the BPF program's only
    // those in which a thread of the program waited in that processor's run queue.
    std::vector<OtherTask> take_other_tasks();
    std::vector<OtherSlice> take_other_slices();
    const std::string &wakers_unavailable() const { return wakers_unavailable_; }
    // Why the switches out have no stacks, or ""; and the stacks their numbers stand for, named.
    const std::string &stacks_unavailable() const { return stacks_unavailable_; }
    std::vector<std::vector<std::string>> stacks() { return stacks_.named_stacks(); }
    // The kernel's state as each stack was taken, by its number, where the BPF program read it.
    std::vector<LeavingState> leaving_states() const { return stacks_.leaving_states(); }
    // Whether the BPF program recorded the switches, the wakings, the names and the stacks, rather
    // than perf_event_open(2)'s events.
    bool recorded_by_bpf() const { return by_program_; }

private:
    struct Ring;
    struct ThreadLog {
        std::uint64_t begin_ns = 0;
        std::uint64_t end_ns = std::numeric_limits<std::uint64_t>::max();
        Switches switches;  // in the order read, each ring's in time order
        Switch latest;      // the latest in time
        // The kernel's stack sampled just before it left its processor, by its number.
        std::uint16_t leaving = 0;
        std::vector<Waking> woken;    // by the program's threads, in the order read
        pid_t woke = 0;               // the thread it last woke in its slice, if any
        std::vector<Rename> renames;  // in the order read
        std::vector<Migration> migrations;
        // Seen at its exit; and where every processor is recorded, the first switch out after that
        // with no stack, its own events having ended on its way out: its records end there, as they
        // do where only its own events record it.
        bool at_exit = false;
        std::uint64_t events_ended_ns = std::numeric_limits<std::uint64_t>::max();
        // Where the BPF program recorded it: the slice written for it at its death, by its place
        // among the other tasks' slices.
        std::optional<std::size_t> dying_slice;
    };
    // Opens rings as large as they fit, the program's or every processor's; gives why not, or "".
    std::string open_rings();
    // Opens a ring of `data_pages` for each processor online; gives why not, or "", and whether it
    // was for want of memory to lock.
    std::string open_rings(std::size_t data_pages, bool &out_of_memory);
    // Has the BPF program write into a larger ring on `ring`'s processor, where it may: the largest
    // where it has been `overrun`.
    void grow(Ring &ring, bool overrun);
    void keep_ring(std::unique_ptr<Ring> ring);
    // An event of the program's threads, or of a processor where every processor is recorded; and
    // which threads such an event is opened on.
    perf_event_attr attributes_of(std::uint32_t type, std::uint64_t event) const;
    pid_t recorded() const;
    // The kinds of sample written into the rings beside the switch records.
    enum class SampleKind : std::uint8_t { stack, waking, migration };
    int open_samplers(const perf_event_attr &attributes, pid_t recorded, PerfEvent Ring::*sampler, SampleKind kind);
    void close_samplers(PerfEvent Ring::*sampler, SampleKind kind);
    // Samples the kernel's stack at each switch out into the same rings, by the context-switch
    // event's callchain; gives why not, or "".
    std::string sample_stacks();
    // Records each waking by the program's threads into the same rings; gives why not, or "".
    std::string sample_wakings();
    // Records each move of a thread to another run queue, where every processor is recorded.
    void sample_migrations();
    // What a sample of each kind holds after its event, thread, time and processor.
    void take_stack(pid_t thread, const char *rest, std::size_t rest_size);
    void take_waking(const SampleId &sample, const char *rest, std::size_t rest_size);
    void take_waking(const SampleId &sample, const WakingRecord &waking);
    void take_rename(pid_t thread, std::uint64_t time_ns, std::string name, bool exec);
    // A record of the BPF program's, `size` bytes at `bytes` in the ring; a switch it wrote; the
    // number of the stack it gave for the thread that left, where the last record decoded had it
    // unwound.
    void take_program_record(Ring &ring, const char *bytes, std::size_t size);
    void take_program_switch(Ring &ring, const SampleId &sample, const ProgramSwitch &change);
    std::uint16_t program_stack(std::uint32_t kind, const RawLeavingState &state);
    void take_other_slice(Ring &ring, ProgramOtherSlice slice);
    void take_migration(const SampleId &sample, const char *rest, std::size_t rest_size);
    void take_migration(const SampleId &sample, const MigrationRecord &migration);
    // Another task seen where every processor is recorded: read from /proc the first time.
    void note_other_task(pid_t process, pid_t thread);

    void read_while_running();
    // Reads every ring until all are drained, or the recording is stopped; gives whether it was.
    bool drain_rings();
    void read_all();
    bool read(Ring &ring, std::uint64_t most);
    void take_switch(Ring &ring, const SwitchRecord &record);
    void keep(Ring &ring, pid_t thread, const Switch &change);
    void given_processor(Ring &ring, pid_t thread);
    void forget_preemptions();
    bool left_its_processor(pid_t thread);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Ring>> rings_;
    std::vector<ThreadLog> logs_;
    std::map<pid_t, std::size_t> open_logs_;  // by kernel thread id, which a later thread may reuse
    pid_t program_ = 0;
    bool every_processor_ = false;
    std::string every_processor_unavailable_;
    std::unordered_map<pid_t, OtherTask> other_tasks_;  // by thread id, the idle tasks' 0
    std::vector<OtherSlice> other_slices_;
    std::vector<LostRecords> lost_;
    KernelStacks stacks_;
    std::unique_ptr<SchedulerProgram> scheduler_;  // loaded, and while it records
    bool by_program_ = false;
    // The numbers of the stacks it kept for each kind, once read from it.
    std::uint16_t kept_stack_numbers_[switch_stack_kinds] = {};
    // Each sampler's kind by its identifier, which each of its samples gives.
    std::unordered_map<std::uint64_t, SampleKind> sample_kinds_;
    WakingFields waking_fields_;
    MigrationFields migration_fields_;
    // Each kind of event as it was opened, for the threads that were running already; none where
    // it was not.
    std::optional<perf_event_attr> switch_attributes_;
    std::optional<perf_event_attr> stack_attributes_;
    std::optional<perf_event_attr> waking_attributes_;
    std::string wakers_unavailable_;
    std::vector<std::uint64_t> stack_;  // a sample's stack, aligned, as it is read
    std::string stacks_unavailable_;
    int wake_ = -1;                       // an eventfd that stops the reader
    int watching_ = -1;                   // the reader's epoll of the rings, while it has one
    std::size_t program_ring_pages_ = 0;  // the BPF program's rings' data, together
    std::vector<int> programs_processors_;
    std::thread reader_;
};

}  // namespace capture

#endif
