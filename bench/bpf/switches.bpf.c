// What a BPF program costs a busy program: the scheduler's switches and wakings of the processes
// kept by id in `programs`, each written as 32 bytes to the processor's own perf buffer, as a
// recording of every processor filtered in the kernel would write them. The tracer's own recording
// is perf events; this is measured beside it.
//
// `stacks` says where the kernel's stack is taken, into a stack map, its number in the record:
// never; at every switch of the program's threads; or only where a thread leaves to wait or for a
// reason the kernel does not tell without it: a yield, and the timer's interrupt taking the thread
// from its own code, are told from the system call it was in and the interrupt the processor took
// last; or both told and taken, to see how far what is told agrees with the stack.
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

enum stacks_taken { stacks_never, stacks_at_every_switch, stacks_at_waits, stacks_told_and_taken };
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

// Which interrupt each processor took last, page faults among them: the tick of a thread's own
// code, or another; and the thread's user time as the timer's interrupt began.
struct last_interrupt {
    u64 user_time_before;
    u32 the_ticks_of_its_own_code;
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, u32);
    __type(value, struct last_interrupt);
} last_interrupts SEC(".maps");

enum kind { a_switch, a_preemption, a_waking };
// What the kernel told of a preemption without its stack.
enum told { told_nothing, told_a_yield, told_the_tick };
enum { sched_yield_call = 24 };
struct event {
    u64 time;
    u32 from;  // the thread leaving, or the waker
    u32 to;    // the thread given the processor, or the woken
    u32 processor;
    u16 kind;
    u16 told;
    s32 stack;  // in kernel_stacks, or negative for none
    u32 padding;
};

static bool kept(u32 process)
{
    return bpf_map_lookup_elem(&programs, &process) != 0;
}

static u32 zero;

static void took_an_interrupt(void)
{
    struct last_interrupt *last = bpf_map_lookup_elem(&last_interrupts, &zero);
    if (last) {
        last->the_ticks_of_its_own_code = 0;
    }
}

SEC("tp_btf/local_timer_entry")
int BPF_PROG(on_tick, int vector)
{
    struct last_interrupt *last = bpf_map_lookup_elem(&last_interrupts, &zero);
    if (last) {
        last->user_time_before = bpf_get_current_task_btf()->utime;
    }
    return 0;
}

// The tick counts its time as the thread's user time only where it interrupted the thread's own
// code, not the kernel's on its behalf: only then is the way back from it the way the thread is
// preempted.
SEC("tp_btf/local_timer_exit")
int BPF_PROG(on_tick_end, int vector)
{
    struct last_interrupt *last = bpf_map_lookup_elem(&last_interrupts, &zero);
    if (last) {
        last->the_ticks_of_its_own_code = bpf_get_current_task_btf()->utime != last->user_time_before;
    }
    return 0;
}

SEC("tp_btf/reschedule_entry")
int BPF_PROG(on_reschedule, int vector)
{
    took_an_interrupt();
    return 0;
}

SEC("tp_btf/call_function_entry")
int BPF_PROG(on_call_function, int vector)
{
    took_an_interrupt();
    return 0;
}

SEC("tp_btf/call_function_single_entry")
int BPF_PROG(on_call_function_single, int vector)
{
    took_an_interrupt();
    return 0;
}

SEC("tp_btf/irq_work_entry")
int BPF_PROG(on_irq_work, int vector)
{
    took_an_interrupt();
    return 0;
}

// A page fault leaves the same mark as an interrupt on the thread's saved registers.
SEC("tp_btf/page_fault_user")
int BPF_PROG(on_page_fault, unsigned long address, struct pt_regs *regs, unsigned long error_code)
{
    took_an_interrupt();
    return 0;
}

SEC("tp_btf/irq_handler_entry")
int BPF_PROG(on_device_interrupt, int irq, struct irqaction *action)
{
    took_an_interrupt();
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
                            told_nothing, -1, 0};
    // A thread that leaves still running, or made to, was preempted: where it gave the processor
    // up in sched_yield, or the timer's interrupt took it from its own code, no stack is needed.
    const bool waits = prev_state != 0 && !preempt;
    if (leaving && !waits && (stacks == stacks_at_waits || stacks == stacks_told_and_taken)) {
        const long call = (long)((struct pt_regs *)bpf_task_pt_regs(prev))->orig_ax;
        struct last_interrupt *last = bpf_map_lookup_elem(&last_interrupts, &zero);
        written.told = !preempt && call == sched_yield_call                  ? told_a_yield
                       : call < 0 && last && last->the_ticks_of_its_own_code ? told_the_tick
                                                                             : told_nothing;
    }
    if (leaving && (stacks == stacks_at_every_switch || stacks == stacks_told_and_taken ||
                    (stacks == stacks_at_waits && (waits || written.told == told_nothing)))) {
        written.stack = bpf_get_stackid(ctx, &kernel_stacks, 0);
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
                            bpf_get_smp_processor_id(), a_waking, told_nothing, -1, 0};
    bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &written, sizeof written);
    return 0;
}
