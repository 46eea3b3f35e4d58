// transcript-report --run: the program run through a pipe or a console, traced, and the kernel's
// figures for each thread set beside the transcript's.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_programs.h"
#include "child_process.h"
#include "transcript.h"
#include "transcript_expectations.h"

namespace {

using nlohmann::json;

child::Finished report(std::vector<std::string> arguments, const std::vector<std::string> &prefix = {})
{
    arguments.insert(arguments.begin(), child::report_path());
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    return child::run(arguments);
}

json run_json(const std::vector<std::string> &arguments, const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> words{"--run", "--json", "--turns", "0"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const child::Finished finished = report(words, prefix);
    EXPECT_TRUE(json::accept(finished.output)) << finished.output.substr(0, 200) << finished.errors;
    json document = json::parse(finished.output, nullptr, false);
    if (document.is_discarded()) {
        document = json::object();
    }
    document["status"] = finished.status;
    return document;
}

std::vector<json> threads_of(const json &document)
{
    std::vector<json> threads{document["run"]["main_thread"]};
    for (const json &worker : document["workers"]) {
        threads.push_back(worker["kernel"]);
    }
    return threads;
}

double sum_of(const std::vector<json> &threads, const char *field)
{
    double sum = 0;
    for (const json &thread : threads) {
        sum += thread[field].get<double>();
    }
    return sum;
}

const char *output_name(const testing::TestParamInfo<std::string> &info)
{
    return info.param == "pipe" ? "Pipe" : "Console";
}

// Through a pipe or on a console, a whole run: every worker's figures, read as it ended on its own,
// and all of them together within what the kernel counted for the whole process.
class RunThrough : public testing::TestWithParam<std::string> {};

TEST_P(RunThrough, GivesEveryThreadsFiguresAndTheyAddUpToTheProcesss)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << "the thread sanitizer starts a thread of its own in the program, before worker 0, which the "
                    "n-th thread rule then takes for worker 0";
#endif
    const json document =
        run_json(GetParam() == "console" ? std::vector<std::string>{"--console"} : std::vector<std::string>{});
    ASSERT_TRUE(document.contains("run")) << document.dump(1);
    EXPECT_EQ(document["status"], 0);
    EXPECT_TRUE(document["sound"]);
    const json &run = document["run"];
    EXPECT_EQ(run["output"], GetParam());
    EXPECT_EQ(run["program"], THREAD_EXERCISE_PATH);
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_TRUE(run["tracing_unavailable"].is_null());
    EXPECT_GE(run["wall_ms"].get<double>(), SETTLE_DELAY_MS);

    for (const json &worker : document["workers"]) {
        EXPECT_TRUE(worker["complete"]) << worker.dump();
    }
    const std::vector<json> threads = threads_of(document);
    for (const json &thread : threads) {
        ASSERT_TRUE(thread.is_object()) << "a thread without figures:\n" << run.dump(1);
        EXPECT_TRUE(thread["ended_on_its_own"]);
        EXPECT_GT(thread["cpu_ms"].get<double>(), 0);
        EXPECT_GE(thread["slices"].get<std::uint64_t>(), 1u);
        EXPECT_LE(thread["slices"].get<std::uint64_t>(), thread["voluntary_switches"].get<std::uint64_t>() +
                                                             thread["involuntary_switches"].get<std::uint64_t>() + 1);
        EXPECT_FALSE(thread["processors"].empty());
        EXPECT_GE(thread["last_processor"].get<int>(), 0);
    }
    // Through a pipe a worker may print its whole run and end before the main thread pins it; then
    // it keeps the process's processors. A console's run is far too slow for that.
    if (child::processors_available({0})) {
        const json &unpinned = threads[0]["processors"];
        for (std::size_t worker = 1; worker < threads.size(); ++worker) {
            const json &processors = threads[worker]["processors"];
            if (GetParam() == "pipe" && processors == unpinned) {
                continue;
            }
            EXPECT_EQ(processors, json::array({0})) << "worker " << worker - 1;
            EXPECT_EQ(threads[worker]["last_processor"], 0) << "worker " << worker - 1;
        }
    }

    // Each thread's figures were read as it stopped at its exit, before the process's were added up:
    // they are a part of the whole, less only what each thread did on its way out of the kernel,
    // which on a loaded processor takes a few more switches.
    constexpr double most_left_out = 0.15;
    const json &process = run["process"];
    const double process_ms = process["user_ms"].get<double>() + process["system_ms"].get<double>();
    const double threads_ms = sum_of(threads, "cpu_ms");
    EXPECT_LE(threads_ms, process_ms + 1) << "milliseconds on a processor";
    EXPECT_GE(threads_ms, process_ms * (1 - most_left_out) - 5) << "milliseconds on a processor";
    for (const char *switches : {"voluntary_switches", "involuntary_switches"}) {
        const double whole = process[switches].get<double>();
        EXPECT_LE(sum_of(threads, switches), whole) << switches;
        EXPECT_GE(sum_of(threads, switches), whole * (1 - most_left_out) - 3.0 * static_cast<double>(threads.size()))
            << switches;
    }
}

INSTANTIATE_TEST_SUITE_P(Output, RunThrough, testing::Values(std::string("pipe"), std::string("console")), output_name);

TEST(RunOnProcessorsWithoutZero, LeavesTheWorkersOnTheProcesssOwn)
{
    if (!child::processors_available({1})) {
        GTEST_SKIP() << "needs processor 1, and the tests may not use it here";
    }
    const json document = run_json({}, {"/usr/bin/taskset", "-c", "1"});
    EXPECT_EQ(document["status"], 0);
    for (const json &worker : document["workers"]) {
        ASSERT_TRUE(worker["kernel"].is_object()) << document["run"].dump(1);
        EXPECT_EQ(worker["kernel"]["processors"], json::array({1}));
    }
}

TEST(RunAsText, SetsTheKernelsFiguresBesideTheTurnsAndSaysWhatTheyShow)
{
    const child::Finished finished = report({"--run", "--turns=3"});
    EXPECT_EQ(finished.status, 0) << finished.errors;
    const std::string &text = finished.output;
    EXPECT_NE(text.find("Turns (first 3 of "), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("\nRun: ") + THREAD_EXERCISE_PATH + ", output through a pipe, exit status 0, "),
              std::string::npos);
    EXPECT_NE(text.find("the n-th thread started is taken as worker n-1"), std::string::npos);
    for (const char *thread : {"\n  main ", "\n  worker 0 ", "\n  worker 4 "}) {
        EXPECT_NE(text.find(thread), std::string::npos) << thread;
    }
    EXPECT_NE(text.find("\nWhat the figures show:\n  Through a pipe, the workers were given the processor "),
              std::string::npos)
        << text;
}

