#include "switch_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include <linux/perf_event.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "own_threads.h"
#include "perf_events.h"
#include "perf_records.h"
#include "proc.h"
#include "program_ring.h"

namespace capture {
namespace {

using namespace std::chrono_literals;

// How long a thread stopped at its exit may take to leave its processor.
constexpr auto last_switch_patience = 50ms;
// The largest ring, 4 MiB: 128 thousand switch records, a fifth of a second of the busiest
// program here, all on one processor.
constexpr std::size_t largest_ring_pages = 1024;
// And 64 MiB for all of them, however many processors there are.
constexpr std::size_t largest_total_pages = 16384;
// The BPF program's rings begin at 16 MiB for all of them, the largest each on a machine of up to
// four processors, 1 MiB each on one of 16: 26 thousand switch records, some tens of milliseconds
// of the busiest program here on one processor. Each grows four times over, up to the largest,
// where its reader finds it more than half full, and to the largest where records were lost: a
// processor busy with the program's threads gets what they need of it, an idle one little.
constexpr std::size_t first_program_total_pages = 4096;
constexpr std::size_t program_ring_growth = 4;
// The descriptors the BPF program's recording is to leave free, of those this process may open: for
// the tracer's reads of /proc while the program runs. It holds a descriptor for each of its
// programs, links and maps.
constexpr long descriptors_left_free = 64;
// How often a ring that has hung up is read.
constexpr int hung_up_read_interval_ms = 5;
// How much of a ring is read at a time while the program runs, the lock let go between: the tracer
// waits for it as a thread starts or ends, and a ring of every task's switches can hold seconds of
// work for a slow reader.
constexpr std::uint64_t bytes_read_at_a_time = 64 * 1024;

std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr std::uint64_t nanoseconds_per_second = 1000000000;
    return static_cast<std::uint64_t>(now.tv_sec) * nanoseconds_per_second + static_cast<std::uint64_t>(now.tv_nsec);
}

// How many more descriptors this process may open.
long free_descriptors()
{
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
        return 0;
    }
    std::error_code unreadable;
    const std::filesystem::directory_iterator open("/proc/self/fd", unreadable);
    if (unreadable) {
        return 0;
    }
    return static_cast<long>(descriptors.rlim_cur) - std::distance(begin(open), end(open));
}

}  // namespace

struct SwitchRecorder::Ring {
    int processor = -1;
    PerfEvent switches;    // its records' ring is mapped, and the samplers write into it
    PerfEvent stacks;      // the kernel's stack sampled at each switch out
    PerfEvent wakings;     // each waking by a thread of the program
    PerfEvent migrations;  // each move to another run queue, where every processor is recorded
    // The same, for each thread that was running already when the recording began: the program's
    // events follow only the threads started after them.
    std::vector<PerfEvent> running_already;
    MappedRing mapped;
    ProgramRing written;  // where the BPF program records: its own ring, in place of `mapped`
    // The BPF program's rings there before it, each read to the end of the recording: a program
    // that found one before it was replaced may still write into it.
    std::vector<ProgramRing> outgrown;
    int fd() const { return written.valid() ? written.fd() : switches.fd(); }
    std::uint64_t last_ns = 0;  // of the last record read
    bool hung_up = false;       // the kernel says the recording has ended
    // The last switch record read, where it was a preemption: the thread's log, and where in it.
    struct Preemption {
        std::size_t log;
        std::size_t at;
    };
    std::optional<Preemption> preemption;
    // Where every processor is recorded: since when the task that holds it has, from the
    // recording's start for the first, as for the BPF program's first there.
    std::uint64_t holder_since_ns = 0;
    // The BPF program's: the other task's slice it wrote last, where that was the last record read.
    std::optional<std::size_t> other_ending;
};

SwitchRecorder::SwitchRecorder(std::vector<int> programs_processors)
    : programs_processors_(std::move(programs_processors))
{
}

perf_event_attr SwitchRecorder::attributes_of(std::uint32_t type, std::uint64_t event) const
{
    return every_processor_ ? of_a_processor(type, event) : of_the_program(type, event);
}

pid_t SwitchRecorder::recorded() const
{
    return every_processor_ || by_program_ ? every_thread : program_;
}

// Opens a sampler of `attributes` of `recorded` on each processor, written into that processor's
// ring, each kept in `sampler` and its identifier as of `kind`; gives 0, or the error that refused
// one, with none left open.
int SwitchRecorder::open_samplers(const perf_event_attr &attributes, pid_t recorded, PerfEvent Ring::*sampler,
                                  SampleKind kind)
{
    for (const auto &ring : rings_) {
        PerfEvent &event = (*ring).*sampler;
        event = PerfEvent(attributes, recorded, ring->processor);
        const std::optional<std::uint64_t> identifier = event.valid() ? event.write_into(ring->switches) : std::nullopt;
        if (!identifier) {
            const int error = errno;
            close_samplers(sampler, kind);
            return error;
        }
        sample_kinds_[*identifier] = kind;
    }
    return 0;
}

