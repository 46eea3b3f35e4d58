// transcript-report --run changes nothing a program sees: its terminal, its input to the end, its
// output where it would go, its status; its account goes to standard error. Each test runs real
// programs, at a real terminal where it needs one (script(1) and bash from Debian's essential
// packages).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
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

// Every stream of the program is the user's terminal where the tool's is, as untraced: each one a
// terminal, of the user's size as it changes; the account follows on standard error.
TEST(TheProgramsTerminal, IsEachOfItsStreamsOfTheUsersSize)
{
    const std::string mark = child::temporary_path("read-the-size");
    const std::string program = "for fd in 0 1 2; do [ -t $fd ] && echo \"$fd: a terminal\"; done; stty size; : >" +
                                mark + "; sleep 1; stty size";
    const std::string resized = "rm -f " + mark + "; stty rows 40 cols 100; " + quoted(traced({"sh", "-c", program})) +
                                " </dev/tty & until [ -e " + mark +
                                " ]; do sleep 0.05; done; stty rows 50 cols 120; wait";
    const child::Finished shown = at_a_terminal(resized, "");
    EXPECT_EQ(shown.status, 0) << shown.errors;
    EXPECT_EQ(lines_of(shown.output).rfind("0: a terminal\n1: a terminal\n2: a terminal\n40 100\n50 120\nRun: ", 0), 0u)
        << shown.output;
}

