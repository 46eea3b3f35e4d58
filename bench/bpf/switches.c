// Runs COMMAND with its process kept by id in switches.bpf.c's map, the kernel's stacks taken as
// STACKS says, reads what it writes from each processor's perf buffer, woken when a quarter full,
// and says on standard error how many records were read and lost, how many had a stack, and how
// many preemptions were told without one; told-and-taken says too how many of each had the timer's
// interrupt, or sched_yield, on the stack taken beside.
// Usage: switches never|every-switch|at-waits|told-and-taken COMMAND [ARG...]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "switches.skel.h"

enum { ring_pages = 1024, read_interval_us = 10000 };

static atomic_bool done;
static long long records;
static long long lost;
static long long with_a_stack;
// What switches.bpf.c told of a preemption without its stack.
enum { told_nothing, told_a_yield, told_the_tick, ways_told, stacks_at_most = 16384 };
static long long told[ways_told];
static long long told_with[ways_told][stacks_at_most];  // each way's preemptions by their stack

// As switches.bpf.c writes it.
struct event {
    unsigned long long time;
    unsigned int from, to, processor;
    unsigned short kind, told;
    int stack;
    unsigned int padding;
};

static enum bpf_perf_event_ret take(void *context, int processor, struct perf_event_header *record)
{
    (void)context;
    (void)processor;
    lost += record->type == PERF_RECORD_LOST;
    if (record->type != PERF_RECORD_SAMPLE) {
        return LIBBPF_PERF_EVENT_CONT;
    }
    records++;
    struct event event;
    memcpy(&event, (const char *)(record + 1) + sizeof(unsigned int), sizeof event);
    with_a_stack += event.stack >= 0;
    told[event.told % ways_told]++;
    if (event.stack >= 0 && event.stack < stacks_at_most) {
        told_with[event.told % ways_told][event.stack]++;
    }
    return LIBBPF_PERF_EVENT_CONT;
}

static void *read_until_done(void *buffer)
{
    while (!atomic_load(&done)) {
        usleep(read_interval_us);
        perf_buffer__consume(buffer);
    }
    perf_buffer__consume(buffer);
    return NULL;
}

// The start of the kernel function named `name` and of the one after it, from /proc/kallsyms.
static int function_bounds(const char *name, unsigned long long *start, unsigned long long *end)
{
    FILE *symbols = fopen("/proc/kallsyms", "r");
    if (symbols == NULL) {
        return -1;
    }
    unsigned long long address = 0;
    char type = 0;
    char symbol[256];
    *start = *end = 0;
    while (fscanf(symbols, "%llx %c %255s%*[^\n]", &address, &type, symbol) == 3) {
        if (strcmp(symbol, name) == 0) {
            *start = address;
        } else if (*start != 0 && address > *start && (*end == 0 || address < *end)) {
            *end = address;
        }
    }
    fclose(symbols);
    return *start != 0 && *end != 0 ? 0 : -1;
}

// Whether the stack numbered `stack` in `stacks_map` has a frame in [start, end).
static bool on_the_stack(int stacks_map, unsigned int stack, unsigned long long start, unsigned long long end)
{
    unsigned long long frames[64] = {0};
    if (bpf_map_lookup_elem(stacks_map, &stack, frames) != 0) {
        return false;
    }
    for (int at = 0; at < 64 && frames[at] != 0; at++) {
        if (frames[at] >= start && frames[at] < end) {
            return true;
        }
    }
    return false;
}

