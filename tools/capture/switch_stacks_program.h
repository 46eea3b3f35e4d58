// The BPF program of switch_stacks.bpf.c, loaded: the kernel's stack of each thread of the recorded
// processes as it leaves its processor, written into that processor's ring as a sample, where a
// user may load it (CAP_BPF and CAP_PERFMON, and a kernel with its own BTF). A busy program's
// yields cost it no unwinding: their one stack is kept in the program and read here.
#ifndef SWITCH_STACKS_PROGRAM_H
#define SWITCH_STACKS_PROGRAM_H

#include <cstdint>
#include <optional>
#include <vector>

#include <sys/types.h>

struct switch_stacks_bpf;

namespace capture {

class SwitchStacksProgram {
public:
    SwitchStacksProgram() = default;
    SwitchStacksProgram(const SwitchStacksProgram &) = delete;
    SwitchStacksProgram &operator=(const SwitchStacksProgram &) = delete;
    ~SwitchStacksProgram();

    // Loads it, recording no process yet; gives whether the kernel let it.
    bool load();
    // Records the process `process`; gives whether it could.
    bool record(pid_t process);
    // Has it write on `processor` into the ring that the BPF output event `output` writes into.
    bool write_into(int processor, int output);
    // Begins; gives whether the kernel let it.
    bool attach();
    // The stack kept for `kind` (switch_stack_kind), innermost first, once it has been.
    std::optional<std::vector<std::uint64_t>> kept_stack(std::uint32_t kind) const;

private:
    switch_stacks_bpf *program_ = nullptr;
};

}  // namespace capture

#endif
