// What a BPF program costs a busy program: the scheduler's switches and wakings of the processes
// kept by id in `programs`, each written as 32 bytes to the processor's own perf buffer, as a
// recording of every processor filtered in the kernel would write them. The tracer's own recording
// is perf events; this is measured beside it.
//
// `stacks` says where the kernel's stack is taken, into a stack map, its number in the record:
// never, at every switch of the program's threads, or only where a thread leaves to wait, a
// preemption then told in the kernel from who asked for it (the tick, a waking of the thread's own,
// another processor's) or, where none did, by the system call the thread gave the processor up in.
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

enum stacks_taken { stacks_never, stacks_at_every_switch, stacks_at_waits };
const volatile __u32 stacks = stacks_never;

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 1024);
    __type(key, u32);
    __type(value, u8);
} programs SEC(".maps");

// One perf buffer a processor: a ring shared by every processor would have them wait on its lock.
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(u32));
    __uint(value_size, sizeof(u32));
} events SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_STACK_TRACE);
    __uint(max_entries, 16384);
    __uint(key_size, sizeof(u32));
    __uint(value_size, 64 * sizeof(u64));
} kernel_stacks SEC(".maps");

enum asked_by { asked_by_nobody, asked_by_the_tick, asked_by_its_own_waking, asked_from_elsewhere };
enum { processors_at_most = 1024 };

// Who last asked each processor's running thread to give it up, and whether it is in the tick.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, processors_at_most);
    __type(key, u32);
    __type(value, u32);
} asked SEC(".maps");
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, u32);
    __type(value, u32);
} in_tick SEC(".maps");

enum kind { a_switch, a_preemption, a_waking };
struct event {
    u64 time;
    u32 from;  // the thread leaving, or the waker
    u32 to;    // the thread given the processor, or the woken
    u32 processor;
    u16 kind;
    u16 asked_by;    // for a preemption read in the kernel
    s32 stack;       // in kernel_stacks, or negative for none
    s32 system_call; // the one a thread gave the processor up in, with nobody asking
};

static bool kept(u32 process)
{
    return bpf_map_lookup_elem(&programs, &process) != 0;
}

static u32 zero;

SEC("tp_btf/local_timer_entry")
int BPF_PROG(on_tick, int vector)
{
    u32 *ticking = bpf_map_lookup_elem(&in_tick, &zero);
    if (ticking) {
        *ticking = 1;
    }
    return 0;
}

SEC("tp_btf/local_timer_exit")
int BPF_PROG(on_tick_end, int vector)
{
    u32 *ticking = bpf_map_lookup_elem(&in_tick, &zero);
    if (ticking) {
        *ticking = 0;
    }
    return 0;
}

SEC("tp_btf/sched_set_need_resched_tp")
int BPF_PROG(on_asked, struct task_struct *running, int processor, int flag)
{
    if (stacks != stacks_at_waits || !kept(running->tgid)) {
        return 0;
    }
    u32 at = (u32)processor;
    u32 *by = bpf_map_lookup_elem(&asked, &at);
    u32 *ticking = bpf_map_lookup_elem(&in_tick, &zero);
    if (by) {
        struct task_struct *current = bpf_get_current_task_btf();
        *by = ticking && *ticking                ? asked_by_the_tick
              : current->pid == running->pid     ? asked_by_its_own_waking
                                                 : asked_from_elsewhere;
    }
    return 0;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *prev, struct task_struct *next, unsigned int prev_state)
{
    const bool leaving = kept(prev->tgid);
    if (!leaving && !kept(next->tgid)) {
        return 0;
    }
    const u32 processor = bpf_get_smp_processor_id();
    struct event written = {bpf_ktime_get_ns(), prev->pid, next->pid, processor, preempt ? a_preemption : a_switch,
                            asked_by_nobody, -1, -1};
    if (leaving && stacks == stacks_at_every_switch) {
        written.stack = bpf_get_stackid(ctx, &kernel_stacks, 0);
    } else if (leaving && stacks == stacks_at_waits) {
        u32 *by = bpf_map_lookup_elem(&asked, &processor);
        if (prev_state != 0 && !preempt) {
            written.stack = bpf_get_stackid(ctx, &kernel_stacks, 0);
        } else if (by && *by != asked_by_nobody) {
            written.asked_by = *by;
        } else {
            written.system_call = (s32)((struct pt_regs *)bpf_task_pt_regs(prev))->orig_ax;
        }
        if (by) {
            *by = asked_by_nobody;
        }
    }
    bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &written, sizeof written);
    return 0;
}

SEC("tp_btf/sched_waking")
int BPF_PROG(on_waking, struct task_struct *woken)
{
    if (!kept(woken->tgid)) {
        return 0;
    }
    struct event written = {bpf_ktime_get_ns(), (u32)bpf_get_current_pid_tgid(), woken->pid,
                            bpf_get_smp_processor_id(), a_waking, asked_by_nobody, -1, -1};
    bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &written, sizeof written);
    return 0;
}
