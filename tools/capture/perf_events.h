// Opening perf_event_open(2) events on a program and mapping their rings, as libperf keeps its
// events and its maps apart from what reads them; and, where the kernel refuses, why, in the
// terms of the setting that would allow it.
#ifndef PERF_EVENTS_H
#define PERF_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <linux/perf_event.h>
#include <sys/types.h>

#include "perf_records.h"
#include "ring.h"

namespace capture {

// At these settings of kernel.perf_event_paranoid and below, an unprivileged process may record
// the switches of its own children; sample the kernel's stacks; and the scheduler's tracepoints.
constexpr int paranoid_allowing_own_processes = 2;
constexpr int paranoid_allowing_kernel_stacks = 1;
constexpr int paranoid_allowing_every_processor = 0;
constexpr int paranoid_allowing_tracepoints = -1;

// An event on the program and every thread and process it and they start from now on, its records
// stamped with their thread, their time on CLOCK_MONOTONIC, their processor, and the event they
// come from, as several write into one ring.
perf_event_attr of_the_program(std::uint32_t type, std::uint64_t event);
// The same on one processor, whatever runs there: no task's event, so no thread carries it.
perf_event_attr of_a_processor(std::uint32_t type, std::uint64_t event);
// What perf_event_open(2) takes for "every thread" where it is given a processor.
constexpr pid_t every_thread = -1;

// An open event; closed with it.
class PerfEvent {
public:
    PerfEvent() = default;
    // Opens `attributes` on `program` on `processor`: valid(), or errno says why not.
    PerfEvent(const perf_event_attr &attributes, pid_t program, int processor);
    PerfEvent(PerfEvent &&other) noexcept;
    PerfEvent &operator=(PerfEvent &&other) noexcept;
    ~PerfEvent();

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Writes this event's records into `ring`'s, and gives its identifier; or errno says why not.
    std::optional<std::uint64_t> write_into(const PerfEvent &ring) const;
    // The identifier its samples give; or errno says why not.
    std::optional<std::uint64_t> identifier() const;

private:
    int fd_ = -1;
};

// An event's ring, mapped: its records read in place, as they lie, and their space given back.
class MappedRing {
public:
    MappedRing() = default;
    // Maps `data_pages` of `event`'s ring after its page of figures: valid(), or errno says why not.
    MappedRing(const PerfEvent &event, std::size_t data_pages);
    MappedRing(MappedRing &&other) noexcept;
    MappedRing &operator=(MappedRing &&other) noexcept;
    ~MappedRing();

    bool valid() const { return buffer_ != nullptr; }
    // Hands `take(header, record)` each whole record the kernel has written since the last read, or
    // those in its first `most` bytes; gives whether it stopped there, short of more whole records,
    // rather than at the end of what the kernel had written.
    template <typename Take>
    bool read(Take &&take, std::uint64_t most = std::numeric_limits<std::uint64_t>::max())
    {
        perf_event_mmap_page *figures = static_cast<perf_event_mmap_page *>(buffer_);
        const std::uint64_t head = __atomic_load_n(&figures->data_head, __ATOMIC_ACQUIRE);
        const char *data = static_cast<const char *>(buffer_) + figures->data_offset;
        const std::uint64_t from = figures->data_tail;
        const std::uint64_t until = head - from > most ? from + most : head;
        const std::uint64_t tail = read_ring(data, figures->data_size, from, until, take);
        __atomic_store_n(&figures->data_tail, tail, __ATOMIC_RELEASE);
        return until != head && tail != from;
    }

private:
    void *buffer_ = nullptr;
    std::size_t size_ = 0;
};

// Why the kernel refused to open the switches' event with `error`: the setting, a filter, or a
// kernel without the call.
std::string refusal(int error);
// Why it will not let this user record `doing`, and at what setting it would: `would` is what the
// run would then show.
std::string sampling_refusal(int error, const char *doing, int allowing, const char *would);
// True where kernel.perf_event_paranoid holds this user to it and is above `allowing`: a user with
// CAP_PERFMON is not held to it.
bool held_back_by_the_setting(int allowing);

// The scheduler's sched_waking tracepoint: its number, and where its fields lie, from tracefs; or
// nothing, and why in `missing`.
struct WakingTracepoint {
    std::uint64_t id = 0;
    WakingFields fields;
};
std::optional<WakingTracepoint> sched_waking(std::string &missing);
// And sched_migrate_task's.
struct MigrationTracepoint {
    std::uint64_t id = 0;
    MigrationFields fields;
};
std::optional<MigrationTracepoint> sched_migrate_task(std::string &missing);

}  // namespace capture

#endif
