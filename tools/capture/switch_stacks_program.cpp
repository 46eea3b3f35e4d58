#include "switch_stacks_program.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/resource.h>

#include "switch_stacks.h"
#include "switch_stacks.skel.h"

namespace capture {
namespace {

// libbpf says why it failed on standard error, which is the user's; where it fails, the stacks are
// sampled instead.
int say_nothing(libbpf_print_level, const char *, va_list)
{
    return 0;
}

}  // namespace

SwitchStacksProgram::~SwitchStacksProgram()
{
    switch_stacks_bpf__destroy(program_);
}

bool SwitchStacksProgram::load()
{
    libbpf_set_print(say_nothing);
    // On a kernel that counts BPF's memory against RLIMIT_MEMLOCK, libbpf raises it, and the
    // program, started after, would inherit that: it is put back.
    rlimit locked{};
    const bool limited = getrlimit(RLIMIT_MEMLOCK, &locked) == 0;
    program_ = switch_stacks_bpf__open_and_load();
    if (limited) {
        setrlimit(RLIMIT_MEMLOCK, &locked);
    }
    return program_ != nullptr;
}

bool SwitchStacksProgram::record(pid_t process)
{
    const auto key = static_cast<std::uint32_t>(process);
    const std::uint8_t recorded = 1;
    return bpf_map_update_elem(bpf_map__fd(program_->maps.processes), &key, &recorded, BPF_ANY) == 0;
}

bool SwitchStacksProgram::write_into(int processor, int output)
{
    const auto key = static_cast<std::uint32_t>(processor);
    return bpf_map_update_elem(bpf_map__fd(program_->maps.rings), &key, &output, BPF_ANY) == 0;
}

bool SwitchStacksProgram::attach()
{
    return switch_stacks_bpf__attach(program_) == 0;
}

std::optional<std::vector<std::uint64_t>> SwitchStacksProgram::kept_stack(std::uint32_t kind) const
{
    struct kept_stack kept {};
    if (bpf_map_lookup_elem(bpf_map__fd(program_->maps.kept_stacks), &kind, &kept) != 0 || kept.depth == 0 ||
        kept.depth > switch_stack_frames_at_most) {
        return std::nullopt;
    }
    return std::vector<std::uint64_t>(kept.frames, kept.frames + kept.depth);
}

}  // namespace capture
