// transcript-report --run: the program run through a pipe or a console, traced, and the kernel's
// figures for each thread set beside the transcript's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_programs.h"
#include "child_process.h"
#include "kernel_gives.h"
#include "proc.h"
#include "sanitizer_threads.h"
#include "timeline_json.h"
#include "transcript.h"
#include "transcript_expectations.h"

namespace {

using nlohmann::json;

child::Finished report(std::vector<std::string> arguments, const std::vector<std::string> &prefix = {})
{
    arguments.insert(arguments.begin(), child::report_path());
    arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
    return child::run_report(arguments);
}

// The run's account as JSON, with no turns listed unless the arguments ask for them.
json run_json(const std::vector<std::string> &arguments, const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> words{"--run", "--json"};
    if (std::find(arguments.begin(), arguments.end(), "--turns") == arguments.end()) {
        words.insert(words.end(), {"--turns", "0"});
    }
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

// A thread's timeline is whole: it holds every slice the kernel counted from its start, and no gap.
// Only where the kernel itself dropped records, its rings overrun on a loaded machine, may a gap
// stand in for the slices it hides.
// A timeline with no gap holds no slice the kernel did not count from its start. It holds all but
// those the kernel counts after it has ended the thread's records in its exit path, a moment before
// the thread is gone: as many as the preemptions in that moment, which a loaded machine makes more
// of (measured here, 2 or 3 of the thread that ends the exercise's process, 6 under a loaded suite,
// and none of a worker; more where freeing the thread's memory takes long). RunTimeline checks that
// the slices' time is the kernel's.
void expect_the_kernels_count(const json &thread, const std::string &what)
{
    const std::size_t timeline = thread["timeline"].size();
    const std::uint64_t counted =
        thread["slices"].get<std::uint64_t>() - thread["slices_before_timeline"].get<std::uint64_t>();
#ifdef BUILT_WITH_SANITIZERS
    // Twice in some ten runs of the family helper built with AddressSanitizer, the timeline held
    // one slice more than the kernel's count; not yet explained, and not seen without it.
    EXPECT_LE(timeline, counted + 1) << what;
#else
    EXPECT_LE(timeline, counted) << what;
#endif
}

// A gap with no record lost stands only at a timeline's end: the kernel ended the thread's perf
// records on its way out, and counted slices after that.
void expect_whole_timeline(const json &thread, const std::string &what)
{
    ASSERT_TRUE(thread["timeline"].is_array()) << what;
    EXPECT_FALSE(thread["timeline"].empty()) << what;
    for (const json &gap : thread["gaps"]) {
        if (gap["records_lost"].get<std::uint64_t>() > 0) {
            continue;
        }
        EXPECT_EQ(gap, thread["gaps"].back()) << what << ": a gap with no record lost before the end, " << gap;
        EXPECT_GE(gap["start_ms"].get<double>(), thread["timeline"].back()["end_ms"].get<double>())
            << what << ": a slice after the gap at its end, " << gap;
        const std::uint64_t counted =
            thread["slices"].get<std::uint64_t>() - thread["slices_before_timeline"].get<std::uint64_t>();
        EXPECT_LT(thread["timeline"].size(), counted) << what << ": a gap at its end with no slice missing";
    }
    if (thread["gaps"].empty()) {
        expect_the_kernels_count(thread, what);
    }
}

// The main thread and the workers, each as run.threads has it, with its timeline.
std::vector<json> threads_of(const json &document)
{
    std::vector<json> threads{document["run"]["main_thread"]};
    for (const json &thread : document["run"]["threads"]) {
        if (!thread["worker"].is_null()) {
            threads.push_back(thread);
        }
    }
    return threads;
}

// The run's main thread, then every other thread in the order the program started them.
std::vector<json> every_thread(const json &run)
{
    std::vector<json> threads{run["main_thread"]};
    threads.insert(threads.end(), run["threads"].begin(), run["threads"].end());
    return threads;
}

// The text of the run `document` holds, read back from it with `options`, less the machine's own
// words: the names of the tasks outside the program that kept its threads waiting or woke them (a
// kworker's among them), and the processors their interrupts came on. What is left is the tool's
// and the program's.
std::string tools_own_words(const json &document, const std::string &name, std::vector<std::string> options = {})
{
    const std::string saved = child::temporary_path(name + ".json");
    std::ofstream(saved) << document.dump();
    options.insert(options.begin(), {"--from", saved});
    const child::Finished text = report(options);
    EXPECT_EQ(text.status, 0) << text.errors;
    std::string own_words = text.output;
    const auto erase = [&own_words](const std::string &words) {
        for (std::size_t at; !words.empty() && (at = own_words.find(words)) != std::string::npos;) {
            own_words.erase(at, words.size());
        }
    };
    std::set<pid_t> program;
    for (const json &process : document["run"]["processes"]) {
        program.insert(process["id"].get<pid_t>());
    }
    for (const json &thread : every_thread(document["run"])) {
        for (const char *others : {"kept_waiting_by", "woken_from_outside"}) {
            for (const json &task : thread[others]) {
                if (task.contains("interrupt_on")) {
                    erase("an interrupt on processor " + task["interrupt_on"].dump());
                } else if (program.count(task["pid"].get<pid_t>()) == 0) {
                    erase(task["process"].get<std::string>());
                    erase(task["name"].get<std::string>());
                }
            }
        }
    }
    return own_words;
}

// `bytes` of words that a compressor finds little to squeeze out of, the same on every run.
std::string words_to_compress(std::size_t bytes)
{
    std::string words;
    for (std::uint32_t word = 1; words.size() < bytes; word = word * 1103515245u + 12345u) {
        words.append(reinterpret_cast<const char *>(&word), sizeof word);
    }
    return words;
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
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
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

// The timeline of a whole run, started on some processors, through a pipe or on a console.
// Why each slice ended, from the kernel's stack sampled at each switch out, and who woke the thread
// after a wait: where the system allows the sampling, every slice that did not end at its thread's
// exit has a reason of the documented set, "other" naming its function, and every slice after a
// wait names a thread of the program or "elsewhere". The main thread's sleep ends a sleep; on a
// console, the workers wait for the stream's lock or for the terminal, and hand it on.
using child::Given;
using child::Recorded;

class RunReasons : public Given<testing::TestWithParam<std::string>, Recorded::reasons, Recorded::wakers> {};

TEST_P(RunReasons, NameWhyEverySliceEndedFromTheKernelsStack)
{
    const std::set<std::string> documented{"futex",        "pipe",       "terminal",   "poll",         "sleep",
                                           "input",        "pin",        "page_fault", "tracer",       "tick",
                                           "woke_another", "exit",       "other",      "output",       "socket",
                                           "file",         "disk",       "fsync",      "signal",       "memory",
                                           "yield",        "reschedule", "waking",     "cond_resched", "interrupt"};
    const json document = run_json(GetParam() == "console" ? std::vector<std::string>{"--console", "--stacks"}
                                                           : std::vector<std::string>{"--stacks"});
    const json &run = document["run"];
    ASSERT_TRUE(run["reasons_unavailable"].is_null()) << run["reasons_unavailable"];
    // Each reason is read from its slice's stack, which --stacks gives by number.
    const json &stacks = run["stacks"];
    ASSERT_TRUE(stacks.is_array() && !stacks.empty());
    const std::map<std::string, std::string> read_from{{"futex", "futex_wait"},
                                                       {"output", "_write"},
                                                       {"yield", "sched_yield"},
                                                       {"reschedule", "reschedule_ipi"},
                                                       {"cond_resched", "cond_resched"},
                                                       {"terminal", "tty_write"},
                                                       {"sleep", "nanosleep"},
                                                       {"input", "_read"},
                                                       {"pin", "set_cpus_allowed"},
                                                       {"page_fault", "fault"},
                                                       {"tracer", "ptrace_stop"},
                                                       {"tick", "timer_interrupt"},
                                                       {"exit", "exit"}};
    const auto expect_read_from_its_stack = [&](const json &slice) {
        ASSERT_TRUE(slice.contains("stack")) << slice.dump();
        const json &stack = stacks.at(slice["stack"].get<std::size_t>());
        ASSERT_FALSE(stack.empty()) << slice.dump();
        const std::string reason = slice["reason"];
        const std::string wanted = reason == "other"              ? slice["function"].get<std::string>()
                                   : read_from.count(reason) != 0 ? read_from.at(reason)
                                                                  : "";
        EXPECT_TRUE(std::any_of(
            stack.begin(), stack.end(),
            [&](const json &function) { return function.get<std::string>().find(wanted) != std::string::npos; }))
            << slice.dump() << " from " << stack.dump();
    };
    std::map<std::string, std::size_t> worker_waits;
    const std::vector<json> threads = threads_of(document);
    // Who woke a thread after each wait: a thread of the program, by its part in the exercise, or
    // elsewhere.
    std::set<std::string> names{"main", "elsewhere"};
    for (const json &thread : run["threads"]) {
        names.insert(thread["role"].get<std::string>());
    }
    ASSERT_TRUE(run["wakers_unavailable"].is_null()) << run["wakers_unavailable"];
    std::size_t woken_by_a_worker = 0;
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
        const json &timeline = threads[thread]["timeline"];
        for (std::size_t at = 1; at < timeline.size(); ++at) {
            if (timeline[at - 1]["ended_by"] == "waited") {
                ASSERT_TRUE(timeline[at].contains("woken_by")) << "thread " << thread << ": " << timeline[at].dump();
                const std::string waker = timeline[at]["woken_by"];
                EXPECT_EQ(names.count(waker), 1u) << waker;
                if (timeline[at].contains("woken_ms")) {
                    EXPECT_GE(timeline[at]["woken_ms"].get<double>(), timeline[at - 1]["end_ms"].get<double>());
                    EXPECT_LE(timeline[at]["woken_ms"].get<double>(), timeline[at]["start_ms"].get<double>());
                }
                if (thread > 0 && waker.rfind("worker ", 0) == 0) {
                    ++woken_by_a_worker;
                }
            }
        }
        for (const json &slice : threads[thread]["timeline"]) {
            if (slice["ended_by"] == "exited") {
                continue;
            }
            ASSERT_TRUE(slice.contains("reason")) << "thread " << thread << ": " << slice.dump();
            const std::string reason = slice["reason"];
            EXPECT_EQ(documented.count(reason), 1u) << reason;
            EXPECT_EQ(reason == "other", slice.contains("function")) << slice.dump();
            expect_read_from_its_stack(slice);
            if (thread > 0 && slice["ended_by"] == "waited") {
                ++worker_waits[reason];
            }
        }
    }
    // The slice before the main thread's first time off a processor as long as its sleep ended in
    // the sleep. (On a loaded machine its wait for the input, later, may be longer still.)
    const json &main = threads[0]["timeline"];
    std::size_t before_sleep = 0;
    while (before_sleep + 1 < main.size() &&
           main[before_sleep + 1]["start_ms"].get<double>() - main[before_sleep]["end_ms"].get<double>() <
               SETTLE_DELAY_MS - 10.0) {
        ++before_sleep;
    }
    ASSERT_LT(before_sleep + 1, main.size()) << "the main thread was never off a processor for its sleep";
    EXPECT_EQ(main[before_sleep]["reason"], "sleep") << main[before_sleep].dump();
    // The program's input is read once, by the main thread, for its one character.
    std::size_t input_waits = 0;
    for (const json &slice : main) {
        input_waits += slice.value("reason", "") == "input" ? 1U : 0U;
    }
    EXPECT_GE(input_waits, 1u);
    EXPECT_EQ(worker_waits["input"], 0u) << json(worker_waits).dump();
    if (GetParam() == "console") {
        std::size_t all = 0;
        for (const auto &[reason, count] : worker_waits) {
            all += count;
        }
        EXPECT_GT(2 * (worker_waits["futex"] + worker_waits["output"]), all) << json(worker_waits).dump();
        // The stream's lock is handed from worker to worker, and the text says so.
        EXPECT_GT(woken_by_a_worker, 0u);
        // A thread that gave way to a thread it had woken: the next slice on its processor is that
        // thread's, and names it as the waker. Every thread of the run, by the name the run gives it.
        std::vector<const json *> all_threads{&run["main_thread"]};
        for (const json &thread : run["threads"]) {
            all_threads.push_back(&thread);
        }
        const auto name_of = [&](std::size_t thread) { return (*all_threads[thread])["role"].get<std::string>(); };
        std::map<int, std::map<double, std::pair<std::size_t, const json *>>> starts;  // by processor
        for (std::size_t thread = 0; thread < all_threads.size(); ++thread) {
            for (const json &slice : (*all_threads[thread])["timeline"]) {
                starts[slice["processor"].get<int>()].emplace(slice["start_ms"].get<double>(),
                                                              std::make_pair(thread, &slice));
            }
        }
        std::size_t gave_way = 0;
        for (std::size_t thread = 0; thread < all_threads.size(); ++thread) {
            for (const json &slice : (*all_threads[thread])["timeline"]) {
                if (slice.value("reason", "") != "woke_another") {
                    continue;
                }
                ++gave_way;
                const auto &there = starts[slice["processor"].get<int>()];
                const auto next = there.lower_bound(slice["end_ms"].get<double>());
                ASSERT_NE(next, there.end()) << slice.dump();
                EXPECT_NE(next->second.first, thread) << slice.dump();
                EXPECT_EQ(next->second.second->value("woken_by", ""), name_of(thread))
                    << slice.dump() << " then " << next->second.second->dump();
            }
        }
        EXPECT_GT(gave_way, 0u);
        const child::Finished text = report({"--run", "--console", "--turns", "0"});
        EXPECT_NE(text.output.find("ended at another worker's waking, the lock handed on: first, worker "),
                  std::string::npos)
            << text.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Output, RunReasons, testing::Values(std::string("pipe"), std::string("console")), output_name);

// Each stack of the slices of `document` that ended for `reason`, by how many did.
std::map<json, std::size_t> stacks_ending(const json &document, const std::string &reason)
{
    const json &run = document["run"];
    std::map<json, std::size_t> counted;
    for (const json &thread : run["threads"]) {
        for (const json &slice : thread["timeline"]) {
            if (slice.value("reason", "") == reason && slice.contains("stack")) {
                ++counted[run["stacks"].at(slice["stack"].get<std::size_t>())];
            }
        }
    }
    return counted;
}

std::string listed(const std::map<json, std::size_t> &counted)
{
    std::string text;
    for (const auto &[stack, times] : counted) {
        text += std::to_string(times) + " " + stack.dump() + "\n";
    }
    return text;
}

json most_common(const std::map<json, std::size_t> &counted)
{
    return std::max_element(counted.begin(), counted.end(),
                            [](const auto &a, const auto &b) { return a.second < b.second; })
        ->first;
}

using RunStacksOfABpfProgram = Given<testing::Test, Recorded::reasons>;

// Where this user may load it, a BPF program records the threads and takes the kernel's stacks:
// the same stacks as the context-switch event samples where every processor is recorded, and so
// the same reasons. A yield and a preemption on the way back from the tick of a thread's own code
// always have the same stack, which it takes once and gives to each like it. Threads yielding on
// one processor; and a shell's child, a compressor's two threads sharing processor 1, preempted by
// the tick: its stacks too, as the program follows the processes started from the one it began
// with.
TEST_F(RunStacksOfABpfProgram, AreThoseTheContextSwitchEventSamples)
{
    constexpr const char *xz = "/usr/bin/xz";
    if (access(xz, X_OK) != 0 || !child::processors_available({1})) {
        GTEST_SKIP() << "needs xz, from xz-utils, and processor 1";
    }
    const std::string input = words_to_compress(6u << 20);
    const std::string compressing = std::string("taskset -c 1 ") + xz + " -T2 -0 -c >/dev/null";
    // The run's JSON, with its stacks, recorded as `how` asks, `program` given `input`.
    const auto recorded = [&](const std::vector<std::string> &how, const std::vector<std::string> &program,
                              const std::string &input_given = "") {
        std::vector<std::string> arguments{child::report_path(), "--run", "--json", "--turns", "0", "--stacks"};
        arguments.insert(arguments.end(), how.begin(), how.end());
        arguments.push_back("--");
        arguments.insert(arguments.end(), program.begin(), program.end());
        const child::Finished finished = child::run_report(arguments, input_given);
        EXPECT_EQ(finished.status, 0) << finished.errors;
        const json document = json::parse(finished.output, nullptr, false);
        EXPECT_TRUE(document.is_object()) << finished.output.substr(0, 300) << finished.errors;
        return document.is_object() ? document : json{{"run", json::object()}};
    };
    const std::vector<std::string> yielding{YIELDING_THREADS_PATH, "4", "200"};
    const json by_bpf = recorded({}, yielding);
    if (by_bpf["run"]["stacks_taken_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program: its stacks were taken by "
                     << by_bpf["run"]["stacks_taken_by"];
    }
    EXPECT_EQ(by_bpf["run"]["recorded_by"], "bpf_program");
    const json sampled = recorded({"--every-processor"}, yielding);
    ASSERT_EQ(sampled["run"]["stacks_taken_by"], "context_switch_samples");
    EXPECT_EQ(sampled["run"]["recorded_by"], "perf_events");
    const std::map<json, std::size_t> yields = stacks_ending(by_bpf, "yield");
    const std::map<json, std::size_t> sampled_yields = stacks_ending(sampled, "yield");
    ASSERT_FALSE(yields.empty());
    ASSERT_FALSE(sampled_yields.empty());
    EXPECT_EQ(most_common(yields), most_common(sampled_yields)) << listed(yields) << "against\n"
                                                                << listed(sampled_yields);
    EXPECT_NE(most_common(yields).dump().find("sched_yield"), std::string::npos) << most_common(yields);

    const std::vector<std::string> compressor{"/bin/sh", "-c", compressing};
    const json ticked_by_bpf = recorded({}, compressor, input);
    const json ticked_sampled = recorded({"--every-processor"}, compressor, input);
    ASSERT_EQ(ticked_by_bpf["run"]["stacks_taken_by"], "bpf_program");
    const std::map<json, std::size_t> ticks = stacks_ending(ticked_by_bpf, "tick");
    const std::map<json, std::size_t> sampled_ticks = stacks_ending(ticked_sampled, "tick");
    ASSERT_FALSE(ticks.empty()) << "no tick preempted xz's threads";
    ASSERT_FALSE(sampled_ticks.empty()) << "no tick preempted xz's threads";
    EXPECT_EQ(sampled_ticks.count(most_common(ticks)), 1u) << most_common(ticks) << " among\n" << listed(sampled_ticks);
    // Every slice of xz's threads, in the shell's child, has its stack and its reason.
    std::size_t of_xz = 0;
    for (const json &thread : ticked_by_bpf["run"]["threads"]) {
        if (thread["name"] != "xz") {
            continue;
        }
        for (const json &slice : thread["timeline"]) {
            of_xz += 1;
            if (slice["ended_by"] != "exited") {
                EXPECT_TRUE(slice.contains("stack") && slice.contains("reason")) << slice.dump();
            }
        }
    }
    EXPECT_GT(of_xz, 0u);
}

// Where a filter refuses bpf(2), the context-switch event samples the stacks instead, and every
// slice still has its reason: the yields theirs, from the same stack.
TEST_F(RunStacksOfABpfProgram, AreSampledWhereAFilterRefusesBpf)
{
    const std::vector<std::string> yielding{"--stacks", "--", YIELDING_THREADS_PATH, "4", "100"};
    const json refused = run_json(yielding, {REFUSING_PATH, "bpf"});
    const json &run = refused["run"];
    ASSERT_EQ(refused["status"], 0) << refused.dump().substr(0, 500);
    ASSERT_TRUE(run["reasons_unavailable"].is_null()) << run["reasons_unavailable"];
    EXPECT_EQ(run["stacks_taken_by"], "context_switch_samples");
    EXPECT_EQ(run["recorded_by"], "perf_events");
    const std::map<json, std::size_t> yields = stacks_ending(refused, "yield");
    ASSERT_FALSE(yields.empty());
    EXPECT_NE(most_common(yields).dump().find("sched_yield"), std::string::npos) << listed(yields);
}

// The BPF program writes into rings of its own, and needs no perf event: where a filter refuses
// perf_event_open(2), it records the run all the same.
TEST_F(RunStacksOfABpfProgram, NeedNoPerfEventsWhereAFilterRefusesThem)
{
    const std::vector<std::string> yielding{"--", YIELDING_THREADS_PATH, "4", "100"};
    if (run_json(yielding)["run"]["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program";
    }
    const json refused = run_json(yielding, {REFUSING_PATH, "perf_event_open"});
    const json &run = refused["run"];
    ASSERT_EQ(refused["status"], 0) << refused.dump().substr(0, 500);
    EXPECT_EQ(run["recorded_by"], "bpf_program");
    EXPECT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    EXPECT_TRUE(run["reasons_unavailable"].is_null()) << run["reasons_unavailable"];
    std::size_t with_a_timeline = 0;
    for (const json &thread : run["threads"]) {
        with_a_timeline += thread["timeline"].is_array() && !thread["timeline"].empty() ? 1U : 0U;
    }
    EXPECT_GE(with_a_timeline, 4u) << run["threads"].dump().substr(0, 1000);
}

// A reader slow from the start, as transcript-report is when it is stopped for 10 ms in every 11:
// the pipe fills, and the worker holding the stream's lock waits to write its output while the others wait
// for the lock: nearly every wait is one of the two. Without it, through a pipe no worker waits for
// the pipe at all.
using RunReasonsThroughAPipe = Given<testing::Test, Recorded::reasons>;

TEST_F(RunReasonsThroughAPipe, WithASlowReaderAreThePipeAndTheLockItHolds)
{
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
    const std::string account = child::temporary_path("slow-reader.json");
    child::Descriptor nowhere = child::open_file("/dev/null", O_WRONLY);
    child::Launch launch(-1, nowhere.get(), {"--run", "--json", "--turns", "0", "-o", account});
    launch.program = {child::report_path()};
    child::Program tool(launch);
    while (tool.running()) {
        kill(tool.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(tool.pid(), SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(tool.wait(), 0);
    const json document = json::parse(child::read_file(account), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    ASSERT_TRUE(document["run"]["reasons_unavailable"].is_null()) << document["run"]["reasons_unavailable"];
    std::map<std::string, std::size_t> worker_waits;
    std::size_t all = 0;
    const std::vector<json> threads = threads_of(document);
    for (std::size_t worker = 1; worker < threads.size(); ++worker) {
        for (const json &slice : threads[worker]["timeline"]) {
            if (slice["ended_by"] == "waited") {
                ++worker_waits[slice["reason"].get<std::string>()];
                ++all;
            }
        }
    }
    // All but a few of them, such as a page fault now and then, and each worker's stop for the
    // tracer at its exit.
    EXPECT_GT(worker_waits["output"], 0u);
    EXPECT_GT(worker_waits["futex"], 0u);
    const std::size_t exit_stops = std::min(worker_waits["tracer"], threads.size() - 1);
    EXPECT_LE(all - exit_stops - (worker_waits["output"] + worker_waits["futex"]), all / 10)
        << json(worker_waits).dump();
}

const std::vector<std::string> &unprivileged = child::as_an_unprivileged_user();

// Why an unprivileged user cannot run the tool on the programs here with what the test `needed`
// the kernel to give that user, or "".
std::string unprivileged_cannot_run(const std::vector<std::string> &programs,
                                    std::initializer_list<Recorded> needed = {})
{
    if (geteuid() != 0) {
        return "needs root, to run the tool as an unprivileged user";
    }
    if (capture::proc::perf_event_paranoid() < 2) {
        return "needs kernel.perf_event_paranoid at the upstream default of 2 or above, where it is " +
               std::to_string(capture::proc::perf_event_paranoid());
    }
    for (const std::string &program : programs) {
        std::vector<std::string> reach = unprivileged;
        reach.insert(reach.end(), {"/usr/bin/test", "-x", program});
        if (child::run(reach).status != 0) {
            return "an unprivileged user cannot reach " + program + ", as in a build under /root";
        }
    }
    for (Recorded what : needed) {
        if (std::string why = child::missing_for(child::User::unprivileged, what); !why.empty()) {
            return why;
        }
    }
    return "";
}

// Where the system does not allow the sampling, as for an unprivileged user at the upstream
// default, the run goes on and says why the slices have no reasons of the kernel's stacks, and what
// would allow them: only a slice whose wait was sampled has a reason, from where its thread slept;
// and none without the samples.
TEST(RunAsAnUnprivilegedUser, HasReasonsOnlyForTheWaitsSampledNorWakersAndSaysWhatWouldAllowThem)
{
    if (const std::string why =
            unprivileged_cannot_run({child::report_path(), THREAD_EXERCISE_PATH}, {Recorded::timeline});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const json document = run_json({}, unprivileged);
    const json &run = document["run"];
    ASSERT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    ASSERT_TRUE(run["reasons_unavailable"].is_string());
    const std::string why = run["reasons_unavailable"];
    for (const char *named : {"kernel.perf_event_paranoid is ", "root", "CAP_PERFMON", "1 or lower"}) {
        EXPECT_NE(why.find(named), std::string::npos) << named << " in: " << why;
    }
    ASSERT_TRUE(run["wakers_unavailable"].is_string());
    EXPECT_TRUE(run["reasons_from_wait_sites"]);
    std::size_t with_a_reason = 0;
    for (const json &thread : every_thread(run)) {
        std::set<std::size_t> sampled;
        for (const json &wait : thread["sampled_waits"]) {
            if (!wait["after_slice"].is_null()) {
                sampled.insert(wait["after_slice"].get<std::size_t>());
            }
        }
        const json &timeline = thread["timeline"];
        for (std::size_t at = 0; at < timeline.size(); ++at) {
            const bool expected = sampled.count(at) != 0 && timeline[at]["ended_by"] == "waited";
            EXPECT_EQ(timeline[at].contains("reason"), expected) << timeline[at].dump();
            EXPECT_FALSE(timeline[at].contains("woken_by")) << timeline[at].dump();
            with_a_reason += expected ? 1 : 0;
        }
    }
    // The settle delay at least.
    EXPECT_GE(with_a_reason, 1u);

    const json unsampled = run_json({"--wait-samples", "0"}, unprivileged);
    EXPECT_FALSE(unsampled["run"]["reasons_from_wait_sites"]);
    for (const json &thread : every_thread(unsampled["run"])) {
        for (const json &slice : thread["timeline"]) {
            EXPECT_FALSE(slice.contains("reason")) << slice.dump();
        }
    }
}

// Where the kernel gives an unprivileged user no switch records, as at kernel.perf_event_paranoid 3
// (Debian's own kernel), the run goes on without a timeline and says what would allow one; the
// samples of the waiting threads still stand, each thread's processor time read at every look.
// Where the kernel gives them, a filter refusing perf_event_open stands in for the setting.
TEST(RunAsAnUnprivilegedUser, WithoutSwitchRecordsHasTheSampledAccountAndSaysWhatWouldAllowATimeline)
{
    if (const std::string why = unprivileged_cannot_run({child::report_path(), THREAD_EXERCISE_PATH, REFUSING_PATH});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool refused_by_the_setting = capture::proc::perf_event_paranoid() > capture::paranoid_allowing_own_processes;
    std::vector<std::string> as_nobody = unprivileged;
    if (!refused_by_the_setting) {
        as_nobody.insert(as_nobody.end(), {REFUSING_PATH, "perf_event_open"});
    }
    const json document = run_json({}, as_nobody);
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 500);
    const json &run = document["run"];
    ASSERT_TRUE(run["timeline_unavailable"].is_string()) << run["timeline_unavailable"];
    const std::string why = run["timeline_unavailable"];
    const std::vector<std::string> said =
        refused_by_the_setting ? std::vector<std::string>{"kernel.perf_event_paranoid is " +
                                                              std::to_string(capture::proc::perf_event_paranoid()),
                                                          "(sysctl kernel.perf_event_paranoid=2)", "CAP_PERFMON"}
                               : std::vector<std::string>{"a seccomp filter"};
    for (const std::string &named : said) {
        EXPECT_NE(why.find(named), std::string::npos) << named << " in: " << why;
    }
    EXPECT_TRUE(run["reasons_unavailable"].is_string());
    EXPECT_TRUE(run["wakers_unavailable"].is_string());
    EXPECT_TRUE(run["wait_sites_unavailable"].is_null()) << run["wait_sites_unavailable"];
    for (const json &thread : every_thread(run)) {
        EXPECT_TRUE(thread["timeline"].empty()) << thread["name"];
        EXPECT_TRUE(thread["sampled_waits"].empty()) << thread["name"];
    }
    // The settle delay: the main thread found asleep in it, and looked at all its two seconds. How
    // many looks the sampler gets in them is the machine's: under emulation, a quarter of them.
    const json &main = run["main_thread"];
    const bool asleep = std::any_of(main["wait_sites"].begin(), main["wait_sites"].end(), [&](const json &site) {
        return run["wait_sites"][site["site"].get<std::size_t>()]["syscall"] == "clock_nanosleep";
    });
    EXPECT_TRUE(asleep) << main["wait_sites"];
    const json &steps = main["sampled_processor_time"];
    ASSERT_FALSE(steps.empty());
    EXPECT_GT(steps.back()[1].get<double>() - steps.front()[0].get<double>(), 1000.0);
}

// The critical path of programs whose path is known by construction (helpers/critical_chain.cpp):
// it adds up to the run's wall time, from the start to the end, through the threads that handed the
// work on and not the one that worked beside them.
json share_on_the_path(const json &run, const std::string &name)
{
    for (const json &thread : every_thread(run)) {
        if (thread["name"] == name) {
            for (const json &share : run["critical_path"]["shares"]) {
                if (share["tid"] == thread["tid"]) {
                    return share;
                }
            }
            return json{{"ms", 0.0}, {"running_ms", 0.0}};
        }
    }
    ADD_FAILURE() << "no thread is named " << name;
    return json{{"ms", 0.0}, {"running_ms", 0.0}};
}

// Whole: from the start to the end, each segment where the one before it ended.
void expect_a_whole_path(const json &run)
{
    const json &path = run["critical_path"];
    ASSERT_TRUE(path.is_object()) << run.dump().substr(0, 400);
    EXPECT_TRUE(path["incomplete"].is_null()) << path["incomplete"];
    double reached = 0;
    for (const json &segment : path["segments"]) {
        EXPECT_NEAR(segment["from_ms"].get<double>(), reached, 1e-6) << segment;
        reached = segment["to_ms"];
    }
    EXPECT_NEAR(reached, run["wall_ms"].get<double>(), 1e-3);
    EXPECT_NEAR(path["ms"].get<double>(), run["wall_ms"].get<double>(), 1e-3);
}

// Each stage's 40 ms of work, and main's last 20, measured in processor time, so on the path in
// full however loaded the machine; a millisecond is left for the moments either side of a hand-off.
constexpr double stage_ms = 39;
constexpr double main_work_ms = 19;

using RunCriticalPath = Given<testing::Test, Recorded::timeline, Recorded::reasons, Recorded::wakers>;

// Where the kernel lost switch records of the run, as on a loaded machine under a sanitizer, the
// path rightly stops at them, and the delays and who held the processors are not whole: a test of
// them has nothing to hold. Why, or "".
std::string records_lost_of(const json &run)
{
    const std::uint64_t lost = run["lost_switch_records"];
    return lost == 0 ? ""
                     : "the kernel lost " + std::to_string(lost) + " switch records of the run, on a machine this busy";
}

TEST_F(RunCriticalPath, RunsThroughEachHandOffOfAChainOfThreadsAndNotTheThreadBesideThem)
{
    const json document = run_json({"--", CRITICAL_CHAIN_PATH});
    const json &run = document["run"];
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_a_whole_path(run);
    EXPECT_GE(share_on_the_path(run, "stage-1")["running_ms"].get<double>(), stage_ms);
    EXPECT_GE(share_on_the_path(run, "stage-2")["running_ms"].get<double>(), stage_ms);
    EXPECT_GE(share_on_the_path(run, run["main_thread"]["name"])["running_ms"].get<double>(), main_work_ms);
    EXPECT_LT(share_on_the_path(run, "beside")["ms"].get<double>(), 5.0) << run["critical_path"]["shares"];
}

// The account ends with where the time went: the critical path's largest share as its table gives
// it, the longest wait of the wait sites' table and its site, and what to look at next.
TEST_F(RunCriticalPath, EndsTheAccountWithWhereTheTimeWent)
{
    const child::Finished finished = report({"--run", "--slices", "0", "--", CRITICAL_CHAIN_PATH});
    ASSERT_EQ(finished.status, 0) << finished.errors;
    const std::string text = finished.output + finished.errors;
    const std::size_t conclusion = text.find("\nIn short:\n");
    ASSERT_NE(conclusion, std::string::npos) << text;
    EXPECT_GT(conclusion, text.find("\nWhat the figures show:\n")) << text;
    const std::string said = text.substr(conclusion);
    std::smatch path;
    ASSERT_TRUE(std::regex_search(
        text, path,
        std::regex(
            R"(Critical path: ([\d.]+) ms.*\n.*\n.*on the path.*\n  (\S+ \d+) +([\d.]+) +([\d.]+) +([\d.]+) +([\d.]+)\n)")))
        << text;
    const double largest_ms = std::stod(path[3]);
    const double running = std::stod(path[4]);
    const double ready = std::stod(path[5]);
    const double waiting = std::stod(path[6]);
    const std::string most = running >= std::max(ready, waiting) ? "running"
                             : ready >= waiting                  ? "ready for a processor"
                                                                 : "waiting";
    std::smatch share;
    ASSERT_TRUE(std::regex_search(
        said, share,
        std::regex(
            R"(\n  The time went to (\S+ \d+): ([\d.]+) of the critical path's ([\d.]+) ms \((\d+)%\), most of it ([a-z ]+)\.\n)")))
        << said;
    EXPECT_EQ(share[5], most) << said;
    EXPECT_EQ(share[1], path[2]) << said;
    EXPECT_NEAR(std::stod(share[2]), largest_ms, 0.05) << said;
    EXPECT_EQ(share[3], path[1]) << said;
    EXPECT_NEAR(std::stod(share[4]), 100 * largest_ms / std::stod(path[1]), 0.5) << said;
#ifndef BUILT_WITH_SANITIZERS
    // A sanitizer's own thread may wait longest, and AddressSanitizer's interceptors end the stacks
    // short of chain(): the longest wait is the chain's read only without them.
    std::smatch site;
    ASSERT_TRUE(std::regex_search(
        text, site,
        std::regex(R"(\n  (critical_chain \d+) +([\d.]+) +\d+  read +read +chain \(critical_chain\.cpp:(\d+)\))")))
        << text;
    EXPECT_NE(said.find("\n  The longest wait was " + site[1].str() + "'s: " + site[2].str() +
                        " ms waiting on read in read(), at chain (critical_chain.cpp:" + site[3].str() + ").\n"),
              std::string::npos)
        << said;
#endif
    EXPECT_NE(said.find("\n  Next: --html PAGE draws the run, --folded FILE gives its waits to a flame graph;"),
              std::string::npos)
        << said;
    // Three or four lines, the last of them the account's.
    EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 6) << said;
}

// A compressor's main thread hands its work to two others and does next to nothing itself, which
// the conclusion says, naming it.
TEST_F(RunCriticalPath, NamesTheThreadsThatDidNextToNothing)
{
    if (access("/usr/bin/xz", X_OK) != 0) {
        GTEST_SKIP() << "needs xz, from xz-utils";
    }
    const std::string path = child::temporary_path("words.txt");
    std::ofstream(path, std::ios::binary) << words_to_compress(16u << 20);
    const child::Finished finished =
        report({"--run", "--json", "--turns", "0", "--", "/usr/bin/xz", "-T2", "-k", "-f", path});
    ASSERT_EQ(finished.status, 0) << finished.errors;
    const json run = json::parse(finished.output)["run"];
    const std::vector<json> threads = every_thread(run);
    double busiest_ms = 0;
    for (const json &thread : threads) {
        busiest_ms = std::max(busiest_ms, thread["cpu_ms"].get<double>());
    }
    std::size_t idle = 0;
    for (const json &thread : threads) {
        idle += thread["cpu_ms"].get<double>() < busiest_ms / 100 ? 1U : 0U;
    }
    const std::string json_path = path + ".json";
    std::ofstream(json_path, std::ios::binary) << finished.output;
    const child::Finished text = report({"--from", json_path, "--slices", "0"});
    const std::string said = text.output + text.errors;
    if (idle == 0) {
        EXPECT_EQ(said.find(" did next to nothing"), std::string::npos) << said;
        return;
    }
    EXPECT_NE(said.find(std::to_string(idle) + " of the " + std::to_string(threads.size()) +
                        " threads did next to nothing, under 1% of the busiest one's processor time: "),
              std::string::npos)
        << said;
}

TEST_F(RunCriticalPath, RunsThroughTheChildAProcessWaitedFor)
{
    const json document = run_json({"--", CRITICAL_CHAIN_PATH, "child"});
    const json &run = document["run"];
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_a_whole_path(run);
    ASSERT_EQ(run["processes"].size(), 2u);
    const json &child = run["processes"][1];
    double child_running = 0;
    for (const json &share : run["critical_path"]["shares"]) {
        if (share["tid"] == child["id"]) {
            child_running = share["running_ms"];
        }
    }
    EXPECT_GE(child_running, stage_ms) << run["critical_path"]["shares"];
    EXPECT_GE(share_on_the_path(run, run["main_thread"]["name"])["running_ms"].get<double>(), main_work_ms);
}

// Repeated, each thread's share of the path is a figure of each run, none for one off the path.
TEST_F(RunCriticalPath, IsEachThreadsShareAsAFigureOfRepeatedRuns)
{
    const json repeated = json::parse(report({"--run", "--repeat", "2", "--json", "--", CRITICAL_CHAIN_PATH}).output);
    const json &summary = repeated["summary"]["own output"];
    for (const char *figure : {"critical path, ms", "stage-1 #1: on the path, ms", "stage-2 #1: on the path, ms",
                               "beside #1: on the path, ms"}) {
        ASSERT_TRUE(summary.contains(figure)) << figure << " in " << summary.dump().substr(0, 1000);
        EXPECT_EQ(summary[figure]["runs"], 2) << figure;
    }
    EXPECT_GE(summary["stage-1 #1: on the path, ms"]["min"].get<double>(), stage_ms);
    EXPECT_GE(summary["stage-2 #1: on the path, ms"]["min"].get<double>(), stage_ms);
    EXPECT_LT(summary["beside #1: on the path, ms"]["max"].get<double>(), 5.0);
}

// The exercise's path: the launch, then the settle delay, which a timer ends, and the read.
TEST_F(RunCriticalPath, OfTheExerciseHoldsTheSettleDelay)
{
    const json document = run_json({});
    const json &run = document["run"];
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_a_whole_path(run);
    const auto settle = std::find_if(
        run["critical_path"]["segments"].begin(), run["critical_path"]["segments"].end(), [&](const json &segment) {
            return segment["tid"] == run["main_thread"]["tid"] && segment["state"] == "waiting" &&
                   segment["reason"] == "sleep" &&
                   segment["to_ms"].get<double>() - segment["from_ms"].get<double>() > 1900;
        });
    EXPECT_NE(settle, run["critical_path"]["segments"].end()) << run["critical_path"]["shares"];
}

#ifdef BUILT_WITH_THREAD_SANITIZER
constexpr const char *thread_sanitizer_runs_last =
    "ThreadSanitizer's own thread in the program runs last, killed as the process ends, and without the wakings "
    "nothing says who ended its wait, where the path then stops";
#endif

// Unprivileged, a process waiting for its child is seen to as the child ends, and the path goes
// on in the child, whole from the start to the end.
TEST(RunCriticalPathUnprivileged, RunsThroughTheChildAProcessWaitedFor)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << thread_sanitizer_runs_last;
#endif
    if (const std::string why =
            unprivileged_cannot_run({child::report_path(), CRITICAL_CHAIN_PATH}, {Recorded::timeline});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const json document = run_json({"--", CRITICAL_CHAIN_PATH, "child"}, unprivileged);
    const json &run = document["run"];
    ASSERT_TRUE(run["wakers_unavailable"].is_string());
    ASSERT_TRUE(run["reasons_unavailable"].is_string());
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    expect_a_whole_path(run);
    ASSERT_EQ(run["processes"].size(), 2u);
    double child_running = 0;
    for (const json &share : run["critical_path"]["shares"]) {
        if (share["tid"] == run["processes"][1]["id"]) {
            child_running = share["running_ms"];
        }
    }
    EXPECT_GE(child_running, stage_ms) << run["critical_path"]["shares"];
}

// Unprivileged, no waking is recorded: the path is followed back from the end as far as the run
// says who ended each wait, and stops at the first it does not, saying so, with no thread guessed.
TEST(RunCriticalPathUnprivileged, StopsWhereTheRunDoesNotSayWhoEndedAWait)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << thread_sanitizer_runs_last;
#endif
    if (const std::string why =
            unprivileged_cannot_run({child::report_path(), CRITICAL_CHAIN_PATH}, {Recorded::timeline});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const json document = run_json({"--", CRITICAL_CHAIN_PATH}, unprivileged);
    const json &run = document["run"];
    ASSERT_TRUE(run["wakers_unavailable"].is_string());
    const json &path = run["critical_path"];
    ASSERT_TRUE(path.is_object());
    ASSERT_TRUE(path["incomplete"].is_object()) << path;
    EXPECT_EQ(path["incomplete"]["why"], "waker_not_known");
    EXPECT_EQ(path["incomplete"]["tid"], run["main_thread"]["tid"]);
    double reached = path["incomplete"]["at_ms"];
    for (const json &segment : path["segments"]) {
        EXPECT_EQ(segment["tid"], run["main_thread"]["tid"]) << segment;
        EXPECT_NEAR(segment["from_ms"].get<double>(), reached, 1e-6) << segment;
        reached = segment["to_ms"];
    }
    EXPECT_NEAR(reached, run["wall_ms"].get<double>(), 1e-3);
    // Back past the tracer's stop of main at its exit, known without the wakings, through main's
    // last work.
    EXPECT_GE(share_on_the_path(run, run["main_thread"]["name"])["running_ms"].get<double>(), main_work_ms);
    const child::Finished text =
        report({"--run", "--turns", "0", "--slices", "0", "--", CRITICAL_CHAIN_PATH}, unprivileged);
    EXPECT_NE(text.output.find("  It stops at "), std::string::npos) << text.output;
}

// Who woke each thread, from the scheduler's tracepoint, whose number tracefs gives: as root where
// tracefs is mounted and where no one has mounted it, the tool mounting it where the machine does
// not see it; and otherwise, the true cause in its words, with what would remove it and never a
// privilege the user already has. Each case in a mount namespace of the test's own, tracefs mounted
// there or not.
struct WakersCase {
    const char *name;
    bool tracefs_mounted;
    bool unprivileged;
    const char *refused_calls;      // by a seccomp filter, or ""
    std::vector<std::string> said;  // none: the wakers are recorded
    std::vector<std::string> not_said;
};

void PrintTo(const WakersCase &wakers, std::ostream *out)
{
    *out << wakers.name;
}

class RunWakers : public Given<testing::TestWithParam<WakersCase>, Recorded::timeline, Recorded::wakers> {};

TEST_P(RunWakers, AreRecordedWhereverTheKernelHasThemOrTheTrueCauseIsNamed)
{
    const WakersCase &wakers = GetParam();
    if (!capture::proc::capable(capture::proc::capability_sys_admin)) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN, as root has, to mount and unmount tracefs in a namespace of its own";
    }
    if (wakers.unprivileged) {
        if (const std::string why =
                unprivileged_cannot_run({child::report_path(), HAND_OFF_PATH}, {Recorded::timeline});
            !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const std::string mount_count = "tracefs mounts: ";
    // Private, or the unmounting would reach the machine's mounts; /sys alone, as "/" is no mount
    // point in a chroot.
    const std::string in_a_namespace =
        "mount --make-rprivate /sys || exit 3;"
        "umount -R /sys/kernel/tracing 2>/dev/null; umount -R /sys/kernel/debug 2>/dev/null;"
        "if [ \"$1\" = mounted ]; then mount -t tracefs nodev /sys/kernel/tracing || exit 3; fi; shift;"
        "\"$@\"; status=$?; echo \"" +
        mount_count + "$(grep -c ' - tracefs ' /proc/self/mountinfo)\" >&2; exit $status";
    std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation",
                                     "unchanged",        "/bin/sh", "-c",
                                     in_a_namespace,     "sh",      wakers.tracefs_mounted ? "mounted" : "not-mounted"};
    if (wakers.unprivileged) {
        command.insert(command.end(), unprivileged.begin(), unprivileged.end());
    }
    if (*wakers.refused_calls != '\0') {
        command.insert(command.end(), {REFUSING_PATH, wakers.refused_calls});
    }
    command.insert(command.end(), {child::report_path(), "--run", "--turns", "0", "--", HAND_OFF_PATH});
    // The text, then the JSON, of a run in the same namespace.
    const child::Finished text = child::run_report(command);
    command.insert(command.end() - 2, "--json");
    const child::Finished finished = child::run_report(command);
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object() && document.contains("run")) << finished.output << finished.errors;
    const json &run = document["run"];
    // The tool leaves the mounts as they were.
    EXPECT_NE(finished.errors.find(mount_count + (wakers.tracefs_mounted ? "1" : "0") + "\n"), std::string::npos)
        << finished.errors;
    if (!wakers.said.empty()) {
        ASSERT_TRUE(run["wakers_unavailable"].is_string());
        const std::string why = run["wakers_unavailable"];
        for (const std::string &said : wakers.said) {
            EXPECT_NE(why.find(said), std::string::npos) << said << " in: " << why;
        }
        for (const std::string &not_said : wakers.not_said) {
            EXPECT_EQ(why.find(not_said), std::string::npos) << not_said << " in: " << why;
        }
        EXPECT_NE(text.output.find("\n  Who woke each thread is not known: " + why + "\n"), std::string::npos)
            << text.output;
        return;
    }
    // The BPF program needs no tracefs: where mounting it is refused, only it records the wakers.
    if (*wakers.refused_calls != '\0' && run["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program, and tracefs may not be mounted";
    }
    ASSERT_TRUE(run["wakers_unavailable"].is_null()) << run["wakers_unavailable"];
    std::size_t woken_by_the_other = 0;
    const std::vector<json> threads = every_thread(run);
    for (const json &thread : threads) {
        for (const json &slice : thread["timeline"]) {
            woken_by_the_other += slice.value("woken_by", "elsewhere") != "elsewhere" ? 1U : 0U;
        }
    }
    EXPECT_GT(woken_by_the_other, 0u) << "no slice woken by the other thread";
}

const std::string not_mounted = "tracefs is not mounted at /sys/kernel/tracing";
const std::string mount_it = "mount -t tracefs nodev /sys/kernel/tracing would mount it";
const std::string and_to_record_it = "recording it would also need CAP_PERFMON or kernel.perf_event_paranoid at -1";

INSTANTIATE_TEST_SUITE_P(
    Tracefs, RunWakers,
    testing::Values(
        WakersCase{"AsRootWhereNoOneHasMountedIt", false, false, "", {}, {}},
        WakersCase{"AsRootWhereItIsMounted", true, false, "", {}, {}},
        WakersCase{"AsRootByTheBpfProgramWhereMountingItIsRefused", false, false, "mount,unshare", {}, {}},
        WakersCase{"AsRootWhereMountingItAndBpfAreRefused",
                   false,
                   false,
                   "mount,unshare,bpf",
                   {not_mounted, "was refused (Operation not permitted)", mount_it},
                   {"root", "CAP_PERFMON", "perf_event_paranoid"}},
        WakersCase{"UnprivilegedWhereNoOneHasMountedIt",
                   false,
                   true,
                   "",
                   {not_mounted + ", and this user may not mount it: as root, " + mount_it, and_to_record_it},
                   {}},
        WakersCase{"UnprivilegedWhereItIsMounted",
                   true,
                   true,
                   "",
                   {"tracefs at /sys/kernel/tracing may not be read by this user (Permission denied): as root",
                    and_to_record_it},
                   {"not mounted"}}),
    [](const testing::TestParamInfo<WakersCase> &test) { return std::string(test.param.name); });

// A waking done by an interrupt is no thread's: the timer ending each sleep of the program's
// sleeper fires on the processor its spinner keeps busy, in the spinner's time, and the sleeper is
// never woken by the spinner, whichever recording took the wakings. The BPF program sees the
// wakings from outside the program too, and names the interrupt's processor; the program's own
// events see none.
class RunWakersOfAnInterrupt
    : public Given<testing::TestWithParam<std::vector<std::string>>, Recorded::timeline, Recorded::wakers> {};

TEST_P(RunWakersOfAnInterrupt, AreNotTheThreadItInterrupted)
{
    if (!child::processors_available({1})) {
        GTEST_SKIP() << "needs processor 1";
    }
    const json document = run_json({"--", SLEEPS_BESIDE_A_SPINNER_PATH}, GetParam());
    const json &run = document["run"];
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 300);
    if (!run["wakers_unavailable"].is_null()) {
        GTEST_SKIP() << run["wakers_unavailable"].get<std::string>();
    }
    const bool bpf_refused = !GetParam().empty();
    if (!bpf_refused && run["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program";
    }
    EXPECT_EQ(run["recorded_by"], bpf_refused ? "perf_events" : "bpf_program");
    std::string spinner;
    const json *sleeper = nullptr;
    const std::vector<json> threads = every_thread(run);
    for (const json &thread : threads) {
        if (thread["name"] == "spinner") {
            spinner = "spinner " + std::to_string(thread["tid"].get<int>());
        } else if (thread["name"] == "sleeper") {
            sleeper = &thread;
        }
    }
    ASSERT_FALSE(spinner.empty());
    ASSERT_NE(sleeper, nullptr);
    std::size_t slices = 0;
    for (const json &slice : (*sleeper)["timeline"]) {
        slices += 1;
        EXPECT_NE(slice.value("woken_by", ""), spinner) << slice.dump();
    }
    EXPECT_GT(slices, 20u);
    const json &from_outside = (*sleeper)["woken_from_outside"];
    if (bpf_refused) {
        EXPECT_TRUE(from_outside.empty()) << from_outside;
        return;
    }
    const auto interrupt = std::find_if(from_outside.begin(), from_outside.end(),
                                        [](const json &waker) { return waker.value("interrupt_on", -1) == 1; });
    ASSERT_NE(interrupt, from_outside.end()) << from_outside;
    EXPECT_GE((*interrupt)["times"].get<int>(), 20) << from_outside;
}

INSTANTIATE_TEST_SUITE_P(Recordings, RunWakersOfAnInterrupt,
                         testing::Values(std::vector<std::string>{}, std::vector<std::string>{REFUSING_PATH, "bpf"}),
                         [](const auto &each) { return each.param.empty() ? "ByTheBpfProgram" : "ByThePerfEvents"; });

struct TimelineCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<int> processors;
};

void PrintTo(const TimelineCase &timeline, std::ostream *out)
{
    *out << timeline.name;
}

std::string processor_list(const std::vector<int> &processors)
{
    std::string list;
    for (int processor : processors) {
        list += (list.empty() ? "" : ",") + std::to_string(processor);
    }
    return list;
}

// The time the hypervisor has taken from this machine's processors, all of them, in ms: a slice timed
// by the clock includes what was taken during it, where the kernel's count of the thread's processor
// time leaves it out. /proc/stat counts it in clock ticks.
double stolen_ms()
{
    std::ifstream stat("/proc/stat");
    std::string cpu;
    double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    constexpr double milliseconds_per_second = 1000;
    return steal * milliseconds_per_second / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double length_of(const json &timeline)
{
    double length = 0;
    for (const json &slice : timeline) {
        length += slice["end_ms"].get<double>() - slice["start_ms"].get<double>();
    }
    return length;
}

class RunTimeline : public Given<testing::TestWithParam<TimelineCase>, Recorded::timeline> {};

TEST_P(RunTimeline, AgreesWithTheKernelsTotalsAndShowsThePinsTheSleepAndTheArrivals)
{
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
    const TimelineCase &started = GetParam();
    if (!child::processors_available(started.processors)) {
        GTEST_SKIP() << "needs processors " << processor_list(started.processors)
                     << ", and the tests may not use them all here";
    }
    std::vector<std::string> options = started.options;
    options.insert(options.end(), {"--turns", "all"});
    const double stolen_before_ms = stolen_ms();
    const json document = run_json(options, {"/usr/bin/taskset", "-c", processor_list(started.processors)});
    const double stolen_ms_meanwhile = stolen_ms() - stolen_before_ms;
    ASSERT_TRUE(document.contains("run")) << document.dump(1);
    EXPECT_EQ(document["status"], 0);
    const json &run = document["run"];
    ASSERT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    EXPECT_EQ(run["lost_switch_records"], 0);
    // What the hypervisor took meanwhile, and a clock tick of it that /proc/stat has not yet counted.
    const double stolen_allowance_ms =
        stolen_ms_meanwhile > 0 ? stolen_ms_meanwhile + 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)) : 0;

    // Each thread's slices, one after another, are what the kernel counted from its timeline's start.
    const std::vector<json> threads = threads_of(document);
    for (std::size_t thread = 0; thread < threads.size(); ++thread) {
        const json &figures = threads[thread];
        ASSERT_TRUE(figures.is_object() && figures["timeline"].is_array()) << "thread " << thread;
        const json &timeline = figures["timeline"];
        ASSERT_FALSE(timeline.empty()) << "thread " << thread;
        expect_the_kernels_count(figures, "thread " + std::to_string(thread));
        // A switch record is written some microseconds from where the kernel's own count of the slice's
        // time begins or ends (measured here at 9 to 18 on a console sharing processor 1 with this side,
        // the more where the kernel's stack is sampled at each switch): thousands of slices add up.
        constexpr double record_offset_ms = 0.025;
        const double cpu_ms = figures["cpu_ms"].get<double>() - figures["cpu_ms_before_timeline"].get<double>();
        EXPECT_NEAR(length_of(timeline), cpu_ms,
                    0.05 * cpu_ms + 0.5 + record_offset_ms * static_cast<double>(timeline.size()) + stolen_allowance_ms)
            << "thread " << thread;
        double previous_end = 0;
        for (const json &slice : timeline) {
            EXPECT_GE(slice["start_ms"].get<double>(), previous_end) << "thread " << thread;
            EXPECT_GE(slice["end_ms"], slice["start_ms"]) << "thread " << thread;
            const std::string ended = slice["ended_by"];
            EXPECT_TRUE(ended == (&slice == &timeline.back() ? "exited" : "preempted") || ended == "waited")
                << "thread " << thread << ": " << slice.dump();
            previous_end = slice["end_ms"].get<double>();
        }
        EXPECT_EQ(timeline.back()["ended_by"], "exited") << "thread " << thread;
    }

    // The main thread's sleep is the gap of about two seconds between its slices; the last pin comes
    // just before it, so from then on every worker's slices are where the pins put them.
    // The program reads the clock for its deadline and then sleeps: where it was kept waiting for a
    // processor between the two, on a loaded machine, the gap is that much shorter.
    const Gap sleep = longest_gap(threads[0]["timeline"]);
    const double sleep_start = sleep.start_ms;
    const json &main_delays = threads[0]["delays"];
    const double kept_waiting_ms = main_delays["max_ms"].is_number() ? main_delays["max_ms"].get<double>() : 0;
    EXPECT_GE(sleep.length_ms, SETTLE_DELAY_MS - 10.0 - kept_waiting_ms) << main_delays.dump();
    EXPECT_LT(sleep.length_ms, SETTLE_DELAY_MS + 10000.0);
    const int pinned_to = started.processors.front();
    // A worker that ends before the main thread has pinned it, on a machine this loaded, leaves the
    // pins short of the workers: they are then told by the order they started, and the sanitizer's
    // own thread, started first, is taken for worker 0.
    if (threads_the_sanitizer_starts > 0) {
        for (std::size_t worker = 1; worker < threads.size(); ++worker) {
            if (threads[worker]["processors"] != json::array({pinned_to})) {
                GTEST_SKIP() << "a worker ended before its pin held, so the sanitizer's thread was taken for one: "
                             << threads[worker].dump().substr(0, 200);
            }
        }
    }
    for (std::size_t worker = 1; worker < threads.size(); ++worker) {
        if (pinned_to != 0) {
            EXPECT_EQ(threads[worker]["processors"], json::array({pinned_to})) << "worker " << worker - 1;
        }
        for (const json &slice : threads[worker]["timeline"]) {
            if (slice["start_ms"].get<double>() > sleep_start) {
                EXPECT_EQ(slice["processor"], pinned_to) << "worker " << worker - 1 << ": " << slice.dump();
            }
        }
    }

    // The turns' lines arrived in the order the transcript has them.
    double previous_arrival = 0;
    for (const json &turn : document["turns"]) {
        ASSERT_TRUE(turn["first_arrival_ms"].is_number()) << turn.dump();
        EXPECT_GE(turn["first_arrival_ms"].get<double>(), previous_arrival) << turn.dump();
        EXPECT_GE(turn["last_arrival_ms"], turn["first_arrival_ms"]) << turn.dump();
        previous_arrival = turn["last_arrival_ms"].get<double>();
    }
    // Through a pipe the stream's last buffer is written as the program exits, and read a moment
    // after its end, which the wall time ends at.
    constexpr double reader_may_trail_ms = 100;
    EXPECT_LE(previous_arrival, run["wall_ms"].get<double>() + reader_may_trail_ms);
}

// Without processor 0 the pins fail, and the workers stay on the processor the process was given.
INSTANTIATE_TEST_SUITE_P(StartedOn, RunTimeline,
                         testing::Values(TimelineCase{"ProcessorsZeroAndOneThroughAPipe", {}, {0, 1}},
                                         TimelineCase{"ProcessorsZeroAndOneOnAConsole", {"--console"}, {0, 1}},
                                         TimelineCase{"ProcessorOneThroughAPipe", {}, {1}},
                                         TimelineCase{"ProcessorOneOnAConsole", {"--console"}, {1}}),
                         [](const testing::TestParamInfo<TimelineCase> &test) { return std::string(test.param.name); });

// The program gets the processors transcript-report was given, while transcript-report's own
// threads keep off processor 0, so as not to take turns there with the workers they measure.
TEST(RunOnProcessorsZeroAndOne, KeepsItsOwnThreadsOffProcessorZeroAndGivesTheProgramBoth)
{
    if (!child::processors_available({0, 1})) {
        GTEST_SKIP() << "needs processors 0 and 1, and the tests may not use both here";
    }
    child::Descriptor nowhere = child::open_file("/dev/null", O_WRONLY);
    child::Launch launch(-1, nowhere.get());
    launch.program = {child::report_path(), "--run", "--turns", "0", "-o", "/dev/null"};
    launch.processors = {0, 1};
    child::Program report(launch);
    // Its child, the program, waits out its settle delay: long enough to look at both.
    std::vector<std::string> own;
    std::string program;
    EXPECT_TRUE(child::eventually([&] {
        const std::string children = child::read_file("/proc/" + std::to_string(report.pid()) + "/task/" +
                                                      std::to_string(report.pid()) + "/children");
        if (children.empty()) {
            return false;
        }
        const pid_t traced = static_cast<pid_t>(std::stol(children));
        program = capture::proc::processors_of(traced, traced);
        own.clear();
        for (pid_t thread : capture::proc::threads_of(report.pid())) {
            own.push_back(capture::proc::processors_of(report.pid(), thread));
        }
        return own.size() > 1 && !program.empty();
    }));
    EXPECT_EQ(report.wait(), 0);
    EXPECT_EQ(program, "0-1");
    for (const std::string &processors : own) {
        EXPECT_EQ(processors, "1");
    }
}

// The trace file holds what the format documents: complete events with their times and durations,
// instants with their scope, metadata naming the process and every thread, one event per slice, and
// where the wakings were recorded, a flow from each waker to the slice it woke.
TEST(RunTraceEvents, AreWhatTheFormatDocumentsWithASliceEachAndTheTurnsOnATrackOfTheirOwn)
{
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
    const std::string path = child::temporary_path("run.trace.json");
    // On a console, where the workers hand the stream's lock on.
    const json document = run_json({"--console", "--turns", "all", "--trace-events", path});
    EXPECT_EQ(document["status"], 0);
    const json trace = json::parse(child::read_file(path), nullptr, false);
    ASSERT_TRUE(trace.is_object() && trace["traceEvents"].is_array()) << child::read_file(path).substr(0, 300);
    EXPECT_EQ(trace["displayTimeUnit"], "ms");

    std::map<int, std::string> thread_names;
    std::size_t slices = 0;
    std::size_t turns = 0;
    std::size_t notices = 0;
    std::map<int, std::vector<json>> slices_of;  // by track
    std::map<std::int64_t, json> flow_starts;    // by id
    std::map<std::int64_t, json> flow_ends;
    for (const json &event : trace["traceEvents"]) {
        ASSERT_TRUE(event["name"].is_string() && event["pid"].is_number_integer() && event["tid"].is_number_integer())
            << event.dump();
        const std::string kind = event["ph"];
        if (kind == "M") {
            const std::string name = event["name"];
            EXPECT_TRUE(name == "process_name" || name == "thread_name" || name == "thread_sort_index") << name;
            ASSERT_TRUE(event["args"].is_object()) << event.dump();
            if (name == "thread_name") {
                thread_names[event["tid"].get<int>()] = event["args"]["name"];
            }
        } else if (kind == "X") {
            EXPECT_TRUE(event["ts"].is_number() && event["dur"].is_number()) << event.dump();
            EXPECT_GE(event["dur"].get<double>(), 0) << event.dump();
            slices += event["cat"] == "slice" ? 1u : 0u;
            turns += event["cat"] == "turn" ? 1u : 0u;
            if (event["cat"] == "slice") {
                slices_of[event["tid"].get<int>()].push_back(event);
            }
        } else if (kind == "s" || kind == "f") {
            EXPECT_EQ(event["cat"], "waking") << event.dump();
            EXPECT_EQ(event.contains("bp"), kind == "f") << event.dump();
            (kind == "s" ? flow_starts : flow_ends)[event["id"].get<std::int64_t>()] = event;
        } else {
            EXPECT_EQ(kind, "i") << event.dump();
            EXPECT_EQ(event["s"], "t") << event.dump();
            EXPECT_TRUE(event["ts"].is_number()) << event.dump();
            notices += event["cat"] == "notice" ? 1u : 0u;
        }
    }
    // Each waking by a thread of the program is an arrow from inside the waker's slice at the waking
    // to the start of the slice it woke, which names the waker.
    EXPECT_EQ(flow_starts.size(), flow_ends.size());
    if (document["run"]["wakers_unavailable"].is_null()) {
        EXPECT_GT(flow_starts.size(), 0u);
    }
    for (const auto &[id, start] : flow_starts) {
        ASSERT_EQ(flow_ends.count(id), 1u) << start.dump();
        const json &end = flow_ends[id];
        const auto slice_at = [&](const json &flow, bool begins_there) -> const json * {
            for (const json &slice : slices_of[flow["tid"].get<int>()]) {
                const double ts = slice["ts"].get<double>();
                if (begins_there ? ts == flow["ts"].get<double>()
                                 : ts <= flow["ts"].get<double>() &&
                                       flow["ts"].get<double>() <= ts + slice["dur"].get<double>()) {
                    return &slice;
                }
            }
            return nullptr;
        };
        EXPECT_NE(slice_at(start, false), nullptr) << start.dump();
        const json *woken = slice_at(end, true);
        ASSERT_NE(woken, nullptr) << end.dump();
        EXPECT_EQ((*woken)["args"]["woken_by"], thread_names[start["tid"].get<int>()]) << woken->dump();
    }
    std::set<std::string> names;
    for (const auto &[thread, name] : thread_names) {
        names.insert(name);
    }
    for (const char *name : {"main", "worker 0", "worker 1", "worker 2", "worker 3", "worker 4"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_EQ(thread_names.size(), names.size()) << "two tracks share a name";
    std::size_t timeline_slices = document["run"]["main_thread"]["timeline"].size();
    for (const json &thread : document["run"]["threads"]) {
        timeline_slices += thread["timeline"].size();
    }
    EXPECT_EQ(slices, timeline_slices);
    EXPECT_EQ(turns, document["turn_count"].get<std::size_t>());
    EXPECT_EQ(notices, std::size_t{WORKER_COUNT});
}

using RunWithAReaderStopped = Given<testing::Test, Recorded::timeline>;

// With no descriptor to wait on its rings with, here for epoll_create1 refused, the tool reads them
// every few milliseconds instead: a million records a second, ten rings' worth, are all kept.
TEST_F(RunWithAReaderStopped, OrWithNothingToWaitOnTheRingsWithReadsThemAllTheSame)
{
    const json document = run_json({"--", YIELDING_THREADS_PATH, "4", "1000"}, {REFUSING_PATH, "epoll_create1"});
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 500);
    const json &run = document["run"];
    ASSERT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    for (const json &thread : run["threads"]) {
        if (thread["name"] == "yielding_thread") {
            expect_whole_timeline(thread, "a yielding thread");
        }
    }
#ifdef BUILT_WITH_SANITIZERS
    // A sanitized reader reads slower than the threads write, however often it reads.
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why << ", read by a tool built with a sanitizer";
    }
#endif
    EXPECT_EQ(run["lost_switch_records"], 0);
}

// A tool stopped while a busy program runs reads nothing, and the rings overrun: the records lost
// are counted, and each gap they leave in a thread's timeline says so.
TEST_F(RunWithAReaderStopped, CountsTheRecordsLostAndEachGapHasThem)
{
    const std::string account = child::temporary_path("reader-stopped.json");
    child::Descriptor nowhere = child::open_file("/dev/null", O_WRONLY);
    child::Launch launch(-1, nowhere.get(),
                         {"--run", "--json", "--turns", "0", "-o", account, "--", YIELDING_THREADS_PATH, "4", "1500"});
    launch.program = {child::report_path()};
    child::Program tool(launch);
    // Once its threads have started, each a stop for the tool. They yield to each other on one
    // processor, each yield a record: hundreds of thousands a second even on a loaded machine,
    // where a ring holds some hundred thousand.
    const std::string children =
        "/proc/" + std::to_string(tool.pid()) + "/task/" + std::to_string(tool.pid()) + "/children";
    EXPECT_TRUE(child::eventually([&] {
        const std::string program = child::read_file(children);
        return !program.empty() && capture::proc::threads_of(static_cast<pid_t>(std::stol(program))).size() > 4;
    }));
    kill(tool.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(tool.pid(), SIGCONT);
    EXPECT_EQ(tool.wait(), 0);
    const json document = json::parse(child::read_file(account), nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    const json &run = document["run"];
    EXPECT_GT(run["lost_switch_records"].get<std::uint64_t>(), 0u);
    std::size_t gaps = 0;
    for (const json &thread : run["threads"]) {
        if (thread["name"] != "yielding_thread") {
            continue;
        }
        expect_whole_timeline(thread, "a yielding thread");
        gaps += thread["gaps"].size();
    }
    EXPECT_GT(gaps, 0u);
}

using RunOfManyShortThreads = Given<testing::Test, Recorded::timeline>;

// However many threads come and go, the switches are recorded a ring per processor, not per thread:
// under a limit of 64 open descriptors, every one of 400 threads started one after another has its
// timeline.
TEST_F(RunOfManyShortThreads, RecordsEachWithoutADescriptorOfItsOwn)
{
    const json document = run_json({"--", MANY_SHORT_THREADS_PATH}, {"/usr/bin/prlimit", "--nofile=64"});
    EXPECT_EQ(document["status"], 0) << "the program's own";
    const json &run = document["run"];
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    ASSERT_GE(run["threads"].size(), 400u);
    for (const json &thread : run["threads"]) {
        EXPECT_FALSE(thread["timeline"].empty()) << thread["tid"];
    }
}

// Two threads of the program never hold one processor at once where the BPF program records them:
// a thread's last slice ends at its switch at its death, not where the tracer read it dead a moment
// later. Many short threads on one processor, each followed there by the main thread it wakes as
// it ends.
TEST_F(RunOfManyShortThreads, NeverHoldOneProcessorTwoAtOnceWhereTheBpfProgramRecordsThem)
{
    if (!child::processors_available({1})) {
        GTEST_SKIP() << "needs processor 1, and the tests may not use it here";
    }
    const json document = run_json({"--", MANY_SHORT_THREADS_PATH}, {"/usr/bin/taskset", "-c", "1"});
    const json &run = document["run"];
    if (run["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program";
    }
    std::map<int, std::vector<std::pair<double, double>>> held;
    for (const json &thread : every_thread(run)) {
        for (const json &slice : thread["timeline"]) {
            held[slice["processor"].get<int>()].emplace_back(slice["start_ms"], slice["end_ms"]);
        }
    }
    ASSERT_FALSE(held.empty());
    std::size_t overlapping = 0;
    for (auto &[processor, slices] : held) {
        std::sort(slices.begin(), slices.end());
        for (std::size_t at = 1; at < slices.size(); ++at) {
            overlapping += slices[at].first < slices[at - 1].second ? 1U : 0U;
        }
    }
    EXPECT_EQ(overlapping, 0u);
}

using RunOfAProgramWhoseThreadRunsAnExec = Given<testing::Test, Recorded::timeline>;

// A thread other than main that runs an exec takes main's id and goes on in the new program: main,
// the thread the exec ends, the one that ran it and the new program's thread each keep an account of
// their own, and each timeline adds up to the kernel's count.
TEST_F(RunOfAProgramWhoseThreadRunsAnExec, KeepsTheAccountOfEveryThread)
{
    const json document = run_json({"--", EXEC_IN_A_THREAD_PATH});
    const json &run = document["run"];
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
    ASSERT_TRUE(run["main_thread"].is_object());
    // A sanitizer keeps a thread of its own in each program.
    ASSERT_GE(run["threads"].size(), 3u) << "the waiting thread, the one that ran the exec, the new program's";
    const std::vector<json> threads = every_thread(run);
    for (const json &thread : threads) {
        expect_whole_timeline(thread, "thread " + thread["tid"].dump());
    }
    // The exec ended main and the waiting thread; the one that ran it went on past main's end, into
    // the new program, and ended it.
    const double main_ended_ms = run["main_thread"]["timeline"].back()["end_ms"];
    bool went_on = false;
    bool ended_by_the_exec = false;
    for (const json &thread : run["threads"]) {
        const bool on_its_own = thread["ended_on_its_own"];
        went_on = went_on || (on_its_own && thread["timeline"].back()["end_ms"].get<double>() > main_ended_ms);
        ended_by_the_exec = ended_by_the_exec || !on_its_own;
    }
    EXPECT_TRUE(went_on) << "no thread went on into the new program";
    EXPECT_TRUE(ended_by_the_exec) << "no thread was ended by the exec";
}

// The kernel's figures for a process hold only the children it waited for: where the run's threads
// had more, the text says so, and does not take the process's figures for the whole.
TEST(RunOfAProgramThatLeavesABusyChild, SaysItsProcessFiguresLeaveTheChildOut)
{
    const child::Finished text = report({"--run", "--slices", "0", "--", "/bin/sh", "-c",
                                         "(i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done) & exit 0"});
    EXPECT_EQ(text.status, 0) << text.errors;
    EXPECT_NE(text.output.find(" ms on a processor of the process and the children it waited for, "), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("; the run's threads had "), std::string::npos) << text.output;
    EXPECT_EQ(text.output.find("Of the process's "), std::string::npos) << text.output;
}

using RunOfAProgramThatWorksOnItsWayOut = Given<testing::Test, Recorded::timeline>;

// What a thread runs after its exit stop, the kernel freeing half a gigabyte it left, is its own:
// in its figures, which agree with its process's, and in its timeline, which runs to its end.
TEST_F(RunOfAProgramThatWorksOnItsWayOut, CountsItToTheThreadsEnd)
{
    const json document = run_json({"--", HEAVY_EXIT_PATH});
    const json &run = document["run"];
    ASSERT_EQ(run["exit_status"], 0) << document.dump().substr(0, 300);
    const json &main = run["main_thread"];
    const double process_ms = run["process"]["user_ms"].get<double>() + run["process"]["system_ms"].get<double>();
    // The process's times are in clock ticks; the thread's, in nanoseconds.
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_NEAR(main["cpu_ms"].get<double>(), process_ms, 0.01 * process_ms + 2 * tick_ms)
        << main.dump().substr(0, 300);
    const double recorded_ms = main["cpu_ms"].get<double>() - main["cpu_ms_before_timeline"].get<double>();
    EXPECT_NEAR(length_of(main["timeline"]), recorded_ms, 0.02 * recorded_ms + 1) << main["timeline"].dump();
    expect_whole_timeline(main, "main");
    EXPECT_EQ(main["timeline"].back()["ended_by"], "exited");
}

using RunOfAProgramWhoseMainThreadLeavesFirst = Given<testing::Test, Recorded::timeline>;

// Main leaves first, and the last thread to end ends the process, which ends the others at their exit
// stop, often before the tracer has seen it: each still keeps its account, read as it lies dead. A
// few runs, as the ends fall differently each time.
TEST_F(RunOfAProgramWhoseMainThreadLeavesFirst, KeepsTheAccountOfEveryThread)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own that never ends, so a process whose main thread "
                    "leaves first never ends either";
#endif
    constexpr std::size_t threads = 8;
    constexpr int runs = 5;
    for (int run_number = 0; run_number < runs; ++run_number) {
        const json document = run_json({"--", MAIN_LEAVES_FIRST_PATH});
        const json &run = document["run"];
        EXPECT_EQ(run["exit_status"], 0);
        ASSERT_EQ(run["threads"].size(), threads) << "run " << run_number;
        for (const json &thread : run["threads"]) {
            const std::string name = "thread " + thread["tid"].dump();
            expect_whole_timeline(thread, name + ", run " + std::to_string(run_number));
            EXPECT_GT(thread["cpu_ms"].get<double>(), 0) << name;
            EXPECT_TRUE(thread["ended_on_its_own"]) << name;
        }
    }
}

using RunOfAProgramWithAChildProcess = Given<testing::Test, Recorded::timeline>;

// A child process is followed as perf's inherit and strace -f do: each process with its parent,
// command and status, each thread by the name it gave itself and under its own process, in the
// JSON, the text and the trace file; and each wait by what it was, where the stacks are sampled.
TEST_F(RunOfAProgramWithAChildProcess, ShowsEveryProcessAndThreadInItsOwnNames)
{
    const std::string trace = child::temporary_path("family.trace.json");
    const json document = run_json({"--stacks", "--trace-events", trace, "--", FAMILY_PATH});
    EXPECT_EQ(document["status"], 0);
    const json &run = document["run"];
    const json &processes = run["processes"];
    ASSERT_EQ(processes.size(), 2u) << processes.dump(1);
    const int program = processes[0]["id"];
    const int child = processes[1]["id"];
    EXPECT_EQ(program, run["main_thread"]["tid"]);
    EXPECT_EQ(processes[0]["exit_status"], 0);
    EXPECT_EQ(processes[1]["parent"], program);
    EXPECT_EQ(processes[1]["exit_status"], 3);
    EXPECT_EQ(processes[1]["command"], json::array({FAMILY_PATH}));
    EXPECT_TRUE(run["process"]["with_children_waited_for"]);

    std::map<std::string, json> by_name;
    for (const json &thread : every_thread(run)) {
        expect_whole_timeline(thread, thread["name"]);
        by_name[thread["name"]] = thread;
    }
    ASSERT_EQ(by_name.count("waiter"), 1u) << run["threads"].dump();
    EXPECT_EQ(by_name["waiter"]["process"], program);
    // Each name it gave itself, as it did, within its timeline.
    const json &renamed = by_name["waiter"]["renamed"];
    ASSERT_EQ(renamed.size(), 2u) << renamed.dump();
    EXPECT_EQ(renamed[0]["name"], "starting");
    EXPECT_EQ(renamed[1]["name"], "waiter");
    EXPECT_EQ(renamed[0]["exec"], false);
    const json &waiter_slices = by_name["waiter"]["timeline"];
    EXPECT_LT(renamed[0]["at_ms"].get<double>(), renamed[1]["at_ms"].get<double>());
    EXPECT_GE(renamed[0]["at_ms"].get<double>(), waiter_slices.front()["start_ms"].get<double>());
    EXPECT_LE(renamed[1]["at_ms"].get<double>(), waiter_slices.back()["end_ms"].get<double>());
    for (const char *name : {"child-0", "child-1"}) {
        ASSERT_EQ(by_name.count(name), 1u) << name;
        EXPECT_EQ(by_name[name]["process"], child) << name;
        EXPECT_NE(by_name[name]["tid"], child) << name;
    }
    if (run["reasons_unavailable"].is_null()) {
        const auto waited = [](const json &thread, const std::string &reason) {
            const json &timeline = thread["timeline"];
            return std::any_of(timeline.begin(), timeline.end(),
                               [&](const json &slice) { return slice.value("reason", "") == reason; });
        };
        EXPECT_TRUE(waited(by_name["waiter"], "futex"));
        EXPECT_TRUE(waited(run["main_thread"], "child"));
    }

    const std::string text = tools_own_words(document, "family", {"--slices", "0"});
    EXPECT_NE(text.find("\nProcesses, 2 in all, the program first:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  waiter "), std::string::npos) << text;
    EXPECT_NE(text.find(" named itself starting at "), std::string::npos) << text;
    EXPECT_EQ(text.find("worker"), std::string::npos) << text;

    // The trace file: each thread's slices under the kernel's ids of its process and itself, and
    // each process named.
    std::ifstream file(trace);
    const json events = json::parse(file, nullptr, false)["traceEvents"];
    ASSERT_TRUE(events.is_array());
    std::set<std::pair<int, int>> tracks;
    std::set<int> named;
    for (const json &event : events) {
        if (event["ph"] == "X" && event["cat"] == "slice") {
            tracks.insert({event["pid"].get<int>(), event["tid"].get<int>()});
        } else if (event["ph"] == "M" && event["name"] == "process_name") {
            named.insert(event["pid"].get<int>());
        }
    }
    for (const char *name : {"child-0", "child-1"}) {
        EXPECT_EQ(tracks.count({child, by_name[name]["tid"].get<int>()}), 1u) << name;
    }
    EXPECT_EQ(tracks.count({program, by_name["waiter"]["tid"].get<int>()}), 1u);
    EXPECT_EQ(named, (std::set<int>{program, child}));
}

// Each process goes by the command it ran last: the program's own after an exec, and one forked
// without an exec by the title it wrote over its arguments, split as ps shows it. An exec is a name
// taken, not one the thread gave itself.
TEST(RunOfProgramsThatChangeTheirCommands, ShowsEachProcessByItsLastCommand)
{
    const json execs = run_json({"--", "/bin/sh", "-c", "sleep 0.1; exec env true"});
    const json &run = execs["run"];
    EXPECT_EQ(run["processes"][0]["command"], json::array({"true"})) << run["processes"].dump();
    const json &renamed = run["main_thread"]["renamed"];
    if (run["timeline_unavailable"].is_null()) {
        ASSERT_FALSE(renamed.empty()) << run["main_thread"].dump().substr(0, 300);
        EXPECT_EQ(renamed.back()["name"], "true");
        EXPECT_EQ(renamed.back()["exec"], true);
    }
    const child::Finished text = report({"--run", "--slices", "0", "--", "/bin/sh", "-c", "sleep 0.1; exec env true"});
    EXPECT_EQ(text.output.find("named itself"), std::string::npos) << text.output;

    // Room for the title among the arguments.
    const json titled = run_json({"--", RETITLED_PATH, std::string(40, 'x')});
    ASSERT_EQ(titled["run"]["processes"].size(), 2u) << titled["run"]["processes"].dump();
    EXPECT_EQ(titled["run"]["processes"][1]["command"], json::array({"retitled", "--type=renderer"}));
    EXPECT_EQ(titled["run"]["exit_status"], 0);
}

// The exercise's workers are threads of its own process, told by their pin to processor 0 where the
// main thread is not so held, and else by the order they started: the threads of a process started
// before them (as Wine starts its server and services beside a program) are no worker, nor is a
// thread its runtime started before main (as a sanitizer's does); each is shown as what it is.
struct WorkersCase {
    std::string name;
    std::vector<std::string> prefix;  // to the tool's command
    std::vector<std::string> program;
    std::string told_by;        // in the text
    std::size_t early_threads;  // of the program's process, started before the workers
};

class RunOfTheExerciseBesideOtherThreads : public testing::TestWithParam<WorkersCase> {};

TEST_P(RunOfTheExerciseBesideOtherThreads, TakesOnlyItsOwnWorkersForItsWorkers)
{
    const WorkersCase &given = GetParam();
    // A prefix holds the program to processor 0.
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero() || !given.prefix.empty());
    if (!given.prefix.empty() && !child::processors_available({0})) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    // Neither program is named as the exercise: the user says it is.
    std::vector<std::string> words{"--json", "--exercise", "--"};
    words.insert(words.end(), given.program.begin(), given.program.end());
    const json document = run_json(words, given.prefix);
    const json &run = document["run"];
    const int program = run["processes"][0]["id"];
    std::set<int> workers;
    std::size_t early = 0;
    for (const json &thread : run["threads"]) {
        if (thread["process"] != program) {
            EXPECT_TRUE(thread["worker"].is_null()) << thread.dump();
        } else if (thread["worker"].is_null()) {
            // Only a thread started before every worker.
            EXPECT_TRUE(workers.empty()) << thread.dump();
            ++early;
        } else {
            workers.insert(thread["worker"].get<int>());
            EXPECT_EQ(thread["processors"], json::array({0})) << thread.dump();
        }
    }
    EXPECT_EQ(workers, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(early, given.early_threads + threads_the_sanitizer_starts);

    std::vector<std::string> text_words{"--run", "--exercise", "--slices", "0", "--"};
    text_words.insert(text_words.end(), given.program.begin(), given.program.end());
    const child::Finished text = report(text_words, given.prefix);
    EXPECT_NE(text.output.find("at each one's exit (" + given.told_by + "):\n"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("\n  worker 4  "), std::string::npos) << text.output;
    if (run["processes"].size() > 1) {
        const std::size_t row = text.output.find("\n  pid ");
        ASSERT_NE(row, std::string::npos) << text.output;
        EXPECT_NE(text.output.substr(row, text.output.find('\n', row + 1) - row).find(" hand_off "), std::string::npos)
            << text.output;
    }
    if (given.early_threads > 0) {
        EXPECT_NE(text.output.find("\n  thread 1  "), std::string::npos) << text.output;
    }
}

const std::vector<std::string> another_program_first{"/bin/sh", "-c", "\"$0\"; exec \"$1\"", HAND_OFF_PATH,
                                                     THREAD_EXERCISE_PATH};

INSTANTIATE_TEST_SUITE_P(
    Threads, RunOfTheExerciseBesideOtherThreads,
    testing::Values(
        WorkersCase{"OfAnotherProcessFirst", {}, another_program_first, "workers by their pin to processor 0", 0},
        WorkersCase{"OfItsRuntimeBeforeMain",
                    {},
                    {EXERCISE_WITH_AN_EARLY_THREAD_PATH},
                    "workers by their pin to processor 0",
                    1},
        WorkersCase{"OfAnotherProcessFirstAllOnProcessorZero",
                    {"/usr/bin/taskset", "-c", "0"},
                    another_program_first,
                    "the n-th thread started is taken as worker n-1",
                    0}),
    [](const testing::TestParamInfo<WorkersCase> &each) { return each.param.name; });

using RunOfADebianProgram = Given<testing::Test, Recorded::timeline>;

// A compressor of Debian's with two threads of work, its input from the user and its output binary:
// its threads by the kernel's names, its output its own, byte for byte an untraced run's, its status
// its own, and no word of the exercise's.
TEST_F(RunOfADebianProgram, ShowsItInItsOwnWords)
{
    constexpr const char *xz = "/usr/bin/xz";
    if (access(xz, X_OK) != 0) {
        GTEST_SKIP() << "needs xz, from xz-utils";
    }
    // Enough blocks of input for both threads to work: xz gives each thread a block of three times
    // its dictionary, at -0 a quarter of a MiB.
    const std::string input = words_to_compress(8u << 20);
    const child::Finished finished =
        child::run_report({child::report_path(), "--run", "--json", "--", xz, "-T2", "-0", "-c"}, input);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.output.substr(0, 300) << finished.errors;
    EXPECT_TRUE(document["profile"].is_null());
    const json &run = document["run"];
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_EQ(run["output"], "inherited");
    const child::Finished untraced = child::run({xz, "-T2", "-0", "-c"}, input);
    ASSERT_EQ(untraced.status, 0) << untraced.errors;
    EXPECT_TRUE(finished.program_output == untraced.output)
        << finished.program_output.size() << " bytes where untraced " << untraced.output.size();
    const std::vector<json> threads = every_thread(run);
    EXPECT_GE(threads.size(), 3u) << "main and two threads of work";
    for (const json &thread : threads) {
        EXPECT_EQ(thread["name"], "xz");
        EXPECT_TRUE(thread["role"].is_null());
        expect_whole_timeline(thread, "thread " + thread["tid"].dump());
    }
    const std::string own_words = tools_own_words(document, "debian-program");
    for (const char *exercise_word : {"worker", "Verdict", "launch", "processor 0", "stream"}) {
        EXPECT_EQ(own_words.find(exercise_word), std::string::npos) << exercise_word << " in\n" << own_words;
    }
}

class RunDelays : public Given<testing::TestWithParam<bool>, Recorded::timeline> {};

// A thread's delays are what its slices and wakings say: from each preemption, and from each
// recorded waking that ended a wait, to its next slice; where the wakings are not recorded, as for
// an unprivileged user, the preemptions' alone. Checked on two threads that wake each other 200
// times.
TEST_P(RunDelays, AreWhatTheSlicesAndWakingsTheyCameFromSay)
{
    const bool as_nobody = GetParam();
    if (as_nobody) {
        if (const std::string why =
                unprivileged_cannot_run({child::report_path(), HAND_OFF_PATH}, {Recorded::timeline});
            !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const json document = run_json({"--", HAND_OFF_PATH}, as_nobody ? unprivileged : std::vector<std::string>{});
    const json &run = document["run"];
    const bool wakings = run["wakers_unavailable"].is_null();
    for (const json &thread : every_thread(run)) {
        const std::string name = thread["name"];
        std::vector<double> delays;
        const json &timeline = thread["timeline"];
        for (std::size_t at = 1; at < timeline.size(); ++at) {
            const json &before = timeline[at - 1];
            const double start = timeline[at]["start_ms"];
            if (before["ended_by"] == "preempted") {
                delays.push_back(start - before["end_ms"].get<double>());
            } else if (before["ended_by"] == "waited" && timeline[at].contains("woken_ms")) {
                delays.push_back(start - timeline[at]["woken_ms"].get<double>());
            }
        }
        const json &summary = thread["delays"];
        ASSERT_TRUE(summary.is_object()) << name;
        EXPECT_EQ(summary["source"], wakings ? "wakings" : "preemptions") << name;
        ASSERT_EQ(summary["count"], delays.size()) << name;
        if (delays.empty()) {
            EXPECT_TRUE(summary["max_ms"].is_null()) << name;
            continue;
        }
        const double total = std::accumulate(delays.begin(), delays.end(), 0.0);
        std::vector<double> sorted = delays;
        std::sort(sorted.begin(), sorted.end());
        constexpr double nanosecond_ms = 1e-6;
        EXPECT_NEAR(summary["mean_ms"], total / static_cast<double>(delays.size()), 2 * nanosecond_ms) << name;
        EXPECT_NEAR(summary["p50_ms"], sorted[(sorted.size() + 1) / 2 - 1], 2 * nanosecond_ms) << name;
        EXPECT_NEAR(summary["p99_ms"], sorted[(sorted.size() * 99 + 99) / 100 - 1], 2 * nanosecond_ms) << name;
        EXPECT_NEAR(summary["max_ms"], sorted.back(), 2 * nanosecond_ms) << name;
    }
    if (wakings) {
        // Each hands the turn to the other: most of their waits end with a waking of the program's.
        // The other thread is the last started, after any a sanitizer starts of its own.
        const json &other = run["threads"].back();
        EXPECT_GT(other["delays"]["count"].get<std::uint64_t>(), 50u) << other["delays"];
    }
}

INSTANTIATE_TEST_SUITE_P(ForEachUser, RunDelays, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &each) {
                             return each.param ? "Unprivileged" : "AsThisUser";
                         });

// Every processor asked for by a user the setting holds back: the program's own threads are
// recorded, and the account says why not every processor, in the JSON and the text.
TEST(RunEveryProcessorRefused, RecordsTheProgramsThreadsAndSaysWhy)
{
    if (geteuid() != 0 || capture::proc::perf_event_paranoid() <= 0) {
        GTEST_SKIP() << "needs root, to run as nobody, and kernel.perf_event_paranoid above 0, to hold nobody back";
    }
    if (const std::string why = unprivileged_cannot_run({child::report_path(), HAND_OFF_PATH}, {Recorded::timeline});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const json document = run_json({"--every-processor", "--", HAND_OFF_PATH}, unprivileged);
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 500);
    const json &run = document["run"];
    EXPECT_EQ(run["recording"], "program_threads");
    ASSERT_TRUE(run["every_processor_unavailable"].is_string()) << run["every_processor_unavailable"];
    EXPECT_NE(run["every_processor_unavailable"].get<std::string>().find("kernel.perf_event_paranoid"),
              std::string::npos);
    const child::Finished text = report({"--run", "--every-processor", "--", HAND_OFF_PATH}, unprivileged);
    EXPECT_NE(text.output.find("\nKept waiting by: not known, as every processor was not recorded: "),
              std::string::npos)
        << text.output;
}

using RunDelaysOfAThreadKeptFromItsProcessor = Given<testing::Test, Recorded::timeline, Recorded::wakers>;

// A thread of the real-time class wakes another and holds their one processor 20 ms, five times:
// the woken thread's delays after those wakings are those 20 ms, and its delays add up to the
// kernel's own count of its time waiting on the run queue. Where every processor is recorded, the
// holder is who kept it waiting, for those 100 ms.
TEST_F(RunDelaysOfAThreadKeptFromItsProcessor, AreTheTimeItWasKept)
{
    const json document = run_json({"--every-processor", "--", KEPT_WAITING_PATH});
    if (document["status"] == 3) {
        GTEST_SKIP() << "the real-time class, or processor 1, is refused here, so no thread can be kept from "
                        "its processor a known time";
    }
    ASSERT_EQ(document["status"], 0);
    const json &run = document["run"];
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::vector<json> threads = every_thread(run);
    const auto named = [&threads](const char *name) {
        return std::find_if(threads.begin(), threads.end(),
                            [name](const json &thread) { return thread["name"] == name; });
    };
    const auto kept = named("kept-waiting");
    const auto holder = named("holder");
    ASSERT_NE(kept, threads.end()) << run.dump().substr(0, 2000);
    ASSERT_NE(holder, threads.end()) << run.dump().substr(0, 2000);
    constexpr double held_ms = 20;
    constexpr int rounds = 5;
    // Whatever else the machine runs on processor 1 may add to a delay, never take from it.
    constexpr double busy_machine_allowance_ms = 30;
    std::vector<double> after_the_holder;
    const json &timeline = (*kept)["timeline"];
    for (std::size_t at = 1; at < timeline.size(); ++at) {
        if (timeline[at - 1]["ended_by"] == "waited" && timeline[at].value("woken_by_tid", 0) == (*holder)["tid"]) {
            after_the_holder.push_back(timeline[at]["start_ms"].get<double>() - timeline[at]["woken_ms"].get<double>());
        }
    }
    ASSERT_EQ(after_the_holder.size(), rounds) << timeline;
    for (const double delay : after_the_holder) {
        EXPECT_GE(delay, held_ms);
        EXPECT_LT(delay, held_ms + busy_machine_allowance_ms);
    }
    const json &delays = (*kept)["delays"];
    EXPECT_EQ(delays["source"], "wakings");
    EXPECT_GE(delays["count"], rounds) << delays;
    const double delayed_ms = delays["mean_ms"].get<double>() * delays["count"].get<double>();
    EXPECT_NEAR(delayed_ms, (*kept)["waiting_ms"].get<double>(), 0.1 * delayed_ms) << delays;
    EXPECT_EQ((*kept)["migrations"], 0);
    if (run["recording"] == "every_processor") {
        // Among whatever else ran there.
        const json &by = (*kept)["kept_waiting_by"];
        const auto held =
            std::find_if(by.begin(), by.end(), [&](const json &task) { return task["tid"] == (*holder)["tid"]; });
        ASSERT_NE(held, by.end()) << by;
        EXPECT_EQ((*held)["times"], rounds) << by;
        EXPECT_NEAR((*held)["ms"].get<double>(), rounds * held_ms, rounds * busy_machine_allowance_ms) << by;
    }

    // The text's table, of a run of its own: the thread's row, by its name and id, then its count.
    const child::Finished text = report({"--run", "--", KEPT_WAITING_PATH});
    const std::size_t table =
        text.output.find("\nDelays, in ms, from ready to run to running: after each preemption, and");
    ASSERT_NE(table, std::string::npos) << text.output;
    const std::size_t row = text.output.find("\n  kept-waiting ", table);
    ASSERT_NE(row, std::string::npos) << text.output;
    std::istringstream fields(text.output.substr(row, text.output.find('\n', row + 1) - row));
    std::string name;
    pid_t tid = 0;
    std::uint64_t count = 0;
    fields >> name >> tid >> count;
    EXPECT_GE(count, static_cast<std::uint64_t>(rounds)) << text.output;
}

// By each recording that sees the other tasks: every processor's events, or the BPF program.
struct KeptWaitingCase {
    const char *name;
    std::vector<std::string> options;
};

class RunKeptWaitingByAnotherProcess
    : public Given<testing::TestWithParam<KeptWaitingCase>, Recorded::timeline, Recorded::wakers> {};

// A thread of the program is ready to run on processor 1 while a process of the real-time class,
// started apart, holds that processor 100 ms: that process is who kept it waiting, by its name and
// ids, for about that time, in the JSON and the text.
TEST_P(RunKeptWaitingByAnotherProcess, NamesThatProcessAndItsTime)
{
    if (!child::processors_available({1})) {
        GTEST_SKIP() << "processor 1 is not this test's to use";
    }
    const std::string fifo = child::temporary_path("held-by-another-process.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    child::Launch holding(-1, -1, {"hold", fifo});
    holding.program = {HELD_BY_ANOTHER_PROCESS_PATH};
    child::Program holder(holding);
    std::vector<std::string> arguments = GetParam().options;
    arguments.insert(arguments.end(), {"--", HELD_BY_ANOTHER_PROCESS_PATH, "spin", fifo});
    const json document = run_json(arguments);
    const int holder_status = holder.wait();
    unlink(fifo.c_str());
    if (holder_status == 3) {
        GTEST_SKIP() << "the real-time class, or processor 1, is refused here";
    }
    ASSERT_EQ(holder_status, 0);
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 2000);
    const json &run = document["run"];
    const bool every_processor = !GetParam().options.empty();
    if (every_processor && run["recording"] != "every_processor") {
        GTEST_SKIP() << "this user may record only the program's own threads, not every processor";
    }
    if (!every_processor && run["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program";
    }
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Whatever else ran there, the tracer among them, that process held it for its 100 ms.
    const json &by = run["main_thread"]["kept_waiting_by"];
    const auto held = std::find_if(by.begin(), by.end(), [&](const json &task) { return task["pid"] == holder.pid(); });
    ASSERT_NE(held, by.end()) << by;
    EXPECT_EQ((*held)["process"], "cpu1-holder") << by;
    EXPECT_EQ((*held)["tid"], holder.pid()) << by;
    EXPECT_FALSE((*held)["kernel_thread"]) << by;
    constexpr double held_ms = 100;
    constexpr double busy_machine_allowance_ms = 30;
    EXPECT_GE((*held)["ms"].get<double>(), held_ms - 1) << by;
    EXPECT_LT((*held)["ms"].get<double>(), held_ms + busy_machine_allowance_ms) << by;
    // Whoever held it, the time adds up to the thread's delays.
    const json &delays = run["main_thread"]["delays"];
    double kept_ms = 0;
    for (const json &task : by) {
        kept_ms += task["ms"].get<double>();
    }
    EXPECT_NEAR(kept_ms, delays["mean_ms"].get<double>() * delays["count"].get<double>(), 0.05 * kept_ms) << by;

    // The text's table names it beside the thread, among its three longest.
    const std::string saved = child::temporary_path("held-by-another-process.json");
    std::ofstream(saved) << document.dump();
    const std::string text = report({"--from", saved}).output;
    const std::size_t table = text.find("\nKept waiting by: who held each thread's processor while it was ready");
    ASSERT_NE(table, std::string::npos) << text;
    constexpr std::ptrdiff_t listed = 3;
    if (held - by.begin() < listed) {
        EXPECT_NE(text.find("cpu1-holder " + std::to_string(holder.pid()), table), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RunKeptWaitingByAnotherProcess,
                         testing::Values(KeptWaitingCase{"ByEveryProcessorsEvents", {"--every-processor"}},
                                         KeptWaitingCase{"ByTheBpfProgram", {}}),
                         [](const testing::TestParamInfo<KeptWaitingCase> &test) {
                             return std::string(test.param.name);
                         });

using RunKeptWaitingByTheBpfProgram = Given<testing::Test, Recorded::timeline, Recorded::wakers>;

// Where the BPF program records the run, each delay of each thread is held by someone throughout,
// the idle task too: a compressor of Debian's, its threads woken by one another onto idle
// processors many times, each waiting a few microseconds, has what kept each thread waiting add up
// to its delays.
TEST_F(RunKeptWaitingByTheBpfProgram, AddsUpToEachThreadsDelaysOfAFewMicroseconds)
{
    constexpr const char *xz = "/usr/bin/xz";
    if (access(xz, X_OK) != 0) {
        GTEST_SKIP() << "needs xz, from xz-utils";
    }
    const std::string input = child::temporary_path("kept-waiting.input");
    std::ofstream(input, std::ios::binary) << words_to_compress(8u << 20);
    const json document = run_json({"--", xz, "-T2", "-0", "-c", input});
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 2000);
    const json &run = document["run"];
    if (run["recorded_by"] != "bpf_program") {
        GTEST_SKIP() << "this user may not load the BPF program";
    }
    if (const std::string why = records_lost_of(run); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::size_t delays_counted = 0;
    for (const json &thread : every_thread(run)) {
        const json &delays = thread["delays"];
        if (delays.is_null() || delays["count"] == 0) {
            continue;
        }
        delays_counted += delays["count"].get<std::size_t>();
        double kept_ms = 0;
        for (const json &task : thread["kept_waiting_by"]) {
            kept_ms += task["ms"].get<double>();
        }
        const double delayed_ms = delays["mean_ms"].get<double>() * delays["count"].get<double>();
        // Their figures are each rounded to the nanosecond.
        constexpr double rounding_ms = 0.001;
        EXPECT_NEAR(kept_ms, delayed_ms, 0.01 * delayed_ms + rounding_ms)
            << "thread " << thread["tid"] << ": " << thread["kept_waiting_by"] << " " << delays;
    }
    EXPECT_GT(delays_counted, 10u);
}

// perf sched, where perf is installed and this user may record the scheduler's tracepoints: run in
// a mount namespace of its own, so that the tracefs it mounts goes with it.
std::optional<std::vector<std::string>> perf_sched()
{
    std::vector<std::string> perf{"/usr/bin/perf", "sched"};
    if (geteuid() == 0) {
        perf.insert(perf.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private"});
    }
    std::vector<std::string> probe = perf;
    probe.insert(probe.end(), {"record", "-o", child::temporary_path("perf-probe.data"), "--", "/bin/true"});
    if (access("/usr/bin/perf", X_OK) != 0 || child::run(probe).status != 0) {
        return std::nullopt;
    }
    return perf;
}

// Each delay of a thread's in the rows of perf sched timehist --state, by its thread: when the slice
// after it began, in ms on CLOCK_MONOTONIC, and its length in ms. Timehist counts a row's "sch
// delay" from a waking alone: after a slice that left its processor runnable (R), the delay is the
// row's wait time, as the tool counts it.
std::map<pid_t, std::vector<std::pair<double, double>>> timehist_delays(const std::string &rows)
{
    // When the task left its processor, in seconds; its processor; its name[tid] or name[tid/pid];
    // then wait time, sch delay and run time, in ms; and the state it left in.
    const std::regex row(
        R"(^\s*([\d.]+)\s+\[\d+\]\s+.*\[(\d+)(?:/\d+)?\]\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\S+)\s*$)");
    std::map<pid_t, std::vector<std::pair<double, double>>> delays;
    std::map<pid_t, bool> left_runnable;
    std::istringstream lines(rows);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_match(line, found, row)) {
            continue;
        }
        const pid_t thread = std::stoi(found[2]);
        const double delay_ms = left_runnable[thread] ? std::stod(found[3]) : std::stod(found[4]);
        left_runnable[thread] = found.str(6).front() == 'R';
        if (delay_ms > 0) {
            constexpr double ms_per_second = 1000;
            delays[thread].emplace_back(std::stod(found[1]) * ms_per_second - std::stod(found[5]), delay_ms);
        }
    }
    return delays;
}

struct DelaysCase {
    const char *name;
    const char *program;
    bool every_processor;  // or the BPF program's recording of the program's threads
};

void PrintTo(const DelaysCase &delays, std::ostream *out)
{
    *out << delays.name;
}

using RunDelaysBesidePerf = Given<testing::TestWithParam<DelaysCase>, Recorded::timeline, Recorded::wakers>;

// The same run recorded by both: each thread's delays, within its own timeline (perf counts a
// thread's from its birth, the tool from the tracer's first stop of it), as many, their mean and
// their largest each within 10 % or 20 us of perf sched timehist's; whether the tool recorded every
// processor or its BPF program the program's threads, as both see every waking.
TEST_P(RunDelaysBesidePerf, AgreeWithPerfSchedTimehistForEveryThreadWithADelay)
{
    const std::optional<std::vector<std::string>> perf = perf_sched();
    if (!perf) {
        GTEST_SKIP() << "perf is not installed, or this user may not record the scheduler's tracepoints";
    }
    // Each thread's disagreements with perf, of one run recorded by both; none where they agree, or
    // where the run cannot be compared, and why in `skipped`.
    std::string skipped;
    const auto disagreements = [&]() -> std::vector<std::string> {
        const std::string data = child::temporary_path("delays-beside-perf.data");
        std::vector<std::string> record = *perf;
        record.insert(record.end(), {"record", "-k", "CLOCK_MONOTONIC", "-o", data, "--", child::report_path(), "--run",
                                     "--json", "--turns", "0", "--", GetParam().program});
        if (GetParam().every_processor) {
            record.insert(record.end() - 2, "--every-processor");
        }
        const child::Finished recorded = child::run_report(record);
        const json document = json::parse(recorded.output, nullptr, false);
        if (!document.is_object()) {
            return {"no JSON: " + recorded.output.substr(0, 300) + recorded.errors};
        }
        const json &run = document["run"];
        constexpr int refused_status = 3;
        if (run["exit_status"] == refused_status) {
            skipped = "the real-time class, or processor 1, is refused here";
            return {};
        }
        if (recorded.status != 0) {
            return {"status " + std::to_string(recorded.status) + ": " + recorded.errors};
        }
        if (run["recording"] != "every_processor" && run["recorded_by"] != "bpf_program") {
            skipped = "this user may record only the program's own threads, by their own events, whose wakings "
                      "from outside the program perf counts and the tool cannot";
            return {};
        }
        if (const std::string why = records_lost_of(run); !why.empty()) {
            skipped = why;
            return {};
        }
        std::vector<std::string> report_rows = *perf;
        report_rows.insert(report_rows.end(), {"timehist", "--state", "-i", data});
        const child::Finished timehist = child::run(report_rows);
        if (timehist.status != 0) {
            return {"perf sched timehist: " + timehist.errors};
        }
        const auto theirs = timehist_delays(timehist.output);
        constexpr double nanoseconds_per_ms = 1e6;
        const double start_ms = run["start_monotonic_ns"].get<double>() / nanoseconds_per_ms;
        constexpr double agreeing_share = 0.1;
        constexpr double agreeing_ms = 0.020;
        // Slices begin within a microsecond of where perf has them, and its rows round to one.
        constexpr double rounding_ms = 0.002;
        const auto agree = [&](double ours, double perf_ms) {
            return std::abs(ours - perf_ms) <= std::max(agreeing_ms, agreeing_share * std::max(ours, perf_ms));
        };
        std::vector<std::string> found_apart;
        std::size_t compared = 0;
        for (const json &thread : every_thread(run)) {
            const json &delays = thread["delays"];
            if (delays["count"] == 0) {
                continue;
            }
            const json &timeline = thread["timeline"];
            const double first_ms = start_ms + timeline.front()["start_ms"].get<double>() + rounding_ms;
            const double last_ms = start_ms + timeline.back()["start_ms"].get<double>() + rounding_ms;
            std::vector<double> perf_delays;
            const auto found = theirs.find(thread["tid"].get<pid_t>());
            for (const auto &[began_ms, delay_ms] : found == theirs.end() ? decltype(found->second){} : found->second) {
                if (began_ms > first_ms && began_ms <= last_ms) {
                    perf_delays.push_back(delay_ms);
                }
            }
            const std::string name = thread["name"].get<std::string>() + " " + thread["tid"].dump();
            if (perf_delays.empty()) {
                found_apart.push_back(name + ": no delay in perf's");
                continue;
            }
            const double perf_mean =
                std::accumulate(perf_delays.begin(), perf_delays.end(), 0.0) / static_cast<double>(perf_delays.size());
            const double perf_largest = *std::max_element(perf_delays.begin(), perf_delays.end());
            if (!agree(delays["mean_ms"], perf_mean) || !agree(delays["max_ms"], perf_largest)) {
                found_apart.push_back(name + ": " + delays.dump() + " against perf's mean " +
                                      std::to_string(perf_mean) + " and largest " + std::to_string(perf_largest));
            }
            ++compared;
        }
        if (compared < 2) {
            found_apart.push_back("the program's two threads have delays; " + std::to_string(compared) + " had");
        }
        return found_apart;
    };
    // A loaded machine may take one delay of a run apart, in one of the two; a fault of the tool's
    // does it again in a second.
    std::vector<std::string> apart = disagreements();
    if (!apart.empty()) {
        apart = disagreements();
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    for (const std::string &thread : apart) {
        ADD_FAILURE() << thread;
    }
}

INSTANTIATE_TEST_SUITE_P(OfPrograms, RunDelaysBesidePerf,
                         testing::Values(DelaysCase{"HandingATurnBackAndForth", HAND_OFF_PATH, true},
                                         DelaysCase{"KeptFromItsProcessor", KEPT_WAITING_PATH, true},
                                         DelaysCase{"HandingATurnBackAndForthByTheBpfProgram", HAND_OFF_PATH, false},
                                         DelaysCase{"KeptFromItsProcessorByTheBpfProgram", KEPT_WAITING_PATH, false}),
                         [](const testing::TestParamInfo<DelaysCase> &each) { return std::string(each.param.name); });

// A process of the project's own, started by the test and attached to while it runs: its output read
// here, as the tool does not read it.
class RunningProcess {
public:
    explicit RunningProcess(std::vector<std::string> arguments = {})
    {
        child::Pipe output = child::make_pipe();
        child::Launch launch(-1, output.write_end.get(), std::move(arguments));
        launch.program = {ATTACHED_TO_PATH};
        program_.emplace(launch);
        output.write_end.reset();
        said_.emplace(std::move(output.read_end));
        ready_ = said("ready\n");
    }
    RunningProcess(const RunningProcess &) = delete;
    RunningProcess &operator=(const RunningProcess &) = delete;
    ~RunningProcess()
    {
        if (program_->running()) {
            kill(program_->pid(), SIGKILL);
        }
    }

    bool ready() const { return ready_; }
    // Waits until it has said `line`, or patience ran out; says which.
    bool said(const std::string &line)
    {
        return said_->wait_for([&line](const std::string &so_far) { return so_far.find(line) != std::string::npos; });
    }
    child::Program &program() { return *program_; }
    std::string pid() const { return std::to_string(program_->pid()); }
    // Each thread's state letter in /proc, and whether any tracer holds it.
    std::string states() const
    {
        std::string letters;
        for (pid_t thread : capture::proc::threads_of(program_->pid())) {
            const std::string state = capture::proc::status_field(program_->pid(), thread, "State");
            letters += state.empty() ? '?' : state[0];
        }
        return letters;
    }
    bool traced() const { return capture::proc::status_field(program_->pid(), program_->pid(), "TracerPid") != "0"; }

private:
    std::optional<child::Program> program_;
    std::optional<child::Collector> said_;
    bool ready_ = false;
};

json parsed(const child::Finished &finished)
{
    const json document = json::parse(finished.output, nullptr, false);
    EXPECT_TRUE(document.is_object()) << finished.output.substr(0, 300) << finished.errors;
    return document.is_object() ? document : json::object();
}

using RunOfARunningProcess = Given<testing::Test, Recorded::timeline>;

// Attached to while it runs, a process is recorded to its end: every thread it had, and the one it
// started once traced, each whole from the attach on, and its own exit status, the tool's too.
TEST_F(RunOfARunningProcess, RecordsEveryThreadTheOneStartedAfterTheAttachTooToItsEnd)
{
    RunningProcess running;
    ASSERT_TRUE(running.ready());
    const child::Finished finished = report({"--pid", running.pid(), "--json"});
    EXPECT_EQ(finished.status, 7) << finished.errors;
    EXPECT_EQ(running.program().wait(), 7);
    const json document = parsed(finished);
    const json &run = document["run"];
    EXPECT_TRUE(run["attached"]);
    EXPECT_TRUE(run["output"].is_null());
    EXPECT_TRUE(document["profile"].is_null());
    EXPECT_EQ(run["exit_status"], 7);
    ASSERT_EQ(run["processes"].size(), 1u);
    EXPECT_EQ(run["processes"][0]["id"], running.program().pid());
    EXPECT_EQ(run["processes"][0]["parent"], getpid());
    EXPECT_EQ(run["processes"][0]["exit_status"], 7);
    EXPECT_TRUE(run["cut_short"].is_null());
    std::map<std::string, json> by_name;
    for (const json &thread : every_thread(run)) {
        by_name[thread["name"]] = thread;
        expect_whole_timeline(thread, thread["name"]);
        EXPECT_FALSE(thread["left_running"]);
    }
    // A sanitizer's thread of its own may be there too, under the program's name.
    ASSERT_EQ(by_name.count("attached_to"), 1u) << run["threads"];
    ASSERT_EQ(by_name.count("early"), 1u);
    ASSERT_EQ(by_name.count("late"), 1u);
    // The late thread worked 20 ms, all of it recorded, as it started after the attach.
    double late_ms = 0;
    for (const json &slice : by_name["late"]["timeline"]) {
        late_ms += slice["end_ms"].get<double>() - slice["start_ms"].get<double>();
    }
    EXPECT_GE(late_ms, 19.0);

    const child::Finished text = report({"--pid", RunningProcess().pid()});
    EXPECT_EQ(text.status, 7) << text.errors;
    EXPECT_NE(text.output.find(", attached while it ran, for "), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("; it ended with exit status 7\n"), std::string::npos) << text.output;
}

// A program a signal ended has its status named by the signal, in the text, the JSON and the text
// read back from it; one that exits with the same number on its own, by none.
TEST(RunAnyProgram, NamesTheSignalThatEndedIt)
{
    const child::Finished text = report({"--run", "--slices", "0", "--", "/bin/sh", "-c", "kill -SEGV $$"});
    EXPECT_EQ(text.status, 139) << text.errors;
    const std::string said = text.output + text.errors;
    EXPECT_NE(said.find(", exit status 139 (SIGSEGV), "), std::string::npos) << said;
    const child::Finished recorded =
        report({"--run", "--json", "--turns", "all", "--", "/bin/sh", "-c", "/bin/sh -c 'kill -SEGV $$'; exit 139"});
    EXPECT_EQ(recorded.status, 139) << recorded.errors;
    const json document = json::parse(recorded.output);
    EXPECT_TRUE(document["run"]["signal"].is_null()) << document["run"];
    ASSERT_EQ(document["run"]["processes"].size(), 2u);
    EXPECT_EQ(document["run"]["processes"][1]["signal"], "SIGSEGV");
    const std::string path = child::temporary_path("signalled.json");
    std::ofstream(path, std::ios::binary) << recorded.output;
    const child::Finished read_back = report({"--from", path, "--slices", "0"});
    EXPECT_NE(read_back.output.find(", exit status 139, "), std::string::npos) << read_back.output;
    EXPECT_NE(read_back.output.find(" 139 (SIGSEGV)  "), std::string::npos) << read_back.output;
}

// At the time-out, or when the tool is asked to end, the process is left as it was: running, traced
// no more, and what was recorded until then shown.
TEST_F(RunOfARunningProcess, IsLeftRunningAsItWasAtTheTimeoutOrWhenTheToolIsAskedToEnd)
{
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "by SIGINT" : "at the time-out");
        RunningProcess running({"stay"});
        ASSERT_TRUE(running.ready());
        child::Finished finished;
        if (by_signal) {
            const std::string account = child::temporary_path("left-running.json");
            child::Launch launch(-1, -1, {"--pid", running.pid(), "--json", "-o", account});
            launch.program = {child::report_path()};
            child::Program tool(launch);
            // Once traced, it starts the late thread, which ends: main and early are left.
            ASSERT_TRUE(running.said("late ended\n"));
            kill(tool.pid(), SIGINT);
            finished.status = tool.wait();
            finished.output = child::read_file(account);
        } else {
            finished = report({"--pid", running.pid(), "--json", "--timeout", "0.5"});
            EXPECT_NE(finished.errors.find("goes on as it was"), std::string::npos) << finished.errors;
        }
        EXPECT_EQ(finished.status, 0) << finished.errors;
        const json document = parsed(finished);
        const json &run = document["run"];
        EXPECT_TRUE(run["exit_status"].is_null());
        EXPECT_TRUE(run["processes"][0]["exit_status"].is_null());
        ASSERT_TRUE(run["cut_short"].is_string());
        EXPECT_NE(run["cut_short"].get<std::string>().find(by_signal ? "asked to end by SIGINT" : "at the time-out"),
                  std::string::npos)
            << run["cut_short"];
        // The late thread ended before: it alone was not left running.
        std::set<std::string> names;
        for (const json &thread : every_thread(run)) {
            names.insert(thread["name"].get<std::string>());
            EXPECT_EQ(thread["left_running"], thread["name"] != "late") << thread["name"];
            EXPECT_FALSE(thread["timeline"].empty()) << thread["name"];
        }
        EXPECT_EQ(names, (std::set<std::string>{"attached_to", "early", "late"}));
        // Where it waited while it was recorded, and not as it was left: through the time-out, its
        // main thread in pause, after the late thread's join.
        const json &main_sites = run["main_thread"]["wait_sites"];
        ASSERT_FALSE(main_sites.empty());
        const json &longest = run["wait_sites"][main_sites[0]["site"].get<std::size_t>()];
        if (!by_signal) {
            EXPECT_EQ(longest["reason"], "signal") << longest.dump();
        }
        for (const json &site : run["wait_sites"]) {
            EXPECT_NE(site["syscall"], "restart_syscall") << site.dump();
        }
        EXPECT_TRUE(running.program().running());
        EXPECT_TRUE(child::eventually([&] { return !running.traced(); }));
        EXPECT_EQ(running.states().find_first_of("tT"), std::string::npos) << running.states();
    }
}

// An unprivileged user may not trace another user's process: the tool says so, in the terms of what
// would allow it, and leaves the process alone.
TEST_F(RunOfARunningProcess, OfAnotherUserIsRefusedSayingWhatWouldAllowIt)
{
    if (const std::string why = unprivileged_cannot_run({child::report_path()}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root, so that the process traced is another user's than the unprivileged one's";
    }
    RunningProcess running({"stay"});
    ASSERT_TRUE(running.ready());
    const child::Finished refused = report({"--pid", running.pid()}, unprivileged);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.errors.find("process " + running.pid() + " cannot be recorded: ptrace refused"),
              std::string::npos)
        << refused.errors;
    const bool yama = capture::proc::ptrace_scope() > 0;
    EXPECT_NE(refused.errors.find(yama ? "kernel.yama.ptrace_scope" : "only its own user may trace it"),
              std::string::npos)
        << refused.errors;
    EXPECT_TRUE(running.program().running());
    EXPECT_FALSE(running.traced());
}

// Where each thread waited, read from the waiting threads themselves: with privileges or without,
// each of a program's threads that waits one known way is named at its own function and line, the
// call and what it waited on, and each of those long waits in its timeline at that site.
struct WaitSiteCase {
    const char *thread;
    const char *reason;
    const char *syscall;
    const char *function;  // the first frame of the program's own code
};
const WaitSiteCase waiting_threads[] = {
    {"cond-wait", "condition_variable", "futex", "wait_on_the_condition"},
    {"mutex-wait", "mutex", "futex", "wait_for_the_lock"},
    {"pipe-read", "read", "read", "read_the_pipe"},
    {"sleeper", "sleep", "clock_nanosleep", "sleep_a_while"},
    {"child-wait", "child", "wait4", "wait_for_the_child"},
};
// Each waits some 400 ms, sampled 100 times a second: a loaded machine may take some samples, and
// the start of the wait, from it.
constexpr std::uint64_t fewest_samples_of_a_wait = 10;
constexpr double shortest_long_wait_ms = 200;

// AddressSanitizer's interceptors keep a frame pointer, and the caller of a frame that does is found
// from that register, which /proc does not show of a waiting thread: under it, a stack stops there.
bool stacks_cut_short_by_a_sanitizer([[maybe_unused]] const json &site)
{
#if defined(BUILT_WITH_SANITIZERS) && !defined(BUILT_WITH_THREAD_SANITIZER)
    return site["own_frame"].is_null() &&
           std::any_of(site["frames"].begin(), site["frames"].end(),
                       [](const json &frame) { return frame["module"].get<std::string>().rfind("libasan", 0) == 0; });
#else
    return false;
#endif
}

// The samples stand whatever the kernel gives the user; where it gives the switch records, each
// long wait of a thread's timeline has its site too.
class RunWaitSites : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        if (GetParam()) {
            if (const std::string why = unprivileged_cannot_run({child::report_path(), WAITING_THREADS_PATH});
                !why.empty()) {
                GTEST_SKIP() << why;
            }
        }
        with_a_timeline_ =
            child::missing_for(GetParam() ? child::User::unprivileged : child::User::this_one, Recorded::timeline)
                .empty();
    }
    std::vector<std::string> as_whom() const { return GetParam() ? unprivileged : std::vector<std::string>{}; }
    bool with_a_timeline_ = false;
};

// The thread of a name, and the site it waited at longest.
const json &thread_named(const json &run, const std::string &name)
{
    for (const json &thread : run["threads"]) {
        if (thread["name"] == name) {
            return thread;
        }
    }
    static const json none = json::object();
    return none;
}

TEST_P(RunWaitSites, NameEachThreadsWaitAtItsOwnFunctionAndLine)
{
    const json document = run_json({"--", WAITING_THREADS_PATH}, as_whom());
    const json &run = document["run"];
    ASSERT_TRUE(run["wait_sites_unavailable"].is_null()) << run["wait_sites_unavailable"];
    EXPECT_EQ(run["wait_sample_interval_ms"], 10.0);
    for (const WaitSiteCase &expected : waiting_threads) {
        const json &thread = thread_named(run, expected.thread);
        ASSERT_TRUE(thread.contains("wait_sites")) << expected.thread;
        ASSERT_FALSE(thread["wait_sites"].empty()) << expected.thread;
        const json &longest = thread["wait_sites"][0];
        EXPECT_GE(longest["samples"].get<std::uint64_t>(), fewest_samples_of_a_wait) << expected.thread;
        EXPECT_DOUBLE_EQ(longest["ms"].get<double>(), longest["samples"].get<double>() * 10.0) << expected.thread;
        const json &site = run["wait_sites"][longest["site"].get<std::size_t>()];
        EXPECT_EQ(site["reason"], expected.reason) << expected.thread << ": " << site.dump();
        EXPECT_EQ(site["syscall"], expected.syscall) << expected.thread;
        EXPECT_NE(site["kernel_function"], "") << expected.thread;
        // Its long wait, in its timeline, names the site.
        const json &timeline = thread["timeline"];
        std::optional<std::size_t> long_wait;
        for (std::size_t at = 1; at < timeline.size(); ++at) {
            if (timeline[at]["start_ms"].get<double>() - timeline[at - 1]["end_ms"].get<double>() >
                shortest_long_wait_ms) {
                long_wait = at - 1;
            }
        }
        if (with_a_timeline_) {
            ASSERT_TRUE(long_wait) << expected.thread;
            const auto sampled = std::find_if(thread["sampled_waits"].begin(), thread["sampled_waits"].end(),
                                              [&](const json &wait) { return wait["after_slice"] == *long_wait; });
            ASSERT_NE(sampled, thread["sampled_waits"].end()) << expected.thread << ": " << thread["sampled_waits"];
            EXPECT_EQ((*sampled)["site"], longest["site"]) << expected.thread;
        } else {
            EXPECT_TRUE(timeline.empty() && thread["sampled_waits"].empty()) << expected.thread;
        }
        if (stacks_cut_short_by_a_sanitizer(site)) {
            continue;
        }
        ASSERT_TRUE(site["own_frame"].is_number()) << expected.thread << ": " << site.dump();
        const json &own = site["frames"][site["own_frame"].get<std::size_t>()];
        EXPECT_NE(own["function"].get<std::string>().find(expected.function), std::string::npos) << own.dump();
        EXPECT_EQ(own["module"], "waiting_threads") << own.dump();
        EXPECT_TRUE(own["file"].get<std::string>().size() > 19 &&
                    own["file"].get<std::string>().find("waiting_threads.cpp") != std::string::npos)
            << own.dump();
        EXPECT_GT(own["line"].get<int>(), 0) << own.dump();
        // Unwound past it, through the C library to the thread's start: named only where the C
        // library's debugging symbols are installed (libc6-dbg), but there.
        EXPECT_GT(site["frames"].size(), site["own_frame"].get<std::size_t>() + 1) << site.dump();
        EXPECT_EQ(site["frames"].back()["module"], "libc.so.6") << site.dump();
    }
}

// Where the kernel's stacks are refused, a sampled wait's reason comes from where its thread slept,
// and agrees with the one the stacks give as root.
using RunWaitSiteReasons = Given<testing::Test, Recorded::reasons>;

TEST_F(RunWaitSiteReasons, AgreeWithTheKernelsStacks)
{
    if (const std::string why =
            unprivileged_cannot_run({child::report_path(), WAITING_THREADS_PATH}, {Recorded::timeline});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto reasons_of_the_long_waits = [](const json &run) {
        std::map<std::string, std::string> reasons;
        for (const WaitSiteCase &waiting : waiting_threads) {
            const json &timeline = thread_named(run, waiting.thread)["timeline"];
            for (std::size_t at = 1; at < timeline.size(); ++at) {
                if (timeline[at]["start_ms"].get<double>() - timeline[at - 1]["end_ms"].get<double>() >
                    shortest_long_wait_ms) {
                    reasons[waiting.thread] =
                        timeline[at - 1].value("reason", "") + " " + timeline[at - 1].value("function", "");
                }
            }
        }
        return reasons;
    };
    const json by_stacks = run_json({"--", WAITING_THREADS_PATH});
    ASSERT_FALSE(by_stacks["run"]["reasons_from_wait_sites"]);
    const json by_sites = run_json({"--", WAITING_THREADS_PATH}, unprivileged);
    ASSERT_TRUE(by_sites["run"]["reasons_from_wait_sites"]);
    const std::map<std::string, std::string> expected = reasons_of_the_long_waits(by_stacks["run"]);
    EXPECT_EQ(expected.size(), std::size(waiting_threads));
    EXPECT_EQ(reasons_of_the_long_waits(by_sites["run"]), expected);
}

// The pipe's other end is the child process that writes to it; the child waited for is named.
TEST_P(RunWaitSites, NameThePipesOtherEndAndTheChildWaitedFor)
{
    const json document = run_json({"--", WAITING_THREADS_PATH}, as_whom());
    const json &run = document["run"];
    ASSERT_EQ(run["processes"].size(), 2u);
    const json &child = run["processes"][1]["id"];
    const auto longest_site = [&](const char *name) {
        const json &thread = thread_named(run, name);
        return thread["wait_sites"].empty() ? json::object()
                                            : run["wait_sites"][thread["wait_sites"][0]["site"].get<std::size_t>()];
    };
    const json pipe = longest_site("pipe-read");
    EXPECT_EQ(pipe["target"].get<std::string>().rfind("pipe:[", 0), 0u) << pipe.dump();
    EXPECT_EQ(pipe["peer"], child) << pipe.dump();
    const json waited = longest_site("child-wait");
    EXPECT_EQ(waited["target"], "process " + std::to_string(child.get<int>())) << waited.dump();
}

// As folded stacks: a line per thread, stack and how the wait weighed, that first, then the thread,
// then the frames from the outermost, and the microseconds it waited there, which the text's table
// gives in milliseconds over the three.
TEST(RunWaitSitesFolded, AreTheFoldedStacksThatFlameGraphToolsRead)
{
#if defined(BUILT_WITH_SANITIZERS) && !defined(BUILT_WITH_THREAD_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer's interceptors keep a frame pointer, which /proc does not show of a waiting "
                    "thread: the stacks stop in them, short of the program's own functions";
#endif
    const std::string folded = child::temporary_path("waits.folded");
    const child::Finished finished = report({"--run", "--folded", folded, "--", WAITING_THREADS_PATH});
    ASSERT_EQ(finished.status, 0) << finished.errors;
    EXPECT_NE(finished.output.find("\nWhere the threads waited, each looked at every 10.0 ms"), std::string::npos)
        << finished.output;
    const std::regex row(
        R"(\n  cond-wait \d+ +(\d+\.\d) +(\d+)  condition variable +futex +\(anonymous namespace\)::wait_on_the_condition\(\) \(waiting_threads\.cpp:\d+\)\n)");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(finished.output, shown, row)) << finished.output;
    std::istringstream lines(child::read_file(folded));
    double microseconds = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const std::string stack = line.substr(0, space);
        EXPECT_GT(std::stoull(line.substr(space + 1)), 0u) << line;
        const std::size_t root = stack.find(';');
        ASSERT_NE(root, std::string::npos) << line;
        EXPECT_TRUE(std::set<std::string>({"on the critical path", "blocking", "idle"}).count(stack.substr(0, root)))
            << line;
        if (stack.compare(root + 1, std::strlen("cond-wait;"), "cond-wait;") == 0 &&
            stack.find(";(anonymous namespace)::wait_on_the_condition();") != std::string::npos) {
            microseconds += std::stod(line.substr(space + 1));
        }
    }
    EXPECT_EQ(microseconds / 1000, std::stod(shown[1])) << child::read_file(folded);
}

INSTANTIATE_TEST_SUITE_P(AsTheUserOrUnprivileged, RunWaitSites, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &each) {
                             return each.param ? "Unprivileged" : "AsTheUser";
                         });

// A process whose main thread has ended, its files under /proc with it, has its other threads'
// waits read through their own.
TEST(RunWaitSitesOfAProcessWhoseMainThreadLeftFirst, AreReadThroughTheThreadsLeft)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own that never ends, so a process whose main thread "
                    "leaves first never ends either";
#endif
    const json document = run_json({"--", WAITING_THREADS_PATH, "main-leaves-first"});
    const json &run = document["run"];
    const json &thread = thread_named(run, "sleeper");
    ASSERT_FALSE(thread["wait_sites"].empty()) << thread.dump();
    const json &site = run["wait_sites"][thread["wait_sites"][0]["site"].get<std::size_t>()];
    EXPECT_EQ(site["syscall"], "clock_nanosleep") << site.dump();
    EXPECT_EQ(site["reason"], "sleep") << site.dump();
    if (!stacks_cut_short_by_a_sanitizer(site)) {
        ASSERT_TRUE(site["own_frame"].is_number()) << site.dump();
        EXPECT_NE(
            site["frames"][site["own_frame"].get<std::size_t>()]["function"].get<std::string>().find("sleep_a_while"),
            std::string::npos)
            << site.dump();
    }
}

// Where the switch records are refused, as by a seccomp filter of bpf(2) and perf_event_open(2),
// the waits are still sampled, and the sites stand without a timeline, beside each thread's
// processor time between the looks, which the kernel counted; --wait-samples 0 samples none, and
// says so.
TEST(RunWaitSitesWithout, SwitchRecordsStillNamesTheWaitsAndNoneWhenNotAskedFor)
{
    const json refused = run_json({"--", WAITING_THREADS_PATH}, {REFUSING_PATH, "bpf,perf_event_open"});
    const json &run = refused["run"];
    ASSERT_TRUE(run["timeline_unavailable"].is_string());
    ASSERT_TRUE(run["wait_sites_unavailable"].is_null()) << run["wait_sites_unavailable"];
    const json &thread = thread_named(run, "cond-wait");
    ASSERT_FALSE(thread["wait_sites"].empty()) << thread.dump();
    EXPECT_EQ(run["wait_sites"][thread["wait_sites"][0]["site"].get<std::size_t>()]["reason"], "condition_variable");
    EXPECT_TRUE(thread["sampled_waits"].empty());
    for (const json &each : every_thread(run)) {
        const json &steps = each["sampled_processor_time"];
        ASSERT_FALSE(steps.empty()) << each["name"];
        double ran = 0;
        double still = 0;
        double longest_still = 0;
        for (std::size_t at = 0; at < steps.size(); ++at) {
            if (at > 0) {
                EXPECT_DOUBLE_EQ(steps[at][0].get<double>(), steps[at - 1][1].get<double>()) << each["name"];
            }
            EXPECT_GE(steps[at][2].get<double>(), 0.0);
            ran += steps[at][2].get<double>();
            still = steps[at][2] == 0.0 ? still + steps[at][1].get<double>() - steps[at][0].get<double>() : 0.0;
            longest_still = std::max(longest_still, still);
        }
        // No more than the kernel counted of it in all, and each waiting thread still for most of its wait.
        EXPECT_LE(ran, each["cpu_ms"].get<double>() + 1e-3) << each["name"];
        if (each["name"] == "cond-wait") {
            EXPECT_GT(longest_still, shortest_long_wait_ms) << steps.dump();
        }
    }
    const child::Finished text = child::run_report(
        {REFUSING_PATH, "bpf,perf_event_open", child::report_path(), "--run", "--", WAITING_THREADS_PATH});
    EXPECT_TRUE(std::regex_search(
        text.output, std::regex(R"(\n  cond-wait \d+ +\d+ +[\d.]+ +[\d.]+%  [\d.]+ ms, from [\d.]+ to [\d.]+ ms\n)")))
        << text.output;

    const json none = run_json({"--wait-samples", "0", "--", WAITING_THREADS_PATH});
    EXPECT_EQ(none["run"]["wait_sites_unavailable"], "they were not asked for");
    EXPECT_TRUE(none["run"]["wait_sites"].empty());
    EXPECT_TRUE(thread_named(none["run"], "cond-wait")["wait_sites"].empty());
}

// A real Debian program's waits, named through its C library and its own library's functions:
// xz's threads wait on condition variables in liblzma for their blocks.
TEST(RunWaitSitesOfADebianProgram, NameXzsWaitsInItsOwnLibrary)
{
    constexpr const char *xz = "/usr/bin/xz";
    if (access(xz, X_OK) != 0) {
        GTEST_SKIP() << "needs xz, from xz-utils";
    }
    // Slow enough to compress for its threads to wait on each other while it reads.
    const std::string input(24 << 20, 'x');
    const child::Finished finished = child::run_report(
        {child::report_path(), "--run", "--json", "--turns", "0", "--", xz, "-T2", "-6", "-c"}, input);
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.errors;
    const json &run = document["run"];
    std::set<std::string> own_modules;
    std::set<std::string> reasons;
    for (const json &site : run["wait_sites"]) {
        reasons.insert(site["reason"].get<std::string>());
        if (site["own_frame"].is_number()) {
            own_modules.insert(site["frames"][site["own_frame"].get<std::size_t>()]["module"].get<std::string>());
        }
    }
    EXPECT_TRUE(reasons.count("condition_variable") != 0) << run["wait_sites"].dump().substr(0, 3000);
    EXPECT_TRUE(std::any_of(own_modules.begin(), own_modules.end(), [](const std::string &module) {
        return module.rfind("liblzma.so", 0) == 0;
    })) << json(own_modules).dump();
}

struct ReadBackCase {
    const char *name;
    std::vector<std::string> run;  // what follows --run
    int exit_status = 0;           // the program's
};

void PrintTo(const ReadBackCase &given, std::ostream *out)
{
    *out << given.name;
}

class RunReadBack : public Given<testing::TestWithParam<ReadBackCase>, Recorded::timeline> {};

// A run's JSON, written with every turn, is read back into every other form, each as the run itself
// made it, byte for byte: the JSON again, the page and the trace file; and the text from it. The
// read-back's status is the verdict's for the exercise, and else 0: the program's is in the forms.
TEST_P(RunReadBack, GivesEveryFormAsTheRunItselfDid)
{
    const std::string folder = child::temporary_path("read-back-" + std::string(GetParam().name));
    const auto path = [&folder](const char *form) { return folder + "." + form; };
    std::vector<std::string> run{"--run",  "--json",         "--turns",        "all",
                                 "--html", path("run.html"), "--trace-events", path("run.trace")};
    run.insert(run.end(), GetParam().run.begin(), GetParam().run.end());
    const child::Finished recorded = report(run);
    ASSERT_TRUE(json::accept(recorded.output)) << recorded.errors;
    {
        std::ofstream kept(path("run.json"), std::ios::binary);
        kept << recorded.output;
    }
    const child::Finished again = report({"--from", path("run.json"), "--json", "--turns", "all", "--html",
                                          path("again.html"), "--trace-events", path("again.trace")});
    const json document = json::parse(recorded.output);
    const int read_back_status = document["profile"].is_null() ? 0 : recorded.status;
    EXPECT_EQ(document["run"]["exit_status"], GetParam().exit_status);
    EXPECT_EQ(again.status, read_back_status) << again.errors;
    EXPECT_TRUE(again.output == recorded.output) << "the JSON read back differs";
    EXPECT_TRUE(child::read_file(path("again.html")) == child::read_file(path("run.html"))) << "the page differs";
    EXPECT_TRUE(child::read_file(path("again.trace")) == child::read_file(path("run.trace")))
        << "the trace file differs";

    const child::Finished text = report({"--from", path("run.json"), "--slices", "all"});
    EXPECT_EQ(text.status, read_back_status) << text.errors;
    EXPECT_NE(text.output.find("Run: " + process::command_line({document["run"]["program"].get<std::string>()})),
              std::string::npos)
        << text.output.substr(0, 500);
    // Every slice of every thread listed, as the run's own text lists them.
    std::size_t slices = 0;
    for (const json &thread : every_thread(document["run"])) {
        slices += thread["timeline"].size();
    }
    EXPECT_NE(text.output.find("Timeline, all " + std::to_string(slices) + " slices in time order"), std::string::npos)
        << text.output.substr(0, 2000);

    // The same run as version 1 wrote it, each slice's reason in the words the text shows, is read
    // back as this version's is.
    json older = document;
    older["format_version"] = 1;
    std::map<std::pair<std::string, std::string>, std::string> words;  // by id and function
    for (json &reason : older["run"]["reasons"]) {
        if (!reason.is_null()) {
            words[{reason["id"], reason["function"]}] = reason["name"];
            reason.erase("id");
        }
    }
    std::vector<json *> timelines{&older["run"]["main_thread"]["timeline"]};
    for (json &thread : older["run"]["threads"]) {
        timelines.push_back(&thread["timeline"]);
    }
    for (json *timeline : timelines) {
        for (json &slice : *timeline) {
            if (slice.contains("reason")) {
                slice["reason"] = words.at({slice["reason"], slice.value("function", "")});
            }
        }
    }
    std::ofstream(path("older.json"), std::ios::binary) << older.dump();
    const child::Finished older_text =
        report({"--from", path("older.json"), "--slices", "all", "--trace-events", path("older.trace")});
    EXPECT_EQ(older_text.status, read_back_status) << older_text.errors;
    EXPECT_TRUE(older_text.output == text.output) << "the text read back from version 1 differs";
    EXPECT_TRUE(child::read_file(path("older.trace")) == child::read_file(path("run.trace")))
        << "the trace file read back from version 1 differs";
}

INSTANTIATE_TEST_SUITE_P(Programs, RunReadBack,
                         testing::Values(ReadBackCase{"TheExerciseOnAConsole", {"--console"}},
                                         ReadBackCase{"AProgramWithAChildProcess", {"--", FAMILY_PATH}},
                                         ReadBackCase{"TwoThreadsHandingOff", {"--", HAND_OFF_PATH}},
                                         ReadBackCase{"ThreadsThatWait", {"--", WAITING_THREADS_PATH}},
                                         ReadBackCase{"AProgramThatFailed", {"--", "sh", "-c", "exit 3"}, 3}),
                         [](const testing::TestParamInfo<ReadBackCase> &each) { return std::string(each.param.name); });

// A run an earlier version wrote, as root, its reasons read from the kernel's stacks by name alone
// (sh -c 'head -c 300000 /dev/urandom | xz -T2 -c | wc -c; sleep 0.01'), is read back with each
// slice's reason, and its function, as it was written: the ids stand from one version to the next.
TEST(RunReadBackOfAnEarlierDocument, KeepsEachSlicesReasonAsItWasWritten)
{
    const std::string saved = DOCUMENTS_PATH "/written_before_reasons_by_state.json";
    const json written = json::parse(child::read_file(saved));
    const child::Finished again = report({"--from", saved, "--json", "--turns", "all", "--slices", "all"});
    ASSERT_EQ(again.status, 0) << again.errors;
    ASSERT_TRUE(json::accept(again.output)) << again.output.substr(0, 200);
    const auto reasons_of = [](const json &document) {
        std::vector<std::pair<std::string, std::string>> reasons;
        for (const json &thread : every_thread(document["run"])) {
            for (const json &slice : thread["timeline"]) {
                reasons.emplace_back(slice.value("reason", json()).is_string() ? slice["reason"].get<std::string>()
                                                                               : "",
                                     slice.value("function", ""));
            }
        }
        return reasons;
    };
    const auto before = reasons_of(written);
    EXPECT_EQ(reasons_of(json::parse(again.output)), before);
    // Among them those the names gave: "other" with its function, and "tick".
    EXPECT_NE(
        std::find(before.begin(), before.end(), std::make_pair(std::string("other"), std::string("anon_pipe_read"))),
        before.end());
    EXPECT_NE(std::find(before.begin(), before.end(), std::make_pair(std::string("tick"), std::string())),
              before.end());
}

struct UnreadableCase {
    const char *name;
    // What the file holds, made as the test runs; none: there is no file.
    std::function<std::string()> contents;
    std::string said;
};

void PrintTo(const UnreadableCase &given, std::ostream *out)
{
    *out << given.name;
}

class RunReadBackOfABadFile : public testing::TestWithParam<UnreadableCase> {};

// A file that is not a run's JSON of this version, or not whole, is refused with status 2 and why.
TEST_P(RunReadBackOfABadFile, IsRefusedSayingWhy)
{
    const std::string path = child::temporary_path(std::string("bad-") + GetParam().name + ".json");
    std::remove(path.c_str());
    if (GetParam().contents) {
        std::ofstream(path, std::ios::binary) << GetParam().contents();
    }
    const child::Finished refused = report({"--from", path});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.output, "");
    EXPECT_NE(refused.errors.find(path + ": " + GetParam().said), std::string::npos) << refused.errors;
}

// A run's JSON as the tool writes it, with one field changed.
std::function<std::string()> run_json_with(std::function<void(json &)> change)
{
    return [change] {
        const child::Finished recorded = report({"--run", "--json", "--turns", "all", "--", HAND_OFF_PATH});
        json document = json::parse(recorded.output, nullptr, false);
        if (document.is_discarded()) {
            ADD_FAILURE() << "the run gave no JSON, with status " << recorded.status << ": " << recorded.errors;
            return std::string();
        }
        change(document);
        return document.dump();
    };
}

std::function<std::string()> just(std::string contents)
{
    return [contents] { return contents; };
}

INSTANTIATE_TEST_SUITE_P(
    Files, RunReadBackOfABadFile,
    testing::Values(
        UnreadableCase{"Missing", nullptr, "cannot be read: No such file or directory\n"},
        UnreadableCase{"Empty", just(""), "it is empty: give the JSON that --run --json wrote\n"},
        UnreadableCase{"CutShort", just("{\"format_version\": 2, \"run\": {\"threads\": ["),
                       "it is cut short, after 42 bytes: give a whole JSON document, as --run --json wrote it\n"},
        UnreadableCase{"NotJson", just("Verdict: sound\n"),
                       "it is not JSON, at line 1, column 1: syntax error while parsing "
                       "value - invalid literal; last read: 'V'\n"},
        UnreadableCase{"ATranscriptsAccount", just("{\"sound\": true}"),
                       "it is not the JSON of a run that transcript-report --run --json wrote"},
        UnreadableCase{"OfALaterVersion", run_json_with([](json &run) { run["format_version"] = 99; }),
                       "it was written by another version of transcript-report (format 99); this one "
                       "reads formats 1 to 2"},
        UnreadableCase{"OfNoVersion", run_json_with([](json &run) { run["format_version"] = "2"; }),
                       "it was written by another version of transcript-report (format \"2\")"},
        UnreadableCase{"NotWhole", run_json_with([](json &run) { run["run"].erase("wall_ms"); }), "it is not whole: "},
        UnreadableCase{"WithATidPastAnyThread",
                       run_json_with([](json &run) { run["run"]["threads"][0]["tid"] = 1e300; }),
                       "it is not whole: 1e+300 is not a whole number it can be"},
        UnreadableCase{"WithOutputThatNeverArrived", run_json_with([](json &run) {
                           run["output"]["bytes"] = 1;
                           run["run"]["arrivals"] = json::array();
                       }),
                       "its figures do not agree: its output has bytes but no arrivals"},
        UnreadableCase{"WithAWaitAtASiteItDoesNotHave", run_json_with([](json &run) {
                           run["run"]["main_thread"]["wait_sites"] =
                               json::array({{{"site", run["run"]["wait_sites"].size()}, {"samples", 1}, {"ms", 10.0}}});
                       }),
                       "its figures do not agree: a thread waited at a site that run.wait_sites does "
                       "not have"},
        UnreadableCase{
            "WithASampledWaitAfterASliceItDoesNotHave", run_json_with([](json &run) {
                json &thread = run["run"]["threads"][0];
                thread["sampled_waits"] = json::array({{{"after_slice", thread["timeline"].size()}, {"site", 0}}});
            }),
            "it is not whole: a sampled wait follows a slice that its thread does "
            "not have"},
        // A thread is read as it comes, before the document is whole.
        UnreadableCase{"WithAThreadNotWhole",
                       run_json_with([](json &run) { run["run"]["threads"][0].erase("cpu_ms"); }),
                       "it is not whole: [json.exception.out_of_range.403] key 'cpu_ms' not found"},
        UnreadableCase{"WithOnlySomeTurns",
                       [] {
                           return report({"--run", "--json", "--turns", "2"}).output;
                       },
                       "it is not whole: it lists 2 of its "}),
    [](const testing::TestParamInfo<UnreadableCase> &each) { return std::string(each.param.name); });

using RunRepeated = Given<testing::Test, Recorded::timeline>;

// Repeated, a program's every run is listed, and each figure has its spread over the runs counted:
// any program's per thread by its name, the exercise's per worker.
TEST_F(RunRepeated, GivesEachFiguresSpreadOverTheRunsInTheProgramsOwnTerms)
{
    const json hand_off = json::parse(report({"--run", "--repeat", "3", "--json", "--", HAND_OFF_PATH}).output);
    ASSERT_EQ(hand_off["runs"].size(), 3u) << hand_off.dump().substr(0, 500);
    std::size_t counted = 0;
    for (const json &run : hand_off["runs"]) {
        EXPECT_EQ(run["setting"], "own output");
        EXPECT_EQ(run["exit_status"], 0);
        counted += run["not_counted"].is_null() ? 1U : 0U;
    }
    const json &summary = hand_off["summary"]["own output"];
    for (const char *figure : {"hand_off #1: slices", "hand_off #2: slices", "wall time, ms", "threads' waits"}) {
        ASSERT_TRUE(summary.contains(figure)) << figure << " in " << summary.dump().substr(0, 1000);
        const json &spread = summary[figure];
        EXPECT_EQ(spread["runs"], counted) << figure;
        EXPECT_LE(spread["min"].get<double>(), spread["middle_half"][0].get<double>()) << figure;
        EXPECT_LE(spread["middle_half"][0].get<double>(), spread["median"].get<double>()) << figure;
        EXPECT_LE(spread["median"].get<double>(), spread["middle_half"][1].get<double>()) << figure;
        EXPECT_LE(spread["middle_half"][1].get<double>(), spread["max"].get<double>()) << figure;
    }
    EXPECT_FALSE(summary.contains("turns")) << "an exercise's figure for another program";

    const child::Finished exercise = report({"--run", "--repeat", "2"});
    EXPECT_EQ(exercise.status, 0) << exercise.errors;
    for (const char *line : {"Runs: 2, 2 counted and 0 not", "\n  turns ", "\n  worker 4: slices ",
                             "\n  main thread's sleep, ms ", "\n  launch phase, ms "}) {
        EXPECT_NE(exercise.output.find(line), std::string::npos) << line << " in\n" << exercise.output;
    }
    std::istringstream lines(exercise.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100u) << line;
    }
}

// Settings compared are run in turn, so that the machine's drift falls on each alike; on a console,
// where each line is written as it comes, the workers take many more slices than through a pipe, in
// every run, and the text says so as a ratio. Into a file, read once the program has ended, the
// exercise is still read as the exercise.
TEST_F(RunRepeated, ComparesSettingsInTurnAConsoleGivingTheWorkersMoreSlicesThanAPipe)
{
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << "under the thread sanitizer each print is slow enough that through a pipe the workers hand the "
                    "stream on as often as on a console";
#endif
    const json compared =
        json::parse(report({"--run", "--compare", "pipe,console,file", "--repeat", "2", "--json"}).output);
    const std::vector<std::string> settings{"pipe", "console", "file"};
    ASSERT_EQ(compared["runs"].size(), 6u) << compared.dump().substr(0, 500);
    EXPECT_EQ(compared["settings"], json(settings));
    std::map<std::string, std::vector<double>> slices;
    for (std::size_t at = 0; at < 6; ++at) {
        const json &run = compared["runs"][at];
        EXPECT_EQ(run["setting"], settings[at % settings.size()]);
        ASSERT_TRUE(run["not_counted"].is_null()) << run["not_counted"];
        double workers = 0;
        for (int worker = 0; worker < 5; ++worker) {
            workers += run["figures"]["worker " + std::to_string(worker) + ": slices"].get<double>();
        }
        slices[run["setting"]].push_back(workers);
    }
    EXPECT_GT(*std::min_element(slices["console"].begin(), slices["console"].end()),
              *std::max_element(slices["pipe"].begin(), slices["pipe"].end()));
    EXPECT_TRUE(compared["summary"]["console"].contains("worker 0: slices"));
    EXPECT_TRUE(compared["summary"]["file"].contains("worker 0: turns"));

    // The text of other runs: the console's figure beside the pipe's, as a ratio with its spread, or
    // not shown where two runs each leave the middle halves overlapping (a slow sanitized build may).
    const child::Finished text = report({"--run", "--compare", "pipe,console", "--repeat", "2"});
    EXPECT_TRUE(std::regex_search(
        text.output, std::regex("\n  worker 0: slices +[0-9.]+  [0-9.]+ (x[0-9.]+ [0-9.]+-[0-9.]+|not shown)\n")))
        << text.output;
    std::istringstream lines(text.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100u) << line;
    }
}

// A run cut short is listed, saying why, and not counted, and the status says some were not;
// however long its command, the text keeps within 100 columns, the words set on as many lines as
// they take.
TEST(RunRepeatedCutShort, IsListedAndNotCounted)
{
    const std::string long_argument(40, 'x');
    const child::Finished cut =
        report({"--run", "--repeat", "2", "--timeout", "0.2", "--", "/bin/sh", "-c", "sleep 5", long_argument});
    EXPECT_EQ(cut.status, 1) << cut.errors;
    EXPECT_NE(cut.output.find("Runs: 2, 0 counted and 2 not"), std::string::npos) << cut.output;
    EXPECT_NE(cut.output.find("\n  Run 2 (own output) is not counted: cut short: /bin/sh -c 'sleep 5'\n    " +
                              long_argument + " did not end within 0.2 seconds and was killed\n"),
              std::string::npos)
        << cut.output;
    std::istringstream lines(cut.output);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 100u) << line;
    }
}

// A run whose program failed is listed with its status, and not counted; nor is the tool's status
// that of success.
TEST(RunRepeatedOfAFailingProgram, IsListedWithItsStatusAndNotCounted)
{
    const child::Finished failed = report({"--run", "--repeat", "2", "--json", "--", "/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(failed.status, 1) << failed.errors;
    const json document = json::parse(failed.output, nullptr, false);
    ASSERT_EQ(document["runs"].size(), 2u) << failed.output;
    for (const json &run : document["runs"]) {
        EXPECT_EQ(run["exit_status"], 3);
        EXPECT_EQ(run["not_counted"], "it failed, with exit status 3");
    }
    EXPECT_TRUE(document["summary"]["own output"].empty()) << document["summary"].dump();
    const child::Finished text = report({"--run", "--repeat", "2", "--", "/bin/sh", "-c", "exit 3"});
    EXPECT_NE(text.output.find("Runs: 2, 0 counted and 2 not"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("\n  Run 1 (own output) is not counted: it failed, with exit status 3\n"),
              std::string::npos)
        << text.output;
}

// --repeat 1 is one run in each setting, given as a summary like any repetition.
TEST(RunRepeatedOnce, IsOneRunInEachSettingAndItsSummary)
{
    const json once =
        json::parse(report({"--run", "--repeat", "1", "--json", "--", "/bin/true"}).output, nullptr, false);
    EXPECT_EQ(once["runs"].size(), 1u) << once.dump().substr(0, 300);
    EXPECT_TRUE(once.contains("summary")) << once.dump().substr(0, 300);
    const json compared = json::parse(
        report({"--run", "--compare", "processors=1,processors=2", "--repeat", "1", "--json", "--", "/bin/true"})
            .output,
        nullptr, false);
    EXPECT_EQ(compared["runs"].size(), 2u) << compared.dump().substr(0, 300);
}

using RunOfABusyProgram = Given<testing::Test, Recorded::timeline>;

// A busy program: 16 threads that give up one processor again and again for half a second,
// hundreds of thousands of switches. Every switch of every thread is kept, and each form shows every
// thread.
TEST_F(RunOfABusyProgram, KeepsEverySwitchOfEveryThreadInEachForm)
{
    constexpr std::size_t yielding = 16;
    if (!child::processors_available({0, 1})) {
        GTEST_SKIP() << "needs processors 0 and 1: the busy program on 0, transcript-report beside it";
    }
    const std::string trace = child::temporary_path("busy.trace.json");
    const json document = run_json({"--trace-events", trace, "--", YIELDING_THREADS_PATH});
    const json &run = document["run"];
    EXPECT_EQ(run["exit_status"], 0);
    EXPECT_TRUE(run["timeline_unavailable"].is_null()) << run["timeline_unavailable"];
#ifndef BUILT_WITH_SANITIZERS
    // Built with a sanitizer, the tool reads its rings many times slower, and on a loaded machine
    // the kernel may then drop records: each timeline shows where, as expect_whole_timeline checks.
    EXPECT_EQ(run["lost_switch_records"], 0);
#endif
    ASSERT_TRUE(run["threads"].is_array());
    EXPECT_GE(run["threads"].size(), yielding);
    // Each thread by the kernel's id and name for it.
    std::map<int, std::size_t> slices_of;
    std::map<int, std::string> names;
    for (const json &thread : run["threads"]) {
        const int tid = thread["tid"];
        expect_whole_timeline(thread, "thread " + std::to_string(tid));
        slices_of[tid] = thread["timeline"].size();
        names[tid] = thread["name"];
        EXPECT_EQ(thread["process"], run["main_thread"]["tid"]);
    }
    EXPECT_EQ(slices_of.size(), run["threads"].size()) << "each thread has an id of its own";

    // The trace file: a track per thread, under the kernel's ids and name, with a complete event per
    // slice.
    std::ifstream file(trace);
    const json events = json::parse(file, nullptr, false)["traceEvents"];
    ASSERT_TRUE(events.is_array());
    std::map<int, std::string> track_names;
    std::map<int, std::size_t> slices_on_track;
    for (const json &event : events) {
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            track_names[event["tid"].get<int>()] = event["args"]["name"];
        } else if (event["ph"] == "X" && event["cat"] == "slice") {
            EXPECT_EQ(event["pid"], run["main_thread"]["tid"]);
            ++slices_on_track[event["tid"].get<int>()];
        }
    }
    for (const auto &[tid, slices] : slices_of) {
        EXPECT_EQ(track_names[tid], names[tid]) << tid;
        EXPECT_EQ(slices_on_track[tid], slices) << tid;
    }

    // The text, of a run of its own: a row for every thread in its table of threads, by its name,
    // then its id.
    const child::Finished text = report({"--run", "--turns", "0", "--slices", "0", "--", YIELDING_THREADS_PATH});
    const std::size_t table = text.output.find("\nThreads, as the kernel");
    ASSERT_NE(table, std::string::npos) << text.output;
    const std::string threads_table = text.output.substr(table, text.output.find("\n\n", table + 1) - table);
    std::map<std::string, std::size_t> rows_wanted;
    for (const json &thread : every_thread(run)) {
        ++rows_wanted[thread["name"].get<std::string>()];
    }
    for (const auto &[name, wanted] : rows_wanted) {
        char row[32];
        std::snprintf(row, sizeof row, "\n  %-15s ", name.c_str());
        std::size_t rows = 0;
        for (std::size_t at = threads_table.find(row); at != std::string::npos; at = threads_table.find(row, at + 1)) {
            // A row goes on from the id to the figures; a line on the thread's gaps has a colon there.
            const std::size_t id = threads_table.find_first_not_of(' ', at + std::strlen(row));
            const std::size_t after_id = threads_table.find_first_not_of("0123456789", id);
            rows += after_id > id && threads_table[after_id] == ' ' ? 1U : 0U;
        }
        EXPECT_EQ(rows, wanted) << name << " in\n" << threads_table.substr(0, 3000);
    }
}

// Where the kernel will not give the switch records, by the BPF program or by perf events, the run
// goes on without a timeline and says why.
TEST(RunWithoutPerfEvents, GoesOnWithTheKernelsTotalsAndSaysWhyThereIsNoTimeline)
{
    const std::string path = child::temporary_path("refused.trace.json");
    const json document = run_json({"--trace-events", path}, {REFUSING_PATH, "bpf,perf_event_open"});
    EXPECT_EQ(document["status"], 0);
    EXPECT_TRUE(document["sound"]);
    const json &run = document["run"];
    EXPECT_TRUE(run["tracing_unavailable"].is_null());
    ASSERT_TRUE(run["timeline_unavailable"].is_string()) << run.dump(1);
    EXPECT_NE(run["timeline_unavailable"].get<std::string>().find("perf_event_open failed (Operation not permitted)"),
              std::string::npos)
        << run["timeline_unavailable"];
    ASSERT_TRUE(run["main_thread"].is_object());
    EXPECT_TRUE(run["main_thread"]["timeline"].is_null());
    for (const json &worker : document["workers"]) {
        ASSERT_TRUE(worker["kernel"].is_object());
        EXPECT_GT(worker["kernel"]["slices"].get<std::uint64_t>(), 0u);
    }
    for (const json &thread : run["threads"]) {
        EXPECT_TRUE(thread["timeline"].is_null());
    }
    const json trace = json::parse(child::read_file(path), nullptr, false);
    ASSERT_TRUE(trace.is_object() && trace["traceEvents"].is_array());
    EXPECT_EQ(trace["otherData"]["timeline_unavailable"], run["timeline_unavailable"]);

    const child::Finished text =
        child::run_report({REFUSING_PATH, "bpf,perf_event_open", child::report_path(), "--run", "--turns", "0"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.output.find("\nTimeline: unavailable: perf_event_open failed"), std::string::npos) << text.output;
}

// From a folder above the tools, the program beside them is named as its user would type it there:
// from the folder the tool was named by, or from the working folder where that is a whole path.
TEST(RunAsText, NamesTheProgramBesideItFromTheWorkingFolder)
{
    const std::string tool = child::report_path();
    const std::string tools_folder = tool.substr(0, tool.rfind('/'));
    const std::string above = tools_folder.substr(0, tools_folder.rfind('/'));
    const std::string tools_folder_name = tools_folder.substr(above.size() + 1);
    const std::string named_from_above = tools_folder_name + tool.substr(tools_folder.size());
    struct Case {
        std::string folder;
        std::string tool;  // as it is named
        std::string name;  // of the program
    };
    const std::vector<Case> named_from{{tools_folder, tool, "./thread-exercise"},
                                       {above, tool, tools_folder_name + "/thread-exercise"},
                                       {above, named_from_above, tools_folder_name + "/thread-exercise"},
                                       {"/", tool, tools_folder + "/thread-exercise"}};
    for (const auto &[folder, named, name] : named_from) {
        const child::Finished finished =
            child::run({"/usr/bin/env", "-C", folder, named, "--run", "--turns", "0", "--slices", "0"});
        EXPECT_EQ(finished.status, 0) << finished.errors;
        EXPECT_NE(finished.errors.find("\nRun: " + name + ", output through a pipe, exit status 0, "),
                  std::string::npos)
            << folder << ":\n"
            << finished.errors;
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
    EXPECT_NE(text.find("at each one's exit (workers by their pin to processor 0):\n"), std::string::npos) << text;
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
    const exercise::Account saved = checked(child::read_file(path));
    expect_complete(saved);
    EXPECT_EQ(document["totals"]["lines"], saved.lines);
    EXPECT_EQ(document["totals"]["switches"], saved.switches);
}

// A program that is not the exercise is given no verdict, and the tool exits as it did.
TEST(RunOfAnotherProgram, GivesNoVerdictExitsAsItDidAndTellsAThreadCutShortFromOneThatEnded)
{
    const json document = run_json({"--", THREAD_LEFT_RUNNING_PATH});
    EXPECT_EQ(document["status"], 0);
    EXPECT_TRUE(document["profile"].is_null());
    for (const char *verdict : {"sound", "problems", "workers", "turns"}) {
        EXPECT_FALSE(document.contains(verdict)) << verdict;
    }
    const json &run = document["run"];
    EXPECT_EQ(run["exit_status"], 0);
    ASSERT_TRUE(run["main_thread"].is_object()) << run.dump(1);
    EXPECT_TRUE(run["main_thread"]["ended_on_its_own"]);
    ASSERT_FALSE(run["threads"].empty()) << run.dump(1);
    EXPECT_FALSE(run["threads"].back()["ended_on_its_own"]) << "the thread left running";
    EXPECT_TRUE(run["threads"].back()["role"].is_null());
}

// Outside the exercise, the tool exits as the program did, as strace and time do.
struct StatusCase {
    const char *name;
    const char *script;
    int status;
};

class RunStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(RunStatus, IsTheProgramsOwn)
{
    const child::Finished finished = report({"--run", "--", "/bin/sh", "-c", GetParam().script});
    EXPECT_EQ(finished.status, GetParam().status) << finished.output << finished.errors;
    EXPECT_EQ(finished.errors, "");
    EXPECT_EQ(finished.output.find("Verdict"), std::string::npos) << finished.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunStatus,
                         testing::Values(StatusCase{"Success", "exit 0", 0}, StatusCase{"Failure", "exit 3", 3},
                                         StatusCase{"EndedBySIGTERM", "kill -TERM $$", 128 + SIGTERM}),
                         [](const testing::TestParamInfo<StatusCase> &each) { return std::string(each.param.name); });

// The program's standard input is the user's own, passed through as it is, its end too: a program
// that reads it to its end ends with it; and its output is its own, where the tool's standard output
// goes, none of it read.
TEST(RunInput, IsTheUsersOwnPassedThroughToItsEnd)
{
    const std::string input = "one\ntwo\n";
    const child::Finished finished =
        child::run_report({child::report_path(), "--run", "--json", "--", "/bin/cat"}, input);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_EQ(finished.program_output, input);
    const json document = json::parse(finished.output, nullptr, false);
    EXPECT_EQ(document["run"]["output"], "inherited");
    EXPECT_EQ(document["output"]["bytes"], 0) << "none of it read";
    EXPECT_TRUE(document["run"]["cut_short"].is_null());
}

// Output that is not text goes on where it was going, byte for byte, and no form of the account
// shows it, nor says where it went but in words.
TEST(RunInput, ThatComesOutBinaryIsItsOwnAndNeverShown)
{
    const std::string page = child::temporary_path("binary-output.html");
    using namespace std::string_literals;
    const std::string input = "\xff\xfe never shown\n\0"s;
    const child::Finished finished =
        child::run_report({child::report_path(), "--run", "--html", page, "--", "/bin/cat"}, input);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_TRUE(finished.program_output == input) << finished.program_output;
    EXPECT_EQ(finished.output.rfind("Run: /bin/cat, exit status 0, ", 0), 0u) << finished.output;
    EXPECT_NE(finished.output.find("\nOutput: the program's own, where the tool's standard output went, which the "
                                   "tool does not read\n"),
              std::string::npos)
        << finished.output;
    EXPECT_EQ(finished.output.find("never shown"), std::string::npos);
    EXPECT_EQ(child::read_file(page).find("never shown"), std::string::npos);
}

// --save, --console and the ways --compare reads the output are the exercise's transcript's: with
// any other program they are refused before it starts, its output being its own.
TEST(RunOfAnotherProgram, RefusesTheWaysToReadTheExercisesTranscript)
{
    const std::string ran = child::temporary_path("read-the-output-ran");
    const std::string saved = child::temporary_path("read-the-output.txt");
    for (const std::vector<std::string> &asked : std::vector<std::vector<std::string>>{
             {"--save", saved}, {"--console"}, {"--compare", "pipe,processors=1"}, {"--compare", "file"}}) {
        std::vector<std::string> command{"--run"};
        command.insert(command.end(), asked.begin(), asked.end());
        command.insert(command.end(), {"--", "/bin/sh", "-c", "touch " + ran});
        const child::Finished finished = report(command);
        EXPECT_EQ(finished.status, 2) << asked.front();
        EXPECT_NE(finished.errors.find("is for the exercise's transcript; another program's output is its own"),
                  std::string::npos)
            << finished.errors;
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << asked.front() << ": the program ran";
        EXPECT_NE(access(saved.c_str(), F_OK), 0) << asked.front();
    }
}

// The exercise gets its one character typed once it waits for it, where the user's input, open and
// never written to, gives it nothing: the run is whole long before that input ends.
TEST(RunInput, OfTheExerciseGetsItsCharacterTypedWhereTheUserGivesNone)
{
    constexpr double input_open_ms = 8000;
    const child::Finished finished =
        child::run({"/bin/sh", "-c", "sleep 8 | \"$0\" --run --json --turns 0", child::report_path()});
    // The account is on standard error, where nothing else is said.
    const json document = json::parse(finished.errors, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.errors.substr(0, 300);
    EXPECT_EQ(document["profile"], "thread-exercise");
    EXPECT_TRUE(document["sound"]);
    EXPECT_EQ(document["run"]["exit_status"], 0);
    EXPECT_LT(document["run"]["wall_ms"].get<double>(), input_open_ms);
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

// The wall time is the program's, from its start to its end: not what reading the records and the
// kernel's symbols takes after it, a fifth of a second as root. The least of three runs, as a loaded
// machine may be slow to hear of the end once.
using RunWallTime = Given<testing::Test, Recorded::timeline>;

TEST_F(RunWallTime, EndsWithTheProgram)
{
    constexpr double within_ms = 60;
    double least_ms = std::numeric_limits<double>::max();
    for (int run_number = 0; run_number < 3; ++run_number) {
        const json document = run_json({"--", "/bin/true"});
        const json &run = document["run"];
        ASSERT_FALSE(run["main_thread"]["timeline"].empty()) << run.dump(1);
        const double last_end_ms = run["main_thread"]["timeline"].back()["end_ms"].get<double>();
        const double wall_ms = run["wall_ms"].get<double>();
        EXPECT_GE(wall_ms, last_end_ms);
        least_ms = std::min(least_ms, wall_ms - last_end_ms);
    }
    EXPECT_LT(least_ms, within_ms);
}

// The processes a shell records in `pid_file`, one a line, are all gone.
void expect_ended(const std::string &pid_file)
{
    std::istringstream pids(child::read_file(pid_file));
    std::size_t count = 0;
    for (pid_t pid = 0; pids >> pid; ++count) {
        // A zombie is ended, waiting only for its parent to take its status.
        const std::string state = capture::proc::status_field(pid, pid, "State");
        EXPECT_TRUE(state.empty() || state[0] == 'Z') << "process " << pid << " is still there: " << state;
    }
    EXPECT_GT(count, 0u) << "no process was recorded in " << pid_file;
}

// At its timeout, in whole seconds or a fraction of one, the program and the processes it started
// are killed, one that left the program's session too, and the account of what was recorded is
// still written, saying where and why the run was cut; the status says it was.
TEST(RunPastItsTimeout, IsKilledWithNothingLeftRunningAndStillShown)
{
    struct Case {
        std::string timeout;
        std::string within;
        std::string child;
    };
    for (const auto &[timeout, within, started] : std::vector<Case>{
             {"1", "1 second", "sleep 60"}, {"0.5", "0.5 seconds", "sleep 60"}, {"1", "1 second", "setsid sleep 60"}}) {
        const std::string pid_file = child::temporary_path("timed-out.pids");
        const std::string script = "echo $$ > " + pid_file + "; " + started + " & echo $! >> " + pid_file + "; wait";
        const auto start = std::chrono::steady_clock::now();
        const child::Finished finished =
            report({"--run", "--timeout", timeout, "--turns", "0", "--", "/bin/sh", "-c", script});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(finished.status, 2);
        const std::string why = "/bin/sh -c '" + script + "' did not end within " + within + " and was killed";
        EXPECT_EQ(finished.errors, "transcript-report: " + why + "\n");
        EXPECT_NE(finished.output.find("\nCut short at "), std::string::npos) << finished.output;
        EXPECT_NE(finished.output.find(" ms: " + why + "\n"), std::string::npos) << finished.output;
        expect_ended(pid_file);
    }
}

// Every form asked for is written when the run is cut short, each saying why; and the timeout holds
// while a process the program started keeps its output open after it has ended, naming that one.
TEST(RunCutShort, WritesEveryFormAndHoldsWhileAChildKeepsTheOutputOpen)
{
    const std::string trace = child::temporary_path("cut.trace.json");
    const std::string page = child::temporary_path("cut.html");
    const auto start = std::chrono::steady_clock::now();
    const json document = run_json({"--timeout", "1", "--trace-events", trace, "--html", page, "--", "/bin/sh", "-c",
                                    "(sleep 30; true) & exit 0"});
    // The timeout is 1 second; the child would have held the output for 30.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(document["status"], 2);
    const json &run = document["run"];
    ASSERT_TRUE(run["cut_short"].is_string()) << run.dump(1);
    // The program had ended: the processes it left, its subshell and its sleep, are the ones named.
    const std::string why = run["cut_short"];
    const std::string left = std::to_string(run["processes"][1]["id"].get<int>());
    EXPECT_NE(why.find(" (process " + left + ")"), std::string::npos) << why;
    EXPECT_NE(why.find(", which the program started, did not end within 1 second and were killed"), std::string::npos)
        << why;
    const json events = json::parse(child::read_file(trace), nullptr, false);
    ASSERT_TRUE(events.is_object());
    EXPECT_EQ(events["otherData"]["cut_short"], why);
    EXPECT_NE(child::read_file(page).find("\"cut_short\":"), std::string::npos);
}

// SIGINT or SIGTERM to the tool, as Ctrl-C or a supervisor sends it, ends the program and shows what
// was recorded until then; the status is the shell's for that signal.
TEST(RunCutShort, ByASignalToTheToolEndsTheProgramAndShowsWhatWasRecorded)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::string pid_file = child::temporary_path("signalled.pids");
        std::remove(pid_file.c_str());
        const std::string account = child::temporary_path("signalled.json");
        child::Launch launch(-1, -1,
                             {"--run", "--json", "--turns", "0", "-o", account, "--", "/bin/sh", "-c",
                              "echo $$ > " + pid_file + "; sleep 60 & echo $! >> " + pid_file + "; wait"});
        launch.program = {child::report_path()};
        child::Program tool(launch);
        // Both processes are running once both have been recorded.
        ASSERT_TRUE(child::eventually([&] {
            const std::string pids = child::read_file(pid_file);
            return std::count(pids.begin(), pids.end(), '\n') == 2;
        }));
        kill(tool.pid(), signal);
        EXPECT_EQ(tool.wait(), 128 + signal);
        const json document = json::parse(child::read_file(account), nullptr, false);
        ASSERT_TRUE(document.is_object()) << sigabbrev_np(signal);
        ASSERT_TRUE(document["run"]["cut_short"].is_string()) << document["run"].dump(1);
        EXPECT_EQ(document["run"]["cut_short"].get<std::string>().rfind(
                      std::string("asked to end by SIG") + sigabbrev_np(signal) + ": ", 0),
                  0u)
            << document["run"]["cut_short"];
        expect_ended(pid_file);
    }
}

// --timeout 0 sets no limit. The Run: line gives the command as a shell would read it back.
TEST(RunTimeout, OfZeroSetsNoLimit)
{
    const child::Finished unlimited =
        report({"--run", "--timeout", "0", "--turns", "0", "--", "/bin/sh", "-c", "exit 0", "it's", ""});
    EXPECT_EQ(unlimited.errors, "");
    EXPECT_NE(unlimited.output.find("Run: /bin/sh -c 'exit 0' 'it'\\''s' '', exit status 0, "), std::string::npos)
        << unlimited.output;
}

// The run's time begins as the program is let go from its exec: what the tool does before (loading
// the BPF program, making its rings, opening the events) is its own set-up, outside the run. Before
// its first slice the program was stopped at its exec until time 0, then on a run queue, as the
// kernel counts it, for the rest: at most a moment more, which the set-up of 10 to 400 ms it once
// held is not.
constexpr double let_go_within_ms = 5;

void expect_let_go_at_time_zero(const json &run)
{
    if (run["timeline_unavailable"].is_string()) {
        return;  // as for an unprivileged user where the kernel records no switches of one
    }
    const json &main = run["main_thread"];
    ASSERT_FALSE(main["timeline"].empty()) << main.dump().substr(0, 300);
    EXPECT_LT(main["timeline"][0]["start_ms"].get<double>() - main["waiting_ms"].get<double>(), let_go_within_ms)
        << main["timeline"][0] << ", on a run queue " << main["waiting_ms"] << " ms";
    const json &segments = run["critical_path"]["segments"];
    ASSERT_FALSE(segments.empty());
    if (segments[0]["state"] == "waiting") {
        EXPECT_LT(segments[0]["to_ms"].get<double>() - segments[0]["from_ms"].get<double>(),
                  let_go_within_ms + main["waiting_ms"].get<double>())
            << segments[0];
    }
}

// /bin/true, a millisecond untraced, is a run of a few as root and unprivileged alike, its critical
// path opening with no wait of the tool's.
class RunOfAProgramThatEndsAtOnce : public Given<testing::TestWithParam<bool>, Recorded::timeline> {};

TEST_P(RunOfAProgramThatEndsAtOnce, BeginsAtItsExecWithTheSetUpOutsideTheRun)
{
    const bool as_unprivileged = GetParam();
    if (const std::string why = as_unprivileged ? unprivileged_cannot_run({child::report_path()}) : ""; !why.empty()) {
        GTEST_SKIP() << why;
    }
    const json document = run_json({"--", "/bin/true"}, as_unprivileged ? unprivileged : std::vector<std::string>{});
    ASSERT_EQ(document["status"], 0) << document.dump().substr(0, 300);
    const json &run = document["run"];
    // Generous, for a loaded machine.
    EXPECT_LT(run["wall_ms"].get<double>(), 100.0);
    expect_let_go_at_time_zero(run);
}

INSTANTIATE_TEST_SUITE_P(, RunOfAProgramThatEndsAtOnce, testing::Bool(), [](const testing::TestParamInfo<bool> &each) {
    return std::string(each.param ? "Unprivileged" : "AsThisUser");
});

// --timeout counts from the exec too: a program of five seconds against half a second's is cut at
// half a second of its own time, and not before.
TEST(RunPastItsTimeout, CountsItFromTheProgramsExec)
{
    const child::Finished finished =
        report({"--run", "--json", "--turns", "0", "--timeout", "0.5", "--", "/bin/sleep", "5"});
    EXPECT_EQ(finished.status, 2) << finished.errors;
    const json document = parsed(finished);
    const json &run = document["run"];
    ASSERT_TRUE(run["cut_short"].is_string()) << run.dump().substr(0, 300);
    EXPECT_GE(run["wall_ms"].get<double>(), 500.0);
    EXPECT_LT(run["wall_ms"].get<double>(), 1500.0);
    expect_let_go_at_time_zero(run);
}

// A process attached to is recorded from its first record on: its threads' first slices come a
// moment after time 0, the set-up before it (loading the BPF program, making the rings, attaching
// to each thread) not counted, and at the time-out it was recorded for that long.
TEST_F(RunOfARunningProcess, SpansFromItsFirstRecord)
{
    RunningProcess running({"stay"});
    ASSERT_TRUE(running.ready());
    const json document = parsed(report({"--pid", running.pid(), "--json", "--timeout", "0.5"}));
    const json &run = document["run"];
    double first_ms = run["wall_ms"];
    for (const json &thread : every_thread(run)) {
        if (!thread["timeline"].empty()) {
            first_ms = std::min(first_ms, thread["timeline"][0]["start_ms"].get<double>());
        }
    }
    // Its thread "early" sleeps a millisecond at a time.
    EXPECT_LT(first_ms, let_go_within_ms);
    EXPECT_GE(run["wall_ms"].get<double>(), 500.0);
    EXPECT_LT(run["wall_ms"].get<double>(), 1500.0);
}

// A file that a form cannot be written into is found before the program starts, which then never
// runs.
TEST(RunWithAFileThatCannotBeWritten, FailsBeforeTheProgramStarts)
{
    const std::string ran = child::temporary_path("the-program-ran");
    for (const char *form : {"--trace-events", "--html", "--svg"}) {
        const child::Finished finished =
            report({"--run", form, "/no/such/folder/form", "--", "/bin/sh", "-c", "touch " + ran});
        EXPECT_EQ(finished.status, 2) << form;
        EXPECT_EQ(finished.errors,
                  "transcript-report: /no/such/folder/form: cannot be written: No such file or directory\n")
            << form;
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << form << ": the program ran";
    }
}

// Each file the tool writes is whole or not there: a run that fails leaves every file that was there
// as it was and makes none that was not, and leaves nothing of its own beside them.
TEST(RunThatFails, LeavesEachOutputFileAsItWas)
{
    const std::string folder = child::temporary_path("kept-files");
    mkdir(folder.c_str(), S_IRWXU);
    const std::string page = folder + "/page.html";
    const std::string earlier(105 * 1024, 'p');
    child::write_all(child::open_file(page, O_WRONLY | O_CREAT | O_TRUNC).get(), earlier);
    const std::vector<std::vector<std::string>> failing{
        {"--run", "--html", page, "-o", folder + "/account", "--save", folder + "/saved", "--", "/no/such/program"},
        {"--pid", "999999", "--html", page, "--trace-events", folder + "/events", "--folded", folder + "/folded", "-o",
         folder + "/account"}};
    for (const std::vector<std::string> &arguments : failing) {
        const child::Finished failed = report(arguments);
        EXPECT_EQ(failed.status, 2) << arguments.front();
        EXPECT_TRUE(child::read_file(page) == earlier) << arguments.front() << ": the page was touched";
        std::vector<std::string> left;
        for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator(folder)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{"page.html"}) << arguments.front();
    }
}

// A file replaced keeps the permissions it had, and a new one gets those the user's umask gives; a
// symbolic link stays, the file it names replaced; /dev/null is written as it is.
TEST(RunOutputFiles, ArePutInPlaceWithThePermissionsTheyHad)
{
    const std::string folder = child::temporary_path("replaced-files");
    mkdir(folder.c_str(), S_IRWXU);
    const std::string page = folder + "/page.html";
    child::write_all(child::open_file(page, O_WRONLY | O_CREAT | O_TRUNC).get(), "earlier");
    chmod(page.c_str(), S_IRUSR | S_IWUSR | S_IRGRP);
    const std::string named = folder + "/named.json";
    const std::string link = folder + "/link.json";
    child::write_all(child::open_file(named, O_WRONLY | O_CREAT | O_TRUNC).get(), "earlier");
    ASSERT_EQ(symlink(named.c_str(), link.c_str()), 0);
    const std::string fresh = folder + "/fresh.folded";
    const child::Finished finished =
        child::run({"/bin/sh", "-c", "umask 027; exec \"$@\"", "sh", child::report_path(), "--run", "--html", page,
                    "--json", "-o", link, "--folded", fresh, "--trace-events", "/dev/null", "--", "/bin/true"});
    ASSERT_EQ(finished.status, 0) << finished.errors;
    struct stat kept {};
    ASSERT_EQ(stat(page.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0640u);
    EXPECT_EQ(child::read_file(page).rfind("<!DOCTYPE html>", 0), 0u);
    ASSERT_EQ(stat(fresh.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 0777, 0640u) << "0666 less the umask's 027";
    ASSERT_EQ(lstat(link.c_str(), &kept), 0);
    EXPECT_TRUE(S_ISLNK(kept.st_mode));
    EXPECT_TRUE(json::accept(child::read_file(named))) << child::read_file(named).substr(0, 200);
    struct stat null_device {};
    ASSERT_EQ(stat("/dev/null", &null_device), 0);
    EXPECT_TRUE(S_ISCHR(null_device.st_mode));
}

}  // namespace
