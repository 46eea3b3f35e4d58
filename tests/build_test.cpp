// The model's run built from what the tracing captured: here captures made by the test, as the
// kernel and the tracer would give them, with no machine.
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

}  // namespace
