// Runs COMMAND with its process kept by id in switches.bpf.c's map, the kernel's stacks taken as
// STACKS says, reads what it writes from each processor's perf buffer, woken when a quarter full,
// and says on standard error how many records were read and lost, how many had a stack, and who
// asked for each preemption read in the kernel.
// Usage: switches never|every-switch|at-waits COMMAND [ARG...]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <stdatomic.h>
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
static long long asked_by[4];  // by nobody (then a system call), the tick, its own waking, elsewhere

// As switches.bpf.c writes it.
struct event {
    unsigned long long time;
    unsigned int from, to, processor;
    unsigned short kind, asked_by;
    int stack, system_call;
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
    if (event.asked_by != 0 || event.system_call >= 0) {
        asked_by[event.asked_by & 3]++;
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

int main(int argc, char **argv)
{
    const char *const stacks_taken[] = {"never", "every-switch", "at-waits"};
    unsigned int stacks = 0;
    while (argc >= 3 && stacks < 3 && strcmp(argv[1], stacks_taken[stacks]) != 0) {
        stacks++;
    }
    if (argc < 3 || stacks == 3) {
        fputs("usage: switches never|every-switch|at-waits COMMAND [ARG...]\n", stderr);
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
            "switches: %lld records read, %lld losses, %lld with a stack; preemptions asked for by nobody %lld, the "
            "tick %lld, a waking of its own %lld, elsewhere %lld\n",
            records, lost, with_a_stack, asked_by[0], asked_by[1], asked_by[2], asked_by[3]);
    perf_buffer__free(buffer);
    switches_bpf__destroy(program);
    free(cpus);
    free(keys);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
