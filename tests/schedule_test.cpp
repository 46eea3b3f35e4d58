// What a thread's timeline says of the scheduler, from tables of slices: its delays once ready to
// run, as perf sched latency counts them, its migrations, and what each processor gave.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule.h"

namespace {

using model::DelaysCounted;
using model::Nanoseconds;
using model::SliceEnd;

// Assigning by field name leaves the rest of model::Slice at its defaults. The processor comes
// last and defaults to 0, so the delay cases, where it plays no part, can leave it out.
model::Slice slice(Nanoseconds start, Nanoseconds end, SliceEnd ended_by, std::int16_t processor = 0)
{
    model::Slice made;
    made.start = start;
    made.end = end;
    made.ended_by = ended_by;
    made.processor = processor;
    return made;
}

constexpr SliceEnd preempted = SliceEnd::preempted;
constexpr SliceEnd waited = SliceEnd::waited;
constexpr SliceEnd exited = SliceEnd::exited;

// One row of the table below, filled by position, so a field moved here must move in each row too.
// The first four fields after the name are input, the rest what delays_of and for_each_delay must
// give.
struct DelayCase {
    // Becomes the test's name suffix, which GoogleTest needs unique and made of letters and
    // digits.
    std::string name;
    std::vector<model::Slice> slices;
    std::vector<model::Woken> woken;  // recorded where not empty
    std::vector<model::RecordGap> gaps;
    // Where false, only preemptions count: the wait from 20 to 30 in the first case gives no
    // delay.
    bool wakings_recorded;
    std::vector<Nanoseconds> delays;  // each, in order
    // By nearest rank, so a value that occurred and not a mean of two: 2 of {5, 2}, and 2 of {1,
    // 2, 3, 4}.
    Nanoseconds median;
    Nanoseconds p99;
    // When the thread became ready for its longest delay, not when it ran: 10 for a preemption at
    // 10 followed by a slice at 15.
    Nanoseconds largest_from;
    // Waits whose waking has no time, so no delay can be measured. Delays dropped for a gap are
    // not counted here.
    std::uint64_t uncounted;
};

class ThreadDelays : public testing::TestWithParam<DelayCase> {
protected:
    // Builds the figures afresh from the row. Only these three fields are set, so the functions
    // under test have the timeline, wakings and gaps alone to work from.
    model::ThreadFigures thread() const
    {
        model::ThreadFigures figures;
        figures.timeline = model::Slices(GetParam().slices.begin(), GetParam().slices.end());
        figures.woken = GetParam().woken;
        figures.gaps = GetParam().gaps;
        return figures;
    }
};

// Checks the delays one at a time first, then their summary, so a failure tells a wrong delay from
// wrong arithmetic over right ones.
TEST_P(ThreadDelays, AreFromEachPreemptionAndRecordedWakingToTheNextSlice)
{
    const DelayCase &given = GetParam();
    const model::ThreadFigures figures = thread();
    std::vector<Nanoseconds> each;
    // A delay names the slice that ended it by index and the time the thread became ready; its
    // length is that slice's start less that time.
    model::for_each_delay(
        figures, [&](const model::Delay &delay) { each.push_back(given.slices[delay.slice].start - delay.ready); });
    EXPECT_EQ(each, given.delays);

    const std::optional<model::DelaySummary> summary = model::delays_of(figures, given.wakings_recorded);
    // Fatal, because the summary is dereferenced from here on.
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->counted, given.wakings_recorded ? DelaysCounted::wakings : DelaysCounted::preemptions);
    EXPECT_EQ(summary->count, given.delays.size());
    // The total and the largest are worked out from the row's delays, so the table need not state
    // them and cannot disagree with itself.
    Nanoseconds total = 0;
    Nanoseconds largest = 0;
    for (const Nanoseconds delay : given.delays) {
        total += delay;
        largest = std::max(largest, delay);
    }
    EXPECT_EQ(summary->total, total);
    EXPECT_EQ(summary->largest, largest);
    EXPECT_EQ(summary->median, given.median);
    EXPECT_EQ(summary->p99, given.p99);
    EXPECT_EQ(summary->largest_from, given.largest_from);
    EXPECT_EQ(summary->uncounted, given.uncounted);
}

