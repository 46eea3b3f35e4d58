// The program as its users run it: a child process with real files, pipes and terminals. The same
// tests run the Linux build and, on Wine, the Windows build; where the two platforms differ, the
// test says why.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "kernel_gives.h"
#include "program_runs.h"
#include "program_under_test.h"
#include "sanitizer_threads.h"
#include "timeline_json.h"
#include "transcript_expectations.h"

namespace {

using namespace child;

// Wine draws a console itself, with escape sequences around every character (a space is a cursor
// step): what a terminal gets from the Windows program is a picture of the text, not the text.
constexpr const char *wine_console_is_no_transcript =
    "Wine draws its console with escape sequences around every character, so a terminal gets no transcript";

// The workers of a traced run, each as run.threads has it, with its timeline.
std::vector<nlohmann::json> workers_of(const nlohmann::json &document)
{
    std::vector<nlohmann::json> workers;
    for (const nlohmann::json &thread : document["run"]["threads"]) {
        if (!thread["worker"].is_null()) {
            workers.push_back(thread);
        }
    }
    return workers;
}

class ProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = under_test::missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }

    static Launch launch(int input = -1, int output = -1, std::vector<std::string> arguments = {})
    {
        Launch program(input, output, std::move(arguments));
        program.program = under_test::command();
        return program;
    }
};

template <typename Parameter>
class ProgramTestWith : public ProgramTest, public testing::WithParamInterface<Parameter> {
};

// The greeting comes first, and every line ends as the platform's text mode ends it there.
void expect_line_ends(const std::string &bytes, Output output)
{
    const std::string line_end = under_test::line_end(output);
    const std::string greeting = "Hello, KESTIV World!!" + line_end;
    EXPECT_EQ(bytes.substr(0, greeting.size()), greeting);
    const std::size_t carriage_returns = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r'));
    EXPECT_EQ(carriage_returns, line_end == "\r\n" ? count_lines(bytes) : 0);
}

// Output to a terminal and every kind of redirection give the same sound, whole transcript.
using TranscriptTo = ProgramTestWith<Output>;

TEST_P(TranscriptTo, HoldsEveryLineOnceAllWorkersHaveEnded)
{
    if (under_test::windows && GetParam() == Output::terminal) {
        GTEST_SKIP() << wine_console_is_no_transcript;
    }
    OutputSink output(GetParam());
    const std::string bytes = run_until_typed(output, launch(), [&](Program &) {
        if (GetParam() == Output::terminal) {
            // A terminal gets each line as it is printed, so all of it is out before the program ends.
            EXPECT_TRUE(
                output.collector().wait_for([](const std::string &got) { return count_lines(got) == all_lines; }));
        }
    });
    expect_line_ends(bytes, GetParam());
    expect_complete(checked(bytes));
}

INSTANTIATE_TEST_SUITE_P(EachKindOfOutput, TranscriptTo, testing::Values(Output::file, Output::pipe, Output::terminal),
                         output_name);

// Whatever standard input holds, the read comes only after the settle delay and ends the program.
enum class Input { at_its_end, closed, typed_ahead, typed_on_terminal_during_sleep };

std::string input_name(const testing::TestParamInfo<Input> &info)
{
    switch (info.param) {
    case Input::at_its_end: return "AtItsEnd";
    case Input::closed: return "Closed";
    case Input::typed_ahead: return "TypedAhead";
    case Input::typed_on_terminal_during_sleep: return "TypedOnTerminalDuringSleep";
    }
    return "";
}

using WithStandardInput = ProgramTestWith<Input>;

