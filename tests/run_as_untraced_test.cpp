// transcript-report --run changes nothing a program sees: its terminal, its input to the end, its
// output as it comes, its status. Each test runs real programs, at a real terminal where it needs
// one (script(1) and bash from Debian's essential packages).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "built_programs.h"
#include "child_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char *short_timeout = "20";

std::vector<std::string> traced(const std::vector<std::string> &program, const std::vector<std::string> &options = {})
{
    std::vector<std::string> command{child::report_path(), "--run", "--timeout", short_timeout, "--slices", "0"};
    command.insert(command.end(), options.begin(), options.end());
    command.emplace_back("--");
    command.insert(command.end(), program.begin(), program.end());
    return command;
}

// Runs `command_line` in a new pseudo-terminal of its own, where it is the foreground, `typed`
// typed ahead at the terminal; gives what the terminal showed, its line ends as written.
child::Finished at_a_terminal(const std::string &command_line, const std::string &typed)
{
    return child::run({"script", "--quiet", "--flush", "--return", "--command", command_line, "/dev/null"}, typed);
}

std::string quoted(const std::vector<std::string> &words)
{
    return process::command_line(words);
}

TEST(TheProgramsTerminal, IsReadByTheProgramAsItWouldBeUntraced)
{
    const std::vector<std::string> program{"sh", "-c", "read x </dev/tty; echo got=$x"};
    const child::Finished shown = at_a_terminal(quoted(traced(program)), "secret\r");
    EXPECT_EQ(shown.status, 0) << shown.output << shown.errors;
    EXPECT_NE(shown.output.find("got=secret\r\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("exit status 0,"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("did not end within"), std::string::npos) << shown.output;
}

// The output of a console seen through another: each terminal on the way ends a line its own way.
std::string lines_of(std::string output)
{
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    return output;
}

// --console's terminal is the size of the user's, following it as it changes, from the moment it
// was made, or 80 by 24 where the user has none.
TEST(TheProgramsConsole, IsTheSizeOfTheUsersTerminal)
{
    const std::vector<std::string> asked{"stty", "-F", "/dev/stdout", "size"};
    const child::Finished alone = child::run(traced(asked, {"--console"}));
    EXPECT_EQ(alone.status, 0) << alone.errors;
    EXPECT_EQ(alone.output.rfind("24 80\r\n", 0), 0u) << alone.output;

    // Resized once the program has read its size the first time, as it leaves a mark.
    const std::string mark = child::temporary_path("read-its-size");
    const std::string twice = "stty -F /dev/stdout size; : >" + mark + "; sleep 1; stty -F /dev/stdout size";
    const std::string resized = "rm -f " + mark + "; stty rows 40 cols 100; " +
                                quoted(traced({"sh", "-c", twice}, {"--console"})) + " & until [ -e " + mark +
                                " ]; do sleep 0.05; done; stty rows 50 cols 120; wait";
    const child::Finished shown = at_a_terminal(resized, "");
    EXPECT_EQ(shown.status, 0) << shown.errors;
    EXPECT_EQ(lines_of(shown.output).rfind("40 100\n50 120\n", 0), 0u) << shown.output;

    // Resized after the console was made and before the program started: strace holds the tool's
    // fork of the program a second (its threads it makes by clone3), as a loaded machine may.
    const std::string held = "stty rows 40 cols 100; /usr/bin/strace -o /dev/null -e "
                             "inject=clone,fork,vfork:delay_enter=1000000 " +
                             quoted(traced(asked, {"--console"})) + " & sleep 0.2; stty rows 50 cols 120; wait";
    const child::Finished started_late = at_a_terminal(held, "");
    EXPECT_EQ(started_late.status, 0) << started_late.errors;
    EXPECT_EQ(lines_of(started_late.output).rfind("50 120\n", 0), 0u) << started_late.output;
}

// A program that stops itself, as at a Ctrl-Z, under a shell that controls jobs: the shell sees the
// job stopped, and its fg continues the program, which then ends as it would have.
TEST(TheProgramsTerminal, PassesAStopOnToTheShellWhoseFgContinuesIt)
{
    const std::vector<std::string> program{"sh", "-c", "kill -TSTP $$; echo resumed"};
    const std::string typed = quoted(traced(program)) + "\rfg\recho status=$?\rexit\r";
    const child::Finished shown = at_a_terminal("env -i TERM=dumb PS1='$ ' bash --norc --noprofile -i", typed);
    const std::size_t stopped = shown.output.find("Stopped");
    ASSERT_NE(stopped, std::string::npos) << shown.output;
    const std::size_t resumed = shown.output.find("resumed\r\n", stopped);
    ASSERT_NE(resumed, std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("exit status 0,", resumed), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("status=0\r\n", resumed), std::string::npos) << shown.output;
}

// Every process the program starts reads the user's input to its end, an empty one too.
struct InputCase {
    std::string name;
    std::string shell_line;  // run by sh -c, the traced program
    std::string input;
};

class TheProgramsInput : public testing::TestWithParam<InputCase> {};

TEST_P(TheProgramsInput, ReachesEveryProcessToItsEnd)
{
    const InputCase &given = GetParam();
    const auto started = std::chrono::steady_clock::now();
    const child::Finished finished = child::run(traced({"sh", "-c", given.shell_line}), given.input);
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_EQ(finished.output.compare(0, given.input.size(), given.input), 0) << finished.output;
    EXPECT_EQ(finished.output.find("did not end within"), std::string::npos) << finished.output;
    // Well within the time-out, which an input held open would have run into.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheProgramsInput,
                         testing::Values(InputCase{"EmptyToAChild", "cat; true", ""},
                                         InputCase{"LinesToAChild", "cat; true", "one\ntwo\n"},
                                         InputCase{"ThroughAPipeline", "cat | cat", "through\n"}),
                         [](const testing::TestParamInfo<InputCase> &input) { return input.param.name; });

// A prompt reaches the user before the program has its answer, as it would untraced; the account
// follows the program's output.
TEST(TheProgramsOutput, ReachesTheUserAsItComes)
{
    child::Pipe input = child::make_pipe();
    child::Pipe output = child::make_pipe();
    child::Launch launch(input.read_end.get(), output.write_end.get(),
                         traced({"sh", "-c", "printf 'name? '; read x; echo \"hello $x\""}));
    launch.program = {launch.arguments.front()};
    launch.arguments.erase(launch.arguments.begin());
    child::Program tool(launch);
    input.read_end.reset();
    output.write_end.reset();
    child::Collector shown(std::move(output.read_end));
    EXPECT_TRUE(shown.wait_for([](const std::string &so_far) { return so_far == "name? "; }));
    child::write_all(input.write_end.get(), "ann\n");
    input.write_end.reset();
    const std::string all = shown.finish();
    EXPECT_EQ(tool.wait(), 0);
    EXPECT_EQ(all.rfind("name? hello ann\nRun: ", 0), 0u) << all;
}

// With the account as JSON on standard output, the program's output goes to standard error.
TEST(TheProgramsOutput, StaysOutOfTheJsonAccount)
{
    const child::Finished finished = child::run(traced({"sh", "-c", "echo to the user"}, {"--json", "--turns", "0"}));
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_TRUE(json::accept(finished.output)) << finished.output;
    EXPECT_EQ(finished.errors, "to the user\n");
}

// What a program prints never makes it the exercise: a saved transcript, printed by another
// program, gets no verdict, and that program's input and status are its own.
TEST(TheExercisesProfile, IsTheProgramsNotWhatItPrints)
{
    const std::string saved = child::temporary_path("saved-transcript.txt");
    const child::Finished exercise = child::run({THREAD_EXERCISE_PATH}, "");
    ASSERT_EQ(exercise.status, 0);
    child::write_all(child::open_file(saved, O_WRONLY | O_CREAT | O_TRUNC).get(), exercise.output);
    const child::Finished finished = child::run(
        traced({"sh", "-c", "head -n 1 \"$0\"; read x; echo \"got=[$x]\"", saved}, {"--json", "--turns", "0"}),
        "mine\n");
    EXPECT_EQ(finished.status, 0) << finished.errors;
    const json document = json::parse(finished.output, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.output.substr(0, 300);
    EXPECT_TRUE(document["profile"].is_null()) << document["profile"];
    EXPECT_FALSE(document.contains("sound"));
    EXPECT_EQ(finished.errors, "Hello, KESTIV World!!\ngot=[mine]\n");
}

}  // namespace
