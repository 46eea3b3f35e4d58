// The kernel's stack of each thread of the program's processes as it leaves its processor, written
// into the processor's ring beside its switch records, as a sample of the context-switch event with
// its callchain would write it. A thread giving up its processor in sched_yield always has the same
// stack, and unwinding it is most of what a switch costs a busy program: it is unwound the first
// time and kept, each later yield names its kind, and the reader takes the kept stack for it. Every
// other leaving has its stack unwound.
#include <linux/bpf.h>
#include <linux/types.h>
#include <stdbool.h>

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

// The kernel's own types, what is read of them; their fields are found where this kernel has them.
struct task_struct {
    int pid;
    int tgid;
} __attribute__((preserve_access_index));
struct pt_regs {
    unsigned long orig_ax;
} __attribute__((preserve_access_index));

#include "switch_stacks.h"

// The processes recorded, by id: the program's, and each it starts, each given by the tracer as it
// stops at its start, before it runs.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, switch_stacks_processes_at_most);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32);
    __type(value, __u8);
} processes SEC(".maps");

// Each processor's ring, by processor.
struct {
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
    __uint(key_size, sizeof(__u32));
    __uint(value_size, sizeof(__u32));
} rings SEC(".maps");

// A sample as it is written, on a processor of its own: it is too large for BPF's stack.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct switch_stack);
} samples SEC(".maps");

// The stack kept for each kind of leaving that always has the same one.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, switch_stack_kinds);
    __type(key, __u32);
    __type(value, struct kept_stack);
} kept_stacks SEC(".maps");

enum { sched_yield_call = 24 };  // x86-64's

static __u32 zero;

static bool recorded(int process)
{
    const __u32 key = (__u32)process;
    return bpf_map_lookup_elem(&processes, &key) != 0;
}

// The kind of leaving that always has the same stack, or switch_stack_unwound: a thread that gives
// its processor up in sched_yield, still running.
static __u32 kind_of(bool preempt, struct task_struct *leaving, unsigned int state)
{
    const long call = (long)((struct pt_regs *)bpf_task_pt_regs(leaving))->orig_ax;
    return state == 0 && !preempt && call == sched_yield_call ? switch_stack_yield : switch_stack_unwound;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *leaving, struct task_struct *given, unsigned int state)
{
    if (!recorded(leaving->tgid)) {
        return 0;
    }
    struct switch_stack *sample = bpf_map_lookup_elem(&samples, &zero);
    if (!sample) {
        return 0;
    }
    sample->kind = kind_of(preempt, leaving, state);
    struct kept_stack *kept = 0;
    if (sample->kind != switch_stack_unwound) {
        const __u32 kind = sample->kind;
        kept = bpf_map_lookup_elem(&kept_stacks, &kind);
        if (kept && kept->depth != 0) {
            sample->depth = 0;
            bpf_perf_event_output(ctx, &rings, BPF_F_CURRENT_CPU, sample, switch_stack_header_size);
            return 0;
        }
        sample->kind = switch_stack_unwound;
    }
    // From this program's own frame: how many the tracepoint adds above __schedule, which ran it,
    // depends on how many programs it runs; the reader names the stack from __schedule's caller.
    const long bytes = bpf_get_stack(ctx, sample->frames, sizeof sample->frames, 0);
    if (bytes <= 0) {
        return 0;
    }
    sample->depth = (__u32)bytes / sizeof sample->frames[0];
    // The first of its kind keeps its stack for the rest, published by its depth, written last; a
    // second processor meeting it first as well unwinds its own.
    if (kept && __sync_val_compare_and_swap(&kept->claimed, 0, 1) == 0) {
        __builtin_memcpy(kept->frames, sample->frames, sizeof kept->frames);
        __sync_lock_test_and_set(&kept->depth, sample->depth);
    }
    const __u64 size = switch_stack_header_size + (__u64)bytes;
    if (size <= sizeof *sample) {
        bpf_perf_event_output(ctx, &rings, BPF_F_CURRENT_CPU, sample, size);
    }
    return 0;
}
