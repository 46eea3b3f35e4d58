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

namespace {

using capture::Descriptor;
using capture::DescriptorKind;
using capture::LeavingState;

// The program's streams in the cases below: its input /dev/null, its output and error the tracer's
// named pipe, as recorded.
const std::vector<Descriptor> streams{
    {DescriptorKind::device, 9, 3}, {DescriptorKind::pipe, 65024, 10957153}, {DescriptorKind::device, 9, 3}};

struct StateCase {
    const char *name;
    std::vector<std::string> frames;
    LeavingState state;
    bool preempted;
    Why why;
    std::string function;  // for "other"
};

class KernelState : public testing::TestWithParam<StateCase> {};

// The states as the BPF program read them at real switches on this machine's kernel (7.3), their
// stacks innermost first from __schedule's caller; the stacks' names are those that kernel gives,
// and those 6.1 gives where it names the same wait otherwise.
TEST_P(KernelState, SaysWhyTheThreadLeftItsProcessorBeforeItsStackDoes)
{
    const std::vector<std::vector<std::string>> stacks{{}, GetParam().frames};
    model::StackReasons reasons(stacks, {{}, GetParam().state}, streams);
    const model::SliceReason &reason = reasons.reasons().at(reasons.reason_of(1, GetParam().preempted, false));
    EXPECT_EQ(reason.why, GetParam().why) << model::words_of(reason.why) << " " << reason.function;
    EXPECT_EQ(reason.function, GetParam().function);
}

LeavingState in(const char *call, std::uint32_t state, Descriptor descriptor = {})
{
    return {true, call, state, false, false, descriptor};
}

LeavingState in_iowait(const char *call, std::uint32_t state)
{
    LeavingState waiting = in(call, state);
    waiting.in_iowait = true;
    return waiting;
}

LeavingState exiting(const char *call)
{
    LeavingState leaving = in(call, 0);
    leaving.exiting = true;
    return leaving;
}

constexpr std::uint32_t interruptible_freezable = 0x2001;
constexpr std::uint32_t killable = 0x102;
constexpr std::uint32_t traced = 8;
const Descriptor a_pipe{DescriptorKind::pipe, 18, 2559436};
const Descriptor the_output{DescriptorKind::pipe, 65024, 10957153};
const Descriptor the_input{DescriptorKind::device, 9, 3};
const Descriptor a_file{DescriptorKind::file, 0, 0};
const Descriptor a_terminal{DescriptorKind::terminal, 25, 3};
const Descriptor a_socket{DescriptorKind::socket, 8, 41};
const std::vector<std::string> futex_wait_7_3{"schedule", "__futex_wait",   "futex_wait",
                                              "do_futex", "__se_sys_futex", "do_syscall_64"};
const std::vector<std::string> pipe_read_6_1{"schedule", "pipe_read", "vfs_read", "ksys_read", "do_syscall_64"};
const std::vector<std::string> return_to_user{"schedule", "exit_to_user_mode_loop", "do_syscall_64",
                                              "entry_SYSCALL_64_after_hwframe"};

INSTANTIATE_TEST_SUITE_P(
    Recorded, KernelState,
    testing::Values(
        StateCase{"AFutexWaitFreezable", futex_wait_7_3, in("futex", interruptible_freezable), false, Why::futex, ""},
        StateCase{"APipeOfTheProgramsOwnIsNotItsInput", pipe_read_6_1, in("read", 1, a_pipe), false, Why::pipe, ""},
        StateCase{"ItsInputByItsFile", pipe_read_6_1, in("read", 1, the_input), false, Why::input, ""},
        StateCase{"ItsOutputByItsFile",
                  {"schedule", "fifo_pipe_write", "vfs_write", "ksys_write"},
                  in("write", 1, the_output),
                  false,
                  Why::output,
                  ""},
        StateCase{"ReadingItsOutputIsAPipe", pipe_read_6_1, in("read", 1, the_output), false, Why::pipe, ""},
        StateCase{"ATerminal", {"schedule", "n_tty_read"}, in("read", 1, a_terminal), false, Why::terminal, ""},
        StateCase{
            "ASocket", {"schedule", "unix_stream_read_generic"}, in("recvmsg", 1, a_socket), false, Why::socket, ""},
        StateCase{"TheTracersStopAtItsExit",
                  {"schedule", "ptrace_stop", "ptrace_notify", "do_exit", "do_group_exit"},
                  in("exit_group", traced),
                  false,
                  Why::tracer,
                  ""},
        StateCase{"TheTracersStopOn6_1WithItsCloneSuffix",
                  {"schedule", "ptrace_stop.part.0", "do_jobctl_trap", "get_signal"},
                  in("clone3", traced),
                  false,
                  Why::tracer,
                  ""},
        StateCase{"AChild", {"schedule", "do_wait", "kernel_wait4"}, in("wait4", 1), false, Why::child, ""},
        StateCase{"AVforksChild",
                  {"schedule", "schedule_timeout", "wait_for_common", "wait_for_completion_state", "kernel_clone"},
                  in("vfork", 0x2102),
                  false,
                  Why::child,
                  ""},
        StateCase{"APoll",
                  {"schedule", "schedule_hrtimeout_range_clock", "do_sys_poll"},
                  in("poll", 1),
                  false,
                  Why::poll,
                  ""},
        StateCase{"ASelectOnAPipe",
                  {"schedule", "schedule_hrtimeout_range_clock", "do_select"},
                  in("pselect6", 1, a_pipe),
                  false,
                  Why::poll,
                  ""},
        StateCase{"AShellsWait",
                  {"schedule", "sigsuspend", "__x64_sys_rt_sigsuspend"},
                  in("rt_sigsuspend", 1),
                  false,
                  Why::signal,
                  ""},
        StateCase{"FdatasyncOnItsDisk",
                  {"schedule", "io_schedule", "bit_wait_io", "__wait_on_bit", "out_of_line_wait_on_bit"},
                  in_iowait("fdatasync", 2),
                  false,
                  Why::fsync,
                  ""},
        StateCase{"ADirectRead",
                  {"schedule", "schedule_timeout", "io_schedule_timeout", "__iomap_dio_rw", "iomap_dio_rw"},
                  in_iowait("read", 2),
                  false,
                  Why::disk,
                  ""},
        StateCase{"AnUninterruptibleReadOfAFile",
                  {"schedule", "folio_wait_bit_common"},
                  in("read", 2, a_file),
                  false,
                  Why::disk,
                  ""},
        StateCase{"AnUnlinkDiscarding",
                  {"schedule", "schedule_timeout", "io_schedule_timeout", "wait_for_common_io", "submit_bio_wait"},
                  in_iowait("unlink", 2),
                  false,
                  Why::disk,
                  ""},
        StateCase{"APageFaultOnTheMemoryMapsLock",
                  {"schedule", "schedule_preempt_disabled", "rwsem_down_read_slowpath", "down_read_killable",
                   "mmap_read_lock_killable", "lock_mm_and_find_vma", "do_user_addr_fault", "exc_page_fault"},
                  in("", killable),
                  false,
                  Why::page_fault,
                  ""},
        StateCase{"APageFaultReadingTheFile",
                  {"schedule", "io_schedule", "folio_wait_bit_common", "filemap_fault", "do_pte_missing"},
                  in_iowait("", killable),
                  false,
                  Why::disk,
                  ""},
        StateCase{"AnMmapOnTheMemoryMapsLock",
                  {"schedule", "schedule_preempt_disabled", "rwsem_down_write_slowpath", "down_write_killable"},
                  in("mmap", killable, the_input),
                  false,
                  Why::memory,
                  ""},
        StateCase{"AnyOtherCallByItsName",
                  {"schedule", "rwsem_down_read_slowpath"},
                  in("openat", 2),
                  false,
                  Why::other,
                  "openat"},
        StateCase{"AnExitOfAThreadInAFutex", futex_wait_7_3, exiting("futex"), false, Why::exit, ""},
        StateCase{
            "ATick", {"schedule", "irqentry_exit", "asm_sysvec_apic_timer_interrupt"}, in("", 0), true, Why::tick, ""},
        StateCase{"AnotherProcessorsWaking",
                  {"schedule", "irqentry_exit", "asm_sysvec_reschedule_ipi"},
                  in("", 0),
                  true,
                  Why::reschedule,
                  ""},
        StateCase{"APageFaultThatEndedInASwitch",
                  {"schedule", "irqentry_exit", "asm_exc_page_fault"},
                  in("", 0),
                  true,
                  Why::page_fault,
                  ""},
        StateCase{"AnInterruptThatEndedInASwitch",
                  {"schedule", "irqentry_exit", "asm_common_interrupt"},
                  in("", 0),
                  true,
                  Why::interrupt,
                  ""},
        StateCase{"AWakingSeenAtTheReturnToUser", return_to_user, in("pselect6", 0), true, Why::waking, ""},
        StateCase{"AWakingSeenAtTheReturnToUserOn6_1",
                  {"schedule", "exit_to_user_mode_prepare", "syscall_exit_to_user_mode"},
                  in("openat", 0),
                  true,
                  Why::waking,
                  ""},
        StateCase{"ALongCallGivingWay",
                  {"__cond_resched", "change_protection", "mprotect_fixup", "do_mprotect_pkey"},
                  in("mprotect", 0),
                  true,
                  Why::cond_resched,
                  ""},
        StateCase{"AYield",
                  {"schedule", "do_sched_yield", "__x64_sys_sched_yield"},
                  in("sched_yield", 0),
                  true,
                  Why::yield,
                  ""},
        StateCase{"APreemptionOnTheWayOut",
                  {"__cond_resched", "__zap_vma_range", "unmap_vmas", "exit_mmap"},
                  exiting("exit_group"),
                  true,
                  Why::exit,
                  ""}),
    [](const testing::TestParamInfo<StateCase> &each) { return std::string(each.param.name); });

// Where the state was not read, as perf's events record the switches, the stack says it alone, by
// names matched without their clone suffixes, on 6.1's names and on later ones.
TEST(KernelStackNames, AreMatchedWithoutCloneSuffixesOnEachKernelsNames)
{
    const std::vector<std::vector<std::string>> stacks{{},
                                                       {"schedule", "ptrace_stop.part.0", "ptrace_notify"},
                                                       {"schedule", "futex_wait_queue", "futex_wait"},
                                                       {"schedule", "futex_do_wait", "__futex_wait"},
                                                       {"schedule", "io_schedule", "folio_wait_bit_common"},
                                                       {"schedule", "__mutex_lock.constprop.0", "do_open"},
                                                       {"schedule", "pipe_read", "vfs_read"},
                                                       {"schedule", "sigsuspend.isra.0"},
                                                       {"schedule", "__x64_sys_sched_yield", "do_syscall_64"}};
    model::StackReasons reasons(stacks);
    std::vector<std::pair<Why, std::string>> read;
    for (std::uint16_t stack = 1; stack < stacks.size(); ++stack) {
        const bool yielded = stack + 1U == stacks.size();
        const model::SliceReason &reason = reasons.reasons().at(reasons.reason_of(stack, yielded, false));
        read.emplace_back(reason.why, reason.function);
    }
    EXPECT_EQ(read, (std::vector<std::pair<Why, std::string>>{{Why::tracer, ""},
                                                              {Why::futex, ""},
                                                              {Why::futex, ""},
                                                              {Why::disk, ""},
                                                              {Why::other, "__mutex_lock"},
                                                              {Why::pipe, ""},
                                                              {Why::signal, ""},
                                                              {Why::yield, ""}}));
    EXPECT_EQ(model::without_clone_suffix("__mutex_lock.constprop.0"), "__mutex_lock");
    EXPECT_EQ(model::without_clone_suffix("do_wait"), "do_wait");
}

}  // namespace
