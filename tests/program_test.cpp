// The program as its users run it: a child process with real files, pipes and terminals.
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "program_runs.h"
#include "transcript_expectations.h"

namespace {

using namespace child;

// Output to a terminal and every kind of redirection give the same sound, whole transcript.
class TranscriptTo : public testing::TestWithParam<Output> {};

TEST_P(TranscriptTo, HoldsEveryLineOnceAllWorkersHaveEnded)
{
    OutputSink output(GetParam());
    const std::string bytes = run_until_typed(output, Launch(-1, -1), [&](Program &) {
        if (GetParam() == Output::terminal) {
            // A terminal gets each line as it is printed, so all of it is out before the program ends.
            EXPECT_TRUE(
                output.collector().wait_for([](const std::string &got) { return count_lines(got) == all_lines; }));
        }
    });
    const std::string greeting =
        std::string("Hello, KESTIV World!!") + (GetParam() == Output::terminal ? "\r\n" : "\n");
    EXPECT_EQ(bytes.substr(0, greeting.size()), greeting);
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

class WithStandardInput : public testing::TestWithParam<Input> {};

TEST_P(WithStandardInput, TheProgramEndsAfterTheSettleDelayWithStatusZero)
{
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
    Program program({input.get(), output.device()});
    input.reset();
    output.child_started();
    if (GetParam() == Input::typed_on_terminal_during_sleep) {
        write_all(typing.get(), "x\n");
    }

    expect_ended_after_the_settle_delay(program, output);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithStandardInput,
                         testing::Values(Input::at_its_end, Input::closed, Input::typed_ahead,
                                         Input::typed_on_terminal_during_sleep),
                         input_name);

TEST(StandardInputHeldOpen, KeepsTheProgramWaitingUntilACharacterComes)
{
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, Launch(-1, -1), stays_waiting)));
}

TEST(StandardOutputClosed, StillEndsWithStatusZero)
{
    Descriptor input = empty_input();
    Program program({input.get(), -1});
    EXPECT_EQ(program.wait(), 0);
}

// Arguments are accepted and ignored, whatever they hold.
class WithArguments : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(WithArguments, TheTranscriptIsTheSameKind)
{
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, Launch(-1, -1, GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WithArguments,
                         testing::Values(std::vector<std::string>{""}, std::vector<std::string>{"--help"},
                                         std::vector<std::string>{"-h", "--version", "-", "--"},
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
    transcript::Account account;
};

PinsSeen pins_seen(const std::vector<int> &processors, const std::string &expected)
{
    // At most 4 KiB each 20 ms keeps the workers alive, however long the launches take.
    OutputSink output(Output::pipe, 4096, 20ms);
    Pipe input = make_pipe();
    Launch launch(input.read_end.get(), output.device());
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

class Pins : public testing::TestWithParam<PinCase> {};

TEST_P(Pins, ConfineEachLiveWorkerAndLeaveTheMainThread)
{
    const PinCase &pins = GetParam();
    if (!processors_available(pins.processors)) {
        GTEST_SKIP() << "needs processors " << testing::PrintToString(pins.processors)
                     << ", and the tests may not use them all here";
    }
    const PinsSeen seen = pins_seen(pins.processors, pins.workers);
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
class WhenCreationFails : public testing::TestWithParam<int> {};

TEST_P(WhenCreationFails, OnlyTheCreatedWorkersAreAnnouncedAndPrint)
{
#ifdef BUILT_WITH_SANITIZERS
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    const int created = GetParam();
    constexpr rlim_t mebibyte = rlim_t{1} << 20;
    // With a large stack limit each worker's stack is that large, and the rest of the program is
    // far smaller than the slack, so exactly `created` stacks fit.
    constexpr rlim_t stack = 256 * mebibyte;
    constexpr rlim_t slack = 128 * mebibyte;
    OutputSink output(Output::file);
    Launch launch(-1, -1);
    launch.stack_limit = stack;
    launch.address_space_limit = slack + static_cast<rlim_t>(created) * stack;
    const transcript::Account account =
        checked(run_until_typed(output, launch, [](Program &program) { EXPECT_GE(program.age(), settle_delay); }));
    expect_sound(account);
    EXPECT_EQ(account.notices, static_cast<std::uint64_t>(created));
    for (int index = 0; index < WORKER_COUNT; ++index) {
        const transcript::WorkerSummary &worker = account.workers[static_cast<std::size_t>(index)];
        EXPECT_EQ(worker.complete, index < created) << "worker " << index;
        EXPECT_EQ(worker.lines > 0, index < created) << "worker " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(ForSomeOrAllWorkers, WhenCreationFails, testing::Values(0, 2, 4));

// Ending while workers still print: what exit flushes must be whole lines, each worker's an
// unbroken prefix of its run.
class ExitWhileWorkersPrint : public testing::TestWithParam<Output> {};

TEST_P(ExitWhileWorkersPrint, LeavesNoLineTornMixedRepeatedOrSkipped)
{
    // At most 4 KiB each 20 ms: the whole transcript would take the reader 11 s, so the exit comes
    // while the workers print. A machine loaded enough could still let them finish first, so a
    // few runs may be needed.
    constexpr int most_runs = 3;
    bool ended_mid_print = false;
    for (int run = 0; run < most_runs && !ended_mid_print; ++run) {
        OutputSink output(GetParam(), 4096, 20ms);
        Descriptor input = empty_input();
        Program program({input.get(), output.device()});
        output.child_started();

        EXPECT_EQ(program.wait(), 0);
        const transcript::Account account = checked(output.finish());
        expect_sound(account);
        EXPECT_EQ(account.notices, std::uint64_t{WORKER_COUNT});
        ended_mid_print = account.lines < all_lines;
    }
    EXPECT_TRUE(ended_mid_print) << "in " << most_runs << " runs every worker finished before the program ended";
}

INSTANTIATE_TEST_SUITE_P(ToASlowReader, ExitWhileWorkersPrint, testing::Values(Output::pipe, Output::terminal),
                         output_name);

}  // namespace
