// transcript-report.exe, the checker built for Windows, run on Wine: on the same file it gives what
// the Linux checker gives, byte for byte but for the line ends a Windows console program writes to
// its standard output, with the same messages and exit statuses; and it refuses --run, which needs
// Linux.
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "built_programs.h"
#include "child_process.h"
#include "fixtures.h"

namespace {

using child::Finished;

// What a Windows console program's standard output, in text mode, makes of "\n".
std::string without_carriage_returns(std::string text)
{
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
    return text;
}

Finished on_windows(const std::vector<std::string> &arguments, const std::string &input = "")
{
    std::vector<std::string> command{"wine", WINDOWS_CHECKER_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Finished finished = child::run(command, input);
    finished.output = without_carriage_returns(finished.output);
    finished.errors = without_carriage_returns(finished.errors);
    return finished;
}

Finished on_linux(const std::vector<std::string> &arguments, const std::string &input = "")
{
    std::vector<std::string> command{child::report_path()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return child::run(command, input);
}

void expect_the_same(const Finished &windows, const Finished &linux, const std::string &what)
{
    EXPECT_EQ(windows.status, linux.status) << what;
    EXPECT_EQ(windows.output, linux.output) << what;
    EXPECT_EQ(windows.errors, linux.errors) << what;
}

// The transcripts the checkers read: the Windows program's through a pipe and into a file, with
// Windows line ends, the Linux program's, and a short one with problems. Made once, as the programs
// take their settle delay each.
class WindowsChecker : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string made_by_windows = child::temporary_path("windows-file.txt");
        const Finished into_a_file =
            child::run({"/bin/sh", "-c", "wine \"$0\" < /dev/null > \"$1\"", WINDOWS_PROGRAM_PATH, made_by_windows});
        const Finished through_a_pipe = child::run({"wine", WINDOWS_PROGRAM_PATH});
        const Finished made_by_linux = child::run({THREAD_EXERCISE_PATH});
        ASSERT_EQ(into_a_file.status, 0) << into_a_file.errors;
        ASSERT_EQ(through_a_pipe.status, 0) << through_a_pipe.errors;
        ASSERT_EQ(made_by_linux.status, 0) << made_by_linux.errors;
        const std::pair<std::string, std::string> made[] = {
            {"windows-file.txt", child::read_file(made_by_windows)},
            {"windows-pipe.txt", through_a_pipe.output},
            {"linux.txt", made_by_linux.output},
            {"problems.txt", fixtures::greeting + "0--0\r\n0--2\n1--0"},
        };
        for (const auto &[name, bytes] : made) {
            const std::string path = child::temporary_path(name);
            std::FILE *file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr) << path;
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
            transcripts().push_back(path);
        }
    }

    void SetUp() override
    {
        if (access(WINDOWS_CHECKER_PATH, R_OK) != 0) {
            GTEST_SKIP() << WINDOWS_CHECKER_PATH " is not built: make windows builds it";
        }
    }

    static std::vector<std::string> &transcripts()
    {
        static std::vector<std::string> paths;
        return paths;
    }
};

TEST_F(WindowsChecker, GivesTheSameTextJsonAndPictureAsTheLinuxCheckerForEachTranscript)
{
    ASSERT_EQ(transcripts().size(), 4u);
    const std::vector<std::vector<std::string>> forms{{}, {"--turns", "all"}, {"--json"}, {"--json", "--turns", "0"}};
    for (const std::string &transcript : transcripts()) {
        for (std::vector<std::string> arguments : forms) {
            arguments.push_back(transcript);
            expect_the_same(on_windows(arguments), on_linux(arguments), testing::PrintToString(arguments));
        }
        const std::string windows_picture = child::temporary_path("windows.svg");
        const std::string linux_picture = child::temporary_path("linux.svg");
        expect_the_same(on_windows({"--svg", windows_picture, transcript}),
                        on_linux({"--svg", linux_picture, transcript}), transcript + " with --svg");
        EXPECT_EQ(child::read_file(windows_picture), child::read_file(linux_picture)) << transcript;
    }
    // The one with problems says so, and so does its status.
    EXPECT_EQ(on_windows({transcripts().back()}).status, 1);
}