TEST_P(WithStandardInput, TheProgramEndsAfterTheSettleDelayWithStatusZero)
{
    if (under_test::windows && GetParam() == Input::typed_on_terminal_during_sleep) {
        GTEST_SKIP() << "Wine takes a terminal over as its console only when the program first reads it; a line "
                        "typed before then, during the sleep, stays with the terminal and never reaches the program";
    }
    OutputSink output(Output::file);
    Descriptor input;
    Descriptor typing;
    if (GetParam() == Input::at_its_end) {
        input = empty_input();
    } else if (GetParam() == Input::typed_ahead) {
        Pipe pipe = make_pipe();
        write_all(pipe.write_end.get(), "x\n");
        input = std::move(pipe.read_end);
        typing = std::move(pipe.write_end);  // held open: only the typed line can end the read
    } else if (GetParam() == Input::typed_on_terminal_during_sleep) {
        Terminal terminal = make_terminal();
        input = std::move(terminal.device);
        typing = std::move(terminal.controller);
    }
    Program program(launch(input.get(), output.device()));
    input.reset();
    output.child_started();
    if (GetParam() == Input::typed_on_terminal_during_sleep) {
        // The sleep begins once the last worker is announced. Enter sends "\r", which a terminal in
        // line mode reads as the end of the line.
        EXPECT_TRUE(eventually([&] { return count_notices(output.so_far()) == WORKER_COUNT; }));
        write_all(typing.get(), "x\r");
    }

    expect_ended_after_the_settle_delay(program, output);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithStandardInput,
                         testing::Values(Input::at_its_end, Input::closed, Input::typed_ahead,
                                         Input::typed_on_terminal_during_sleep),
                         input_name);

TEST_F(ProgramTest, StandardInputHeldOpenKeepsTheProgramWaitingUntilACharacterComes)
{
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, launch(), stays_waiting)));
}

TEST_F(ProgramTest, StandardOutputClosedStillEndsWithStatusZero)
{
    Descriptor input = empty_input();
    Program program(launch(input.get(), -1));
    EXPECT_EQ(program.wait(), 0);
}

// Arguments are accepted and ignored, whatever they hold.
using WithArguments = ProgramTestWith<std::vector<std::string>>;

