// Why a thread left its processor, read from the kernel's stack at the switch by a table of rules
// over its functions' names: here stacks of the test's own, as the capture would name them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names.h"
#include "reasons.h"

namespace {

using model::Why;

struct StackCase {
    const char *name;
    std::vector<std::string> frames;
    bool preempted;
    bool to_the_woken;
    Why why;
    std::string function;  // for "other"
};

class KernelStack : public testing::TestWithParam<StackCase> {};

TEST_P(KernelStack, SaysWhyTheThreadLeftItsProcessorByTheFirstRuleItMeets)
{
    const std::vector<std::vector<std::string>> stacks{{}, {"__schedule", "schedule", "do_wait"}, GetParam().frames};
    model::StackReasons reasons(stacks);
    const model::SliceReason &reason =
        reasons.reasons().at(reasons.reason_of(2, GetParam().preempted, GetParam().to_the_woken));
    EXPECT_EQ(reason.why, GetParam().why) << model::words_of(reason.why);
    EXPECT_EQ(reason.function, GetParam().function);
    EXPECT_EQ(reason.stack, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, KernelStack,
    testing::Values(
        StackCase{"AFutexWait", {"__schedule", "schedule", "futex_wait_queue"}, false, false, Why::futex, ""},
        StackCase{"AFullPipe", {"__schedule", "schedule", "fifo_pipe_write"}, false, false, Why::pipe, ""},
        StackCase{"ATerminal", {"__schedule", "schedule", "n_tty_write"}, false, false, Why::terminal, ""},
        StackCase{"APoll", {"__schedule", "schedule", "do_sys_poll"}, false, false, Why::poll, ""},
        StackCase{
            "AnEpollWait", {"__schedule", "schedule", "do_epoll_wait", "do_epoll_pwait"}, false, false, Why::poll, ""},
        StackCase{"AChild", {"__schedule", "schedule", "do_wait"}, false, false, Why::child, ""},
        StackCase{"ASleep", {"__schedule", "schedule", "do_nanosleep"}, false, false, Why::sleep, ""},
        StackCase{"APageFault", {"__schedule", "schedule", "exc_page_fault"}, false, false, Why::page_fault, ""},
        StackCase{"TheExitBeforeAnyWaitOnTheWayOut",
                  {"__schedule", "schedule", "futex_wait_queue", "do_exit"},
                  false,
                  false,
                  Why::exit,
                  ""},
        StackCase{"TheTracersStopOnTheWayOut",
                  {"__schedule", "schedule", "ptrace_stop", "do_exit"},
                  false,
                  false,
                  Why::tracer,
                  ""},
        StackCase{"AnotherWaitByItsFunctionOfNote",
                  {"__schedule", "schedule", "ksys_read"},
                  false,
                  false,
                  Why::other,
                  "ksys_read"},
        StackCase{
            "ATick", {"__schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"}, true, false, Why::tick, ""},
        StackCase{"ATickThoughItHadWokenTheNext",
                  {"__schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"},
                  true,
                  true,
                  Why::tick,
                  ""},
        StackCase{
            "AWakingThatGaveWay", {"__schedule", "irqentry_exit", "ksys_read"}, true, true, Why::woke_another, ""},
        StackCase{
            "AnotherPreemption", {"__schedule", "irqentry_exit", "ksys_read"}, true, false, Why::other, "ksys_read"},
        StackCase{"AWaitRuleNotAPreemptions",
                  {"__schedule", "futex_wait_queue"},
                  true,
                  false,
                  Why::other,
                  "futex_wait_queue"}),
    [](const testing::TestParamInfo<StackCase> &each) { return std::string(each.param.name); });

// A stack is read as a wait or as a preemption only where a slice ended so: the reasons listed are
// those asked for, after none at number 0; a stack that is not there has none.
TEST(KernelStackReasons, ListOnlyThoseTheSlicesAskedFor)
{
    const std::vector<std::vector<std::string>> stacks{
        {},
        {"__schedule", "schedule", "futex_wait_queue"},
        {"__schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"}};
    model::StackReasons reasons(stacks);
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(reasons.reason_of(1, false, false), 1);
        EXPECT_EQ(reasons.reason_of(2, true, false), 2);
    }
    EXPECT_EQ(reasons.reason_of(0, false, false), 0);
    EXPECT_EQ(reasons.reason_of(3, false, false), 0);
    std::vector<Why> listed;
    for (const model::SliceReason &reason : reasons.reasons()) {
        listed.push_back(reason.why);
    }
    EXPECT_EQ(listed, (std::vector<Why>{Why::unknown, Why::futex, Why::tick}));
}

}  // namespace
