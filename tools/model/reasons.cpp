#include "reasons.h"

#include <limits>

namespace model {
namespace {

// The kernel functions that say why a thread left its processor, each with what it says.
struct Rule {
    const char *function;
    Why reason;
};
// The program's input and output are named pipes (the tracer's), which the kernel reads and writes
// through fifo_pipe_read and fifo_pipe_write around the work it shares with every other pipe; a
// pipe of the program's own is "other". Older kernels read and write every pipe in pipe_read and
// pipe_write, and there any pipe is taken for the input or the output.
constexpr Rule wait_rules[] = {
    {"futex_wait", Why::futex},
    {"__futex_wait", Why::futex},
    {"futex_wait_queue", Why::futex},
    {"fifo_pipe_write", Why::pipe},
    {"pipe_write", Why::pipe},
    {"fifo_pipe_read", Why::input},
    {"pipe_read", Why::input},
    {"n_tty_read", Why::input},
    {"n_tty_write", Why::terminal},
    {"file_tty_write", Why::terminal},
    {"tty_write", Why::terminal},
    {"do_sys_poll", Why::poll},
    {"do_select", Why::poll},
    {"ep_poll", Why::poll},
    {"do_epoll_wait", Why::poll},
    {"do_epoll_pwait", Why::poll},
    {"do_wait", Why::child},
    {"do_nanosleep", Why::sleep},
    {"hrtimer_nanosleep", Why::sleep},
    {"__set_cpus_allowed_ptr", Why::pin},
    {"__set_cpus_allowed_ptr_locked", Why::pin},
    {"affine_move_task", Why::pin},
    {"exc_page_fault", Why::page_fault},
    {"handle_mm_fault", Why::page_fault},
    {"ptrace_stop", Why::tracer},
};
// A thread on its way out is leaving, whatever it waits for there, but for the tracer's exit stop,
// after which it goes on.
constexpr Rule exit_rules[] = {
    {"do_exit", Why::exit},
    {"do_group_exit", Why::exit},
};
constexpr Rule preemption_rules[] = {
    {"asm_sysvec_apic_timer_interrupt", Why::tick},
    {"sysvec_apic_timer_interrupt", Why::tick},
};

template <std::size_t count>
Why reason_in(const Rule (&rules)[count], const std::string &function)
{
    for (const Rule &rule : rules) {
        if (function == rule.function) {
            return rule.reason;
        }
    }
    return Why::unknown;
}

// The scheduler's own frames, and an interrupt's way back to it, on every stack: no function of
// note.
bool of_the_scheduler(const std::string &function)
{
    for (const char *prefix : {"schedule", "__schedule", "preempt_schedule", "io_schedule", "irqentry_exit"}) {
        if (function.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// What a frame is named where the kernel's symbols do not say.
const std::string unknown_function = "?";

}  // namespace

StackReasons::StackReasons(const std::vector<std::vector<std::string>> &stacks) : stacks_(stacks), read_(stacks.size())
{
}

// Once there are too many, a reason is kept without its stack.
std::uint16_t StackReasons::number_of(const SliceReason &reason)
{
    const auto key = std::make_tuple(reason.why, reason.function, reason.stack);
    const auto found = numbers_.find(key);
    if (found != numbers_.end()) {
        return found->second;
    }
    if (reasons_.size() >= std::numeric_limits<std::uint16_t>::max()) {
        return reason.stack == 0 ? 0 : number_of({reason.why, reason.function, 0});
    }
    reasons_.push_back(reason);
    const auto number = static_cast<std::uint16_t>(reasons_.size() - 1);
    numbers_.emplace(key, number);
    return number;
}

std::uint16_t StackReasons::read(std::uint16_t number, bool preempted)
{
    const std::vector<std::string> &stack = stacks_[number];
    if (!preempted) {
        for (const std::string &function : stack) {
            if (!of_the_scheduler(function)) {
                if (reason_in(wait_rules, function) == Why::tracer) {
                    return number_of({Why::tracer, "", number});
                }
                break;
            }
        }
    }
    for (const std::string &function : stack) {
        if (const Why reason = reason_in(exit_rules, function); reason != Why::unknown) {
            return number_of({reason, "", number});
        }
    }
    const std::string *of_note = nullptr;
    for (const std::string &function : stack) {
        if (of_note == nullptr && !of_the_scheduler(function)) {
            of_note = &function;
        }
        const Why reason = preempted ? reason_in(preemption_rules, function) : reason_in(wait_rules, function);
        if (reason != Why::unknown) {
            return number_of({reason, "", number});
        }
    }
    return number_of({Why::other, of_note != nullptr ? *of_note : unknown_function, number});
}

std::uint16_t StackReasons::reason_of(std::uint16_t stack, bool preempted, bool to_the_woken)
{
    if (stack == 0 || stack >= stacks_.size()) {
        return 0;
    }
    Read &known = read_[stack];
    std::optional<std::uint16_t> &reason = preempted ? known.preempted : known.waited;
    if (!reason) {
        reason = read(stack, preempted);
    }
    if (!preempted) {
        return *reason;
    }
    // A waking that makes the woken thread due first asks for the processor at the waker's next
    // chance to give it up; a tick that came first is still the tick's.
    const Why preemption = reasons_[*reason].why;
    return to_the_woken && preemption != Why::tick && preemption != Why::exit
               ? number_of({Why::woke_another, "", stack})
               : *reason;
}

}  // namespace model