void SwitchRecorder::close_samplers(PerfEvent Ring::*sampler, SampleKind kind)
{
    for (const auto &opened : rings_) {
        (*opened).*sampler = PerfEvent();
    }
    for (auto opened = sample_kinds_.begin(); opened != sample_kinds_.end();) {
        opened = opened->second == kind ? sample_kinds_.erase(opened) : std::next(opened);
    }
}

// Attaching to a tracepoint waits for the machine's other tracers of it, a tenth of a second on a
// busy one: done before the program starts, its time does not hold that wait.
void SwitchRecorder::prepare()
{
    auto program = std::make_unique<SchedulerProgram>();
    // Its rings, one a processor, are still to be opened beside it.
    const long rings = sysconf(_SC_NPROCESSORS_CONF);
    if (program->load() && program->attach() && free_descriptors() >= descriptors_left_free + rings) {
        scheduler_ = std::move(program);
    }
}

// Only the program's threads' slices have reasons: the stacks are the program's alone, wherever the
// switches are recorded, as a stack at each switch of every task would cost the whole machine.
std::string SwitchRecorder::sample_stacks()
{
    perf_event_attr attributes = of_the_program(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES);
    attributes.sample_period = 1;
    attributes.sample_type |= PERF_SAMPLE_CALLCHAIN;
    attributes.exclude_callchain_user = 1;
    if (const int error = open_samplers(attributes, program_, &Ring::stacks, SampleKind::stack)) {
        return sampling_refusal(error, "sampling the kernel's stack at each switch", paranoid_allowing_kernel_stacks,
                                "each slice would have its reason");
    }
    stack_attributes_ = attributes;
    return "";
}

std::string SwitchRecorder::sample_wakings()
{
    constexpr const char *would = "each slice after a wait would name its waker";
    std::string missing;
    const std::optional<WakingTracepoint> waking = sched_waking(missing);
    if (!waking) {
        if (held_back_by_the_setting(paranoid_allowing_tracepoints)) {
            missing += "; recording it would also need CAP_PERFMON or kernel.perf_event_paranoid at " +
                       std::to_string(paranoid_allowing_tracepoints) + " (it is " +
                       std::to_string(proc::perf_event_paranoid()) + ")";
        }
        return missing + "; then " + would;
    }
    waking_fields_ = waking->fields;
    perf_event_attr attributes = attributes_of(PERF_TYPE_TRACEPOINT, waking->id);
    attributes.sample_period = 1;
    attributes.sample_type |= PERF_SAMPLE_RAW;
    if (const int error = open_samplers(attributes, recorded(), &Ring::wakings, SampleKind::waking)) {
        return sampling_refusal(error, "recording who woke each thread", paranoid_allowing_tracepoints, would);
    }
    waking_attributes_ = attributes;
    return "";
}

void SwitchRecorder::sample_migrations()
{
    if (!every_processor_) {
        return;
    }
    std::string missing;
    const std::optional<MigrationTracepoint> migration = sched_migrate_task(missing);
    if (!migration) {
        return;  // a thread waiting to run is then taken to have waited where it ran next
    }
    migration_fields_ = migration->fields;
    perf_event_attr attributes = attributes_of(PERF_TYPE_TRACEPOINT, migration->id);
    attributes.sample_period = 1;
    attributes.sample_type |= PERF_SAMPLE_RAW;
    open_samplers(attributes, every_thread, &Ring::migrations, SampleKind::migration);
}

SwitchRecorder::~SwitchRecorder()
{
    stop();
}

// A ring opened, read from now on: its first holder holds it since.
void SwitchRecorder::keep_ring(std::unique_ptr<Ring> ring)
{
    ring->last_ns = monotonic_ns();
    ring->holder_since_ns = ring->last_ns;
    rings_.push_back(std::move(ring));
}

