// The critical path walked back through runs made by the test, each path known by construction:
// threads that hand work on, are preempted, wait for something outside the program, wait for a
// child, and runs that do not say enough to go on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "critical_path.h"
#include "names.h"

namespace {

using model::PathBreak;
using model::PathState;
using model::SliceEnd;

// Cases are written in whole milliseconds and the model works in nanoseconds, so 7 * ms is
// 7,000,000.
constexpr model::Nanoseconds ms = 1'000'000;
// These numbers follow the order in which run_of adds the reasons, child before signal, so the two
// must change together. 0, the default in SliceGiven, marks a slice with no reason given.
constexpr std::uint16_t waited_for_a_child = 1;  // in the runs' reasons
constexpr std::uint16_t waited_for_a_signal = 2;

// One stretch on a processor. What lies between two slices of a thread is its time off it, and
// ended_by says of which kind: 0-4 preempted and then 6-10 makes 4-6 time ready for a processor.
struct SliceGiven {
    int from_ms;
    int to_ms;
    SliceEnd ended_by;
    std::uint16_t reason = 0;
};

// The waking that ended the wait before a slice, with slice counting from 0 within the thread: {1,
// 2, 7} says thread 2 woke it at 7 ms, ahead of its second slice. A by of 0 stands for something
// outside the program.
struct WokenGiven {
    std::size_t slice;
    pid_t by;
    int at_ms;
};

// A thread whose process is its own id is that process's first: {2, 1, 1} is a further thread of
// process 1, while {2, 2, 1} is a child process, both started by 1. A started_by of 0 marks the
// thread the program began with.
struct ThreadGiven {
    pid_t id;
    pid_t process;
    pid_t started_by;
    std::vector<SliceGiven> slices;
    std::vector<WokenGiven> woken = {};
    std::vector<std::pair<int, int>> gaps = {};    // where records were lost, in ms
    std::vector<int> let_go_ms = {};               // when the tracer let it go on from a stop
    std::vector<int> waiting_for_a_child_ms = {};  // when it was seen to, as a child ended
};

struct SegmentExpected {
    pid_t thread;
    PathState state;
    int from_ms;
    int to_ms;
};

// The cases fill these fields by position, so a new one in the middle shifts the values after it.
// Where incomplete is empty, the segments have to cover 0 to wall_ms without a hole.
struct PathCase {
    const char *name;
    std::vector<ThreadGiven> threads;  // the first the program's main thread
    int wall_ms;
    bool wakings_recorded = true;
    bool attached = false;
    std::vector<SegmentExpected> segments;
    std::optional<model::PathStop> incomplete;
};

model::ThreadFigures figures_of(const ThreadGiven &given)
{
    model::ThreadFigures thread;
    thread.id = given.id;
    thread.process = given.process;
    thread.started_by = given.started_by;
    // The timeline is optional, and is made here even for a thread without slices, so it is
    // present though empty.
    thread.timeline.emplace();
    for (const SliceGiven &slice : given.slices) {
        thread.timeline->push_back({slice.from_ms * ms, slice.to_ms * ms, 0, slice.ended_by, slice.reason});
    }
    for (const WokenGiven &woken : given.woken) {
        thread.woken.push_back({woken.slice, woken.by, woken.at_ms * ms});
    }
    for (const auto &[from, to] : given.gaps) {
        thread.gaps.push_back({from * ms, to * ms, 1});
    }
    for (const int at : given.let_go_ms) {
        thread.let_go.push_back(at * ms);
    }
    for (const int at : given.waiting_for_a_child_ms) {
        thread.waiting_for_a_child.push_back(at * ms);
    }
    return thread;
}

model::Run run_of(const PathCase &given)
{
    model::Run run;
    // Left in milliseconds, unlike the slices, wakings and gaps, which figures_of turns into
    // nanoseconds.
    run.wall_ms = given.wall_ms;
    run.attached = given.attached;
    run.reasons.push_back({model::Why::child, "", 0});
    run.reasons.push_back({model::Why::signal, "", 0});
    if (!given.wakings_recorded) {
        run.wakers_unavailable = "not recorded";
    }
    for (const ThreadGiven &thread : given.threads) {
        // Only the last process added is looked at, so the threads of one process must stand next
        // to each other in a case: processes 1, 1, 2 give two entries, but 1, 2, 1 would give
        // three.
        if (run.processes.empty() || run.processes.back().id != thread.process) {
            run.processes.push_back({thread.process, thread.started_by, {}, 0});
        }
        // The first thread given becomes the main thread; the others go to run.threads, the first
        // threads of child processes among them.
        if (!run.main_thread) {
            run.main_thread = figures_of(thread);
        } else {
            run.threads.push_back(figures_of(thread));
        }
    }
    return run;
}

class ACriticalPath : public testing::TestWithParam<PathCase> {};

TEST_P(ACriticalPath, IsWalkedBackFromTheEndThroughWhatHeldItUp)
{
    const PathCase &given = GetParam();
    const std::optional<model::CriticalPath> path = model::critical_path_of(run_of(given));
    ASSERT_TRUE(path);
    std::vector<SegmentExpected> found;
    for (const model::PathSegment &segment : path->segments) {
        // The division drops parts of a millisecond, so the text alone would not show a small
        // error. The checks further down compare nanoseconds.
        found.push_back(
            {segment.thread, segment.state, static_cast<int>(segment.from / ms), static_cast<int>(segment.to / ms)});
    }
    // Both paths become text, a line for each segment, so that a failure prints them whole instead
    // of naming one field.
    const auto shown = [](const std::vector<SegmentExpected> &segments) {
        std::string text;
        for (const SegmentExpected &each : segments) {
            text += std::to_string(each.thread) + " " + model::id_of(each.state) + " " + std::to_string(each.from_ms) +
                    "-" + std::to_string(each.to_ms) + "\n";
        }
        return text;
    };
    EXPECT_EQ(shown(found), shown(given.segments));
    // Ends the test here on a difference, since the branch below reads path->incomplete as soon as
    // the case expects a stop.
    ASSERT_EQ(path->incomplete.has_value(), given.incomplete.has_value());
    if (given.incomplete) {
        EXPECT_EQ(path->incomplete->thread, given.incomplete->thread);
        EXPECT_EQ(path->incomplete->at, given.incomplete->at);
        EXPECT_EQ(path->incomplete->why, given.incomplete->why);
    } else {
        // Whole, the path leaves no time out, from the start to the end.
        model::Nanoseconds covered = 0;
        for (const model::PathSegment &segment : path->segments) {
            // Each segment must begin where the one before ended: 0-2, 2-3, 3-7, 7-8 and 8-10 take
            // covered from 0 to 10 ms, while a hole or an overlap shows at the segment after it.
            EXPECT_EQ(segment.from, covered);
            covered = segment.to;
        }
        EXPECT_EQ(covered, given.wall_ms * ms);
    }
}

// Two kinds of value that read alike: waited says how a slice ended and goes into a thread's
// slices, while waiting is a state of the path and goes into the expected segments.
constexpr auto preempted = SliceEnd::preempted;
constexpr auto waited = SliceEnd::waited;
constexpr auto exited = SliceEnd::exited;
constexpr auto running = PathState::running;
constexpr auto ready = PathState::ready;
constexpr auto waiting = PathState::waiting;

// Each path is worked out from the end. With three threads, main's last slice 8-10 follows a
// waking at 7 by thread 2, so 7-8 is ready; thread 2 ran 3-7 and was started by main, so 2-3 is
// its wait, and main's slice 0-2 comes first. Without wakings, a wait for a child from 2 to 7 goes
// on in the child that ended at 6, within it, and not in the one that ended at 9. A case's name
// becomes part of its test's name, so it must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ACriticalPath,
    testing::Values(
        PathCase{"OneThreadThatRanToItsEndIsThePath",
                 {{1, 1, 0, {{0, 10, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 10}},
                 std::nullopt},
        PathCase{"APreemptionIsTimeReadyForAProcessor",
                 {{1, 1, 0, {{0, 4, preempted}, {6, 10, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 4}, {1, ready, 4, 6}, {1, running, 6, 10}},
                 std::nullopt},
        // Main starts two threads and waits; thread 2 wakes it as it ends, and thread 3 works on
        // beside them, off the path.
        PathCase{"AWaitGoesOnInTheThreadWhoseWakingEndedItAndOnBackToItsBirth",
                 {{1, 1, 0, {{0, 2, waited}, {8, 10, exited}}, {{1, 2, 7}}},
                  {2, 1, 1, {{3, 7, exited}}},
                  {3, 1, 1, {{3, 9, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 7}, {1, ready, 7, 8}, {1, running, 8, 10}},
                 std::nullopt},
        PathCase{"AWaitEndedFromOutsideTheProgramStaysWithTheThread",
                 {{1, 1, 0, {{0, 2, waited}, {8, 10, exited}}, {{1, 0, 7}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {1, waiting, 2, 7}, {1, ready, 7, 8}, {1, running, 8, 10}},
                 std::nullopt},
        PathCase{"AWaitWithNoWakingOfTheProgramsIsForSomethingOutsideIt",
                 {{1, 1, 0, {{0, 2, waited}, {8, 10, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {1, waiting, 2, 8}, {1, running, 8, 10}},
                 std::nullopt},
        PathCase{"TheTimeAfterTheLastThreadEndedIsTheEndsWait",
                 {{1, 1, 0, {{0, 10, exited}}}},
                 12,
                 true,
                 false,
                 {{1, running, 0, 10}, {1, waiting, 10, 12}},
                 std::nullopt},
        PathCase{"WithoutWakingsAWaitStopsThePathWhereItEnded",
                 {{1, 1, 0, {{0, 2, waited}, {8, 10, exited}}}},
                 10,
                 false,
                 false,
                 {{1, running, 8, 10}},
                 model::PathStop{1, 8 * ms, PathBreak::waker_not_known}},
        // The tracer let it go on at 7 ms, from a stop of its own.
        PathCase{"WithoutWakingsAStopOfTheTracersIsWaitedOutAndThePathGoesOn",
                 {{1, 1, 0, {{0, 2, waited}, {8, 10, exited}}, {}, {}, {7}}},
                 10,
                 false,
                 false,
                 {{1, running, 0, 2}, {1, waiting, 2, 8}, {1, running, 8, 10}},
                 std::nullopt},
        // A process waits for its child, which ends at 6 ms: the child's end woke it.
        PathCase{"WithoutWakingsAWaitForAChildGoesOnInTheChildThatEndedFirst",
                 {{1, 1, 0, {{0, 2, waited, waited_for_a_child}, {7, 10, exited}}},
                  {2, 2, 1, {{3, 6, exited}}},
                  {3, 3, 1, {{3, 9, exited}}}},
                 10,
                 false,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 6}, {1, ready, 6, 7}, {1, running, 7, 10}},
                 std::nullopt},
        // Without the kernel's stacks, it was seen waiting for a child as the child ended.
        PathCase{"WithoutWakingsOrStacksAWaitSeenForAChildGoesOnInTheChild",
                 {{1, 1, 0, {{0, 2, waited}, {7, 10, exited}}, {}, {}, {}, {5}}, {2, 2, 1, {{3, 6, exited}}}},
                 10,
                 false,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 6}, {1, ready, 6, 7}, {1, running, 7, 10}},
                 std::nullopt},
        // The kernel ends a child's records before its end wakes the parent.
        PathCase{"AWaitForAChildGoesOnInItWhereTheWakingsAreRecordedToo",
                 {{1, 1, 0, {{0, 2, waited, waited_for_a_child}, {7, 10, exited}}}, {2, 2, 1, {{3, 6, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 6}, {1, ready, 6, 7}, {1, running, 7, 10}},
                 std::nullopt},
        // A shell's wait: it waits in sigsuspend until its child's end sends it SIGCHLD, at 6 ms.
        PathCase{"AWaitForASignalGoesOnInTheChildWhoseEndSentIt",
                 {{1, 1, 0, {{0, 2, waited, waited_for_a_signal}, {7, 10, exited}}}, {2, 2, 1, {{3, 6, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 6}, {1, ready, 6, 7}, {1, running, 7, 10}},
                 std::nullopt},
        // A signal from another of its threads is a waking of that thread's.
        PathCase{"AWaitForASignalFromAnotherThreadGoesOnInThatThread",
                 {{1, 1, 0, {{0, 2, waited, waited_for_a_signal}, {8, 10, exited}}, {{1, 2, 7}}},
                  {2, 1, 1, {{3, 7, exited}}}},
                 10,
                 true,
                 false,
                 {{1, running, 0, 2}, {2, waiting, 2, 3}, {2, running, 3, 7}, {1, ready, 7, 8}, {1, running, 8, 10}},
                 std::nullopt},
        PathCase{"WhereRecordsWereLostThePathStops",
                 {{1, 1, 0, {{0, 4, preempted}, {6, 10, exited}}, {}, {{4, 5}}}},
                 10,
                 true,
                 false,
                 {{1, running, 6, 10}},
                 model::PathStop{1, 6 * ms, PathBreak::records_lost}},
        PathCase{"OfAProcessAttachedToThePathStopsAtAThreadsFirstRecordedSlice",
                 {{1, 1, 0, {{5, 10, exited}}}},
                 10,
                 true,
                 true,
                 {{1, running, 5, 10}},
                 model::PathStop{1, 5 * ms, PathBreak::before_the_record}}),
    [](const testing::TestParamInfo<PathCase> &each) { return std::string(each.param.name); });

// Thread 2 waits 1 ms and runs 4, 5 in all; thread 1 runs 1 + 2 and is ready for 1, 4 in all. So
// thread 2 comes first, although the path begins and ends in thread 1.
TEST(ThePathsShares, AreEachThreadsTimeInEachStateLargestFirst)
{
    model::CriticalPath path;
    path.segments = {{1, running, 1 * ms, 2 * ms},
                     {2, waiting, 2 * ms, 3 * ms},
                     {2, running, 3 * ms, 7 * ms},
                     {1, ready, 7 * ms, 8 * ms},
                     {1, running, 8 * ms, 10 * ms}};
    const std::vector<model::PathShare> shares = model::shares_of(path);
    // The shares are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(shares[0].thread, 2);
    EXPECT_EQ(shares[0].running, 4 * ms);
    EXPECT_EQ(shares[0].waiting, 1 * ms);
    EXPECT_EQ(shares[1].thread, 1);
    EXPECT_EQ(shares[1].running, 3 * ms);
    EXPECT_EQ(shares[1].ready, 1 * ms);
    EXPECT_EQ(shares[1].total(), 4 * ms);
}

}  // namespace
