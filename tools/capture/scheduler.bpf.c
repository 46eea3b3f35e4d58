// The scheduler's work for the threads of the recorded processes, written into each processor's
// ring in the order it happened there: each switch where a recorded thread leaves or is given the
// processor, with the stack of the one leaving; each waking of a recorded thread, whoever woke it,
// a task outside the recorded processes or an interrupt; each move of one to another processor's
// run queue; each name a recorded thread is given. And while a recorded thread is ready to run and
// waits in a processor's run queue, every other task's time on that processor: who kept it waiting.
// The per-thread events of perf_event_open(2) would record the same, but for the wakings from
// outside, which they cannot see; and the kernel switches a thread's events with it at every
// switch, which costs a busy program more than these do.
//
// A thread giving up its processor in sched_yield always has the same stack, and unwinding it is
// most of what a switch costs a busy program: it is unwound the first time and kept, each later
// yield names its kind, and the reader takes the kept stack for it.
#include <asm/unistd.h>
#include <linux/bpf.h>
#include <linux/types.h>
#include <stdbool.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "scheduler_records.h"

char LICENSE[] SEC("license") = "GPL";

// The kernel's own types, what is read of them; their fields are found where this kernel has them.
struct sched_entity {
    unsigned char sched_delayed;
} __attribute__((preserve_access_index));
struct thread_info {
    unsigned int cpu;
    unsigned int status;  // x86-64's: TS_COMPAT during a 32-bit program's call
} __attribute__((preserve_access_index));
struct super_block {
    unsigned int s_dev;
} __attribute__((preserve_access_index));
struct inode {
    unsigned short i_mode;
    unsigned int i_rdev;
    unsigned long i_ino;
    struct super_block *i_sb;
} __attribute__((preserve_access_index));
struct file {
    struct inode *f_inode;
} __attribute__((preserve_access_index));
struct fdtable {
    unsigned int max_fds;
    struct file **fd;
} __attribute__((preserve_access_index));
struct files_struct {
    struct fdtable *fdt;
} __attribute__((preserve_access_index));
struct task_struct {
    struct thread_info thread_info;  // where the thread's processor is kept on x86-64
    unsigned int cpu;                // and on the others
    int pid;
    int tgid;
    unsigned int flags;
    char comm[thread_name_size];
    struct task_struct *group_leader;
    void *stack;
    unsigned int on_cpu;  // as on_rq
    unsigned int on_rq;   // an int on some kernels, a byte on others: read unsigned, it can be either
    struct sched_entity se;
    unsigned int in_execve : 1;
    unsigned int in_iowait : 1;
    struct files_struct *files;
} __attribute__((preserve_access_index));
// The system call a task is in, and its first argument, where each architecture saves them.
#if defined(__TARGET_ARCH_arm64)
struct pt_regs {
    unsigned long orig_x0;
    int syscallno;
} __attribute__((preserve_access_index));
#define call_of(regs) ((long)(regs)->syscallno)
#define first_argument_of(regs, compat) ((regs)->orig_x0)
#else
struct pt_regs {
    unsigned long orig_ax;
    unsigned long di;
    unsigned long bx;
} __attribute__((preserve_access_index));
#define call_of(regs) ((long)(regs)->orig_ax)
#define first_argument_of(regs, compat) ((compat) ? (regs)->bx : (regs)->di)
#endif

// The processes recorded, by id: the program's, and each it starts, each given by the tracer as it
// stops at its start, before it runs.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, scheduler_processes_at_most);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, __u32);
    __type(value, __u8);
} processes SEC(".maps");

// Each processor's ring, by processor, each made by the tracer as large as it fits. A ring buffer
// of BPF's own, not perf's: writing a record into it costs a waking half as much.
struct ring {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 4096);  // the tracer's size stands
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY_OF_MAPS);
    __uint(max_entries, 1);  // the processors possible, set as it is loaded
    __type(key, __u32);
    __array(values, struct ring);
} rings SEC(".maps");

// The records each processor's program could not write since the last it could, the ring being
// full.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, __u64);
} lost SEC(".maps");