std::string SwitchRecorder::open_rings(std::size_t data_pages, bool &out_of_memory)
{
    out_of_memory = false;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (by_program_) {
        // Each processor's, whatever runs there: where the BPF program writes.
        for (const int processor : proc::processors_online()) {
            auto ring = std::make_unique<Ring>();
            ring->processor = processor;
            const int written = SchedulerProgram::make_ring(data_pages * page);
            ring->written = written >= 0 ? ProgramRing(written, data_pages * page) : ProgramRing();
            if (!ring->written.valid() || !scheduler_->write_into(processor, ring->written.fd())) {
                out_of_memory = errno == ENOMEM || errno == EPERM;
                return std::string("the BPF program's rings could not be made (") + std::strerror(errno) + ")";
            }
            program_ring_pages_ += data_pages;
            keep_ring(std::move(ring));
        }
        return rings_.empty() ? "no processor is online, as /sys/devices/system/cpu/online says" : "";
    }
    perf_event_attr attributes = attributes_of(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY);
    attributes.context_switch = 1;
    attributes.comm = 1;  // each name a thread gives itself
    // What an unprivileged process may ask of the kernel; the switches are recorded all the same.
    attributes.exclude_kernel = 1;
    // The reader is woken when a ring is a quarter full: the rest is left for the time it takes to
    // be given a processor on a busy machine.
    attributes.watermark = 1;
    attributes.wakeup_watermark = static_cast<std::uint32_t>(data_pages * page / 4);

    const long processors = sysconf(_SC_NPROCESSORS_CONF);
    for (int processor = 0; processor < processors; ++processor) {
        auto ring = std::make_unique<Ring>();
        ring->processor = processor;
        ring->switches = PerfEvent(attributes, recorded(), processor);
        if (!ring->switches.valid() && errno == ENODEV) {
            continue;  // a processor that is not online
        }
        if (!ring->switches.valid()) {
            return refusal(errno);
        }
        ring->mapped = MappedRing(ring->switches, data_pages);
        if (!ring->mapped.valid()) {
            out_of_memory = errno == EPERM;
            return std::string("the switch records' rings could not be mapped (") + std::strerror(errno) +
                   "): the memory a user may lock for them (kernel.perf_event_mlock_kb) is used up";
        }
        keep_ring(std::move(ring));
    }
    switch_attributes_ = attributes;
    return "";
}

std::string SwitchRecorder::open_rings()
{
    // An unprivileged user may lock kernel.perf_event_mlock_kb for rings a processor online, all of
    // its rings together, and RLIMIT_MEMLOCK beyond that; past both, mmap fails with EPERM. The rings
    // are tried at their largest and halved until they fit beside whatever else the user holds.
    std::size_t data_pages = largest_ring_pages;
    const auto processors = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    while (data_pages > 1 &&
           data_pages * processors > (by_program_ ? first_program_total_pages : largest_total_pages)) {
        data_pages /= 2;
    }
    bool out_of_memory = false;
    std::string refused = open_rings(data_pages, out_of_memory);
    while (out_of_memory && data_pages > 1) {
        rings_.clear();
        program_ring_pages_ = 0;
        data_pages /= 2;
        refused = open_rings(data_pages, out_of_memory);
    }
    if (!refused.empty()) {
        rings_.clear();
        program_ring_pages_ = 0;
    }
    return refused;
}

// A ring of the BPF program's that its reader found more than half full, or `overrun`: where the
// rings may grow, the program writes into a larger one from now on, the one before read to the
// end. Where the kernel will not give one, it goes on as it was.
void SwitchRecorder::grow(Ring &ring, bool overrun)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t pages = ring.written.bytes() / page;
    const std::size_t larger = overrun ? largest_ring_pages : std::min(pages * program_ring_growth, largest_ring_pages);
    if (larger <= pages || program_ring_pages_ - pages + larger > largest_total_pages) {
        return;
    }
    const int made = SchedulerProgram::make_ring(larger * page);
    ProgramRing grown = made >= 0 ? ProgramRing(made, larger * page) : ProgramRing();
    epoll_event readable{EPOLLIN | EPOLLET, {&ring}};
    if (!grown.valid() || (watching_ >= 0 && epoll_ctl(watching_, EPOLL_CTL_ADD, grown.fd(), &readable) != 0)) {
        return;
    }
    if (!scheduler_->write_into(ring.processor, grown.fd())) {
        if (watching_ >= 0) {
            epoll_ctl(watching_, EPOLL_CTL_DEL, grown.fd(), nullptr);
        }
        return;
    }
    ring.outgrown.push_back(std::move(ring.written));
    ring.written = std::move(grown);
    program_ring_pages_ += larger - pages;
}

std::string SwitchRecorder::record_running(pid_t thread)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (by_program_) {
        return "";  // the BPF program records every thread of the process
    }
    // The switches' own event, then each sampler's, by its kind. Where every processor is recorded,
    // only the stacks are the program's threads' own.
    const std::pair<const std::optional<perf_event_attr> &, std::optional<SampleKind>> kinds[] = {
        {switch_attributes_, std::nullopt},
        {stack_attributes_, SampleKind::stack},
        {waking_attributes_, SampleKind::waking}};
    for (const auto &ring : rings_) {
        for (const auto &[attributes, kind] : kinds) {
            if (!attributes || (every_processor_ && kind != SampleKind::stack)) {
                continue;
            }
            PerfEvent event(*attributes, thread, ring->processor);
            const std::optional<std::uint64_t> identifier =
                event.valid() ? event.write_into(ring->switches) : std::nullopt;
            if (!identifier) {
                return refusal(errno);
            }
            if (kind) {
                sample_kinds_[*identifier] = *kind;
            }
            ring->running_already.push_back(std::move(event));
        }
    }
    return "";
}