// Of each way a switch out was told, how many had the timer's interrupt, or sched_yield, on the
// stack taken beside.
static void say_how_far_told_agrees(int stacks_map)
{
    const char *const functions[] = {"asm_sysvec_apic_timer_interrupt", "__x64_sys_sched_yield"};
    unsigned long long starts[2], ends[2];
    for (int function = 0; function < 2; function++) {
        if (function_bounds(functions[function], &starts[function], &ends[function]) != 0) {
            fprintf(stderr, "switches: %s is not among the kernel's symbols\n", functions[function]);
            return;
        }
    }
    const char *const names[ways_told] = {"nothing told (waits among them)", "told a yield", "told the tick"};
    for (int way = 0; way < ways_told; way++) {
        long long switches = 0, with[2] = {0, 0};
        for (unsigned int stack = 0; stack < stacks_at_most; stack++) {
            for (int function = 0; told_with[way][stack] != 0 && function < 2; function++) {
                with[function] += on_the_stack(stacks_map, stack, starts[function], ends[function]) ? told_with[way][stack] : 0;
            }
            switches += told_with[way][stack];
        }
        fprintf(stderr, "switches: %s: %lld with a stack, %lld of them with %s on it, %lld with %s\n", names[way],
                switches, with[0], functions[0], with[1], functions[1]);
    }
}

int main(int argc, char **argv)
{
    const char *const stacks_taken[] = {"never", "every-switch", "at-waits", "told-and-taken"};
    enum { ways_of_taking = sizeof stacks_taken / sizeof *stacks_taken, told_and_taken = 3 };
    unsigned int stacks = 0;
    while (argc >= 3 && stacks < ways_of_taking && strcmp(argv[1], stacks_taken[stacks]) != 0) {
        stacks++;
    }
    if (argc < 3 || stacks == ways_of_taking) {
        fputs("usage: switches never|every-switch|at-waits|told-and-taken COMMAND [ARG...]\n", stderr);
        return 2;
    }
    argv++;
    struct switches_bpf *program = switches_bpf__open();
    if (program != NULL) {
        program->rodata->stacks = stacks;
    }
    if (program == NULL || switches_bpf__load(program) != 0 || switches_bpf__attach(program) != 0) {
        fputs("switches: the BPF program could not be loaded\n", stderr);
        return 1;
    }
    int go[2];
    if (pipe(go) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) == 1) {
            execvp(argv[1], argv + 1);
        }
        _exit(127);
    }
    const unsigned int process = (unsigned int)child;
    const unsigned char yes = 1;
    bpf_map_update_elem(bpf_map__fd(program->maps.programs), &process, &yes, BPF_ANY);

    struct perf_event_attr attributes = {0};
    attributes.size = sizeof attributes;
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_BPF_OUTPUT;
    attributes.sample_type = PERF_SAMPLE_RAW;
    attributes.watermark = 1;
    attributes.wakeup_watermark = ring_pages * (unsigned)sysconf(_SC_PAGESIZE) / 4;
    const int processors = libbpf_num_possible_cpus();
    int *cpus = calloc((size_t)processors, sizeof *cpus);
    int *keys = calloc((size_t)processors, sizeof *keys);
    for (int at = 0; at < processors; at++) {
        cpus[at] = keys[at] = at;
    }
    LIBBPF_OPTS(perf_buffer_raw_opts, each_processor, .cpu_cnt = processors, .cpus = cpus, .map_keys = keys);
    struct perf_buffer *buffer =
        perf_buffer__new_raw(bpf_map__fd(program->maps.events), ring_pages, &attributes, take, NULL, &each_processor);
    if (buffer == NULL) {
        fputs("switches: the perf buffers could not be opened\n", stderr);
        return 1;
    }
    pthread_t reader;
    pthread_create(&reader, NULL, read_until_done, buffer);
    if (write(go[1], "g", 1) != 1) {
        return 1;
    }
    int status = 0;
    waitpid(child, &status, 0);
    atomic_store(&done, true);
    pthread_join(reader, NULL);
    fprintf(stderr,
            "switches: %lld records read, %lld losses, %lld with a stack; preemptions told as yields %lld, as the "
            "tick's %lld\n",
            records, lost, with_a_stack, told[told_a_yield], told[told_the_tick]);
    if (stacks == told_and_taken) {
        say_how_far_told_agrees(bpf_map__fd(program->maps.kernel_stacks));
    }
    perf_buffer__free(buffer);
    switches_bpf__destroy(program);
    free(cpus);
    free(keys);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
