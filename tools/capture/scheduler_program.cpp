#include "scheduler_program.h"

#include <array>
#include <cerrno>

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/resource.h>
#include <unistd.h>

#include "scheduler.skel.h"
#include "scheduler_records.h"

namespace capture {
namespace {

// libbpf says why it failed on standard error, which is the user's; where it fails, the perf
// events record the program instead.
int say_nothing(libbpf_print_level, const char *, va_list)
{
    return 0;
}

// The programs that see an interrupt's work begin, each with where its link is kept, which the
// program's end destroys.
struct Beginning {
    bpf_program *program;
    bpf_link **link;
};

std::array<Beginning, 6> beginnings(scheduler_bpf *program)
{
    return {{{program->progs.on_handler_entry, &program->links.on_handler_entry},
             {program->progs.on_timer_entry, &program->links.on_timer_entry},
             {program->progs.on_irq_work_entry, &program->links.on_irq_work_entry},
             {program->progs.on_call_entry, &program->links.on_call_entry},
             {program->progs.on_single_call_entry, &program->links.on_single_call_entry},
             {program->progs.on_softirq_entry, &program->links.on_softirq_entry}}};
}

}  // namespace

SchedulerProgram::~SchedulerProgram()
{
    scheduler_bpf__destroy(program_);
}

bool SchedulerProgram::load()
{
    libbpf_set_print(say_nothing);
    // On a kernel that counts BPF's memory against RLIMIT_MEMLOCK, libbpf raises it, and the
    // program, started after, would inherit that: it is put back.
    rlimit locked{};
    const bool limited = getrlimit(RLIMIT_MEMLOCK, &locked) == 0;
    program_ = scheduler_bpf__open();
    const int processors = libbpf_num_possible_cpus();
    if (program_ != nullptr && processors > 0) {
        for (const Beginning &beginning : beginnings(program_)) {
            bpf_program__set_autoattach(beginning.program, false);
        }
        bpf_map__set_max_entries(program_->maps.waiting, static_cast<std::uint32_t>(processors));
        bpf_map__set_max_entries(program_->maps.rings, static_cast<std::uint32_t>(processors));
        // An older kernel has no tracepoint at the end of __schedule: each switch its
        // sched_switch missed is a gap there.
        if (libbpf_find_vmlinux_btf_id("sched_exit_tp", BPF_TRACE_RAW_TP) < 0) {
            bpf_program__set_autoload(program_->progs.on_schedule_exit, false);
        }
    }
    const bool loaded = program_ != nullptr && processors > 0 && scheduler_bpf__load(program_) == 0;
    if (limited) {
        setrlimit(RLIMIT_MEMLOCK, &locked);
    }
    return loaded;
}

// The ends first: an interrupt whose beginning was seen and whose end was not would count as
// going on for the rest of the recording.
bool SchedulerProgram::attach()
{
    if (scheduler_bpf__attach(program_) != 0) {
        return false;
    }
    for (const Beginning &beginning : beginnings(program_)) {
        *beginning.link = bpf_program__attach(beginning.program);
        if (*beginning.link == nullptr) {
            return false;
        }
    }
    return true;
}

bool SchedulerProgram::record(pid_t process)
{
    const auto key = static_cast<std::uint32_t>(process);
    const std::uint8_t recorded = 1;
    return bpf_map_update_elem(bpf_map__fd(program_->maps.processes), &key, &recorded, BPF_ANY) == 0;
}

void SchedulerProgram::forget(pid_t process)
{
    const auto key = static_cast<std::uint32_t>(process);
    bpf_map_delete_elem(bpf_map__fd(program_->maps.processes), &key);
}

int SchedulerProgram::make_ring(std::size_t bytes)
{
    return bpf_map_create(BPF_MAP_TYPE_RINGBUF, "ring", 0, 0, static_cast<std::uint32_t>(bytes), nullptr);
}

bool SchedulerProgram::write_into(int processor, int ring)
{
    const auto key = static_cast<std::uint32_t>(processor);
    return bpf_map_update_elem(bpf_map__fd(program_->maps.rings), &key, &ring, BPF_ANY) == 0;
}

std::optional<std::vector<std::uint64_t>> SchedulerProgram::kept_stack(std::uint32_t kind) const
{
    struct kept_stack kept {};
    if (bpf_map_lookup_elem(bpf_map__fd(program_->maps.kept_stacks), &kind, &kept) != 0 || kept.depth == 0 ||
        kept.depth > switch_stack_frames_at_most) {
        return std::nullopt;
    }
    return std::vector<std::uint64_t>(kept.frames, kept.frames + kept.depth);
}

}  // namespace capture
