// What a BPF program costs a busy program: the scheduler's switches and wakings of the processes
// kept by id in `programs`, each written as 24 bytes to the processor's own perf buffer, as a
// recording of every processor filtered in the kernel would write them. The tracer's own recording
// is perf events; this is measured beside it.
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

char LICENSE[] SEC("license") = "GPL";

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

struct event {
    u64 time;
    u32 from;  // the thread leaving, or the waker
    u32 to;    // the thread given the processor, or the woken
    u32 processor;
    u32 kind;  // 0 a switch, 1 a preemption, 2 a waking
};

static bool kept(u32 process)
{
    return bpf_map_lookup_elem(&programs, &process) != 0;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *prev, struct task_struct *next)
{
    if (!kept(prev->tgid) && !kept(next->tgid)) {
        return 0;
    }
    struct event written = {bpf_ktime_get_ns(), prev->pid, next->pid, bpf_get_smp_processor_id(), preempt};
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
                            bpf_get_smp_processor_id(), 2};
    bpf_perf_event_output(ctx, &events, BPF_F_CURRENT_CPU, &written, sizeof written);
    return 0;
}