// A switch as it is written, on a processor of its own: it is too large for BPF's stack.
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct switch_record);
} switches SEC(".maps");

// The stack kept for each kind of leaving that always has the same one.
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, switch_stack_kinds);
    __type(key, __u32);
    __type(value, struct kept_stack);
} kept_stacks SEC(".maps");

// What each processor serves besides its thread, told by the tracepoints around it: an interrupt's
// work, as many deep as those nest, and softirqs, which do not nest. On x86-64 an interrupt of user
// code runs on the thread's own stack, where only these tell it from the thread's own work.
struct serving {
    __u32 interrupts;
    __u32 softirqs;
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct serving);
} serving SEC(".maps");

// Where each recorded thread is ready to run and waits, preempted or woken from a wait, until it is
// given a processor: the processor whose run queue holds it, plus one; 0 where it waits for none.
// Kept with the task, which frees it at the task's end.
struct {
    __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, int);
    __type(value, __u32);
} queued_on SEC(".maps");

// For each processor, by its number: how many recorded threads wait in its run queue now, and how
// many times that count has risen from none, so that a slice that began in one such time and ended
// in another is known to have overlapped both. A line of the cache each, as other processors' wakings
// write to them.
struct waiting {
    __u64 ready_threads;
    __u64 times_begun;
    __u64 unused[6];
};
struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);  // the processors possible, set as it is loaded
    __type(key, __u32);
    __type(value, struct waiting);
} waiting SEC(".maps");

// Each processor's holder: since when, and what waited then; and the task the last switch this
// program saw gave it, with its id.
struct holder {
    __u64 since_ns;
    __u64 times_begun;
    __u64 some_ready;
    __u64 given;
    __u32 given_id;
};
struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct holder);
} holders SEC(".maps");

enum {
    task_dead = 0x80,                 // TASK_DEAD, the state a thread leaves its processor in for the last time
    kernel_thread_flag = 0x00200000,  // PF_KTHREAD
    exiting_flag = 0x00000004,        // PF_EXITING
    compat_status = 0x0002,           // x86-64's TS_COMPAT
};

static __u32 zero;

static bool recorded(int process)
{
    const __u32 key = (__u32)process;
    return bpf_map_lookup_elem(&processes, &key) != 0;
}

// Whether `arguments`, the tracepoint's, lie on the stack of the thread it fired in, between its
// base and the registers saved at its top: an interrupt of the kernel's own work runs on a stack of
// the processor's instead.
static bool on_the_threads_stack(void *arguments)
{
    struct task_struct *thread = bpf_get_current_task_btf();
    const __u64 at = (__u64)arguments;
    return (__u64)thread->stack <= at && at < (__u64)bpf_task_pt_regs(thread);
}

// Whether the tracepoint whose arguments are `arguments` fired in an interrupt's work, rather than
// in the thread's own.
static bool in_an_interrupt(void *arguments)
{
    const struct serving *now = bpf_map_lookup_elem(&serving, &zero);
    return !on_the_threads_stack(arguments) || (now && (now->interrupts != 0 || now->softirqs != 0));
}

// As perf_event_open(2)'s switch records tell a preemption: the thread could have run on.
static bool runnable(struct task_struct *thread)
{
    const bool delayed = bpf_core_field_exists(thread->se.sched_delayed) && thread->se.sched_delayed;
    return thread->on_rq && !delayed;
}

// The kind of leaving that always has the same stack, or switch_stack_unwound: a thread that gives
// its processor up in sched_yield, still running.
static __u32 stack_kind_of(bool preempt, long call, unsigned int state, __u32 flags)
{
    return state == 0 && !preempt && call == __NR_sched_yield && (flags & switch_compat_call) == 0
               ? switch_stack_yield
               : switch_stack_unwound;
}

// A 32-bit program's call, numbered its own way, where the kernel marks it so.
static bool in_a_compat_call(struct task_struct *thread)
{
#if defined(__TARGET_ARCH_x86)
    return bpf_core_field_exists(thread->thread_info.status) && (thread->thread_info.status & compat_status) != 0;
#else
    return false;
#endif
}