std::string SwitchRecorder::record(pid_t program, bool every_processor_wanted)
{
    program_ = program;
    // First, as what stops the reader must not be left to whatever descriptors the rings leave.
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        return std::string("the switch records could not be read (") + std::strerror(errno) + ")";
    }
    // Where the setting allows every processor, a filter may still forbid it: the program's own
    // events are tried then.
    constexpr const char *would = "who else held each thread's processor would be known";
    every_processor_ = every_processor_wanted;
    if (every_processor_ && held_back_by_the_setting(paranoid_allowing_every_processor)) {
        every_processor_ = false;
        every_processor_unavailable_ =
            sampling_refusal(EACCES, "recording every processor", paranoid_allowing_every_processor, would);
    }
    // Where every processor is recorded, a thread's records end where its own events do, which
    // only the sampled stacks are (keep()): the BPF program's would go on.
    by_program_ = !every_processor_ && scheduler_ != nullptr;
    std::string refused = open_rings();
    if (!refused.empty() && every_processor_) {
        every_processor_ = false;
        every_processor_unavailable_ =
            sampling_refusal(EACCES, "recording every processor", paranoid_allowing_every_processor, would);
        by_program_ = scheduler_ != nullptr;
        refused = open_rings();
    }
    if (by_program_ && (!refused.empty() || !scheduler_->record(program_))) {
        by_program_ = false;
        scheduler_.reset();
        rings_.clear();
        sample_kinds_.clear();
        refused = open_rings();
    }
    if (!refused.empty()) {
        return refused;
    }
    if (by_program_) {
        // As the context-switch event's callchain does, from __schedule's caller, where the stacks
        // have the function that ran the tracepoint.
        stacks_.name_below("__schedule");
    } else {
        scheduler_.reset();
        wakers_unavailable_ = sample_wakings();
        sample_migrations();
        stacks_unavailable_ = sample_stacks();
    }
    reader_ = std::thread([this] { read_while_running(); });
    return "";
}

std::size_t SwitchRecorder::begin(pid_t process, pid_t thread)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The BPF program follows each process the tracer does, as it stops at its start.
    if (by_program_ && process == thread) {
        scheduler_->record(process);
    }
    logs_.push_back({monotonic_ns(),
                     std::numeric_limits<std::uint64_t>::max(),
                     {},
                     {},
                     0,
                     {},
                     0,
                     {},
                     {},
                     false,
                     std::numeric_limits<std::uint64_t>::max(),
                     std::nullopt});
    open_logs_[thread] = logs_.size() - 1;
    return logs_.size() - 1;
}

void SwitchRecorder::begin_again(std::size_t number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ThreadLog &log = logs_[number];
    log.begin_ns = monotonic_ns();
    log.switches.clear();
    log.latest = {};
    log.leaving = 0;
    log.woken.clear();
    forget_preemptions();
}

void SwitchRecorder::wait_until_off(pid_t thread)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + last_switch_patience;
    read_all();
    while (!left_its_processor(thread) && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(50us);
        lock.lock();
        read_all();
    }
}

bool SwitchRecorder::left_its_processor(pid_t thread)
{
    const auto found = open_logs_.find(thread);
    return found == open_logs_.end() || !logs_[found->second].latest.in;
}

void SwitchRecorder::finish(pid_t thread, std::uint64_t exit_ns)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = open_logs_.find(thread);
    if (found != open_logs_.end()) {
        logs_[found->second].end_ns = exit_ns;
        logs_[found->second].at_exit = true;
    }
}

void SwitchRecorder::ended(pid_t process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (by_program_) {
        scheduler_->forget(process);
    }
}

void SwitchRecorder::renamed(pid_t thread, pid_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = open_logs_.find(thread);
    if (found == open_logs_.end()) {
        return;
    }
    // Every record up to the exec's stop is written by now. Under main's id after main's exit
    // come main's own on its way out (its last switch out is never recorded, its events having
    // ended), and then this thread's, after the switch in that brought it to the exec.
    read_all();
    ThreadLog &log = logs_[found->second];
    const auto main = open_logs_.find(now);
    if (main != open_logs_.end()) {
        ThreadLog &main_log = logs_[main->second];
        const std::uint64_t came_to_it_ns = log.latest.time_ns;
        const auto its_own = [&](const Switch &change) {
            return change.time_ns > main_log.end_ns && change.time_ns > came_to_it_ns;
        };
        std::copy_if(main_log.switches.begin(), main_log.switches.end(), std::back_inserter(log.switches), its_own);
        main_log.switches.erase(std::remove_if(main_log.switches.begin(), main_log.switches.end(), its_own),
                                main_log.switches.end());
    }
    forget_preemptions();
    // Records made under its old id may still be read: both ids stand for it from now on.
    open_logs_[now] = found->second;
}

