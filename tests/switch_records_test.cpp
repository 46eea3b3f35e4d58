// The switch records as transcript-report --run reads them: a perf ring read in place across its
// wrap, and a thread's switches turned into its timeline, with records missing where the kernel
// lost them.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring.h"
#include "thread_timeline.h"

namespace {

using capture::LostRecords;
using capture::Switch;
using model::SliceEnd;

// A ring of `size` bytes that records are written into as the kernel writes them, wrapping around.
class Ring {
public:
    // The storage keeps this size for good, so pointers from data() stay valid while records are
    // written.
    explicit Ring(std::size_t size) : bytes_(size) {}

    // Writes a record of `size` bytes, its header then `fill` bytes.
    void write(std::uint32_t type, std::uint16_t size, char fill)
    {
        // The size counts the header, so it must be at least the header's 8 bytes or the copy
        // below would run past the record.
        std::vector<char> record(size, fill);
        const perf_event_header header{type, 0, size};
        std::memcpy(record.data(), &header, sizeof header);
        for (char byte : record) {
            // The head counts bytes written since the start and is never reduced; only the index
            // is wrapped. Nothing stops a write from covering bytes not yet read, so a test must
            // keep its unread records within the ring's size.
            bytes_[head_++ % bytes_.size()] = byte;
        }
    }
    const char *data() const { return bytes_.data(); }
    std::uint64_t size() const { return bytes_.size(); }
    std::uint64_t head() const { return head_; }
    // Moves the head without writing, so that a test can start near the end of the storage and
    // reach the wrap with few records.
    void skip_to(std::uint64_t at) { head_ = at; }

private:
    std::vector<char> bytes_;
    std::uint64_t head_ = 0;
};

// What the reader's callback was shown, with the body copied out so that the checks do not depend
// on the pointer after the callback returns.
struct Read {
    std::uint32_t type;
    std::string body;
    // Whether the reader pointed into the ring itself rather than at a copy.
    bool in_place;
};

// Reads between two running offsets, which may exceed the ring's size, and sets tail to where the
// reader stopped.
std::vector<Read> read_all(const Ring &ring, std::uint64_t from, std::uint64_t to, std::uint64_t &tail)
{
    std::vector<Read> records;
    tail = capture::read_ring(ring.data(), ring.size(), from, to, [&](const perf_event_header &header, const char *at) {
        // Only the record's first byte is tested, which is enough: a record joined from two pieces
        // has to lie in other memory.
        const bool in_place = at >= ring.data() && at < ring.data() + ring.size();
        records.push_back({header.type, std::string(at + sizeof header, header.size - sizeof header), in_place});
    });
    return records;
}

// The second record has its 8-byte header in the ring's last 8 bytes and its 16-byte body at the
// start, so it cannot be shown whole where it lies. The three take 56 of the 64 bytes, so none
// overwrites another.
TEST(RingReader, GivesEachRecordWholeInPlaceAndCopiesOnlyTheOneThatWraps)
{
    Ring ring(64);
    ring.skip_to(40);
    ring.write(1, 16, 'a');  // 40 to 56
    ring.write(2, 24, 'b');  // 56 to 80: wraps
    ring.write(3, 16, 'c');  // 16 to 32
    std::uint64_t tail = 0;
    const std::vector<Read> records = read_all(ring, 40, ring.head(), tail);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(tail, ring.head());
    // Each body is its record's size less the 8-byte header.
    const std::vector<std::string> bodies{std::string(8, 'a'), std::string(16, 'b'), std::string(8, 'c')};
    for (std::size_t at = 0; at < records.size(); ++at) {
        EXPECT_EQ(records[at].type, at + 1);
        EXPECT_EQ(records[at].body, bodies[at]);
        EXPECT_EQ(records[at].in_place, at != 1) << "record " << at;
    }
}

// The head given first is 24: the whole first record and just the header of the second. The tail
// must stop at 16, before that header, so that the next read finds the record from its beginning.
TEST(RingReader, LeavesARecordCutShortByTheHeadForTheNextRead)
{
    Ring ring(64);
    ring.write(1, 16, 'a');
    ring.write(2, 24, 'b');
    std::uint64_t tail = 0;
    const std::vector<Read> first = read_all(ring, 0, 16 + 8, tail);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(tail, 16u);
    // The start is taken by value, so tail can serve both as the place to resume and as the
    // result.
    const std::vector<Read> rest = read_all(ring, tail, ring.head(), tail);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].body, std::string(16, 'b'));
    EXPECT_EQ(tail, ring.head());
}

// A switch onto a processor; the last field, preemption, has meaning only for a switch out.
Switch in(std::uint64_t at, std::int16_t processor = 0)
{
    return {at, processor, true, false};
}

