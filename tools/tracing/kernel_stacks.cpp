#include "kernel_stacks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <linux/perf_event.h>

namespace tracing {
namespace {

constexpr const char *symbols_file = "/proc/kallsyms";

// The kernel functions that say why a thread left its processor, each with the words for it.
struct Rule {
    const char *function;
    const char *reason;
};
constexpr Rule wait_rules[] = {
    {"futex_wait", "stream lock"},  {"__futex_wait", "stream lock"},   {"futex_wait_queue", "stream lock"},
    {"pipe_write", "pipe"},         {"anon_pipe_write", "pipe"},       {"pipe_read", "input"},
    {"anon_pipe_read", "input"},    {"n_tty_read", "input"},           {"n_tty_write", "terminal"},
    {"file_tty_write", "terminal"}, {"tty_write", "terminal"},         {"do_nanosleep", "sleep"},
    {"hrtimer_nanosleep", "sleep"}, {"__set_cpus_allowed_ptr", "pin"}, {"__set_cpus_allowed_ptr_locked", "pin"},
    {"affine_move_task", "pin"},    {"exc_page_fault", "page fault"},  {"handle_mm_fault", "page fault"},
    {"ptrace_stop", "tracer"},
};
// A thread on its way out is leaving, whatever it waits for there (the tracer's exit stop).
constexpr Rule exit_rules[] = {
    {"do_exit", "exit"},
    {"do_group_exit", "exit"},
};
constexpr Rule preemption_rules[] = {
    {"asm_sysvec_apic_timer_interrupt", "tick"},
    {"sysvec_apic_timer_interrupt", "tick"},
};

template <std::size_t count>
const char *reason_in(const Rule (&rules)[count], const std::string &function)
{
    for (const Rule &rule : rules) {
        if (function == rule.function) {
            return rule.reason;
        }
    }
    return nullptr;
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

const std::string unknown_function = "?";

}  // namespace

std::string KernelStacks::load()
{
    std::ifstream file(symbols_file);
    if (!file) {
        return std::string(symbols_file) + " cannot be read: " + std::strerror(errno);
    }
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string kind;
        std::string name;
        fields >> address >> kind >> name;
        if (kind == "t" || kind == "T" || kind == "w" || kind == "W") {
            symbols_.emplace_back(std::stoull(address, nullptr, 16), name);
        }
    }
    std::sort(symbols_.begin(), symbols_.end());
    // Without the privilege to see them, every address reads as 0.
    if (symbols_.empty() || symbols_.back().first == 0) {
        symbols_.clear();
        return std::string(symbols_file) + " gives no addresses to this user (kernel.kptr_restrict)";
    }
    return "";
}

const std::string &KernelStacks::function_at(std::uint64_t address)
{
    const auto known = named_.find(address);
    if (known != named_.end()) {
        return *known->second;
    }
    const auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                        [](std::uint64_t wanted, const auto &symbol) { return wanted < symbol.first; });
    const std::string *name = after == symbols_.begin() ? &unknown_function : &std::prev(after)->second;
    named_.emplace(address, name);
    return *name;
}

std::uint16_t KernelStacks::number_of(const SliceReason &reason)
{
    const auto key = std::make_pair(reason.name, reason.function);
    const auto found = numbers_.find(key);
    if (found != numbers_.end()) {
        return found->second;
    }
    reasons_.push_back(reason);
    const auto number = static_cast<std::uint16_t>(reasons_.size() - 1);
    numbers_.emplace(key, number);
    return number;
}

std::uint16_t KernelStacks::reason_of(const std::uint64_t *stack, std::size_t depth, bool preempted)
{
    for (std::size_t frame = 0; frame < depth; ++frame) {
        if (stack[frame] < PERF_CONTEXT_MAX) {
            if (const char *reason = reason_in(exit_rules, function_at(stack[frame]))) {
                return number_of({reason, ""});
            }
        }
    }
    const std::string *of_note = nullptr;
    for (std::size_t frame = 0; frame < depth; ++frame) {
        // The callchain's own markers of where kernel and user frames begin are not addresses.
        if (stack[frame] >= PERF_CONTEXT_MAX) {
            continue;
        }
        const std::string &function = function_at(stack[frame]);
        if (of_note == nullptr && !of_the_scheduler(function)) {
            of_note = &function;
        }
        if (const char *reason = preempted ? reason_in(preemption_rules, function) : reason_in(wait_rules, function)) {
            return number_of({reason, ""});
        }
    }
    return number_of({"other", of_note != nullptr ? *of_note : unknown_function});
}

KernelStacks::Reasons KernelStacks::reasons_of(const std::uint64_t *stack, std::size_t depth)
{
    // FNV-1a over the addresses: the busiest program meets a few dozen stacks, millions of times.
    constexpr std::uint64_t offset_basis = 14695981039346656037ULL;
    constexpr std::uint64_t prime = 1099511628211ULL;
    std::uint64_t hash = offset_basis;
    for (std::size_t frame = 0; frame < depth; ++frame) {
        hash = (hash ^ stack[frame]) * prime;
    }
    const auto met = stacks_met_.find(hash);
    if (met != stacks_met_.end()) {
        return met->second;
    }
    const Reasons reasons{reason_of(stack, depth, false), reason_of(stack, depth, true)};
    stacks_met_.emplace(hash, reasons);
    return reasons;
}

std::vector<std::string> KernelStacks::named(const std::uint64_t *stack, std::size_t depth)
{
    std::vector<std::string> names;
    for (std::size_t frame = 0; frame < depth; ++frame) {
        if (stack[frame] < PERF_CONTEXT_MAX) {
            names.push_back(function_at(stack[frame]));
        }
    }
    return names;
}

}  // namespace tracing