void SwitchRecorder::stop()
{
    if (!reader_.joinable()) {
        if (wake_ >= 0) {
            close(wake_);  // a recording refused
            wake_ = -1;
        }
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
    reader_.join();
    close(wake_);
    wake_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    read_all();
    scheduler_.reset();
    open_logs_.clear();
    for (ThreadLog &log : logs_) {
        std::sort(log.switches.begin(), log.switches.end(),
                  [](const Switch &a, const Switch &b) { return a.time_ns < b.time_ns; });
    }
    // The stacks are named now, once the program has ended: reading the kernel's symbols takes a
    // fifth of a second that the program's start should not wait for.
    if (stacks_unavailable_.empty()) {
        stacks_unavailable_ = stacks_.load();
    }
    rings_.clear();
}

std::vector<Rename> SwitchRecorder::take_renames(std::size_t number)
{
    std::vector<Rename> taken = std::move(logs_.at(number).renames);
    std::stable_sort(taken.begin(), taken.end(),
                     [](const Rename &a, const Rename &b) { return a.time_ns < b.time_ns; });
    return taken;
}

std::vector<Migration> SwitchRecorder::take_migrations(std::size_t number)
{
    std::vector<Migration> taken = std::move(logs_.at(number).migrations);
    std::sort(taken.begin(), taken.end(), [](const Migration &a, const Migration &b) { return a.time_ns < b.time_ns; });
    return taken;
}

std::vector<OtherTask> SwitchRecorder::take_other_tasks()
{
    std::vector<OtherTask> taken;
    for (auto &[thread, task] : other_tasks_) {
        taken.push_back(std::move(task));
    }
    other_tasks_.clear();
    std::sort(taken.begin(), taken.end(), [](const OtherTask &a, const OtherTask &b) { return a.thread < b.thread; });
    return taken;
}

std::vector<OtherSlice> SwitchRecorder::take_other_slices()
{
    std::vector<OtherSlice> taken = std::move(other_slices_);
    std::sort(taken.begin(), taken.end(),
              [](const OtherSlice &a, const OtherSlice &b) { return a.start_ns < b.start_ns; });
    return taken;
}

std::vector<Waking> SwitchRecorder::take_wakings(std::size_t number)
{
    std::vector<Waking> taken = std::move(logs_.at(number).woken);
    std::sort(taken.begin(), taken.end(), [](const Waking &a, const Waking &b) { return a.time_ns < b.time_ns; });
    return taken;
}

std::uint64_t SwitchRecorder::end_of(std::size_t number, std::uint64_t seen_ns)
{
    const ThreadLog &log = logs_.at(number);
    if (!log.dying_slice) {
        return seen_ns;
    }
    OtherSlice &dying = other_slices_[*log.dying_slice];
    const std::uint64_t end_ns = std::min(seen_ns, dying.end_ns);
    dying.start_ns = std::min(std::max(dying.start_ns, end_ns), dying.end_ns);
    return end_ns;
}

Switches SwitchRecorder::take_switches(std::size_t number)
{
    ThreadLog &log = logs_.at(number);
    Switches taken = std::move(log.switches);
    const std::uint64_t end_ns = std::min(log.end_ns, log.events_ended_ns - 1);
    taken.erase(std::partition_point(taken.begin(), taken.end(),
                                     [end_ns](const Switch &change) { return change.time_ns <= end_ns; }),
                taken.end());
    return taken;
}

bool SwitchRecorder::drain_rings()
{
    // Where every processor is recorded, other tasks may fill a ring as fast as it is read.
    for (bool more = true; more;) {
        more = false;
        for (const auto &ring : rings_) {
            std::lock_guard<std::mutex> lock(mutex_);
            more = read(*ring, bytes_read_at_a_time) || more;
        }
        pollfd stopping{wake_, POLLIN, 0};
        if (more && poll(&stopping, 1, 0) > 0) {
            return true;
        }
    }
    return false;
}

// A perf ring polls readable once the kernel wakes its reader, a quarter full; the BPF program's
// ring polls readable while it holds any record, and is waited on edge-triggered, for the program
// to wake its reader at each quarter written, or it would be read a record at a time.
void SwitchRecorder::read_while_running()
{
    // Kept at the program's own priority where it shares its processors: held back, it would lose
    // records whenever the program keeps every processor busy.
    keep_off_the_programs_processors(programs_processors_);
    const int watching = epoll_create1(EPOLL_CLOEXEC);
    std::unique_lock<std::mutex> registering(mutex_);
    watching_ = watching;
    if (watching < 0) {
        registering.unlock();
        // With no descriptor left to wait on them with, the rings are read every so often.
        pollfd stopping{wake_, POLLIN, 0};
        while (poll(&stopping, 1, hung_up_read_interval_ms) <= 0 && !drain_rings()) {
        }
        return;
    }
    epoll_event stopping{EPOLLIN, {nullptr}};
    epoll_ctl(watching, EPOLL_CTL_ADD, wake_, &stopping);
    std::size_t watched = 0;
    for (const auto &ring : rings_) {
        epoll_event readable{EPOLLIN | (ring->written.valid() ? EPOLLET : 0U), {ring.get()}};
        if (!ring->hung_up && epoll_ctl(watching, EPOLL_CTL_ADD, ring->fd(), &readable) == 0) {
            ++watched;
        }
    }
    registering.unlock();
    for (bool stopped = false; !stopped;) {
        // A ring that has hung up is watched no more, as it would wake every wait: it is read every
        // so often instead, in case threads of the program still write into it.
        const int timeout_ms = watched == rings_.size() ? -1 : hung_up_read_interval_ms;
        std::array<epoll_event, 64> ready{};
        const int count = epoll_wait(watching, ready.data(), static_cast<int>(ready.size()), timeout_ms);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int at = 0; at < count; ++at) {
                auto *ring = static_cast<Ring *>(ready[static_cast<std::size_t>(at)].data.ptr);
                stopped = stopped || ring == nullptr;
                if (ring != nullptr && (ready[static_cast<std::size_t>(at)].events & EPOLLHUP) != 0) {
                    ring->hung_up = true;
                    epoll_ctl(watching, EPOLL_CTL_DEL, ring->fd(), nullptr);
                    --watched;
                }
            }
        }
        stopped = stopped || drain_rings();
    }
    registering.lock();
    watching_ = -1;
    close(watching);
}