// Not preempted unless told so, which the timeline shows as a wait, or as the exit for the
// thread's last slice.
Switch out(std::uint64_t at, std::int16_t processor = 0, bool preempted = false)
{
    return {at, processor, false, preempted};
}

// Serves for slices and gaps alike, so that both read the same way in the table.
struct Expected {
    model::Nanoseconds start;
    model::Nanoseconds end;
    int processor;  // a slice's, or -1 for a gap
    SliceEnd ended_by;
    std::uint64_t lost;  // a gap's
};

Expected slice(model::Nanoseconds start, model::Nanoseconds end, int processor, SliceEnd ended_by)
{
    return {start, end, processor, ended_by, 0};
}

// The processor and the ending are fillers here; the checks on gaps do not compare them.
Expected gap(model::Nanoseconds start, model::Nanoseconds end, std::uint64_t lost)
{
    return {start, end, -1, SliceEnd::waited, lost};
}

struct TimelineCase {
    std::string name;
    capture::Switches switches;
    // Each gives a processor, the start and end of the loss, and the number of records lost.
    std::vector<LostRecords> lost;
    // Closes a slice still open when the records end, as in "RunningAtItsExitStop", where the
    // slice begun at 30 ends at 50.
    std::uint64_t exit_at;
    std::vector<Expected> slices;
    std::vector<Expected> gaps;
    std::uint64_t counted = 0;  // the kernel's count of the thread's slices; 0 where it is not compared
};

// Needs no state of its own; the model's type of the same name is always written with its
// namespace below.
class ThreadTimeline : public testing::TestWithParam<TimelineCase> {};

TEST_P(ThreadTimeline, ShowsWhatTheRecordsTellAndAGapWhereSomeAreMissing)
{
    const TimelineCase &given = GetParam();
    // The clock conversion passes times through unchanged, so the table's numbers are both the
    // records' times and the timeline's.
    const model::ThreadTimeline timeline =
        model::timeline_of(given.switches, given.lost, given.exit_at, given.counted,
                           [](std::uint64_t ns) { return static_cast<model::Nanoseconds>(ns); });
    // Fatal, since the loop indexes the timeline by the expected count.
    ASSERT_EQ(timeline.slices.size(), given.slices.size());
    for (std::size_t at = 0; at < given.slices.size(); ++at) {
        EXPECT_EQ(timeline.slices[at].start, given.slices[at].start) << "slice " << at;
        EXPECT_EQ(timeline.slices[at].end, given.slices[at].end) << "slice " << at;
        EXPECT_EQ(timeline.slices[at].processor, given.slices[at].processor) << "slice " << at;
        EXPECT_EQ(timeline.slices[at].ended_by, given.slices[at].ended_by) << "slice " << at;
    }
    ASSERT_EQ(timeline.gaps.size(), given.gaps.size());
    for (std::size_t at = 0; at < given.gaps.size(); ++at) {
        EXPECT_EQ(timeline.gaps[at].start, given.gaps[at].start) << "gap " << at;
        EXPECT_EQ(timeline.gaps[at].end, given.gaps[at].end) << "gap " << at;
        EXPECT_EQ(timeline.gaps[at].records_lost, given.gaps[at].lost) << "gap " << at;
    }
}

