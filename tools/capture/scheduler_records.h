/* What scheduler.bpf.c writes into each processor's ring, as the tracer reads it: C, for both. Each
   record begins with its kind, a thread or nothing, and the moment it was made on CLOCK_MONOTONIC,
   as the program read it. */
#ifndef SCHEDULER_RECORDS_H
#define SCHEDULER_RECORDS_H

#include <linux/types.h>

enum {
    scheduler_processes_at_most = 16384,
    /* As deep as perf samples a callchain by default (kernel.perf_event_max_stack). */
    switch_stack_frames_at_most = 127,
    /* The kind, the threads, the time, whether the one that left could run on, its stack's kind and
       depth, and its state. */
    switch_record_header_size = 64,
    /* TASK_COMM_LEN */
    thread_name_size = 16,
};

enum scheduler_record_kind {
    scheduler_switch,
    scheduler_waking,
    scheduler_rename,
    scheduler_migration,
    scheduler_other_slice,
    scheduler_lost,
    scheduler_record_kinds
};

/* The stack of the thread that left: none, where that thread is not recorded; unwound; or of a kind
   that always has the same one, kept, the record naming its kind. */
enum switch_stack_kind { switch_stack_none, switch_stack_unwound, switch_stack_yield, switch_stack_kinds };

/* What the kernel's state said of the thread that left, besides its call and its task state. */
enum switch_state_flag {
    switch_in_iowait = 1,  /* it waits for block I/O (io_schedule) */
    switch_exiting = 2,    /* it is on its way out (PF_EXITING) */
    switch_compat_call = 4 /* its call is a 32-bit program's, numbered as i386 numbers them */
};

/* A processor handed from one task to another, where either is a recorded thread. */
struct switch_record {
    __u32 kind;
    __u32 left; /* the recorded thread that left the processor, or 0 */
    __u64 time_ns;
    __u32 given;         /* the recorded thread given it, or 0 */
    __u32 left_runnable; /* the one that left could have run on: it was preempted, or yielded */
    __u32 stack_kind;
    __u32 depth; /* the frames that follow, innermost first; none where a kept stack stands for them */
    __s32 call;  /* the system call the one that left was in, or -1 */
    __u32 state; /* its state, as sched_switch gives it */
    __u32 flags; /* switch_state_flag */
    /* The file of the call's first argument, where that is a descriptor of the thread's, as the
       kernel holds it: its inode's mode, device number, file system and number; 0 where none. */
    __u32 descriptor_mode;
    __u32 descriptor_rdev;
    __u32 descriptor_device;
    __u64 descriptor_inode;
    __u64 frames[switch_stack_frames_at_most];
};

/* A recorded thread woken: the waking is the waker's own work, or an interrupt's. */
struct waking_record {
    __u32 kind;
    __u32 woken;
    __u64 time_ns;
    __u32 waker; /* the thread the waking ran in, and its process */
    __u32 waker_process;
    __u32 in_an_interrupt;
    __u32 unused;
};

/* A name a recorded thread was given, by itself, another, or its exec. */
struct rename_record {
    __u32 kind;
    __u32 thread;
    __u64 time_ns;
    __u32 exec;
    __u32 unused;
    char name[thread_name_size];
};

/* A recorded thread moved to another processor's run queue. */
struct migration_record {
    __u32 kind;
    __u32 thread;
    __u64 time_ns;
    __s32 to;
    __u32 unused;
};

/* Another task's time on the processor, ended by this switch at the record's time, where a recorded
   thread was ready to run at some moment of it: the idle task's, ids 0, too. */
struct other_slice_record {
    __u32 kind;
    __u32 thread;
    __u64 time_ns;
    __u32 process;
    __u32 kernel_thread;
    __u64 start_ns; /* 0 where the program had seen no switch on the processor before */
    char name[thread_name_size];
    char process_name[thread_name_size];
};

/* Records the program could not write, the ring being full, counted until one could be written
   again: the first written after them. */
struct lost_record {
    __u32 kind;
    __u32 unused;
    __u64 time_ns;
    __u64 count;
};

struct kept_stack {
    __u32 claimed;
    __u32 depth; /* written last: 0 until the frames are there */
    __u64 frames[switch_stack_frames_at_most];
};

#endif