// A stack sampled as a thread was leaving its processor.
void SwitchRecorder::take_stack(pid_t thread, const char *rest, std::size_t rest_size)
{
    const auto log = open_logs_.find(thread);
    if (log != open_logs_.end() && decode_callchain(rest, rest_size, stack_)) {
        logs_[log->second].leaving = stacks_.number_of(stack_.data(), stack_.size());
    }
}

void SwitchRecorder::take_program_record(Ring &ring, const char *bytes, std::size_t size)
{
    std::optional<TimedProgramRecord> timed = decode_program_record(bytes, size, stack_);
    if (!timed) {
        return;
    }
    ProgramRecord *record = &timed->record;
    SampleId sample{0, 0, timed->time_ns, static_cast<std::uint32_t>(ring.processor), 0};
    if (const auto *dropped = std::get_if<ProgramLost>(record)) {
        lost_.push_back({ring.processor, ring.last_ns, sample.time, dropped->count});
        ring.last_ns = sample.time;
        ring.preemption.reset();
        ring.other_ending.reset();
        return;
    }
    ring.last_ns = sample.time;
    const std::optional<std::size_t> other_ending = std::exchange(ring.other_ending, std::nullopt);
    if (const auto *change = std::get_if<ProgramSwitch>(record)) {
        // The program's clock, read as the other task left, runs a moment ahead of the ring's: the
        // other task held the processor until the moment the switch's own record marks.
        if (other_ending && change->given != 0) {
            other_slices_[*other_ending].end_ns = sample.time;
        }
        take_program_switch(ring, sample, *change);
    } else if (const auto *waking = std::get_if<ProgramWaking>(record)) {
        sample.pid = static_cast<std::uint32_t>(waking->waker_process);
        sample.tid = static_cast<std::uint32_t>(waking->waker);
        take_waking(sample, waking->waking);
    } else if (auto *named = std::get_if<ProgramRename>(record)) {
        take_rename(named->thread, sample.time, std::move(named->name), named->exec);
    } else if (const auto *migration = std::get_if<MigrationRecord>(record)) {
        take_migration(sample, *migration);
    } else if (auto *slice = std::get_if<ProgramOtherSlice>(record)) {
        take_other_slice(ring, std::move(*slice));
    }
}

// Another task's slice, or a thread of the program's last, at its death, in a time a thread of the
// program waited in the processor's run queue. The program names each task as it ran; the idle
// tasks are named as every processor's events name them.
void SwitchRecorder::take_other_slice(Ring &ring, ProgramOtherSlice slice)
{
    const pid_t thread = slice.task.thread;
    if (thread == 0) {
        note_other_task(0, 0);
    } else {
        other_tasks_.try_emplace(thread, std::move(slice.task));
    }
    std::uint64_t start_ns = slice.start_ns != 0 ? slice.start_ns : ring.holder_since_ns;
    // A thread of the program's at its death: its own timeline has it up to its exit, and its last
    // slice began at its last switch; the program keeps no holder's start at a switch between two
    // of the program's threads.
    if (const auto log = open_logs_.find(thread); log != open_logs_.end()) {
        ThreadLog &dying = logs_[log->second];
        start_ns = std::max({start_ns, std::uint64_t{dying.latest.time_ns}, dying.at_exit ? dying.end_ns : 0});
        dying.dying_slice = other_slices_.size();
    }
    ring.other_ending = other_slices_.size();
    other_slices_.push_back(
        {std::min(start_ns, slice.end_ns), slice.end_ns, thread, static_cast<std::int16_t>(ring.processor)});
}