// --console's terminal, the exercise's, is the size of the user's, following it as it changes, from
// the moment it was made, or 80 by 24 where the user has none. A program read as the exercise
// shows it in the transcript it saves.
TEST(TheExercisesConsole, IsTheSizeOfTheUsersTerminal)
{
    const std::string saved = child::temporary_path("console-size.txt");
    const auto on_the_console = [&](const std::vector<std::string> &program) {
        return traced(program, {"--console", "--exercise", "--save", saved});
    };
    const std::vector<std::string> asked{"stty", "-F", "/dev/stdout", "size"};
    const child::Finished alone = child::run(on_the_console(asked));
    EXPECT_EQ(alone.status, 1) << "not the exercise's transcript: " << alone.errors;
    EXPECT_EQ(child::read_file(saved).rfind("24 80\r\n", 0), 0u) << child::read_file(saved);

    // Resized once the program has read its size the first time, as it leaves a mark.
    const std::string mark = child::temporary_path("read-its-size");
    const std::string twice = "stty -F /dev/stdout size; : >" + mark + "; sleep 1; stty -F /dev/stdout size";
    const std::string resized = "rm -f " + mark + "; stty rows 40 cols 100; " +
                                quoted(on_the_console({"sh", "-c", twice})) + " & until [ -e " + mark +
                                " ]; do sleep 0.05; done; stty rows 50 cols 120; wait";
    at_a_terminal(resized, "");
    EXPECT_EQ(lines_of(child::read_file(saved)).rfind("40 100\n50 120\n", 0), 0u) << child::read_file(saved);

    // Resized after the console was made and before the program started: strace holds the tool's
    // fork of the program a second (its threads it makes by clone3), as a loaded machine may.
    const std::string held = "stty rows 40 cols 100; /usr/bin/strace -o /dev/null -e "
                             "inject=clone,fork,vfork:delay_enter=1000000 " +
                             quoted(on_the_console(asked)) + " & sleep 0.2; stty rows 50 cols 120; wait";
    at_a_terminal(held, "");
    EXPECT_EQ(lines_of(child::read_file(saved)).rfind("50 120\n", 0), 0u) << child::read_file(saved);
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

// Ctrl-Z at a shell that controls jobs stops the whole job, the tool's other side of a pipe too, and
// the shell says so; its fg continues the job, and the program ends as it would have, whether it
// reads its terminal or not, the tool's output piped or not.
struct JobCase {
    std::string name;
    std::vector<std::string> program;
    std::string after;  // what follows the tool on its line
    std::string typed;  // typed once the job is continued
    std::string shown;  // in the terminal once the job is continued
};

class TheJob : public testing::TestWithParam<JobCase> {};

// The state of process `pid`, as /proc/PID/stat gives it: 'T' for stopped.
char state_of(pid_t pid)
{
    const std::string stat = child::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

pid_t parent_of(pid_t pid)
{
    std::istringstream status(child::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
            return static_cast<pid_t>(std::stol(line.substr(std::strlen("PPid:"))));
        }
    }
    return 0;
}

bool gone(pid_t pid)
{
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

TEST_P(TheJob, StopsWholeAtCtrlZAndGoesOnAtFg)
{
    const JobCase &given = GetParam();
    const std::string mark = child::temporary_path("job-" + given.name);
    std::remove(mark.c_str());
    // The tool says its id before it starts, so that its program can be found as its child.
    std::vector<std::string> line{"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", mark};
    const std::vector<std::string> tool = traced(given.program);
    line.insert(line.end(), tool.begin(), tool.end());
    const auto type = [&](int terminal) {
        child::write_all(terminal, quoted(line) + given.after + "\r");
        pid_t traced_by = 0;
        ASSERT_TRUE(child::eventually([&] {
            const std::string id = child::read_file(mark);
            traced_by = id.empty() || id.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(id));
            return traced_by != 0;
        }));
        // Once the program is what it was started as, and waits.
        const std::string children =
            "/proc/" + std::to_string(traced_by) + "/task/" + std::to_string(traced_by) + "/children";
        ASSERT_TRUE(child::eventually([&] {
            const std::string program = child::read_file(children);
            return !program.empty() &&
                   child::read_file("/proc/" + std::to_string(std::stol(program)) + "/comm") ==
                       given.program.front() + "\n" &&
                   state_of(static_cast<pid_t>(std::stol(program))) == 'S';
        }));
        child::write_all(terminal, "\x1a");
        EXPECT_TRUE(child::eventually([&] { return state_of(traced_by) == 'T'; })) << "the tool did not stop";
        // What is typed for the program is typed once the tool runs again, so that bash has read its fg.
        child::write_all(terminal, "fg\r");
        EXPECT_TRUE(child::eventually([&] { return state_of(traced_by) != 'T'; })) << "the tool was not continued";
        // The shell's next line once the tool has ended, as the tool passes a terminal's input on.
        child::write_all(terminal, given.typed);
        EXPECT_TRUE(child::eventually([&] { return gone(traced_by); }));
        child::write_all(terminal, "echo status=$?\rexit\r");
    };
    const child::Finished shown =
        child::run({"script", "--quiet", "--flush", "--return", "--command",
                    "env -i TERM=dumb PATH=/usr/bin:/bin PS1='$ ' bash --norc --noprofile -i", "/dev/null"},
                   type);
    const std::size_t stopped = shown.output.find("Stopped");
    ASSERT_NE(stopped, std::string::npos) << shown.output;
    const std::size_t continued = shown.output.find(given.shown, stopped);
    ASSERT_NE(continued, std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("exit status 0,", continued), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("status=0\r\n", continued), std::string::npos) << shown.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TheJob,
    testing::Values(
        JobCase{"Piped", {"sleep", "1"}, " | cat", "", ""},
        JobCase{"ReadingItsTerminal", {"head", "-n", "1"}, "", "hello\r", "hello\r\nhello\r\n"},
        JobCase{"ReadingItsTerminalPiped", {"head", "-n", "1"}, " 2>&1 | cat", "hello\r", "hello\r\nhello\r\n"}),
    [](const testing::TestParamInfo<JobCase> &job) { return job.param.name; });

// Ctrl-C at the terminal goes where it would untraced: any program but the exercise holds the
// terminal, and it is its own, to end as it chooses, its status passed back and the run not cut
// short; the exercise reads a pipe, and its Ctrl-C reaches the tool, which ends the run.
struct InterruptCase {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> said;  // in the terminal, in this order
    std::string unsaid;
};

class TheTerminalsCtrlC : public testing::TestWithParam<InterruptCase> {};

TEST_P(TheTerminalsCtrlC, GoesWhereItWouldUntraced)
{
    const InterruptCase &given = GetParam();
    const std::string mark = child::temporary_path("interrupted-" + given.name);
    std::remove(mark.c_str());
    const std::string script = "trap 'echo caught; exit 5' INT; echo $$ > \"$0\"; while :; do sleep 0.1; done";
    const std::string line = quoted(traced({"sh", "-c", script, mark}, given.options));
    const auto type = [&](int terminal) {
        child::write_all(terminal, line + "\r");
        pid_t program = 0;
        ASSERT_TRUE(child::eventually([&] {
            const std::string id = child::read_file(mark);
            program = id.empty() || id.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(id));
            return program != 0;
        }));
        const pid_t tool = parent_of(program);
        child::write_all(terminal, "\x03");
        // Typed once the tool is gone: the terminal drops what was typed ahead of its Ctrl-C, and the
        // tool passes the terminal's input on to the exercise.
        EXPECT_TRUE(child::eventually([&] { return gone(tool); }));
        child::write_all(terminal, "echo status=$?\rexit\r");
    };
    const child::Finished shown =
        child::run({"script", "--quiet", "--flush", "--return", "--command",
                    "env -i TERM=dumb PATH=/usr/bin:/bin PS1='$ ' bash --norc --noprofile -i", "/dev/null"},
                   type);
    std::size_t at = 0;
    for (const std::string &said : given.said) {
        at = shown.output.find(said, at);
        ASSERT_NE(at, std::string::npos) << said << " in:\n" << shown.output;
    }
    EXPECT_EQ(shown.output.find(given.unsaid), std::string::npos) << shown.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TheTerminalsCtrlC,
    testing::Values(InterruptCase{"AnyProgramsOwn", {}, {"caught\r\n", "exit status 5,", "status=5\r\n"}, "Cut short"},
                    InterruptCase{"TheExercisesReachesTheTool",
                                  {"--exercise"},
                                  {"Cut short at ", "asked to end by SIGINT", "status=130\r\n"},
                                  "caught\r\n"}),
    [](const testing::TestParamInfo<InterruptCase> &interrupt) { return interrupt.param.name; });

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
    EXPECT_EQ(finished.output, given.input);
    EXPECT_EQ(finished.errors.find("did not end within"), std::string::npos) << finished.errors;
    // Well within the time-out, which an input held open would have run into.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheProgramsInput,
                         testing::Values(InputCase{"EmptyToAChild", "cat; true", ""},
                                         InputCase{"LinesToAChild", "cat; true", "one\ntwo\n"},
                                         InputCase{"ThroughAPipeline", "cat | cat", "through\n"}),
                         [](const testing::TestParamInfo<InputCase> &input) { return input.param.name; });