// Two switches in a row the same way betray a missing one: in at 10 and in at 30 give a gap from
// 10 to 30. A loss from 15 to 20 on processor 0 turns the slice run there from 10 to 30 wholly
// into a gap, while the same loss on processor 1 leaves it standing. While the thread is off, the
// gap is just the loss, 25 to 30. With two slices seen but three counted by the kernel, the open
// slice from 30 cannot be trusted to last until the exit at 50, so it becomes a gap with no known
// losses.
INSTANTIATE_TEST_SUITE_P(
    Records, ThreadTimeline,
    testing::Values(TimelineCase{"AllKept",
                                 {in(10), out(20, 0, true), in(30, 1), out(40, 1)},
                                 {},
                                 45,
                                 {slice(10, 20, 0, SliceEnd::preempted), slice(30, 40, 1, SliceEnd::exited)},
                                 {}},
                    TimelineCase{"RunningAtItsExitStop",
                                 {in(10), out(20), in(30)},
                                 {},
                                 50,
                                 {slice(10, 20, 0, SliceEnd::waited), slice(30, 50, 0, SliceEnd::exited)},
                                 {},
                                 2},
                    TimelineCase{"SwitchedAgainAfterItsRecordsEnded",
                                 {in(10), out(20), in(30)},
                                 {},
                                 50,
                                 {slice(10, 20, 0, SliceEnd::waited)},
                                 {gap(30, 50, 0)},
                                 3},
                    TimelineCase{"ASwitchOutLost",
                                 {in(10), in(30), out(40)},
                                 {{0, 15, 25, 1}},
                                 45,
                                 {slice(30, 40, 0, SliceEnd::exited)},
                                 {gap(10, 30, 1)}},
                    TimelineCase{"OnItsProcessorAsItsTimelineBegins",
                                 {out(10), in(20), out(30)},
                                 {},
                                 35,
                                 {slice(20, 30, 0, SliceEnd::exited)},
                                 {}},
                    TimelineCase{"OnItsProcessorAsItsTimelineBeginsWithRecordsLostThere",
                                 {out(10), in(20), out(30)},
                                 {{0, 2, 5, 4}},
                                 35,
                                 {slice(20, 30, 0, SliceEnd::exited)},
                                 {gap(2, 10, 4)}},
                    TimelineCase{"ASwitchInLost",
                                 {in(10), out(20), out(40)},
                                 {{0, 25, 35, 1}},
                                 45,
                                 {slice(10, 20, 0, SliceEnd::waited)},
                                 {gap(20, 40, 1)}},
                    TimelineCase{"RecordsLostWhileItWasOff",
                                 {in(10), out(20), in(40), out(50)},
                                 {{1, 25, 30, 7}},
                                 55,
                                 {slice(10, 20, 0, SliceEnd::waited), slice(40, 50, 0, SliceEnd::exited)},
                                 {gap(25, 30, 7)}},
                    TimelineCase{"RecordsLostOnItsProcessorWhileItRan",
                                 {in(10), out(30), in(40), out(50)},
                                 {{0, 15, 20, 3}},
                                 55,
                                 {slice(40, 50, 0, SliceEnd::exited)},
                                 {gap(10, 30, 3)}},
                    TimelineCase{"RecordsLostElsewhereWhileItRan",
                                 {in(10), out(30), in(40), out(50)},
                                 {{1, 15, 20, 3}},
                                 55,
                                 {slice(10, 30, 0, SliceEnd::waited), slice(40, 50, 0, SliceEnd::exited)},
                                 {}},
                    TimelineCase{
                        "LeftAProcessorItWasNotSeenToComeTo", {in(10, 0), out(20, 1)}, {}, 25, {}, {gap(10, 20, 0)}}),
    [](const testing::TestParamInfo<TimelineCase> &named) { return named.param.name; });

}  // namespace

// Who woke a thread before each slice after a wait: the latest waking between the wait's start and
// the slice's, or else one as the slice ended, before its switch out was written, as of the wait's
// start; none before the wait, none for a slice after a preemption; and none where no waking was
// recorded.
TEST(WokenOf, TakesTheLatestWakingWithinEachWaitAndNoneElsewhere)
{
    const auto as_is = [](std::uint64_t time) { return static_cast<model::Nanoseconds>(time); };
    model::Slices slices{{0, 1, 0, SliceEnd::waited},
                         {5, 6, 0, SliceEnd::preempted},
                         {7, 8, 0, SliceEnd::waited},
                         {10, 11, 0, SliceEnd::exited}};
    // Each is a time, who woke the thread, and a processor. The first wait runs from 1 to 5, so
    // the waking at 4 by 12 wins over the one at 2 by 11.
    const std::vector<capture::Waking> wakings{{0, 10, 0}, {2, 11, 3}, {4, 12, 0}, {6, 13, 0}};
    // The waking at 6 comes before the second wait began.
    const std::vector<model::Woken> woken = model::woken_of(slices, wakings, as_is);
    // Slices 1 and 3 follow waits and have an entry each, even where no waking was found; slice 2
    // follows a preemption and has none.
    ASSERT_EQ(woken.size(), 2u);
    EXPECT_EQ(woken[0].slice, 1u);
    EXPECT_EQ(woken[0].by, 12);
    EXPECT_EQ(woken[0].at, 4);
    EXPECT_EQ(woken[0].processor, 0);
    EXPECT_EQ(woken[1].slice, 3u);
    EXPECT_EQ(woken[1].by, 0) << "nothing of the program woke it";
    EXPECT_FALSE(woken[1].at.has_value());

    // The waking at 7 falls within the slice from 7 to 8, before the wait begins, so its time is
    // moved up to 8. The one at 11 comes after the last slice started at 10 and cannot have woken
    // it.
    const std::vector<model::Woken> as_it_left = model::woken_of(slices, {{7, 14, 0}, {11, 15, 0}}, as_is);
    ASSERT_EQ(as_it_left.size(), 2u);
    EXPECT_EQ(as_it_left[1].by, 14) << "woken as its slice ended";
    EXPECT_EQ(as_it_left[1].at, 8);
}