// The BPF program writes the thread that left and the one given the processor in one record, at
// the moment sched_switch marks.
void SwitchRecorder::take_program_switch(Ring &ring, const SampleId &sample, const ProgramSwitch &change)
{
    const auto processor = static_cast<std::int16_t>(sample.cpu);
    if (change.left != 0) {
        const auto log = open_logs_.find(change.left);
        if (log != open_logs_.end()) {
            logs_[log->second].leaving = program_stack(change.stack_kind, change.state);
        }
        keep(ring, change.left, Switch(sample.time, processor, false, change.left_runnable));
    }
    if (change.given != 0) {
        given_processor(ring, change.given);
        keep(ring, change.given, Switch(sample.time, processor, true, false));
    } else {
        ring.preemption.reset();  // another task was given it, not the one the thread had woken
    }
}

// A stack the BPF program unwound, or the one it kept for its kind, read from it the first time.
std::uint16_t SwitchRecorder::program_stack(std::uint32_t kind, const RawLeavingState &state)
{
    if (kind == switch_stack_none) {
        return 0;
    }
    if (kind == switch_stack_unwound) {
        return stacks_.number_of(stack_.data(), stack_.size(), state);
    }
    std::uint16_t &kept = kept_stack_numbers_[kind];
    if (kept == 0) {
        if (const auto frames = scheduler_->kept_stack(kind)) {
            kept = stacks_.number_of(frames->data(), frames->size(), state);
        }
    }
    return kept;
}

// A waking of a thread of the program, kept for the thread it woke: where the kernel's events on
// the program's threads record it, by one of them; where the BPF program or every processor's
// events do, by anyone. One fired in an interrupt is no waking of the thread it interrupted.
void SwitchRecorder::take_waking(const SampleId &sample, const char *rest, std::size_t rest_size)
{
    if (const std::optional<WakingRecord> waking = decode_waking(rest, rest_size, waking_fields_)) {
        take_waking(sample, *waking);
    }
}

void SwitchRecorder::take_waking(const SampleId &sample, const WakingRecord &waking)
{
    const auto log = open_logs_.find(static_cast<pid_t>(waking.woken));
    if (log == open_logs_.end() || sample.time < logs_[log->second].begin_ns) {
        return;
    }
    const auto waker = static_cast<pid_t>(sample.tid);
    const auto processor = static_cast<std::int16_t>(sample.cpu);
    ThreadLog &woken_log = logs_[log->second];
    woken_log.woken.push_back({sample.time, waking.in_an_interrupt ? 0 : waker, processor});
    // Only a waking that ends a wait already read can be what gives the woken its next slice.
    const bool ends_a_wait = !woken_log.latest.in && woken_log.latest.time_ns <= sample.time;
    const auto waker_log = open_logs_.find(waker);
    if (waking.in_an_interrupt) {
        return;
    }
    if (waker_log == open_logs_.end()) {
        note_other_task(static_cast<pid_t>(sample.pid), waker);
    } else if (ends_a_wait) {
        logs_[waker_log->second].woke = static_cast<pid_t>(waking.woken);
    }
}

void SwitchRecorder::take_rename(pid_t thread, std::uint64_t time_ns, std::string name, bool exec)
{
    const auto log = open_logs_.find(thread);
    if (log != open_logs_.end() && time_ns >= logs_[log->second].begin_ns) {
        logs_[log->second].renames.push_back({time_ns, std::move(name), exec});
    }
}

void SwitchRecorder::take_migration(const SampleId &sample, const char *rest, std::size_t rest_size)
{
    if (const std::optional<MigrationRecord> migration = decode_migration(rest, rest_size, migration_fields_)) {
        take_migration(sample, *migration);
    }
}

void SwitchRecorder::take_migration(const SampleId &sample, const MigrationRecord &migration)
{
    const auto log = open_logs_.find(static_cast<pid_t>(migration.thread));
    if (log != open_logs_.end() && sample.time >= logs_[log->second].begin_ns) {
        logs_[log->second].migrations.push_back({sample.time, static_cast<std::int16_t>(migration.to)});
    }
}

void SwitchRecorder::note_other_task(pid_t process, pid_t thread)
{
    if (other_tasks_.count(thread) != 0) {
        return;
    }
    // Every processor's idle task has the id 0.
    other_tasks_[thread] = thread == 0 ? OtherTask{0, 0, "idle", "idle", true} : proc::other_task(process, thread);
}

// A thread of the program given the ring's processor: where the last of the program's threads
// there was preempted, and had woken this one in its slice, it left the processor to the woken.
void SwitchRecorder::given_processor(Ring &ring, pid_t thread)
{
    if (ring.preemption) {
        ThreadLog &from = logs_[ring.preemption->log];
        if (from.woke == thread && ring.preemption->at < from.switches.size()) {
            Switch &left = from.switches[ring.preemption->at];
            left.to_the_woken = !left.in && left.preempted;
        }
    }
    ring.preemption.reset();
}

