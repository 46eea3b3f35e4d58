// The views of a run made in the test, with no machine: what the text says of it, and its JSON read
// back into the same run, every form then the same.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "read_back.h"
#include "schedule.h"
#include "views.h"

namespace {

constexpr model::Nanoseconds ms = 1'000'000;

// A program of two threads: main waits twice on a futex and once for a child, the other is
// preempted at a tick; its output came in two pieces.
model::Run two_threads()
{
    model::Run run;
    run.command = {"/usr/bin/program", "--fast"};
    run.wall_ms = 100;
    run.reasons = {{}, {model::Why::futex, "", 1}, {model::Why::child, "", 2}, {model::Why::tick, "", 3}};
    run.stacks = {{}, {"futex_wait_queue"}, {"do_wait"}, {"asm_sysvec_apic_timer_interrupt"}};
    run.processes = {{10, 1, {"/usr/bin/program", "--fast"}, 0}};
    run.arrivals = {{20, 1}, {60, 2}};
    model::ThreadFigures main;
    main.id = 10;
    main.process = 10;
    main.name = "program";
    main.processors = {0, 1};
    main.slices = 4;
    main.timeline = model::Slices{{0, 10 * ms, 0, model::SliceEnd::waited, 1},
                                  {20 * ms, 30 * ms, 0, model::SliceEnd::waited, 1},
                                  {40 * ms, 50 * ms, 1, model::SliceEnd::waited, 2},
                                  {90 * ms, 95 * ms, 1, model::SliceEnd::exited, 0}};
    run.main_thread = main;
    model::ThreadFigures other = main;
    other.id = 11;
    other.name = "helper";
    other.slices = 2;
    other.timeline = model::Slices{{5 * ms, 15 * ms, 1, model::SliceEnd::preempted, 3},
                                   {16 * ms, 18 * ms, 1, model::SliceEnd::exited, 0}};
    run.threads.push_back(other);
    model::add_schedule_figures(run, run.wakers_unavailable.empty());
    return run;
}

class AShownRun : public testing::Test {
protected:
    std::string text_of(const model::Run &run) const
    {
        const views::ShownRun shown = views::read_run(run, account_, output_, head_, exercise::Profile::any_program);
        std::ostringstream out;
        views::write_run_text(account_, shown, views::SliceLimit(), out);
        return out.str();
    }
    std::string json_of(const model::Run &run) const
    {
        const views::ShownRun shown = views::read_run(run, account_, output_, head_, exercise::Profile::any_program);
        std::ostringstream out;
        views::write_json(account_, &shown, views::TurnLimit(), false, out);
        return out.str();
    }

    model::Run run_ = two_threads();
    exercise::Account account_;
    views::OutputSummary output_ = views::OutputSummary::recorded(12, false);
    std::string head_ = "one\ntwo\n";
};

TEST_F(AShownRun, SaysWhatItsThreadsWaitedForAndWhyTheyWerePreempted)
{
    const std::string text = text_of(run_);
    for (const char *said : {"Run: /usr/bin/program --fast",
                             "the threads waited 2 times on a futex (a lock or a condition variable) and 1 time "
                             "for a child process to end",
                             "Of the threads' 1 preemptions, 0 came as a thread gave way to a thread it had just "
                             "woken and 1 at a tick.",
                             "Timeline, all 6 slices in time order", "Output: 2 lines, 12 bytes, from 20.0 to 60.0 ms",
                             "The longest time a thread was off a processor was program's (thread 10): 40.0 ms, from "
                             "50.0 to 90.0 ms, waiting for a child process to end."}) {
        EXPECT_NE(text.find(said), std::string::npos) << said << " in\n" << text;
    }
}

TEST_F(AShownRun, IsReadBackFromItsJsonAsTheSameRun)
{
    const std::string json = json_of(run_);
    std::istringstream in(json);
    views::RunReadBack read;
    ASSERT_EQ(views::read_back(in, read), "");
    EXPECT_EQ(read.head, head_);
    EXPECT_EQ(read.output.bytes(), output_.bytes());
    EXPECT_EQ(json_of(read.run), json);
    EXPECT_EQ(text_of(read.run), text_of(run_));
}

// Each slice a complete event on its thread's track, why it ended in the words the text shows, each
// thread named.
TEST_F(AShownRun, IsWrittenAsTraceEventsOfEachSlice)
{
    const views::ShownRun shown = views::read_run(run_, account_, output_, head_, exercise::Profile::any_program);
    std::ostringstream out;
    views::write_trace_events(account_, shown, out);
    const nlohmann::json trace = nlohmann::json::parse(out.str());
    std::map<int, std::string> names;
    std::map<std::string, int> reasons;
    std::size_t slices = 0;
    for (const nlohmann::json &event : trace["traceEvents"]) {
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            names[event["tid"]] = event["args"]["name"];
        } else if (event["ph"] == "X" && event["cat"] == "slice") {
            ++slices;
            ++reasons[event["args"].value("reason", "")];
        }
    }
    EXPECT_EQ(slices, 6U);
    EXPECT_EQ(reasons, (std::map<std::string, int>{{"", 2}, {"child", 1}, {"futex", 2}, {"tick", 1}}));
    EXPECT_EQ(names[10], "program");
    EXPECT_EQ(names[11], "helper");
}

// A waking is an arrow from the waker's slice at that moment to the slice it began: none where the
// waker held no processor then, as after its timeline's end, which a viewer would leave unbound.
TEST_F(AShownRun, DrawsAWakingAsAnArrowOnlyFromASliceOfTheWakers)
{
    model::Run run = run_;
    run.main_thread->woken = {{1, 11, 12 * ms, 1}, {2, 11, 35 * ms, 1}};
    const views::ShownRun shown = views::read_run(run, account_, output_, head_, exercise::Profile::any_program);
    std::ostringstream out;
    views::write_trace_events(account_, shown, out);
    const nlohmann::json trace = nlohmann::json::parse(out.str());
    std::vector<nlohmann::json> arrows;
    for (const nlohmann::json &event : trace["traceEvents"]) {
        if (event["ph"] == "s" || event["ph"] == "f") {
            arrows.push_back(event);
        }
    }
    ASSERT_EQ(arrows.size(), 2U) << out.str();
    EXPECT_EQ(arrows[0]["tid"], 11);
    EXPECT_EQ(arrows[0]["ts"], 12000.0);
    EXPECT_EQ(arrows[1]["tid"], 10);
    EXPECT_EQ(arrows[1]["ts"], 20000.0);
}

// The exercise's words are the views' own: its futex is the stream's lock in the trace file, which a
// person reads, and "futex" in the JSON, which is read back.
TEST_F(AShownRun, OfTheExerciseNamesTheLockInItsWordsAndInTheJsonByItsId)
{
    const views::ShownRun shown = views::read_run(run_, account_, output_, head_, exercise::Profile::exercise);
    std::ostringstream trace;
    views::write_trace_events(account_, shown, trace);
    std::ostringstream json;
    views::write_json(account_, &shown, views::TurnLimit(), false, json);
    EXPECT_NE(trace.str().find("\"reason\":\"stream lock\""), std::string::npos);
    EXPECT_EQ(trace.str().find("\"reason\":\"futex\""), std::string::npos);
    EXPECT_NE(json.str().find("\"reason\":\"futex\""), std::string::npos);
    EXPECT_EQ(json.str().find("\"reason\":\"stream lock\""), std::string::npos);
}

}  // namespace