// A prompt reaches the user before the program has its answer, as it would untraced.
TEST(TheProgramsOutput, ReachesTheUserAsItComes)
{
    child::Pipe input = child::make_pipe();
    child::Pipe output = child::make_pipe();
    child::Launch launch(input.read_end.get(), output.write_end.get(),
                         traced({"sh", "-c", "printf 'name? '; read x; echo \"hello $x\""}, {"-o", "/dev/null"}));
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
    EXPECT_EQ(all, "name? hello ann\n");
}

// The account, as text or JSON, is on standard error, the program's output on standard output and
// its errors with the account, in their order; with -o the account is in its file alone.
TEST(TheProgramsOutput, StaysOutOfTheAccount)
{
    const std::vector<std::string> program{"sh", "-c", "echo to the user; echo to its errors >&2"};
    const child::Finished text = child::run(traced(program, {"--turns", "0"}));
    EXPECT_EQ(text.status, 0) << text.errors;
    EXPECT_EQ(text.output, "to the user\n");
    EXPECT_EQ(text.errors.rfind("to its errors\nRun: sh -c ", 0), 0u) << text.errors;

    const child::Finished json_shown = child::run(traced(program, {"--json", "--turns", "0"}));
    EXPECT_EQ(json_shown.output, "to the user\n");
    const std::string errors_first = "to its errors\n";
    ASSERT_EQ(json_shown.errors.rfind(errors_first, 0), 0u) << json_shown.errors;
    EXPECT_TRUE(json::accept(json_shown.errors.substr(errors_first.size()))) << json_shown.errors;

    const std::string account = child::temporary_path("account.json");
    const child::Finished into_a_file = child::run(traced(program, {"--json", "--turns", "0", "-o", account}));
    EXPECT_EQ(into_a_file.output, "to the user\n");
    EXPECT_EQ(into_a_file.errors, errors_first);
    EXPECT_TRUE(json::accept(child::read_file(account))) << child::read_file(account);
}

// Into a regular file, the program writes at the file's own offset as untraced, appending where the
// shell opened it so; none of the account goes there.
TEST(TheProgramsOutput, IntoAFileIsThatFilesAsUntraced)
{
    const std::string file = child::temporary_path("into-a-file.txt");
    const std::string line = quoted(traced({"sh", "-c", "echo second; echo third"}));
    const child::Finished finished =
        child::run({"/bin/sh", "-c", "echo first > " + file + "; " + line + " >> " + file});
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_EQ(child::read_file(file), "first\nsecond\nthird\n");
    EXPECT_EQ(finished.errors.rfind("Run: sh -c ", 0), 0u) << finished.errors;
}

// The files the tool writes are none of the program's: it has the descriptors it would have
// untraced, whatever forms are asked for.
TEST(TheProgramsDescriptors, AreThoseItWouldHaveUntraced)
{
    const std::vector<std::string> program{"/bin/sh", "-c", "ls /proc/$$/fd"};
    const child::Finished untraced = child::run(program);
    std::vector<std::string> options;
    for (const std::string form : {"--html", "--trace-events", "--folded", "-o"}) {
        options.insert(options.end(), {form, child::temporary_path("descriptors" + form)});
    }
    const child::Finished finished = child::run(traced(program, options));
    EXPECT_EQ(finished.status, 0) << finished.errors;
    EXPECT_EQ(finished.output, untraced.output);
}