// The kernel's state of the thread leaving: its call, its flags, and, where it waits, the file of
// the call's first argument where that is one of its descriptors. Whether the call takes a
// descriptor at all is the reader's to say, by its name.
static void read_state(struct switch_record *record, struct task_struct *leaving, unsigned int state)
{
    struct pt_regs *regs = (struct pt_regs *)bpf_task_pt_regs(leaving);
    const bool compat = in_a_compat_call(leaving);
    record->call = (__s32)call_of(regs);
    record->state = state;
    record->flags = (compat ? switch_compat_call : 0) | ((leaving->flags & exiting_flag) ? switch_exiting : 0);
    if (bpf_core_field_exists(leaving->in_iowait) && BPF_CORE_READ_BITFIELD(leaving, in_iowait)) {
        record->flags |= switch_in_iowait;
    }
    if (state == 0 || record->call < 0) {
        return;
    }
    const unsigned long descriptor = first_argument_of(regs, compat);
    struct fdtable *table = BPF_CORE_READ(leaving, files, fdt);
    if (!table || descriptor >= BPF_CORE_READ(table, max_fds)) {
        return;
    }
    struct file **files = BPF_CORE_READ(table, fd);
    struct file *file = 0;
    if (bpf_probe_read_kernel(&file, sizeof file, files + descriptor) != 0 || !file) {
        return;
    }
    struct inode *inode = BPF_CORE_READ(file, f_inode);
    if (!inode) {
        return;
    }
    record->descriptor_mode = BPF_CORE_READ(inode, i_mode);
    record->descriptor_rdev = BPF_CORE_READ(inode, i_rdev);
    record->descriptor_device = BPF_CORE_READ(inode, i_sb, s_dev);
    record->descriptor_inode = BPF_CORE_READ(inode, i_ino);
}

// Writes `size` bytes of `record` into `ring`, waking the reader where they end a quarter of the
// ring's size: the rest is left for the time it takes to be given a processor on a busy machine.
// Waking it at every record while it is behind would cost each a self-interrupt.
static long write_into(void *ring, void *record, __u64 size)
{
    const __u64 quarter = bpf_ringbuf_query(ring, BPF_RB_RING_SIZE) / 4;
    const __u64 from = bpf_ringbuf_query(ring, BPF_RB_PROD_POS);
    const __u64 until = from + ((size + BPF_RINGBUF_HDR_SZ + 7) & ~7ULL);
    const bool wake = quarter != 0 && from / quarter != until / quarter;
    return bpf_ringbuf_output(ring, record, size, wake ? BPF_RB_FORCE_WAKEUP : BPF_RB_NO_WAKEUP);
}

// Writes the record into this processor's ring; one written after some were lost says how many
// first.
static void output(void *record, __u64 size)
{
    const __u32 processor = bpf_get_smp_processor_id();
    void *ring = bpf_map_lookup_elem(&rings, &processor);
    __u64 *lost_here = bpf_map_lookup_elem(&lost, &zero);
    if (!ring || !lost_here) {
        return;
    }
    if (*lost_here != 0) {
        struct lost_record dropped = {scheduler_lost, 0, bpf_ktime_get_ns(), *lost_here};
        if (write_into(ring, &dropped, sizeof dropped) != 0) {
            *lost_here += 1;
            return;
        }
        *lost_here = 0;
    }
    if (write_into(ring, record, size) != 0) {
        *lost_here += 1;
    }
}

static __u32 processor_of(struct task_struct *thread)
{
    return bpf_core_field_exists(thread->cpu) ? thread->cpu : thread->thread_info.cpu;
}

static void count_ready(__u32 processor, int change)
{
    struct waiting *on = bpf_map_lookup_elem(&waiting, &processor);
    if (on && __sync_fetch_and_add(&on->ready_threads, (__u64)(__s64)change) == 0 && change > 0) {
        __sync_fetch_and_add(&on->times_begun, 1);
    }
}

// A recorded thread that waited in the run queue `was` and now waits in `now`: each a processor's
// number plus one, or 0 for none.
static void requeue(__u32 was, __u32 now)
{
    if (was != 0) {
        count_ready(was - 1, -1);
    }
    if (now != 0) {
        count_ready(now - 1, 1);
    }
}

