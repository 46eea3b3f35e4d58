// The model's run built from what the tracing captured: here captures made by the test, as the
// kernel and the tracer would give them, with no machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build.h"

namespace {

using model::Nanoseconds;
using model::SliceEnd;

constexpr std::uint64_t start_ns = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;

// A thread's last slice, whose end the kernel does not record: its switches, where the tracer last
// saw it, and the processor time the kernel counted it from its first stop.
struct LastSliceCase {
    const char *name;
    std::vector<capture::Switch> switches;  // times from the program's start
    std::uint64_t seen_ms;
    double counted_ms;
    Nanoseconds last_end;  // from the program's start
};

class ALastSlice : public testing::TestWithParam<LastSliceCase> {};

TEST_P(ALastSlice, EndsWhereTheKernelsCountOfItsTimeLeavesIt)
{
    const LastSliceCase &given = GetParam();
    capture::Capture capture;
    capture.start_ns = start_ns;
    capture::CapturedThread thread;
    thread.counts.cpu_ms = given.counted_ms;
    capture::RecordedThread recorded;
    for (capture::Switch change : given.switches) {
        change.time_ns += start_ns;
        recorded.switches.push_back(change);
    }
    recorded.exit_ns = start_ns + given.seen_ms * ms;
    thread.recorded = std::move(recorded);
    capture.main_thread = std::move(thread);
    const model::Run run = model::build_run(std::move(capture));
    ASSERT_TRUE(run.main_thread && run.main_thread->timeline);
    const model::Slices &slices = *run.main_thread->timeline;
    ASSERT_FALSE(slices.empty());
    EXPECT_EQ(slices.back().ended_by, SliceEnd::exited);
    EXPECT_EQ(slices.back().end, given.last_end);
}

// A switch at `at_ms` on processor 0.
capture::Switch in(std::uint64_t at_ms)
{
    return {at_ms * ms, 0, true, false};
}
capture::Switch out(std::uint64_t at_ms)
{
    return {at_ms * ms, 0, false, false};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ALastSlice,
    testing::Values(
        // Its death was seen 30 ms after it ended, its process's other threads ending meanwhile.
        LastSliceCase{"SeenLateEndsAtItsCountedTime", {in(0), out(10), in(20)}, 60, 15, 25 * Nanoseconds(ms)},
        // It ran on to where it was seen.
        LastSliceCase{"RunningToTheEndEndsWhereItWasSeen", {in(0), out(10), in(20)}, 60, 50, 60 * Nanoseconds(ms)},
        // Counted less than its recorded slices hold, each record some microseconds off the kernel's
        // own count: it ends no earlier than it began.
        LastSliceCase{"CountedShortEndsWhereItBegan", {in(0), out(10), in(20)}, 60, 8, 20 * Nanoseconds(ms)}),
    [](const testing::TestParamInfo<LastSliceCase> &each) { return std::string(each.param.name); });

// A run of one thread that waited on a futex, was woken by another of the program's threads, ran
// again and exited, as the capture gives it; `wakings` and `stacks` as the kernel gave them or not.
capture::Capture waited_and_woken(bool wakings, bool stacks)
{
    capture::Capture capture;
    capture.command = {"program"};
    capture.start_ns = start_ns;
    capture.stacks = {{}, {"__schedule", "schedule", "futex_wait_queue"}};
    if (!stacks) {
        capture.stacks = {{}};
        capture.stacks_unavailable = "refused";
    }
    if (!wakings) {
        capture.wakers_unavailable = "refused";
    }
    capture.lost = {{0, start_ns, start_ns + 1, 3}, {1, start_ns + 90 * ms, start_ns + 91 * ms, 4}};
    capture::CapturedThread thread;
    thread.counts.id = 10;
    thread.counts.cpu_ms = 30;
    capture::RecordedThread recorded;
    capture::Switch waited = out(10);
    waited.stack = 1;
    for (capture::Switch change : {in(2), waited, in(20), out(40)}) {
        change.time_ns += start_ns;
        recorded.switches.push_back(change);
    }
    if (wakings) {
        recorded.wakings.push_back({start_ns + 15 * ms, 11});
    }
    recorded.renames.push_back({start_ns + 5 * ms, "worker", false});
    recorded.exit_ns = start_ns + 40 * ms;
    thread.recorded = std::move(recorded);
    capture.main_thread = std::move(thread);
    return capture;
}

TEST(ABuiltRun, ReadsWhyEachSliceEndedFromItsStackOnce)
{
    const model::Run run = model::build_run(waited_and_woken(true, true));
    ASSERT_TRUE(run.main_thread && run.main_thread->timeline);
    const model::Slices &slices = *run.main_thread->timeline;
    ASSERT_EQ(slices.size(), 2U);
    ASSERT_LT(slices[0].reason, run.reasons.size());
    EXPECT_EQ(run.reasons[slices[0].reason].why, model::Why::futex);
    EXPECT_EQ(run.reasons[slices[0].reason].stack, 1);
    EXPECT_EQ(run.reasons.size(), 2U);  // none, then the futex
    EXPECT_EQ(run.stacks.size(), 2U);
    EXPECT_EQ(run.reasons_unavailable, "");
}

TEST(ABuiltRun, WithoutTheStacksHasNoReasonsAndSaysWhy)
{
    const model::Run run = model::build_run(waited_and_woken(true, false));
    ASSERT_TRUE(run.main_thread && run.main_thread->timeline);
    for (const model::Slice &slice : *run.main_thread->timeline) {
        EXPECT_EQ(slice.reason, 0);
    }
    EXPECT_EQ(run.reasons.size(), 1U);
    EXPECT_EQ(run.reasons_unavailable, "refused");
}

// Who woke a thread after a wait, and its delays counted from that waking, where the wakings were
// recorded; from its preemptions alone where they were not.
TEST(ABuiltRun, NamesTheWakerOfEachWaitWhereTheWakingsWereRecorded)
{
    const model::Run woken = model::build_run(waited_and_woken(true, true));
    ASSERT_TRUE(woken.main_thread && woken.main_thread->delays);
    ASSERT_EQ(woken.main_thread->woken.size(), 1U);
    EXPECT_EQ(woken.main_thread->woken[0].slice, 1U);
    EXPECT_EQ(woken.main_thread->woken[0].by, 11);
    EXPECT_EQ(woken.main_thread->woken[0].at, 15 * Nanoseconds(ms));
    EXPECT_EQ(woken.main_thread->delays->counted, model::DelaysCounted::wakings);
    EXPECT_EQ(woken.main_thread->delays->largest, 5 * Nanoseconds(ms));

    const model::Run unwoken = model::build_run(waited_and_woken(false, true));
    ASSERT_TRUE(unwoken.main_thread && unwoken.main_thread->delays);
    EXPECT_TRUE(unwoken.main_thread->woken.empty());
    EXPECT_EQ(unwoken.main_thread->delays->counted, model::DelaysCounted::preemptions);
    EXPECT_EQ(unwoken.wakers_unavailable, "refused");
}

// The run's facts as the capture gave them, its times from the program's start and the records lost
// on every processor added up.
TEST(ABuiltRun, KeepsWhatTheCaptureGaveInTheRunsTime)
{
    const model::Run run = model::build_run(waited_and_woken(true, true));
    EXPECT_EQ(run.command, std::vector<std::string>{"program"});
    EXPECT_EQ(run.lost_switch_records, 7U);
    ASSERT_TRUE(run.main_thread);
    EXPECT_EQ(run.main_thread->id, 10);
    ASSERT_EQ(run.main_thread->renamed.size(), 1U);
    EXPECT_EQ(run.main_thread->renamed[0].at, 5 * Nanoseconds(ms));
    EXPECT_EQ(run.main_thread->renamed[0].name, "worker");
}

}  // namespace
