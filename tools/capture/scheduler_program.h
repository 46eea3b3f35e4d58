// The BPF program of scheduler.bpf.c, loaded: the switches, wakings and names of the threads of the
// recorded processes, and the kernel's stack of each as it leaves its processor, written into each
// processor's ring, where a user may load it (CAP_BPF and CAP_PERFMON, and a kernel with
// its own BTF). A busy program's yields cost it no unwinding: their one stack is kept in the
// program and read here.
#ifndef SCHEDULER_PROGRAM_H
#define SCHEDULER_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

struct scheduler_bpf;

namespace capture {

class SchedulerProgram {
public:
    SchedulerProgram() = default;
    SchedulerProgram(const SchedulerProgram &) = delete;
    SchedulerProgram &operator=(const SchedulerProgram &) = delete;
    ~SchedulerProgram();

    // Loads it, recording no process yet; gives whether the kernel let it.
    bool load();
    // Begins; gives whether the kernel let it.
    bool attach();
    // Records the process `process`; gives whether it could. Forgets it, once it has ended: the
    // map holds only so many, and its id may be another's next.
    bool record(pid_t process);
    void forget(pid_t process);
    // Makes a ring of `bytes` (a power of 2 of pages) for it to write into: its descriptor, the
    // caller's to close, or -1 with errno saying why not. And has it write into `ring` on
    // `processor` from now on, in place of the one it wrote into before; gives whether it could.
    static int make_ring(std::size_t bytes);
    bool write_into(int processor, int ring);
    // The stack kept for `kind` (switch_stack_kind), innermost first, once it has been.
    std::optional<std::vector<std::uint64_t>> kept_stack(std::uint32_t kind) const;

private:
    scheduler_bpf *program_ = nullptr;
};

}  // namespace capture

#endif
