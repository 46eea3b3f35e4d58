// Who held a thread's processor while it was ready to run, and who woke it from outside the program,
// from captures made by the test as a recording of every processor gives them, with no machine.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build.h"

namespace {

constexpr std::uint64_t start_ns = 1'000'000'000;
constexpr std::uint64_t ms = 1'000'000;
constexpr pid_t program = 100;
constexpr pid_t other_process = 200;

capture::Switch at(std::uint64_t at_ms, std::int16_t processor, bool in, bool preempted = false)
{
    return {start_ns + at_ms * ms, processor, in, preempted};
}

capture::OtherTask task(pid_t thread, const char *name, bool kernel_thread = false)
{
    return {kernel_thread ? thread : other_process, thread, kernel_thread ? name : "other", name, kernel_thread};
}

// One thread of the program: preempted on processor 1 at 10 ms, moved to processor 2 at 20 ms,
// run again there at 30 ms; then waiting from 40 ms, woken at 50 ms by `waker` (0: an interrupt on
// processor 3), run at 55 ms, and exited at 60 ms. Another process's thread held processor 1 from
// 10 to 20 ms and processor 2 from 5 to 30; a kernel thread held processor 2 from 50 to 55.
capture::Capture ready_twice(pid_t waker)
{
    capture::Capture capture;
    capture.start_ns = start_ns;
    capture.wall_ms = 60;
    capture.every_processor_recorded = true;
    capture::CapturedThread thread;
    thread.counts.id = program;
    thread.counts.process = program;
    thread.counts.name = "program";
    thread.counts.cpu_ms = 25;
    capture::RecordedThread recorded;
    for (const capture::Switch &change :
         {at(0, 1, true), at(10, 1, false, true), at(30, 2, true), at(40, 2, false), at(55, 2, true)}) {
        recorded.switches.push_back(change);
    }
    recorded.wakings = {{start_ns + 50 * ms, waker, 3}};
    recorded.migrations = {{start_ns + 20 * ms, 2}};
    recorded.exit_ns = start_ns + 60 * ms;
    thread.recorded = std::move(recorded);
    capture.main_thread = std::move(thread);
    capture.other_tasks = {task(201, "holder"), task(7, "kworker/2:1", true)};
    capture.other_slices = {{start_ns + 5 * ms, start_ns + 30 * ms, 201, 2},
                            {start_ns + 10 * ms, start_ns + 20 * ms, 201, 1},
                            {start_ns + 50 * ms, start_ns + 55 * ms, 7, 2}};
    return capture;
}

TEST(KeptWaitingBy, FollowsTheThreadToEachProcessorItWasMovedToAndCountsEachTaskOncePerDelay)
{
    const model::Run run = model::build_run(ready_twice(201));
    ASSERT_TRUE(run.main_thread);
    const std::vector<model::KeptWaiting> &kept = run.main_thread->kept_waiting_by;
    ASSERT_EQ(kept.size(), 2u);
    // 10 to 20 ms on processor 1 and 20 to 30 on processor 2, in one delay.
    EXPECT_EQ(kept[0].by.thread, 201);
    EXPECT_EQ(kept[0].by.process_name, "other");
    EXPECT_EQ(kept[0].time, static_cast<model::Nanoseconds>(20 * ms));
    EXPECT_EQ(kept[0].times, 1u);
    // The delay after the waking at 50 ms.
    EXPECT_EQ(kept[1].by.name, "kworker/2:1");
    EXPECT_TRUE(kept[1].by.kernel_thread);
    EXPECT_EQ(kept[1].time, static_cast<model::Nanoseconds>(5 * ms));
    EXPECT_EQ(kept[1].times, 1u);
}

// Who woke it from outside: another process's thread, by its names, or an interrupt on a processor.
TEST(WokenFromOutside, NamesTheTaskOrTheInterruptsProcessor)
{
    const model::Run by_a_task = model::build_run(ready_twice(201));
    ASSERT_EQ(by_a_task.main_thread->woken_from_outside.size(), 1u);
    const model::OutsideWaker &task = by_a_task.main_thread->woken_from_outside[0];
    ASSERT_TRUE(task.by);
    EXPECT_EQ(task.by->name, "holder");
    EXPECT_EQ(task.times, 1u);

    const model::Run by_an_interrupt = model::build_run(ready_twice(0));
    ASSERT_EQ(by_an_interrupt.main_thread->woken_from_outside.size(), 1u);
    const model::OutsideWaker &interrupt = by_an_interrupt.main_thread->woken_from_outside[0];
    EXPECT_FALSE(interrupt.by);
    EXPECT_EQ(interrupt.interrupt_on, 3);
}

// The other tasks' slices the run keeps, for the page: on the processors that ran the program's
// threads, within the run, where every processor was recorded.
TEST(OtherSlices, AreThoseOnTheProgramsProcessorsWithinTheRun)
{
    const model::Run run = model::build_run(ready_twice(201));
    ASSERT_EQ(run.other_slices.size(), 3u);
    EXPECT_EQ(run.other_slices[0].processor, 2);
    EXPECT_EQ(run.other_tasks[run.other_slices[2].task].name, "kworker/2:1");

    capture::Capture per_thread = ready_twice(201);
    per_thread.every_processor_recorded = false;
    const model::Run unseen = model::build_run(std::move(per_thread));
    EXPECT_TRUE(unseen.main_thread->kept_waiting_by.empty());
    EXPECT_TRUE(unseen.other_slices.empty());

    // The BPF program's slices are only those in which a thread of the program waited: enough for
    // who kept it waiting, not for the page.
    capture::Capture by_the_program = ready_twice(201);
    by_the_program.every_processor_recorded = false;
    by_the_program.recorded_by_bpf = true;
    const model::Run while_waiting = model::build_run(std::move(by_the_program));
    EXPECT_EQ(while_waiting.main_thread->kept_waiting_by.size(), 2u);
    EXPECT_TRUE(while_waiting.other_slices.empty());
}

}  // namespace