// In the second case the delays are 15 - 10 = 5 and 42 - 40 = 2 after preemptions, and 30 - 27 = 3
// after the waking at 27. In the gap case the stretch from 10 to 40 holds a gap from 12 to 30, so
// it gives no delay and only 51 - 50 = 1 is left. In the last, the 99th of four values is at rank
// 3.96, rounded up to the fourth, which is 4.
INSTANTIATE_TEST_SUITE_P(
    Timelines, ThreadDelays,
    testing::Values(
        DelayCase{"PreemptionsAloneWhereTheWakingsAreNotRecorded",
                  {slice(0, 10, preempted), slice(15, 20, waited), slice(30, 40, preempted), slice(42, 50, exited)},
                  {},
                  {},
                  false,
                  {5, 2},
                  2,
                  5,
                  10,
                  0},
        DelayCase{"EveryRecordedWakingBesideThePreemptions",
                  {slice(0, 10, preempted), slice(15, 20, waited), slice(30, 40, preempted), slice(42, 50, exited)},
                  {{2, 77, Nanoseconds{27}}},
                  {},
                  true,
                  {5, 3, 2},
                  3,
                  5,
                  10,
                  0},
        DelayCase{"AWaitWhoseWakingCameFromOutsideTheProgramIsUncounted",
                  {slice(0, 10, waited), slice(15, 20, waited), slice(30, 40, exited)},
                  {{1, 0, std::nullopt}, {2, 77, Nanoseconds{21}}},
                  {},
                  true,
                  {9},
                  9,
                  9,
                  21,
                  1},
        DelayCase{"NoneAcrossAGapOfLostRecords",
                  {slice(0, 10, preempted), slice(40, 50, preempted), slice(51, 60, exited)},
                  {},
                  {{12, 30, 4}},
                  false,
                  {1},
                  1,
                  1,
                  50,
                  0},
        DelayCase{"TheNinetyNinthByNearestRank",
                  {slice(0, 1, preempted), slice(2, 3, preempted), slice(5, 6, preempted), slice(9, 10, preempted),
                   slice(14, 15, exited)},
                  {},
                  {},
                  false,
                  {1, 2, 3, 4},
                  2,
                  4,
                  10,
                  0}),
    [](const testing::TestParamInfo<DelayCase> &each) { return each.param.name; });

TEST(ThreadSchedule, HasNoDelaysOrMigrationsWithoutATimeline)
{
    // Left without a timeline, which must give no answer rather than zero delays or zero
    // migrations.
    const model::ThreadFigures untimed;
    EXPECT_FALSE(model::delays_of(untimed, true).has_value());
    EXPECT_FALSE(model::migrations_of(untimed).has_value());
}

TEST(ThreadSchedule, CountsAMigrationForEachSliceOnAnotherProcessorThanTheLast)
{
    model::ThreadFigures figures;
    figures.timeline =
        model::Slices{slice(0, 1, waited, 0), slice(2, 3, waited, 1), slice(4, 5, waited, 1), slice(6, 7, exited, 0)};
    // The processors run 0, 1, 1, 0: two changes, and the repeat on 1 adds none. An empty result
    // would fail the comparison too.
    EXPECT_EQ(model::migrations_of(figures), 2u);
}

TEST(ProcessorShares, AddEachThreadsSlicesOnEachProcessorInTheProcessorsOrder)
{
    model::ThreadFigures one;
    one.timeline = model::Slices{slice(0, 10, waited, 3), slice(20, 25, exited, 1)};
    model::ThreadFigures other;
    other.timeline = model::Slices{slice(5, 7, exited, 3)};
    const model::ThreadFigures untimed;
    // The figures are passed by pointer. Processor 3 gets 10 from one thread and 2 from the other,
    // hence 12 over two slices; the thread without a timeline adds nothing.
    const std::vector<model::ProcessorShare> shares = model::processor_shares({&one, &other, &untimed});
    // Fatal, as the checks below index both shares. Processor 1 comes first although the first
    // slice given ran on 3.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].processor, 1);
    EXPECT_EQ(shares[0].time, 5);
    EXPECT_EQ(shares[0].slices, 1u);
    EXPECT_EQ(shares[1].processor, 3);
    EXPECT_EQ(shares[1].time, 12);
    EXPECT_EQ(shares[1].slices, 2u);
}

}  // namespace
