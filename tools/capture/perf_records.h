// The records of a perf_event_open(2) ring, and of the BPF program's, decoded into plain values, with
// no I/O: each is checked against its own size before a field of it is read, and one too short to
// hold its fields is passed over.
#ifndef PERF_RECORDS_H
#define PERF_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <linux/perf_event.h>

#include "kernel_stacks.h"
#include "records.h"

namespace capture {

// What every record carries of the moment it was made, with sample_id_all and the sample_type of
// the events here: after the body of a record other than a sample (and before the event's
// identifier there), after a sample's identifier.
struct SampleId {
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t time;
    std::uint32_t cpu;
    std::uint32_t reserved;
};

// A thread given its processor, or leaving it. A processor's record names the other task too: the
// one it left the processor to, or the one that left it.
struct SwitchRecord {
    SampleId sample;
    bool in;         // given it
    bool preempted;  // left while still runnable
    std::uint32_t other_pid = 0;
    std::uint32_t other_tid = 0;
};
// A sample of one of the events: which (its identifier), then what that event takes, undecoded.
struct SampleRecord {
    std::uint64_t identifier;
    SampleId sample;
    const char *rest;
    std::size_t rest_size;
};
// A thread named: by itself, or by an exec.
struct CommRecord {
    std::uint32_t thread;
    std::string_view name;
    bool exec;  // taken by an exec, not given by the thread itself
    SampleId sample;
};
// Records the kernel dropped, the ring being full.
struct LostRecord {
    std::uint64_t count;
    SampleId sample;
};
// std::monostate for a record of another kind, or one too short.
using Record = std::variant<std::monostate, SwitchRecord, SampleRecord, CommRecord, LostRecord>;

// The record that starts with `header` at `record`, `header.size` bytes.
Record decode(const perf_event_header &header, const char *record);

// A sample's kernel stack: how deep, then each address, copied into `frames`; false where the depth
// does not fit the sample.
bool decode_callchain(const char *rest, std::size_t rest_size, std::vector<std::uint64_t> &frames);

// Where the sched_waking tracepoint's fields lie in its record, from tracefs.
struct WakingFields {
    std::size_t pid_offset = 0;    // of the woken thread
    std::size_t flags_offset = 0;  // of its common flags
};
struct WakingRecord {
    std::int32_t woken;
    bool in_an_interrupt;  // it fired in one, rather than in the waker's own work
};
// A sample of the sched_waking tracepoint's raw record: its size first, then its fields.
std::optional<WakingRecord> decode_waking(const char *rest, std::size_t rest_size, const WakingFields &fields);

// Where the sched_migrate_task tracepoint's fields lie in its record, from tracefs.
struct MigrationFields {
    std::size_t pid_offset = 0;       // of the thread moved
    std::size_t dest_cpu_offset = 0;  // of the processor it was moved to
};
struct MigrationRecord {
    std::int32_t thread;
    std::int32_t to;
};
// What the BPF program of scheduler.bpf.c wrote into its ring, and when: a switch, where the stack
// of the thread that left, if unwound, is copied into `frames`; a waking, and who made it; a name
// given; a move; another task's slice; or how many records it could not write before this one.
struct ProgramSwitch {
    std::int32_t left;   // the recorded thread that left, or 0
    std::int32_t given;  // the recorded thread given the processor, or 0
    bool left_runnable;
    std::uint32_t stack_kind;  // switch_stack_kind
    RawLeavingState state;     // the one that left's
};
struct ProgramRename {
    std::int32_t thread;
    std::string name;
    bool exec;
};
struct ProgramOtherSlice {
    OtherTask task;
    std::uint64_t start_ns;  // 0 where the program had seen no switch on the processor before
    std::uint64_t end_ns;
};
struct ProgramWaking {
    WakingRecord waking;
    std::int32_t waker;  // the thread it ran in, and its process
    std::int32_t waker_process;
};
struct ProgramLost {
    std::uint64_t count;
};
using ProgramRecord =
    std::variant<ProgramSwitch, ProgramWaking, ProgramRename, MigrationRecord, ProgramOtherSlice, ProgramLost>;
struct TimedProgramRecord {
    std::uint64_t time_ns;
    ProgramRecord record;
};
// The record of `size` bytes at `record`; nothing where it does not hold what it says.
std::optional<TimedProgramRecord> decode_program_record(const char *record, std::size_t size,
                                                        std::vector<std::uint64_t> &frames);

// A sample of the sched_migrate_task tracepoint's raw record.
std::optional<MigrationRecord> decode_migration(const char *rest, std::size_t rest_size, const MigrationFields &fields);

}  // namespace capture

#endif
