#include "reasons.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <utility>

namespace model {
namespace {

using capture::Descriptor;
using capture::DescriptorKind;
using capture::LeavingState;

// The system calls a wait is in, by their names on x86-64 and on i386 (a 32-bit Windows program
// under Wine), each with what it waits for. Names, not numbers: each architecture numbers its own.
struct Calls {
    std::initializer_list<std::string_view> names;
    bool has(std::string_view call) const { return std::find(names.begin(), names.end(), call) != names.end(); }
};
const Calls futex_calls{{"futex", "futex_time64", "futex_waitv", "futex_wait"}};
const Calls reading_calls{{"read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg", "recvmmsg",
                           "recvmmsg_time64", "recv", "splice", "tee", "copy_file_range", "sendfile", "sendfile64"}};
const Calls writing_calls{
    {"write", "writev", "pwrite64", "pwritev", "pwritev2", "sendto", "sendmsg", "sendmmsg", "send", "vmsplice"}};
const Calls socket_calls{{"accept", "accept4", "connect", "socketcall", "shutdown"}};
const Calls poll_calls{{"poll", "ppoll", "ppoll_time64", "select", "_newselect", "pselect6", "pselect6_time64",
                        "epoll_wait", "epoll_pwait", "epoll_pwait2", "io_getevents", "io_pgetevents",
                        "io_uring_enter"}};
const Calls sleep_calls{{"nanosleep", "clock_nanosleep", "clock_nanosleep_time64"}};
// A vfork, or a clone that shares its memory as one (posix_spawn's), waits for the child's exec or
// end.
const Calls child_calls{{"wait4", "waitid", "waitpid", "vfork", "clone", "clone3"}};
const Calls signal_calls{{"rt_sigsuspend", "sigsuspend", "pause", "rt_sigtimedwait", "rt_sigtimedwait_time64"}};
const Calls fsync_calls{{"fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "sync_file_range2", "msync"}};
const Calls memory_calls{{"mmap", "mmap2", "munmap", "mprotect", "mremap", "brk", "madvise", "mlock", "mlock2",
                          "munlock", "mlockall", "process_madvise"}};
const Calls pin_calls{{"sched_setaffinity"}};
const Calls exit_calls{{"exit", "exit_group"}};

// The kernel functions that say why a thread left its processor, where its state does not, each
// with what it says and the kernels it was seen on. Matched without clone suffixes.
struct KernelFunction {
    const char *function;
    Why reason;
    const char *seen_on;
};
constexpr KernelFunction wait_functions[] = {
    {"futex_wait_queue_me", Why::futex, "5.15"},
    {"futex_wait_queue", Why::futex, "6.1"},
    {"futex_do_wait", Why::futex, "6.18, 7.3"},
    {"__futex_wait", Why::futex, "6.1, 6.18, 7.3"},
    {"futex_wait", Why::futex, "6.1, 6.18, 7.3"},
    {"pipe_read", Why::pipe, "6.1"},
    {"pipe_write", Why::pipe, "6.1"},
    {"anon_pipe_read", Why::pipe, "6.18, 7.3"},
    {"anon_pipe_write", Why::pipe, "6.18, 7.3"},
    {"fifo_pipe_read", Why::pipe, "6.18, 7.3"},
    {"fifo_pipe_write", Why::pipe, "6.18, 7.3"},
    {"n_tty_read", Why::terminal, "6.1, 7.3"},
    {"n_tty_write", Why::terminal, "6.1, 7.3"},
    {"file_tty_write", Why::terminal, "6.1, 7.3"},
    {"tty_write", Why::terminal, "6.1"},
    {"do_sys_poll", Why::poll, "6.1, 7.3"},
    {"do_select", Why::poll, "6.1, 7.3"},
    {"ep_poll", Why::poll, "6.1, 7.3"},
    {"do_epoll_wait", Why::poll, "6.1, 7.3"},
    {"do_epoll_pwait", Why::poll, "6.1, 7.3"},
    {"do_wait", Why::child, "6.1, 7.3"},
    {"do_nanosleep", Why::sleep, "6.1, 7.3"},
    {"hrtimer_nanosleep", Why::sleep, "6.1, 7.3"},
    {"sigsuspend", Why::signal, "6.1, 7.3"},
    {"do_sigtimedwait", Why::signal, "6.1, 7.3"},
    {"__set_cpus_allowed_ptr", Why::pin, "6.1, 7.3"},
    {"__set_cpus_allowed_ptr_locked", Why::pin, "6.1, 7.3"},
    {"affine_move_task", Why::pin, "6.1, 7.3"},
    {"io_schedule", Why::disk, "6.1, 7.3"},
    {"io_schedule_timeout", Why::disk, "6.1, 7.3"},
    {"bit_wait_io", Why::disk, "6.1, 7.3"},
    {"wait_for_completion_io", Why::disk, "6.1, 7.3"},
    {"wait_for_completion_io_timeout", Why::disk, "6.1, 7.3"},
    {"folio_wait_bit_common", Why::disk, "6.1, 7.3"},
    {"exc_page_fault", Why::page_fault, "6.1, 7.3"},
    {"handle_mm_fault", Why::page_fault, "6.1, 7.3"},
    {"ptrace_stop", Why::tracer, "6.1, 7.3"},
};
// A thread on its way out is leaving, whatever it waits for there, but for the tracer's exit stop,
// after which it goes on.
constexpr KernelFunction exit_functions[] = {
    {"do_exit", Why::exit, "6.1, 7.3"},
    {"do_group_exit", Why::exit, "6.1, 7.3"},
};
// Where a preemption came from: the interrupt or fault it was taken at, the innermost first met;
// else the kernel's own point of giving way.
constexpr KernelFunction preemption_entries[] = {
    {"asm_sysvec_apic_timer_interrupt", Why::tick, "6.1, 7.3"},
    {"sysvec_apic_timer_interrupt", Why::tick, "6.1, 7.3"},
    {"asm_sysvec_reschedule_ipi", Why::reschedule, "6.1, 7.3"},
    {"sysvec_reschedule_ipi", Why::reschedule, "6.1, 7.3"},
    {"asm_exc_page_fault", Why::page_fault, "6.1, 7.3"},
    {"exc_page_fault", Why::page_fault, "6.1, 7.3"},
    {"asm_common_interrupt", Why::interrupt, "6.1, 7.3"},
    {"asm_sysvec_call_function_single", Why::interrupt, "6.1, 7.3"},
    {"asm_sysvec_call_function", Why::interrupt, "6.1, 7.3"},
    {"asm_sysvec_irq_work", Why::interrupt, "6.1, 7.3"},
};
constexpr KernelFunction preemption_points[] = {
    {"do_sched_yield", Why::yield, "6.1"},
    {"__x64_sys_sched_yield", Why::yield, "6.1, 7.3"},
    {"__ia32_sys_sched_yield", Why::yield, "6.1, 7.3"},
    {"__cond_resched", Why::cond_resched, "6.1, 7.3"},
    {"_cond_resched", Why::cond_resched, "5.15"},
    {"exit_to_user_mode_loop", Why::waking, "6.1, 7.3"},
    {"exit_to_user_mode_prepare", Why::waking, "6.1"},
    {"preempt_schedule", Why::waking, "6.1, 7.3"},
    {"preempt_schedule_common", Why::waking, "6.1, 7.3"},
    {"preempt_schedule_thunk", Why::waking, "6.1, 7.3"},
};

template <std::size_t count>
Why reason_in(const KernelFunction (&rules)[count], const std::string &function)
{
    for (const KernelFunction &rule : rules) {
        if (function == rule.function) {
            return rule.reason;
        }
    }
    return Why::unknown;
}

template <std::size_t count>
Why first_in(const KernelFunction (&rules)[count], const std::vector<std::string> &stack)
{
    for (const std::string &function : stack) {
        if (const Why reason = reason_in(rules, function); reason != Why::unknown) {
            return reason;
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

std::string without_clone_suffix(const std::string &function)
{
    return function.substr(0, function.find('.'));
}

StackReasons::StackReasons(const std::vector<std::vector<std::string>> &stacks, std::vector<LeavingState> states,
                           std::vector<Descriptor> streams)
    : stacks_(stacks), states_(std::move(states)), streams_(std::move(streams)), read_(stacks.size())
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

// The program's own input is read from standard input's file and its output written to standard
// output's or error's, whatever they are; any other descriptor by what it is.
Why StackReasons::by_descriptor(const Descriptor &descriptor, bool writing) const
{
    const auto is_stream = [&](std::size_t stream) {
        return stream < streams_.size() && streams_[stream].kind != DescriptorKind::none &&
               streams_[stream].device == descriptor.device && streams_[stream].inode == descriptor.inode;
    };
    if (descriptor.kind == DescriptorKind::none) {
        return Why::unknown;
    }
    if (!writing && is_stream(0)) {
        return Why::input;
    }
    if (writing && (is_stream(1) || is_stream(2))) {
        return Why::output;
    }
    switch (descriptor.kind) {
    case DescriptorKind::pipe: return Why::pipe;
    case DescriptorKind::socket: return Why::socket;
    case DescriptorKind::terminal: return Why::terminal;
    case DescriptorKind::file: return Why::file;
    default: return Why::unknown;
    }
}

// A wait by the kernel's state alone; unknown where it says nothing more than a name would.
Why StackReasons::by_state(const LeavingState &state) const
{
    const std::string &call = state.call;
    if ((state.state & capture::task_traced) != 0) {
        return Why::tracer;
    }
    if (state.exiting || exit_calls.has(call)) {
        return Why::exit;
    }
    if (fsync_calls.has(call)) {
        return Why::fsync;
    }
    if (state.in_iowait) {
        return Why::disk;
    }
    if (call.empty()) {
        // Outside any call a thread waits only in a fault of its memory.
        return Why::page_fault;
    }
    const bool reading = reading_calls.has(call);
    if (reading || writing_calls.has(call)) {
        const Why by_file = by_descriptor(state.descriptor, !reading);
        // Uninterruptible in a read or write of a file is its disk's time.
        return by_file == Why::file && (state.state & capture::task_uninterruptible) != 0 ? Why::disk : by_file;
    }
    const std::pair<const Calls &, Why> classes[] = {
        {futex_calls, Why::futex}, {socket_calls, Why::socket}, {poll_calls, Why::poll},     {sleep_calls, Why::sleep},
        {child_calls, Why::child}, {signal_calls, Why::signal}, {memory_calls, Why::memory}, {pin_calls, Why::pin},
    };
    for (const auto &[calls, reason] : classes) {
        if (calls.has(call)) {
            return reason;
        }
    }
    return Why::unknown;
}

std::uint16_t StackReasons::read(std::uint16_t number, bool preempted)
{
    std::vector<std::string> stack;
    for (const std::string &function : stacks_[number]) {
        stack.push_back(without_clone_suffix(function));
    }
    const LeavingState *state = number < states_.size() && states_[number].known ? &states_[number] : nullptr;
    if (preempted) {
        const bool leaving = state != nullptr ? state->exiting : first_in(exit_functions, stack) != Why::unknown;
        Why reason = leaving ? Why::exit : state != nullptr && state->call == "sched_yield" ? Why::yield : Why::unknown;
        for (const Why found : {reason, first_in(preemption_entries, stack), first_in(preemption_points, stack)}) {
            reason = reason == Why::unknown ? found : reason;
        }
        if (reason != Why::unknown) {
            return number_of({reason, "", number});
        }
    } else {
        if (state != nullptr) {
            if (const Why reason = by_state(*state); reason != Why::unknown) {
                return number_of({reason, "", number});
            }
        }
        // Without the state: the tracer's stop first, on the way out as anywhere, then the exit.
        for (const std::string &function : stack) {
            if (!of_the_scheduler(function)) {
                if (reason_in(wait_functions, function) == Why::tracer) {
                    return number_of({Why::tracer, "", number});
                }
                break;
            }
        }
        for (const Why reason : {first_in(exit_functions, stack), first_in(wait_functions, stack)}) {
            if (reason != Why::unknown) {
                return number_of({reason, "", number});
            }
        }
    }
    if (state != nullptr && !state->call.empty()) {
        return number_of({Why::other, state->call, number});
    }
    const auto of_note = std::find_if(stack.begin(), stack.end(),
                                      [](const std::string &function) { return !of_the_scheduler(function); });
    return number_of({Why::other, of_note != stack.end() ? *of_note : unknown_function, number});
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
    // chance to give it up; a tick that came first is still the tick's, and a yield is its own.
    const Why preemption = reasons_[*reason].why;
    return to_the_woken && preemption != Why::tick && preemption != Why::exit && preemption != Why::yield
               ? number_of({Why::woke_another, "", stack})
               : *reason;
}

}  // namespace model
