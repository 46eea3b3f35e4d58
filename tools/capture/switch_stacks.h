/* What switch_stacks.bpf.c writes into the rings, as the tracer reads it: C, for both. */
#ifndef SWITCH_STACKS_H
#define SWITCH_STACKS_H

#include <linux/types.h>

enum {
    switch_stacks_processes_at_most = 16384,
    /* As deep as perf samples a callchain by default (kernel.perf_event_max_stack). */
    switch_stack_frames_at_most = 127,
    /* The kind and the depth, before the frames. */
    switch_stack_header_size = 8,
};

/* A stack unwound; or of a kind that always has the same one, kept, the sample naming its kind. */
enum switch_stack_kind { switch_stack_unwound, switch_stack_yield, switch_stack_kinds };

struct switch_stack {
    __u32 kind;
    __u32 depth; /* the frames that follow, innermost first; none where a kept stack stands for them */
    __u64 frames[switch_stack_frames_at_most];
};

struct kept_stack {
    __u32 claimed;
    __u32 depth; /* written last: 0 until the frames are there */
    __u64 frames[switch_stack_frames_at_most];
};

#endif