TEST_P(WithArguments, TheTranscriptIsTheSameKind)
{
    constexpr std::size_t longest_windows_command_line = 32767;
    std::size_t command_line = 0;
    for (const std::string &argument : GetParam()) {
        command_line += argument.size() + 1;
    }
    if (under_test::windows && command_line > longest_windows_command_line) {
        GTEST_SKIP() << "Windows passes the arguments in one command line of at most 32,767 characters";
    }
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, launch(-1, -1, GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithArguments,
                         testing::Values(std::vector<std::string>{""}, std::vector<std::string>{"--help", "/?"},
                                         std::vector<std::string>{"-h", "--version", "-", "--"},
                                         std::vector<std::string>{"a b", "\"quoted\\\"", "C:\\no\\such\\file"},
                                         std::vector<std::string>{"%s%n%d", "*"},
                                         std::vector<std::string>{"\xff\xfe not text \x01"},
                                         std::vector<std::string>{std::string(65536, 'a')},
                                         std::vector<std::string>(1000, "many")));

// Runs the program with a slow reader until every worker is announced, then looks at the processors
// each live worker may use until all show `expected` (the last pin follows its notice) or patience
// runs out, and at the main thread's.
struct PinsSeen {
    std::vector<std::string> workers;
    std::string main_thread;
    exercise::Account account;
};

PinsSeen pins_seen(Launch launch, const std::vector<int> &processors, const std::string &expected)
{
    // At most 4 KiB each 20 ms keeps the workers alive, however long the launches take.
    OutputSink output(Output::pipe, 4096, 20ms);
    Pipe input = make_pipe();
    launch.standard_input = input.read_end.get();
    launch.standard_output = output.device();
    launch.processors = processors;
    Program program(launch);
    input.read_end.reset();
    output.child_started();

    PinsSeen seen;
    EXPECT_TRUE(
        output.collector().wait_for([](const std::string &bytes) { return count_notices(bytes) == WORKER_COUNT; }));
    // Stalled on a full pipe, the workers stay alive to be looked at.
    output.collector().pause_reading();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        seen.workers.clear();
        for (pid_t worker : program.worker_threads()) {
            seen.workers.push_back(program.processors_of(worker));
        }
        const bool all_expected = std::all_of(seen.workers.begin(), seen.workers.end(),
                                              [&](const std::string &worker) { return worker == expected; });
        if (all_expected || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    seen.main_thread = program.processors_of(program.pid());
    output.collector().pace(65536, 0us);
    output.collector().resume_reading();

    program.wait_until_idle();
    write_all(input.write_end.get(), "\n");
    EXPECT_EQ(program.wait(), 0);
    seen.account = checked(output.finish());
    return seen;
}

// Started on `processors`, each live worker is seen on `workers` and the main thread on `main_thread`.
struct PinCase {
    const char *name;
    std::vector<int> processors;
    std::string workers;
    std::string main_thread;
};

void PrintTo(const PinCase &pins, std::ostream *out)
{
    *out << pins.name;
}

using Pins = ProgramTestWith<PinCase>;

TEST_P(Pins, ConfineEachLiveWorkerAndLeaveTheMainThread)
{
    const PinCase &pins = GetParam();
    if (!processors_available(pins.processors)) {
        GTEST_SKIP() << "needs processors " << testing::PrintToString(pins.processors)
                     << ", and the tests may not use them all here";
    }
    const PinsSeen seen = pins_seen(launch(), pins.processors, pins.workers);
    EXPECT_FALSE(seen.workers.empty()) << "no worker was alive to be looked at";
    for (const std::string &worker : seen.workers) {
        EXPECT_EQ(worker, pins.workers);
    }
    EXPECT_EQ(seen.main_thread, pins.main_thread);
    expect_complete(seen.account);
}

// Without processor 0 the pins fail, and the workers run on the process's own processors.
INSTANTIATE_TEST_SUITE_P(StartedOn, Pins,
                         testing::Values(PinCase{"ProcessorsZeroAndOne", {0, 1}, "0", "0-1"},
                                         PinCase{"ProcessorOneAlone", {1}, "1", "1"}),
                         [](const testing::TestParamInfo<PinCase> &test) { return std::string(test.param.name); });

// Creation fails once the address space has no room for another worker's stack.
using WhenCreationFails = ProgramTestWith<int>;

TEST_P(WhenCreationFails, OnlyTheCreatedWorkersAreAnnouncedAndPrint)
{
#ifdef BUILT_WITH_SANITIZERS
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    if (under_test::windows) {
        GTEST_SKIP() << "Wine lays out the 32-bit program's address space itself: a limit on it either stops Wine "
                        "from starting or leaves room for every thread";
    }
    const int created = GetParam();
    constexpr rlim_t mebibyte = rlim_t{1} << 20;
    // With a large stack limit each worker's stack is that large, and the rest of the program is
    // far smaller than the slack, so exactly `created` stacks fit.
    constexpr rlim_t stack = 256 * mebibyte;
    constexpr rlim_t slack = 128 * mebibyte;
    OutputSink output(Output::file);
    Launch limited = launch();
    limited.stack_limit = stack;
    limited.address_space_limit = slack + static_cast<rlim_t>(created) * stack;
    const exercise::Account account =
        checked(run_until_typed(output, limited, [](Program &program) { EXPECT_GE(program.age(), settle_delay); }));
    expect_sound(account);
    EXPECT_EQ(account.notices, static_cast<std::uint64_t>(created));
    for (int index = 0; index < WORKER_COUNT; ++index) {
        const exercise::WorkerSummary &worker = account.workers[static_cast<std::size_t>(index)];
        EXPECT_EQ(worker.complete, index < created) << "worker " << index;
        EXPECT_EQ(worker.lines > 0, index < created) << "worker " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(ForSomeOrAllWorkers, WhenCreationFails, testing::Values(0, 2, 4));

// Ending while workers still print: what exit flushes must be whole lines, each worker's an
// unbroken prefix of its run.
using ExitWhileWorkersPrint = ProgramTestWith<Output>;

TEST_P(ExitWhileWorkersPrint, LeavesNoLineTornMixedRepeatedOrSkipped)
{
    if (under_test::windows && GetParam() == Output::terminal) {
        GTEST_SKIP() << wine_console_is_no_transcript;
    }
    // At most 4 KiB each 20 ms: the whole transcript would take the reader 11 s, so the exit comes
    // while the workers print. A machine loaded enough could still let them finish first, so a
    // few runs may be needed; every one must be sound.
    constexpr int most_runs = 4;
    bool ended_mid_print = false;
    for (int run = 0; run < most_runs && !ended_mid_print; ++run) {
        OutputSink output(GetParam(), 4096, 20ms);
        Descriptor input = empty_input();
        Program program(launch(input.get(), output.device()));
        output.child_started();

        EXPECT_EQ(program.wait(), 0);
        const exercise::Account account = checked(output.finish());
        expect_sound(account);
        EXPECT_EQ(account.notices, std::uint64_t{WORKER_COUNT});
        ended_mid_print = account.lines < all_lines;
    }
    EXPECT_TRUE(ended_mid_print) << "in " << most_runs << " runs every worker finished before the program ended";
}

INSTANTIATE_TEST_SUITE_P(ToASlowReader, ExitWhileWorkersPrint, testing::Values(Output::pipe, Output::terminal),
                         output_name);

// transcript-report --run traces the program on its own platform too: each thread's slices come
// from the kernel's switch records, and once the main thread sleeps, its last pin done, every
// worker's are on processor 0.
using TracedProgram = Given<ProgramTest, Recorded::timeline>;

TEST_F(TracedProgram, EveryWorkersSlicesAreOnProcessorZeroOnceTheMainThreadSleeps)
{
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
    if (!processors_available({0})) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    std::vector<std::string> command{report_path(), "--run", "--json", "--turns", "0", "--"};
    const std::vector<std::string> program = under_test::command();
    command.insert(command.end(), program.begin(), program.end());
    const Finished finished = child::run_report(command);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    const nlohmann::json document = nlohmann::json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.output.substr(0, 300) << finished.errors;
    const nlohmann::json &main_thread = document["run"]["main_thread"];
    ASSERT_TRUE(main_thread["timeline"].is_array()) << document["run"].dump(1);
    const Gap sleep = longest_gap(main_thread["timeline"]);
    const double sleep_start = sleep.start_ms;
    EXPECT_GE(sleep.length_ms, SETTLE_DELAY_MS - 20.0);
    for (const nlohmann::json &worker : workers_of(document)) {
        ASSERT_TRUE(worker["timeline"].is_array()) << worker.dump();
        const nlohmann::json &slices = worker["timeline"];
        ASSERT_FALSE(slices.empty());
        double pinned_from = sleep_start;
        if (under_test::windows) {
            // Wine applies the pin of a thread that has not yet started only as the thread starts.
            const auto on_zero = std::find_if(slices.begin(), slices.end(),
                                              [](const nlohmann::json &slice) { return slice["processor"] == 0; });
            ASSERT_NE(on_zero, slices.end()) << worker.dump();
            pinned_from = std::max(pinned_from, (*on_zero)["start_ms"].get<double>());
        }
        for (const nlohmann::json &slice : slices) {
            if (slice["start_ms"].get<double>() >= pinned_from && slice["start_ms"].get<double>() > sleep_start) {
                EXPECT_EQ(slice["processor"], 0) << "worker " << worker["index"] << ": " << slice.dump();
            }
        }
    }
}

// Why the workers waited, from the kernel's stack at each switch: a worker never waits for the
// program's input, which only the main thread reads. msvcrt's stream has a lock of its own, a
// critical section that Wine builds on a futex as glibc does its lock, and on Wine the workers wait
// for it every few hundred lines; Wine's calls to its server wait on pipes of its own, which are
// "other", not the program's input or output.
using TracedProgramsReasons = Given<ProgramTest, Recorded::reasons>;

TEST_F(TracedProgramsReasons, AreThatTheWorkersWaitForTheStreamsLockAndNeverForTheInput)
{
    SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_processor_zero());
    // On Linux through a pipe the workers may print their runs whole without a wait; on a console
    // they wait for the lock hundreds of times. Wine's console is no transcript, and through a pipe
    // its workers wait for the lock all the same.
    std::vector<std::string> command{report_path(), "--run", "--json", "--turns", "0"};
    if (!under_test::windows) {
        command.push_back("--console");
    }
    command.push_back("--");
    const std::vector<std::string> program = under_test::command();
    command.insert(command.end(), program.begin(), program.end());
    const Finished finished = child::run_report(command);
    const nlohmann::json document = nlohmann::json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.output.substr(0, 300) << finished.errors;
    ASSERT_TRUE(document["run"]["reasons_unavailable"].is_null()) << document["run"]["reasons_unavailable"];
    std::size_t lock_waits = 0;
    for (const nlohmann::json &worker : workers_of(document)) {
        for (const nlohmann::json &slice : worker["timeline"]) {
            if (slice["ended_by"] != "waited") {
                continue;
            }
            EXPECT_NE(slice["reason"], "input") << "worker " << worker["index"] << ": " << slice.dump();
            EXPECT_NE(slice["reason"], "sleep") << "worker " << worker["index"] << ": " << slice.dump();
            lock_waits += slice["reason"] == "futex" ? 1U : 0U;
        }
    }
    EXPECT_GT(lock_waits, 0u);
}

// What a console shows: the text, with each cursor step forward read as a space and other escape
// sequences left out, as Wine draws its console with them.
std::string console_text(const std::string &screen)
{
    std::string text;
    for (std::size_t at = 0; at < screen.size(); ++at) {
        if (screen[at] != '\x1b' || at + 1 >= screen.size() || screen[at + 1] != '[') {
            text += screen[at];
            continue;
        }
        std::size_t end = at + 2;
        while (end < screen.size() && !(screen[end] >= '@' && screen[end] <= '~')) {
            ++end;
        }
        if (end < screen.size() && screen[end] == 'C') {
            const std::string steps = screen.substr(at + 2, end - at - 2);
            text.append(steps.empty() ? 1 : std::stoul(steps), ' ');
        }
        at = end;
    }
    return text;
}

TEST_F(ProgramTest, OnAConsoleTheGreetingComesFirst)
{
    const std::string_view greeting(GREETING_LINE, sizeof GREETING_LINE - 2);
    OutputSink output(Output::terminal);
    Descriptor input = empty_input();
    Program program(launch(input.get(), output.device()));
    output.child_started();
    std::string text;
    const auto greeted = [&](const std::string &screen) {
        text = console_text(screen);
        return text.size() >= greeting.size();
    };
    ASSERT_TRUE(output.collector().wait_for(greeted)) << text;
    EXPECT_EQ(text.substr(0, greeting.size()), greeting);
}

TEST_F(ProgramTest, OnAConsoleEndsWithStatusZeroAfterTheSettleDelay)
{
    if (under_test::windows) {
        GTEST_SKIP() << "on Wine's console the main thread's launch notices, its read and its exit each wait for the "
                        "stream's lock, which the workers hand among themselves while Wine's console takes about 5 ms "
                        "a line: a run ends 8 s to minutes after it starts";
    }
    OutputSink output(Output::terminal);
    Descriptor input = empty_input();
    Program program(launch(input.get(), output.device()));
    output.child_started();
    EXPECT_EQ(program.wait(), 0);
    EXPECT_GE(program.age(), settle_delay);
    EXPECT_LT(program.age(), settle_delay + prompt_end);
}

}  // namespace