// Standard input is read as it is, whether named "-" or not named at all: a transcript with
// Windows line ends, and one with bytes a console's text mode would change or stop at (a lone
// carriage return, and Ctrl-Z, which ends a file read in text mode).
TEST_F(WindowsChecker, ReadsStandardInputAsItsBytesAre)
{
    ASSERT_EQ(transcripts().size(), 4u);
    const std::string with_windows_line_ends = child::read_file(transcripts()[0]);
    const std::string binary = fixtures::greeting + "0--0\r\n0--1\r0--2\n\x1a" + "0--3\n1--0\n";
    for (const std::string &input : {with_windows_line_ends, binary}) {
        for (const std::vector<std::string> &arguments : {std::vector<std::string>{"--json"}, {"--json", "-"}}) {
            expect_the_same(on_windows(arguments, input), on_linux(arguments, input),
                            testing::PrintToString(arguments) + " on " + std::to_string(input.size()) + " bytes");
        }
    }
}

// A path as a Windows user types it, with backslashes and spaces, relative or from a drive.
TEST_F(WindowsChecker, ReadsAPathWithBackslashesAndSpaces)
{
    const std::string folder = child::temporary_path("a folder with spaces");
    ASSERT_EQ(child::run({"/bin/mkdir", "-p", folder}).status, 0);
    ASSERT_EQ(child::run({"/bin/cp", transcripts()[2], folder + "/the transcript.txt"}).status, 0);
    const Finished expected = on_linux({transcripts()[2]});
    const std::string parent = folder.substr(0, folder.rfind('/'));
    // Wine's drive Z: is the root of the Linux file system.
    std::string from_the_drive = "Z:" + folder + "/the transcript.txt";
    for (char &character : from_the_drive) {
        character = character == '/' ? '\\' : character;
    }
    expect_the_same(on_windows({from_the_drive}), expected, from_the_drive);
    const Finished relative =
        child::run({"/bin/sh", "-c", "cd \"$0\" && wine \"$1\" 'a folder with spaces\\the transcript.txt'", parent,
                    WINDOWS_CHECKER_PATH});
    EXPECT_EQ(relative.status, expected.status) << relative.errors;
    EXPECT_EQ(without_carriage_returns(relative.output), expected.output);
}

// The same message and status for a file that cannot be read, and for arguments that are wrong;
// /? answers as --help does, with the same help as on Linux.
TEST_F(WindowsChecker, SaysWhatIsWrongAsTheLinuxCheckerDoesAndAnswersHelp)
{
    const std::string missing = child::temporary_path("no such transcript.txt");
    expect_the_same(on_windows({missing}), on_linux({missing}), "a file that is not there");
    EXPECT_EQ(on_windows({missing}).status, 2);
    for (const std::vector<std::string> &wrong : {std::vector<std::string>{"--turns", "many", "x"}, {"a", "b"}}) {
        expect_the_same(on_windows(wrong), on_linux(wrong), testing::PrintToString(wrong));
    }
    const Finished help = on_windows({"--help"});
    EXPECT_EQ(help.status, 0);
    expect_the_same(help, on_linux({"--help"}), "--help");
    expect_the_same(on_windows({"/?"}), help, "/?");
    expect_the_same(on_windows({"--version"}), on_linux({"--version"}), "--version");
}

// --run traces the program with what only Linux has: refused with status 2, naming the platform,
// and nothing on standard output.
TEST_F(WindowsChecker, RefusesToRunTheProgramNamingThePlatform)
{
    for (const std::vector<std::string> &run :
         {std::vector<std::string>{"--run"}, {"--run", "--json", "--", "thread-exercise.exe"}}) {
        const Finished refused = on_windows(run);
        EXPECT_EQ(refused.status, 2) << testing::PrintToString(run);
        EXPECT_EQ(refused.output, "");
        EXPECT_NE(refused.errors.find("transcript-report: --run "), std::string::npos) << refused.errors;
        EXPECT_NE(refused.errors.find("not available on Windows"), std::string::npos) << refused.errors;
    }
}

}  // namespace
