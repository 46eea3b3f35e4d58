// The kernel's stacks as the capture keeps them, each once by its frames, and names them from the
// kernel's symbols: here symbols and stacks of the test's own, as /proc/kallsyms and perf would
// give them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <linux/perf_event.h>

#include "kernel_stacks.h"

namespace {

// Each function at its own address, a page apart, as /proc/kallsyms lists them.
const std::vector<std::string> functions{
    "__schedule",
    "schedule",
    "futex_wait_queue",
    "irqentry_exit",
    "asm_sysvec_apic_timer_interrupt",
    "bpf_prog_on_switch",
    "bpf_trace_run4",
    "__traceiter_sched_switch",
};
constexpr std::uint64_t first_address = 0xffffffff81000000;
constexpr std::uint64_t function_size = 0x1000;

std::string symbols()
{
    std::string text;
    char line[128];
    for (std::size_t at = 0; at < functions.size(); ++at) {
        std::snprintf(line, sizeof line, "%llx T %s\n",
                      static_cast<unsigned long long>(first_address + at * function_size), functions[at].c_str());
        text += line;
    }
    return text;
}

// A return address inside each function, innermost first.
std::vector<std::uint64_t> stack_of(const std::vector<std::string> &frames)
{
    std::vector<std::uint64_t> stack;
    for (const std::string &frame : frames) {
        const auto at = std::find(functions.begin(), functions.end(), frame) - functions.begin();
        stack.push_back(first_address + static_cast<std::uint64_t>(at) * function_size + 0x42);
    }
    return stack;
}

// A stack is named frame by frame, innermost first, the callchain's own markers left out; each is kept
// once by its frames, however often it is met.
TEST(KernelStacks, AreKeptOnceByTheirFramesAndNamedFrameByFrame)
{
    capture::KernelStacks stacks;
    ASSERT_EQ(stacks.take_symbols(symbols()), "");
    std::vector<std::uint64_t> futex = stack_of({"__schedule", "schedule", "futex_wait_queue"});
    futex.insert(futex.begin(), PERF_CONTEXT_KERNEL);
    const std::vector<std::uint64_t> tick =
        stack_of({"__schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"});
    // The same functions at other return addresses are another stack, as the kernel's frames say.
    std::vector<std::uint64_t> futex_elsewhere = futex;
    futex_elsewhere.back() += 8;
    const std::uint16_t first = stacks.number_of(futex.data(), futex.size());
    EXPECT_EQ(stacks.number_of(tick.data(), tick.size()), 2);
    EXPECT_EQ(stacks.number_of(futex.data(), futex.size()), first);
    EXPECT_EQ(stacks.number_of(futex_elsewhere.data(), futex_elsewhere.size()), 3);
    EXPECT_EQ(first, 1);
    const std::vector<std::vector<std::string>> named = stacks.named_stacks();
    ASSERT_EQ(named.size(), 4U);
    EXPECT_TRUE(named[0].empty());
    EXPECT_EQ(named[1], (std::vector<std::string>{"__schedule", "schedule", "futex_wait_queue"}));
    EXPECT_EQ(named[2], (std::vector<std::string>{"__schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"}));
    EXPECT_EQ(named[3], named[1]);
}

// A BPF program's stacks begin in the program and the tracepoint, as deep as the programs it runs
// make it: named below the function named, where a stack has it, and whole where it has not.
TEST(KernelStacks, NamedBelowAFunctionLeaveOutTheFramesDownToIt)
{
    capture::KernelStacks stacks;
    ASSERT_EQ(stacks.take_symbols(symbols()), "");
    stacks.name_below("__schedule");
    const std::vector<std::vector<std::string>> taken{
        {"bpf_prog_on_switch", "bpf_trace_run4", "__schedule", "schedule", "futex_wait_queue"},
        {"bpf_prog_on_switch", "bpf_trace_run4", "__traceiter_sched_switch", "__schedule", "schedule",
         "futex_wait_queue"},
        {"schedule", "futex_wait_queue"},
    };
    for (const std::vector<std::string> &frames : taken) {
        const std::vector<std::uint64_t> stack = stack_of(frames);
        stacks.number_of(stack.data(), stack.size());
    }
    const std::vector<std::vector<std::string>> named = stacks.named_stacks();
    ASSERT_EQ(named.size(), taken.size() + 1);
    for (std::size_t stack = 1; stack < named.size(); ++stack) {
        EXPECT_EQ(named[stack], (std::vector<std::string>{"schedule", "futex_wait_queue"})) << stack;
    }
}

// Without the privilege to see them, every address reads as 0, and nothing can be named.
TEST(KernelSymbols, ThatAreAllZeroAreRefusedSayingWhy)
{
    capture::KernelStacks stacks;
    const std::string refused = stacks.take_symbols("0000000000000000 T schedule\n0000000000000000 T do_wait\n");
    EXPECT_NE(refused.find("kernel.kptr_restrict"), std::string::npos) << refused;
}

}  // namespace