// Once switches have moved in the logs, the rings' last preemptions are no longer where they were.
void SwitchRecorder::forget_preemptions()
{
    for (const auto &ring : rings_) {
        ring->preemption.reset();
    }
}

void SwitchRecorder::read_all()
{
    for (const auto &ring : rings_) {
        read(*ring, std::numeric_limits<std::uint64_t>::max());
    }
}

// Takes the records the kernel has written to the ring since the last read, those in the first
// `most` bytes, and gives their space back; gives whether it stopped there, short of more. A record
// is kept for the
// thread it is of, from that thread's beginning on.
bool SwitchRecorder::read(Ring &ring, std::uint64_t most)
{
    if (ring.written.valid()) {
        const auto take = [&](const char *record, std::size_t size) { take_program_record(ring, record, size); };
        for (ProgramRing &outgrown : ring.outgrown) {
            outgrown.read(take);
        }
        const bool behind = ring.written.unread() > ring.written.bytes() / 2;
        const std::size_t lost_before = lost_.size();
        const bool more = ring.written.read(take, most);
        if (behind || lost_.size() != lost_before) {
            grow(ring, lost_.size() != lost_before);
        }
        return more;
    }
    return ring.mapped.read(
        [&](const perf_event_header &header, const char *bytes) {
            const Record record = decode(header, bytes);
            if (const auto *change = std::get_if<SwitchRecord>(&record)) {
                take_switch(ring, *change);
            } else if (const auto *sample = std::get_if<SampleRecord>(&record)) {
                const auto kind = sample_kinds_.find(sample->identifier);
                if (kind == sample_kinds_.end()) {
                    return;
                }
                switch (kind->second) {
                case SampleKind::stack:
                    take_stack(static_cast<pid_t>(sample->sample.tid), sample->rest, sample->rest_size);
                    break;
                case SampleKind::waking: take_waking(sample->sample, sample->rest, sample->rest_size); break;
                case SampleKind::migration: take_migration(sample->sample, sample->rest, sample->rest_size); break;
                }
            } else if (const auto *named = std::get_if<CommRecord>(&record)) {
                take_rename(static_cast<pid_t>(named->thread), named->sample.time, std::string(named->name),
                            named->exec);
            } else if (const auto *dropped = std::get_if<LostRecord>(&record)) {
                lost_.push_back({ring.processor, ring.last_ns, dropped->sample.time, dropped->count});
                ring.last_ns = dropped->sample.time;
                ring.preemption.reset();
                ring.other_ending.reset();
            }
        },
        most);
}

void SwitchRecorder::take_switch(Ring &ring, const SwitchRecord &record)
{
    const SampleId &sample = record.sample;
    ring.last_ns = sample.time;
    const auto processor = static_cast<std::int16_t>(sample.cpu);
    const auto thread = static_cast<pid_t>(sample.tid);
    if (!every_processor_) {
        if (record.in) {
            given_processor(ring, thread);
        }
        keep(ring, thread, Switch(sample.time, processor, record.in, record.preempted));
        return;
    }
    // A processor's record of a switch out names the task given the processor too, at the moment
    // sched_switch marks, as perf sched counts it: the record of the switch in, written once the
    // switch is done, adds nothing.
    if (record.in) {
        return;
    }
    if (open_logs_.count(thread) == 0) {
        note_other_task(static_cast<pid_t>(sample.pid), thread);
        other_slices_.push_back({ring.holder_since_ns, sample.time, thread, processor});
    }
    ring.holder_since_ns = sample.time;
    keep(ring, thread, Switch(sample.time, processor, false, record.preempted));
    const auto given = static_cast<pid_t>(record.other_tid);
    given_processor(ring, given);
    keep(ring, given, Switch(sample.time, processor, true, false));
}

// A switch of `thread`'s, kept where it is of the program, from that thread's beginning on.
void SwitchRecorder::keep(Ring &ring, pid_t thread, const Switch &change)
{
    const auto log = open_logs_.find(thread);
    if (log == open_logs_.end() || change.time_ns < logs_[log->second].begin_ns) {
        return;
    }
    ThreadLog &kept = logs_[log->second];
    kept.switches.push_back(change);
    if (change.in) {
        kept.woke = 0;
    } else {
        if (every_processor_ && stack_attributes_ && kept.at_exit && kept.leaving == 0) {
            kept.events_ended_ns = std::min(kept.events_ended_ns, change.time_ns);
        }
        // The stack sampled as the thread was leaving, just before this record, says why.
        kept.switches.back().stack = kept.leaving;
        kept.leaving = 0;
        if (change.preempted) {
            ring.preemption = Ring::Preemption{log->second, kept.switches.size() - 1};
        }
    }
    if (change.time_ns >= kept.latest.time_ns) {
        kept.latest = kept.switches.back();
    }
}

}  // namespace capture
