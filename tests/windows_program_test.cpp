// The Windows build of the program, run on Wine as a child process with real files, pipes and a
// terminal: the same transcript, with the platform's line ends.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "program_runs.h"
#include "transcript_expectations.h"

namespace {

using namespace child;

const char *const windows_program = WINDOWS_PROGRAM_PATH;

class OnWine : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(windows_program, R_OK) != 0) {
            GTEST_SKIP() << windows_program << " is not built: make windows builds it";
        }
    }

    static Launch launch(int input = -1, int output = -1, std::vector<std::string> arguments = {})
    {
        Launch windows(input, output, std::move(arguments));
        windows.program = {"wine", windows_program};
        return windows;
    }
};

// In text mode every "\n" the program prints goes out as "\r\n".
void expect_windows_line_ends(const std::string &bytes)
{
    const std::size_t lines = count_lines(bytes);
    std::size_t windows_ends = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2)) {
        ++windows_ends;
    }
    EXPECT_EQ(windows_ends, lines);
    EXPECT_EQ(bytes.substr(0, sizeof "Hello, KESTIV World!!\r\n" - 1), "Hello, KESTIV World!!\r\n");
}

class WindowsTranscriptTo : public OnWine, public testing::WithParamInterface<Output> {};

TEST_P(WindowsTranscriptTo, HoldsEveryLineOnceAllWorkersHaveEnded)
{
    OutputSink output(GetParam());
    const std::string bytes = run_until_typed(output, launch());
    expect_windows_line_ends(bytes);
    expect_complete(checked(bytes));
}

INSTANTIATE_TEST_SUITE_P(FileAndPipe, WindowsTranscriptTo, testing::Values(Output::file, Output::pipe), output_name);

enum class Input { at_its_end, typed_ahead };

class WindowsWithStandardInput : public OnWine, public testing::WithParamInterface<Input> {};

TEST_P(WindowsWithStandardInput, EndsAfterTheSettleDelayWithStatusZero)
{
    OutputSink output(Output::file);
    Descriptor input = empty_input();
    Descriptor typing;
    if (GetParam() == Input::typed_ahead) {
        Pipe pipe = make_pipe();
        write_all(pipe.write_end.get(), "x\n");
        input = std::move(pipe.read_end);
        typing = std::move(pipe.write_end);  // held open: only the typed line can end the read
    }
    Program program(launch(input.get(), output.device()));
    input.reset();
    output.child_started();

    expect_ended_after_the_settle_delay(program, output);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsWithStandardInput, testing::Values(Input::at_its_end, Input::typed_ahead),
                         [](const testing::TestParamInfo<Input> &input) {
                             return std::string(input.param == Input::at_its_end ? "AtItsEnd" : "TypedAhead");
                         });

TEST_F(OnWine, StandardInputHeldOpenKeepsTheProgramWaitingUntilACharacterComes)
{
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, launch(), stays_waiting)));
}

// The runtime builds the arguments from one command line; quotes and backslashes must not matter.
class WindowsWithArguments : public OnWine, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(WindowsWithArguments, TheTranscriptIsTheSameKind)
{
    OutputSink output(Output::file);
    expect_complete(checked(run_until_typed(output, launch(-1, -1, GetParam()))));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WindowsWithArguments,
                         testing::Values(std::vector<std::string>{"/?"},
                                         std::vector<std::string>{"-h", "--version", "a b", "\"quoted\\\""},
                                         std::vector<std::string>{"%s%n%d", "*", "C:\\no\\such\\file"},
                                         std::vector<std::string>(200, "many")));

// The exit comes while the workers are blocked writing to a slow pipe: what the runtime flushes
// must be whole lines, each worker's an unbroken prefix of its run, in every run.
TEST_F(OnWine, ExitWhileWorkersPrintToASlowPipeLeavesNoLineTornRepeatedOrSkipped)
{
    constexpr int runs = 4;
    int ended_mid_print = 0;
    for (int run = 0; run < runs; ++run) {
        // At most 4 KiB each 20 ms: the whole transcript would take the reader 12 s.
        OutputSink output(Output::pipe, 4096, 20ms);
        Descriptor input = empty_input();
        Program program(launch(input.get(), output.device()));
        output.child_started();

        EXPECT_EQ(program.wait(), 0);
        const std::string bytes = output.finish();
        const transcript::Account account = checked(bytes);
        expect_sound(account);
        EXPECT_EQ(account.notices, std::uint64_t{WORKER_COUNT});
        ended_mid_print += account.lines < all_lines ? 1 : 0;
    }
    EXPECT_GT(ended_mid_print, 0) << "in " << runs << " runs every worker finished before the program ended";
}

// Wine draws a console itself, with escape sequences around every character: the text, with each
// cursor step forward read as a space.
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

TEST_F(OnWine, OnAConsoleStartsGreetsAndEndsWithStatusZero)
{
    OutputSink output(Output::terminal);
    Descriptor input = empty_input();
    Program program(launch(input.get(), output.device()));
    output.child_started();
    EXPECT_EQ(program.wait(), 0);
    const std::string text = console_text(output.finish());
    EXPECT_NE(text.find("Hello, KESTIV World!!"), std::string::npos) << text.substr(0, 400);
}

}  // namespace