TEST(RunSaved, KeepsTheTranscriptItGaveAnAccountOf)
{
    const std::string path = child::temporary_path("saved-run.txt");
    const json document = run_json({"--save", path});
    const transcript::Account saved = checked(child::read_file(path));
    expect_complete(saved);
    EXPECT_EQ(document["totals"]["lines"], saved.lines);
    EXPECT_EQ(document["totals"]["switches"], saved.switches);
}

TEST(RunOfAnotherProgram, GivesAnAccountWithProblemsAndTellsAThreadCutShortFromOneThatEnded)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << "the thread sanitizer starts a thread of its own in the program, before worker 0, which the "
                    "n-th thread rule then takes for worker 0";
#endif
    const json document = run_json({"--", THREAD_LEFT_RUNNING_PATH});
    EXPECT_EQ(document["status"], 1);
    EXPECT_FALSE(document["sound"]);
    EXPECT_EQ(document["run"]["exit_status"], 0);
    ASSERT_TRUE(document["run"]["main_thread"].is_object()) << document["run"].dump(1);
    EXPECT_TRUE(document["run"]["main_thread"]["ended_on_its_own"]);
    ASSERT_TRUE(document["workers"][0]["kernel"].is_object()) << document["run"].dump(1);
    EXPECT_FALSE(document["workers"][0]["kernel"]["ended_on_its_own"]);
    EXPECT_TRUE(document["workers"][1]["kernel"].is_null());
}

TEST(RunUnderAnotherTracer, GoesOnWithoutTheKernelsFiguresAndSaysWhy)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "needs strace";
    }
    const json document = run_json({}, {"/usr/bin/strace", "-f", "-o", "/dev/null"});
    EXPECT_EQ(document["status"], 0);
    EXPECT_TRUE(document["sound"]);
    const json &run = document["run"];
    ASSERT_TRUE(run["tracing_unavailable"].is_string()) << run.dump(1);
    EXPECT_NE(run["tracing_unavailable"].get<std::string>().find("another tracer"), std::string::npos);
    EXPECT_TRUE(run["main_thread"].is_null());
    for (const json &worker : document["workers"]) {
        EXPECT_TRUE(worker["kernel"].is_null());
    }
    EXPECT_GT(run["process"]["user_ms"].get<double>() + run["process"]["system_ms"].get<double>(), 0);
}

TEST(RunThatCannotStart, FailsWithStatusTwoAndAMessage)
{
    const child::Finished finished = report({"--run", "--", "/no/such/program"});
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.output, "");
    EXPECT_EQ(finished.errors, "transcript-report: cannot start /no/such/program: No such file or directory\n");
}

TEST(RunPastItsTimeout, IsKilledWithNothingLeftRunning)
{
    const std::string pid_file = child::temporary_path("timed-out.pid");
    const auto start = std::chrono::steady_clock::now();
    const child::Finished finished =
        report({"--run", "--timeout", "1", "--", "/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 60"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.output, "");
    EXPECT_NE(finished.errors.find("did not end within 1 second and was killed\n"), std::string::npos)
        << finished.errors;
    const pid_t pid = static_cast<pid_t>(std::stol(child::read_file(pid_file)));
    EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " is still there";
}

}  // namespace