// A stream the tool was started without is one the program has not, as untraced: no descriptor the
// tool opens for itself takes its number and reaches the program in its place.
TEST(TheProgramsStreams, ClosedForTheToolAreClosedForIt)
{
    const std::string untraced_said = child::temporary_path("closed-untraced");
    const std::string traced_said = child::temporary_path("closed-traced");
    const std::string look =
        "exec 3>\"$0\"; for fd in 0 1 2; do if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\" >&3; "
        "else echo \"$fd closed\" >&3; fi; done";
    const std::string closing = " <&- >&- 2>&-";
    const child::Finished untraced = child::run({"/bin/sh", "-c", quoted({"sh", "-c", look, untraced_said}) + closing});
    const child::Finished traced_run =
        child::run({"/bin/sh", "-c", quoted(traced({"sh", "-c", look, traced_said}, {"-o", "/dev/null"})) + closing});
    EXPECT_EQ(traced_run.status, 0) << traced_run.errors;
    EXPECT_EQ(child::read_file(untraced_said), "0 closed\n1 closed\n2 closed\n");
    EXPECT_EQ(child::read_file(traced_said), child::read_file(untraced_said));
}

// A reader that quits reaches the program as it would untraced: its next write ends it with
// SIGPIPE at once, and the tool gives that status, 141, as a shell's would.
struct ClosedCase {
    std::string name;
    std::vector<std::string> program;
};

class TheProgramsOutputClosedByItsReader : public testing::TestWithParam<ClosedCase> {};

TEST_P(TheProgramsOutputClosedByItsReader, EndsItWithSigpipe)
{
    const auto started = std::chrono::steady_clock::now();
    const std::string pipeline = quoted(traced(GetParam().program)) + " | head -n 1; echo \"status ${PIPESTATUS[0]}\"";
    const child::Finished finished = child::run({"/bin/bash", "-c", pipeline});
    EXPECT_EQ(finished.output, GetParam().program.front() == "yes" ? "y\nstatus 141\n" : "1\nstatus 141\n")
        << finished.errors;
    EXPECT_EQ(finished.errors.find("did not end within"), std::string::npos) << finished.errors;
    EXPECT_NE(finished.errors.find(", exit status 141 (SIGPIPE), "), std::string::npos) << finished.errors;
    // Well within the time-out, which a program that never heard of it would have run into.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

INSTANTIATE_TEST_SUITE_P(Cases, TheProgramsOutputClosedByItsReader,
                         testing::Values(ClosedCase{"Yes", {"yes"}}, ClosedCase{"Seq", {"seq", "1", "100000000"}}),
                         [](const testing::TestParamInfo<ClosedCase> &closed) { return closed.param.name; });

// The tool's own standard error closed by its reader before the account is written: the tool
// still gives the program's status, rather than dying of SIGPIPE.
TEST(TheToolsStandardError, ClosedByItsReaderLeavesTheProgramsStatus)
{
    const std::string pipeline =
        quoted(traced({"sh", "-c", "sleep 0.5; exit 3"})) + " 2>&1 >/dev/null | true; echo \"status ${PIPESTATUS[0]}\"";
    const child::Finished finished = child::run({"/bin/bash", "-c", pipeline});
    EXPECT_EQ(finished.output, "status 3\n") << finished.errors;
}

// A program that cannot be started is said to be by the tool itself, before it exits: what the
// shell runs next comes after the message, traced or not, and the status is 2.
TEST(TheProgramsStart, ThatFailsIsSaidBeforeTheToolExits)
{
    for (const char *program : {"/no/such/program", "/etc/passwd"}) {
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--exercise"}}) {
            const std::string line = quoted(traced({program}, options)) + " 2>&1; echo \"after $?\"";
            const child::Finished finished = child::run({"/bin/sh", "-c", line});
            EXPECT_EQ(finished.output.rfind(std::string("transcript-report: cannot start ") + program + ": ", 0), 0u)
                << finished.output;
            const std::size_t after = finished.output.find("\nafter 2\n");
            EXPECT_NE(after, std::string::npos) << finished.output;
            EXPECT_EQ(finished.output.find('\n', after + 1) + 1, finished.output.size()) << finished.output;
        }
    }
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
    const json document = json::parse(finished.errors, nullptr, false);
    ASSERT_TRUE(document.is_object()) << finished.errors.substr(0, 300);
    EXPECT_TRUE(document["profile"].is_null()) << document["profile"];
    EXPECT_FALSE(document.contains("sound"));
    EXPECT_EQ(finished.output, "Hello, KESTIV World!!\ngot=[mine]\n");
}

}  // namespace