// A recorded thread that now waits in the run queue `queue` (a processor's number plus one), or in
// none (0).
static void queue_on(struct task_struct *thread, __u32 queue)
{
    __u32 *queued = bpf_task_storage_get(&queued_on, thread, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
    const __u32 was = queued ? __sync_lock_test_and_set(queued, queue) : queue;
    if (was != queue) {
        requeue(was, queue);
    }
}

// A recorded thread moved to the run queue of `processor`: where it waits, it waits there now.
static void move_queued(struct task_struct *thread, __u32 processor)
{
    __u32 *queued = bpf_task_storage_get(&queued_on, thread, 0, 0);
    const __u32 was = queued ? *queued : 0;
    if (was != 0 && was != processor + 1 && __sync_val_compare_and_swap(queued, was, processor + 1) == was) {
        requeue(was, processor + 1);
    }
}

// At each switch on this processor, whoever's: where the task leaving is no recorded thread, or one
// at its death, past the end of its own records, and a recorded thread waited in the processor's
// run queue at some moment of its slice, writes its slice. Where both are recorded threads, the
// holder is left as it is: only another task's slice needs it, and the reader starts a dying
// thread's at its exit. `leaving` is read as memory that may be gone: at a switch this program did
// not see, it is the task the last one it saw gave the processor.
static void hand_over(struct holder *holder, struct task_struct *leaving, bool left_recorded,
                      bool given_recorded)
{
    const __u32 processor = bpf_get_smp_processor_id();
    const struct waiting *here = bpf_map_lookup_elem(&waiting, &processor);
    if (!here || (left_recorded && given_recorded)) {
        return;
    }
    const __u64 now = bpf_ktime_get_ns();
    const __u64 times_begun = here->times_begun;
    const bool some_ready = here->ready_threads != 0;
    if (!left_recorded && (some_ready || holder->some_ready || holder->times_begun != times_begun)) {
        struct other_slice_record record = {scheduler_other_slice, (__u32)BPF_CORE_READ(leaving, pid), now,
                                            (__u32)BPF_CORE_READ(leaving, tgid),
                                            (BPF_CORE_READ(leaving, flags) & kernel_thread_flag) != 0,
                                            holder->since_ns, {}, {}};
        BPF_CORE_READ_INTO(&record.name, leaving, comm);
        BPF_CORE_READ_INTO(&record.process_name, leaving, group_leader, comm);
        output(&record, sizeof record);
    }
    holder->since_ns = now;
    holder->times_begun = times_begun;
    holder->some_ready = some_ready;
}

// The task a switch gave this processor, as its holder keeps it.
static void hold(struct holder *holder, struct task_struct *given)
{
    holder->given = (__u64)given;
    holder->given_id = (__u32)given->pid;
}

// This processor's switch record, its header written, with no frames yet.
static struct switch_record *switch_record_of(__u32 left, __u32 given, bool left_runnable, __u32 stack_kind)
{
    struct switch_record *record = bpf_map_lookup_elem(&switches, &zero);
    if (record) {
        record->kind = scheduler_switch;
        record->left = left;
        record->time_ns = bpf_ktime_get_ns();
        record->given = given;
        record->left_runnable = left_runnable;
        record->stack_kind = stack_kind;
        record->depth = 0;
        record->call = -1;
        record->state = 0;
        record->flags = 0;
        record->descriptor_mode = 0;
        record->descriptor_rdev = 0;
        record->descriptor_device = 0;
        record->descriptor_inode = 0;
    }
    return record;
}

SEC("tp_btf/sched_switch")
int BPF_PROG(on_switch, bool preempt, struct task_struct *leaving, struct task_struct *given, unsigned int state)
{
    // A thread's last switch, at its death, is not its own: its events would have ended.
    const bool left = recorded(leaving->tgid) && (state & task_dead) == 0;
    const bool taken = recorded(given->tgid);
    const __u32 processor = bpf_get_smp_processor_id();
    struct holder *holder = bpf_map_lookup_elem(&holders, &zero);
    if (!holder) {
        return 0;
    }
    hold(holder, given);
    hand_over(holder, leaving, left, taken);
    if (left) {
        queue_on(leaving, runnable(leaving) ? processor + 1 : 0);
    }
    if (taken) {
        queue_on(given, 0);
    }
    if (!left && !taken) {
        return 0;
    }
    struct switch_record *record = switch_record_of(left ? (__u32)leaving->pid : 0, taken ? (__u32)given->pid : 0,
                                                    left && runnable(leaving), switch_stack_none);
    if (!record) {
        return 0;
    }
    if (left) {
        read_state(record, leaving, state);
        record->stack_kind = stack_kind_of(preempt, record->call, state, record->flags);
    }
    if (record->stack_kind == switch_stack_none) {
        output(record, switch_record_header_size);
        return 0;
    }
    struct kept_stack *kept = 0;
    if (record->stack_kind != switch_stack_unwound) {
        const __u32 kind = record->stack_kind;
        kept = bpf_map_lookup_elem(&kept_stacks, &kind);
        if (kept && kept->depth != 0) {
            output(record, switch_record_header_size);
            return 0;
        }
        record->stack_kind = switch_stack_unwound;
    }
    // From this program's own frame: how many the tracepoint adds above __schedule, which ran it,
    // depends on how many programs it runs; the reader names the stack from __schedule's caller.
    const long bytes = bpf_get_stack(ctx, record->frames, sizeof record->frames, 0);
    if (bytes <= 0) {
        record->stack_kind = switch_stack_none;
        output(record, switch_record_header_size);
        return 0;
    }
    record->depth = (__u32)bytes / sizeof record->frames[0];
    // The first of its kind keeps its stack for the rest, published by its depth, written last; a
    // second processor meeting it first as well unwinds its own.
    if (kept && __sync_val_compare_and_swap(&kept->claimed, 0, 1) == 0) {
        __builtin_memcpy(kept->frames, record->frames, sizeof kept->frames);
        __sync_lock_test_and_set(&kept->depth, record->depth);
    }
    const __u64 size = switch_record_header_size + (__u64)bytes;
    if (size <= sizeof *record) {
        output(record, size);
    }
    return 0;
}

// Once __schedule has switched tasks, in the task given the processor. Some kernels run no program
// at a switch away from some tasks (seen for a virtual machine's own agent, its process 1), and
// write no record of it: where the task now running is not the one the last switch seen gave the
// processor, such a switch gave it, and it is written now. Not run for a thread's first slice,
// which begins elsewhere.
SEC("tp_btf/sched_exit_tp")
int BPF_PROG(on_schedule_exit, bool is_switch)
{
    if (!is_switch) {
        return 0;
    }
    struct holder *holder = bpf_map_lookup_elem(&holders, &zero);
    struct task_struct *now_running = bpf_get_current_task_btf();
    if (!holder || holder->given_id == (__u32)now_running->pid) {
        return 0;
    }
    const bool taken = recorded(now_running->tgid);
    // None, before the first switch seen here; another task, where the one given ended unseen and
    // its memory went to it.
    struct task_struct *left = (struct task_struct *)holder->given;
    if (left && (__u32)BPF_CORE_READ(left, pid) == holder->given_id) {
        hand_over(holder, left, recorded(BPF_CORE_READ(left, tgid)), taken);
    }
    hold(holder, now_running);
    if (!taken) {
        return 0;
    }
    // Given the processor, it waits no more; nothing left that the program records.
    queue_on(now_running, 0);
    struct switch_record *record = switch_record_of(0, (__u32)now_running->pid, false, switch_stack_none);
    if (record) {
        output(record, switch_record_header_size);
    }
    return 0;
}

SEC("tp_btf/sched_waking")
int BPF_PROG(on_waking, struct task_struct *woken)
{
    if (!recorded(woken->tgid)) {
        return 0;
    }
    const __u64 waker = bpf_get_current_pid_tgid();
    struct waking_record record = {
        scheduler_waking, (__u32)woken->pid, bpf_ktime_get_ns(), (__u32)waker, (__u32)(waker >> 32), in_an_interrupt(ctx),
        0};
    output(&record, sizeof record);
    // One still runnable where it was, running or preempted, waits no more than it did. Another
    // waits where it last ran until the waking moves it, if it does.
    if (!runnable(woken)) {
        queue_on(woken, processor_of(woken) + 1);
    }
    return 0;
}

// A thread leaving its processor as it is woken is still in its run queue when the waking is read,
// and the waking's own mark misses it: in a run queue, and not running, it waits there.
SEC("tp_btf/sched_wakeup")
int BPF_PROG(on_wakeup, struct task_struct *woken)
{
    if (recorded(woken->tgid) && !woken->on_cpu) {
        queue_on(woken, processor_of(woken) + 1);
    }
    return 0;
}

SEC("tp_btf/sched_migrate_task")
int BPF_PROG(on_migration, struct task_struct *thread, int to)
{
    if (!recorded(thread->tgid)) {
        return 0;
    }
    struct migration_record record = {scheduler_migration, (__u32)thread->pid, bpf_ktime_get_ns(), to, 0};
    output(&record, sizeof record);
    move_queued(thread, (__u32)to);
    return 0;
}

// An end seen before its beginning, as the program is attached in the middle of an interrupt,
// counts nothing.
static void serve_interrupt(bool beginning)
{
    struct serving *now = bpf_map_lookup_elem(&serving, &zero);
    if (now && beginning) {
        now->interrupts += 1;
    } else if (now && now->interrupts != 0) {
        now->interrupts -= 1;
    }
}

static void serve_softirqs(bool beginning)
{
    struct serving *now = bpf_map_lookup_elem(&serving, &zero);
    if (now) {
        now->softirqs = beginning;
    }
}

// Those interrupts' work that may wake a thread: a device's handler, a timer's, work queued for an
// interrupt, and a function another processor asked this one to call.
SEC("tp_btf/irq_handler_entry")
int BPF_PROG(on_handler_entry) { serve_interrupt(true); return 0; }
SEC("tp_btf/irq_handler_exit")
int BPF_PROG(on_handler_exit) { serve_interrupt(false); return 0; }
SEC("tp_btf/hrtimer_expire_entry")
int BPF_PROG(on_timer_entry) { serve_interrupt(true); return 0; }
SEC("tp_btf/hrtimer_expire_exit")
int BPF_PROG(on_timer_exit) { serve_interrupt(false); return 0; }
SEC("tp_btf/irq_work_entry")
int BPF_PROG(on_irq_work_entry) { serve_interrupt(true); return 0; }
SEC("tp_btf/irq_work_exit")
int BPF_PROG(on_irq_work_exit) { serve_interrupt(false); return 0; }
SEC("tp_btf/call_function_entry")
int BPF_PROG(on_call_entry) { serve_interrupt(true); return 0; }
SEC("tp_btf/call_function_exit")
int BPF_PROG(on_call_exit) { serve_interrupt(false); return 0; }
SEC("tp_btf/call_function_single_entry")
int BPF_PROG(on_single_call_entry) { serve_interrupt(true); return 0; }
SEC("tp_btf/call_function_single_exit")
int BPF_PROG(on_single_call_exit) { serve_interrupt(false); return 0; }
SEC("tp_btf/softirq_entry")
int BPF_PROG(on_softirq_entry) { serve_softirqs(true); return 0; }
SEC("tp_btf/softirq_exit")
int BPF_PROG(on_softirq_exit) { serve_softirqs(false); return 0; }

SEC("tp_btf/task_rename")
int BPF_PROG(on_rename, struct task_struct *thread, const char *name)
{
    if (!recorded(thread->tgid)) {
        return 0;
    }
    struct rename_record record = {scheduler_rename, (__u32)thread->pid, bpf_ktime_get_ns(), 0, 0, {}};
    // An exec names its thread after its file, the thread in the middle of it.
    record.exec = BPF_CORE_READ_BITFIELD(thread, in_execve);
    bpf_probe_read_kernel_str(record.name, sizeof record.name, name);
    output(&record, sizeof record);
    return 0;
}
