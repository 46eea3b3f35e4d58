// transcript-report run as a command, on hand-made transcripts and on input it must survive.
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "built_programs.h"
#include "child_process.h"
#include "fixtures.h"
#include "transcript.h"

namespace {

using child::report_path;

// Runs the command to its end with `input` as its standard input. The arguments are taken by value
// so that the program's own path can be put in front of them; callers pass only what follows it.
child::Finished report(std::vector<std::string> arguments, const std::string &input = "")
{
    arguments.insert(arguments.begin(), report_path());
    return child::run(arguments, input);
}

// Puts --json in front of the caller's arguments, and report() then puts the program path in front
// of that. The exit status is dropped here, so a test that cares about it has to run report()
// itself.
nlohmann::json json_report(const std::string &input, std::vector<std::string> arguments = {})
{
    arguments.insert(arguments.begin(), "--json");
    const child::Finished finished = report(arguments, input);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one. Only the first 200 bytes are shown, as some
    // inputs are huge.
    EXPECT_TRUE(nlohmann::json::accept(finished.output)) << finished.output.substr(0, 200);
    // With exceptions turned off, output that is not JSON becomes a discarded value instead of a
    // throw, so the calling test goes on to its own checks.
    return nlohmann::json::parse(finished.output, nullptr, false);
}

// Compares the whole output byte for byte, so a change to any column width, heading or wording has
// to be made here too. The runs are cut off at counter 3 and three workers have no line, yet the
// verdict is sound and the status 0: an incomplete run is no problem in itself.
TEST(TextReport, OfASmallTranscriptIsExactly)
{
    // The figures follow from the turns: worker 0 has turns of 2, 1 and 1 lines, median 1; worker
    // 1 has turns of 1 and 3, median 2, halfway between them. Five turns make four switches, and 8
    // count lines, 2 notices and the greeting make 11 lines.
    const child::Finished finished = report({}, fixtures::interleaved);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.errors, "");
    EXPECT_EQ(finished.output,
              "Verdict: sound\n"
              "\n"
              "Workers:\n"
              "  worker    lines last counter run         turns  shortest    median   longest  before notice\n"
              "       0        4            3 cut off         3         1         1         2              2\n"
              "       1        4            3 cut off         2         1         2         3              1\n"
              "       2        0            - none            0         -         -         -              0\n"
              "       3        0            - none            0         -         -         -              0\n"
              "       4        0            - none            0         -         -         -              0\n"
              "\n"
              "Totals: 11 lines, 2 launch notices, 4 switches between workers\n"
              "\n"
              "Turns (all 5):\n"
              "  worker 0: counters 0 to 1, 2 lines\n"
              "  worker 1: counters 0 to 0, 1 line\n"
              "  worker 0: counters 2 to 2, 1 line\n"
              "  worker 1: counters 1 to 3, 3 lines\n"
              "  worker 0: counters 3 to 3, 1 line\n");
}

// The parameter is the argument list itself, so each way of spelling the option goes through the
// same checks.
class TurnsAsked : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TurnsAsked, AreListedAndNoMore)
{
    const std::string output = report(GetParam(), fixtures::interleaved).output;
    EXPECT_NE(output.find("Turns (first 2 of 5):\n  worker 0: counters 0 to 1, 2 lines\n"
                          "  worker 1: counters 0 to 0, 1 line\n"),
              std::string::npos)
        << output;
    // The third turn is the only one that runs from counter 2 to 2, so finding this text would
    // mean that the list went past the two turns asked for.
    EXPECT_EQ(output.find("counters 2 to 2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AsOneWordOrTwo, TurnsAsked,
                         testing::Values(std::vector<std::string>{"--turns", "2"},
                                         std::vector<std::string>{"--turns=2"}));

TEST(TextReport, ListsTheFirstProblemsInFullAndCountsTheRest)
{
    std::string input = fixtures::greeting + "0--0\n";
    for (int line = 0; line < 25; ++line) {
        input += "0--0\n";
    }
    const child::Finished finished = report({}, input);
    EXPECT_EQ(finished.status, 1);
    // A repeated 0 leaves the due counter at 1, so all the repeats are reported in the same words
    // and differ only in their line number.
    EXPECT_NE(
        finished.output.find("Verdict: 25 problems\n  line 3, \"0--0\": worker 0 goes back to 0 where 1 was due\n"),
        std::string::npos)
        << finished.output;
    EXPECT_NE(finished.output.find("  line 22, \"0--0\": worker 0 goes back to 0 where 1 was due\n  and 5 more\n"),
              std::string::npos);
}

// A problem in a line quotes it, its bytes that are not printable shown by their value, and a long
// one cut; one that is in no line's text quotes none.
TEST(TextReport, QuotesTheLineAProblemIsIn)
{
    // Longer than the 40 characters a quotation keeps, so the expected text below ends in three
    // dots.
    const std::string long_line(60, 'x');
    // Five lines with one problem each: a wrong first line, a line with a control byte, quotes and
    // a backslash, an overlong line, a greeting in the wrong place, and a count line without its
    // line end.
    const child::Finished finished =
        report({}, "hello\n\x01 \"quoted\" \\\n" + long_line + "\n" + fixtures::greeting + "0--0");
    EXPECT_EQ(finished.status, 1);
    // Each element is spelled as a std::string because a braced list in a range-for needs a single
    // element type. The double quote and the backslash are printable but are still expected as
    // \x22 and \x5c, which keeps the end of a quotation unambiguous. The greeting loses its last
    // character, the line end, before it is compared.
    for (const std::string &line :
         {std::string("  line 1, \"hello\": the first line is not the greeting\n"),
          std::string("  line 2, \"\\x01 \\x22quoted\\x22 \\x5c\": neither greeting, launch notice nor count line\n"),
          "  line 3, \"" + long_line.substr(0, 40) + "...\": neither greeting, launch notice nor count line\n",
          std::string("  line 4, \"") + fixtures::greeting.substr(0, fixtures::greeting.size() - 1) +
              "\": a greeting after the first line\n",
          std::string("  line 5, \"0--0\": the last line has no line end\n")}) {
        EXPECT_NE(finished.output.find(line), std::string::npos) << line << "\n" << finished.output;
    }
}

TEST(JsonReport, HoldsTheWholeAccount)
{
    const nlohmann::json account = json_report(fixtures::interleaved, {"--turns", "all"});
    EXPECT_EQ(account["sound"], true);
    EXPECT_EQ(account["problem_count"], 0);
    // Compared as a whole object, so a key added to the totals fails this test as well as a wrong
    // number.
    EXPECT_EQ(account["totals"], nlohmann::json({{"lines", 11}, {"launch_notices", 2}, {"switches", 4}}));
    EXPECT_EQ(account["turn_count"], 5);
    // Fatal on a mismatch, because indexing past the end of a constant JSON array is undefined.
    // The same holds for the problems in the next test.
    ASSERT_EQ(account["turns"].size(), 5u);
    EXPECT_EQ(account["turns"][3], nlohmann::json({{"worker", 1},
                                                   {"first_counter", 1},
                                                   {"last_counter", 3},
                                                   {"lines", 3},
                                                   {"first_line", 8},
                                                   {"last_line", 10}}));
    const nlohmann::json &one = account["workers"][1];
    EXPECT_EQ(one["lines"], 4);
    EXPECT_EQ(one["last_counter"], 3);
    EXPECT_EQ(one["complete"], false);
    EXPECT_EQ(one["turns"], 2);
    EXPECT_EQ(one["shortest_turn"], 1);
    EXPECT_EQ(one["median_turn"], 2.0);
    EXPECT_EQ(one["longest_turn"], 3);
    EXPECT_EQ(one["lines_before_notice"], 1);
    // A worker without lines has null where the text report prints a dash, so a reader of the JSON
    // cannot take it for a counter of 0.
    EXPECT_TRUE(account["workers"][4]["last_counter"].is_null());
    EXPECT_TRUE(account["workers"][4]["median_turn"].is_null());
}

TEST(JsonReport, DescribesEachProblem)
{
    const nlohmann::json account = json_report(fixtures::greeting + "2--0\n2--3\n7--1");
    EXPECT_EQ(account["sound"], false);
    EXPECT_EQ(account["problem_count"], 2);
    ASSERT_EQ(account["problems"].size(), 2u);
    EXPECT_EQ(account["problems"][0]["kind"], "counter-skipped");
    EXPECT_EQ(account["problems"][0]["line"], 3);
    EXPECT_EQ(account["problems"][0]["worker"], 2);
    EXPECT_EQ(account["problems"][0]["expected"], 1);
    EXPECT_EQ(account["problems"][0]["found"], 3);
    EXPECT_EQ(account["problems"][1]["kind"], "no-final-line-end");
    EXPECT_EQ(account["problems"][1]["line"], 4);
}

// Reads the written picture back as XML and pairs its bars one to one with the turns that
// exercise::check finds in the same transcript.
TEST(SvgPicture, HasALaneForEachWorkerAndABarForEachTurn)
{
    const std::string picture = child::temporary_path("interleaved.svg");
    ASSERT_EQ(report({"--svg", picture}, fixtures::interleaved).status, 0);

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(picture.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement *svg = document.RootElement();
    ASSERT_NE(svg, nullptr);
    EXPECT_STREQ(svg->Name(), "svg");

    const exercise::Account account = exercise::check(fixtures::interleaved);
    // Turns still waiting for their bar. The pointers lead into account.turns, so the account must
    // stay alive and unchanged until the end of the test.
    std::vector<const exercise::Turn *> turns_left;
    for (const exercise::Turn &turn : account.turns) {
        turns_left.push_back(&turn);
    }
    int lanes = 0;
    int notices = 0;
    for (const tinyxml2::XMLElement *element = svg->FirstChildElement(); element != nullptr;
         element = element->NextSiblingElement()) {
        // Null for an element without a class, hence the null tests before each comparison:
        // building a std::string from null is undefined.
        const char *kind = element->Attribute("class");
        if (kind != nullptr && std::string(kind) == "notice") {
            const std::uint64_t line = element->Unsigned64Attribute("data-line");
            EXPECT_TRUE(line == 4 || line == 7) << line;
            ++notices;
        }
        if (kind == nullptr || std::string(kind) != "lane") {
            continue;
        }
        // The default of -1 keeps a lane that lacks the attribute from passing as worker 0.
        const int worker = element->IntAttribute("data-worker", -1);
        // The lanes have to come in worker order, from 0 up without a gap. The increment also
        // gives the count that is checked at the end.
        EXPECT_EQ(worker, lanes++);
        // Only rect elements directly inside the lane are visited, and each of them has to be a
        // bar for some turn; a rect drawn there for another purpose would fail the test.
        for (const tinyxml2::XMLElement *bar = element->FirstChildElement("rect"); bar != nullptr;
             bar = bar->NextSiblingElement("rect")) {
            const std::uint64_t first_line = bar->Unsigned64Attribute("data-first-line");
            // Worker and first line already single out a turn; comparing the number of lines as
            // well checks that the bar stands for the whole of it.
            const auto match = std::find_if(turns_left.begin(), turns_left.end(), [&](const exercise::Turn *turn) {
                return turn->worker == worker && turn->first_line == first_line &&
                       turn->lines == bar->Unsigned64Attribute("data-lines");
            });
            // Has to be fatal: the erase below is undefined for the end iterator.
            ASSERT_NE(match, turns_left.end()) << "a bar for no turn: worker " << worker << ", line " << first_line;
            EXPECT_GT(bar->DoubleAttribute("width"), 0.0);
            // A matched turn is taken out, so a second bar for the same turn finds nothing and
            // fails.
            turns_left.erase(match);
        }
    }
    EXPECT_EQ(lanes, WORKER_COUNT);
    EXPECT_EQ(notices, 2);
    // Whatever remains is a turn that was not drawn. With the check for surplus bars above, this
    // makes the pairing exact.
    EXPECT_TRUE(turns_left.empty()) << turns_left.size() << " turns have no bar";
}

// Wrong arguments and unreadable input: a one-line message naming the cause, and status 2.
struct TroubleCase {
    const char *name;
    std::vector<std::string> arguments;
    // The expected text after the "transcript-report: " prefix, including its line end.
    std::string message;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TroubleCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const TroubleCase &trouble, std::ostream *out)
{
    *out << trouble.name;
}

class Trouble : public testing::TestWithParam<TroubleCase> {};

TEST_P(Trouble, IsReportedOnStandardErrorWithStatusTwo)
{
    // A sound transcript is on standard input in every case, so status 2 can only come from the
    // arguments or from the file they name.
    const child::Finished finished = report(GetParam().arguments, fixtures::interleaved);
    EXPECT_EQ(finished.status, 2);
    EXPECT_EQ(finished.output, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test: it yields
    // 0 on a match and npos otherwise.
    EXPECT_EQ(finished.errors.rfind("transcript-report: " + GetParam().message, 0), 0u) << finished.errors;
}

// The name of each case becomes part of the test's name through the function at the end, so names
// must be unique and hold no spaces or dashes. Several cases sit just past a limit, such as 10001
// repeats or 1001 samples; 99999999999999999999 does not even fit in 64 bits, so it has to be
// refused and not wrapped round into the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, Trouble,
    testing::Values(
        TroubleCase{"UnknownOption", {"--colour"}, "--colour is no option; transcript-report --help lists them\n"},
        TroubleCase{"TurnsWithoutNumber", {"--turns"}, "--turns needs a value: give it as --turns N|all\n"},
        TroubleCase{"TurnsNotANumber", {"--turns", "-3"}, "--turns takes a whole number or 'all', not '-3'\n"},
        TroubleCase{"SvgWithoutFile", {"--svg"}, "--svg needs a value: give it as --svg PICTURE\n"},
        TroubleCase{
            "TimeoutWithoutSeconds", {"--run", "--timeout"}, "--timeout needs a value: give it as --timeout SECONDS\n"},
        TroubleCase{"TwoFiles", {"a", "b"}, "'b' is a second transcript: give one FILE, or none for standard input\n"},
        TroubleCase{"ConsoleWithoutRun", {"--console"}, "--console needs --run: give it as well\n"},
        TroubleCase{
            "RunAndPid", {"--run", "--pid", "1"}, "--run and --pid cannot be given together: give one of them\n"},
        TroubleCase{"StrayWordBeforeTheProgram",
                    {"--run", "extra.json", "--", "/bin/echo", "hi"},
                    "'extra.json' is a stray word before --: the program and its arguments go after --, this "
                    "tool's options before it\n"},
        TroubleCase{"CompareNothing",
                    {"--run", "--compare", "", "--", "/bin/true"},
                    "--compare needs settings to run in, as in --compare pipe,console; transcript-report --help "
                    "lists them\n"},
        TroubleCase{"FromAFolder", {"--from", "/"}, "/: is a folder: give the JSON file that --run --json wrote\n"},
        TroubleCase{"FromNowhere",
                    {"--from", "/no/such/run.json"},
                    "/no/such/run.json: cannot be read: No such file or directory\n"},
        TroubleCase{"TimeoutBelowZero",
                    {"--run", "--timeout", "-1"},
                    "--timeout takes seconds from 0 (no limit) to 86400, not '-1'\n"},
        TroubleCase{"TimeoutPastADay",
                    {"--run", "--timeout", "1e9"},
                    "--timeout takes seconds from 0 (no limit) to 86400, not '1e9'\n"},
        TroubleCase{"TimeoutNotANumber",
                    {"--run", "--timeout", "soon"},
                    "--timeout takes seconds from 0 (no limit) to 86400, not 'soon'\n"},
        TroubleCase{"TimeoutInHexadecimal",
                    {"--run", "--timeout", "0x10"},
                    "--timeout takes seconds from 0 (no limit) to 86400, not '0x10'\n"},
        TroubleCase{"PidPastAnyProcess",
                    {"--pid", "99999999999999999999"},
                    "--pid takes a process id from 1 to 2147483647, not '99999999999999999999'\n"},
        TroubleCase{"PidZero", {"--pid", "0"}, "--pid takes a process id from 1 to 2147483647, not '0'\n"},
        TroubleCase{"RepeatPastAnySpread",
                    {"--run", "--repeat", "10001"},
                    "--repeat takes a number of runs from 1 to 10000, not '10001'\n"},
        TroubleCase{"RepeatNotANumber",
                    {"--run", "--repeat", "3x"},
                    "--repeat takes a number of runs from 1 to 10000, not '3x'\n"},
        TroubleCase{"ProcessorsPastAnyMachine",
                    {"--run", "--compare", "processors=99999999999999999999", "--", "/bin/true"},
                    "--compare: processors=N takes N from 1 to 1024, not \"99999999999999999999\"\n"},
        TroubleCase{"NoProcessors",
                    {"--run", "--compare", "pipe,processors=0", "--", "/bin/true"},
                    "--compare: processors=N takes N from 1 to 1024, not \"0\"\n"},
        TroubleCase{"SlicesOfNoRecording",
                    {"--slices", "3"},
                    "--slices needs --run, --pid or --from: give one of them as well\n"},
        TroubleCase{"WaitSamplesPastAThousand",
                    {"--run", "--wait-samples", "1001"},
                    "--wait-samples takes a number of samples a second from 0 to 1000, not '1001'\n"},
        TroubleCase{"WaitSamplesOfNoRecording",
                    {"--from", "run.json", "--wait-samples", "50"},
                    "--wait-samples needs --run or --pid: give one of them as well\n"},
        TroubleCase{"WaitSamplesOfRepeatedRuns",
                    {"--run", "--repeat", "2", "--wait-samples", "50"},
                    "--repeat and --wait-samples cannot be given together: give one of them\n"},
        TroubleCase{"FoldedOfNoRecording",
                    {"--folded", "waits.folded"},
                    "--folded needs --run, --pid or --from: give one of them as well\n"},
        TroubleCase{"StacksOfNoRecording",
                    {"--from", "run.json", "--json", "--stacks"},
                    "--stacks needs --run or --pid: give one of them as well\n"},
        TroubleCase{"MissingFile", {"/no/such/transcript"}, "/no/such/transcript: No such file or directory\n"},
        TroubleCase{"Directory", {"/"}, "/: Is a directory\n"},
        TroubleCase{"PictureNowhere",
                    {"--svg", "/no/such/folder/picture.svg"},
                    "/no/such/folder/picture.svg: cannot be written: No such file or directory\n"}),
    [](const testing::TestParamInfo<TroubleCase> &test) { return std::string(test.param.name); });

class Help : public testing::TestWithParam<std::string> {};

TEST_P(Help, IsPrintedWithStatusZero)
{
    const child::Finished finished = report({GetParam()});
    EXPECT_EQ(finished.status, 0);
    // The leading line end means that the usage is not the first thing printed: at least one line
    // comes before it.
    EXPECT_NE(finished.output.find("\nUsage: transcript-report [OPTIONS] [FILE]\n"
                                   "       transcript-report --run [OPTIONS] [-- PROGRAM [ARG...]]\n"
                                   "       transcript-report --pid PID [OPTIONS]\n"
                                   "       transcript-report --from RUN.json [OPTIONS]\n"),
              std::string::npos)
        << finished.output;
    EXPECT_NE(finished.output.find("\n  --run "), std::string::npos);
    // Every exit status the manual gives.
    for (const char *status : {" 0 ", " 1 ", " 2 ", " 130 ", " 143 ", "the program's own"}) {
        // The search starts at the exit status section, so a number elsewhere in the help does not
        // count. The spaces around each number keep " 1 " from being found within 130. Without the
        // section the search starts at npos and fails.
        EXPECT_NE(finished.output.find(status, finished.output.find("Exit status:")), std::string::npos) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(LongAndShort, Help, testing::Values("--help", "-h"));

// The options a manual page's OPTIONS section heads its paragraphs with, and those --help lists.
std::set<std::string> options_in(const std::string &text, const std::regex &heading)
{
    std::set<std::string> options;
    // An option counts only at the start of the text or after white space or a comma, so a dash
    // inside a word is passed over. From "-h, --help" it takes both -h and --help.
    const std::regex option(R"((?:^|[\s,])(--?[a-z][a-z-]*))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_search(line, found, heading)) {
            continue;
        }
        // A copy of its own, because the iterator below keeps pointing into the string it was
        // given. The copy also makes ^ in the option pattern match right after the heading. It
        // runs to the end of the line, so an option named in a description on that line is
        // collected too.
        const std::string words = found.suffix().str();
        for (auto match = std::sregex_iterator(words.begin(), words.end(), option); match != std::sregex_iterator();
             ++match) {
            // Group 1 leaves out the separator in front, and the set drops repeats.
            options.insert((*match)[1]);
        }
    }
    return options;
}

TEST(ManualPage, HoldsEveryOptionOfTheHelpAndNoOther)
{
    std::string page = child::read_file(MANUAL_PAGE_PATH);
    // The section reaches from here to the next .SH line. That search starts one character further
    // on so as not to find this heading again; if OPTIONS is the last section, the count is far
    // too large and substr stops at the end of the page.
    const std::size_t start = page.find("\n.SH OPTIONS\n");
    ASSERT_NE(start, std::string::npos);
    page = page.substr(start, page.find("\n.SH ", start + 1) - start);
    // A paragraph's heading is the line after .TP, its dashes written \-.
    page = std::regex_replace(std::regex_replace(page, std::regex(R"(\\-)"), "-"), std::regex(R"(\.TP\n)"), "TP ");
    // By now a heading and its .TP are on one line, as in "TP .BR --run", and the pattern takes
    // off all but the option. It accepts .B, .BI and .BR; a heading set in another macro would be
    // missed and make the sets differ.
    const std::set<std::string> in_page = options_in(page, std::regex(R"(^TP \.B[IR]? )"));

    const child::Finished help = report({"--help"});
    // Should the heading be missing, find gives npos and substr throws, which gtest reports as a
    // failure of this test.
    const std::string options = help.output.substr(help.output.find("\nOptions:\n"));
    // The lookahead demands a dash without consuming it, so the dash stays in the part that is
    // searched. Continuation lines of a description, indented further, do not match.
    const std::set<std::string> in_help = options_in(options, std::regex(R"(^  (?=-))"));
    // Two empty sets would be equal as well, so this catches patterns that have stopped matching
    // anything.
    EXPECT_GT(in_help.size(), 10u);
    EXPECT_EQ(in_page, in_help);
}

TEST(Version, IsPrintedWithStatusZero)
{
    const child::Finished finished = report({"--version"});
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output.rfind("transcript-report ", 0), 0u) << finished.output;
}

TEST(Input, IsReadFromAFileOrFromStandardInputAsDash)
{
    const std::string path = child::temporary_path("interleaved.txt");
    {
        // The inner scope ends the descriptor's life before the command opens the file. O_TRUNC
        // clears what an earlier run may have left under that path.
        child::Descriptor file = child::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
        child::write_all(file.get(), fixtures::interleaved);
    }
    const child::Finished from_file = report({path});
    const child::Finished from_dash = report({"-"}, fixtures::interleaved);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.output, from_dash.output);
    // The third way in: with no file named at all, standard input is read just as for a dash.
    EXPECT_EQ(from_file.output, report({}, fixtures::interleaved).output);
}

// Input of any bytes gets a report and the right status; none crashes or hangs.
struct SurvivalCase {
    const char *name;
    std::string input;
    int status;
    const char *first_problem;  // empty when sound
};

void PrintTo(const SurvivalCase &survival, std::ostream *out)
{
    *out << survival.name;
}

// 65536 bytes from a fixed seed. The standard lays down the output of mt19937, so the same bytes
// come out on each run and a failure can be repeated. The cast keeps the low eight bits of each
// number.
std::string noise()
{
    std::mt19937 random(20261222);
    std::string bytes(1 << 16, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// A sound transcript with a single turn: the greeting, then worker 3 counting from 0 to count - 1
// without a gap.
std::string one_worker_lines(int count)
{
    std::string lines = fixtures::greeting;
    for (int counter = 0; counter < count; ++counter) {
        lines += "3--" + std::to_string(counter) + "\n";
    }
    return lines;
}

class Survives : public testing::TestWithParam<SurvivalCase> {};

// Runs the command twice on the same input, first for the JSON account and then as text for the
// exit status, so both forms of the report have to cope with it.
TEST_P(Survives, WithAReportAndTheRightStatus)
{
    const nlohmann::json account = json_report(GetParam().input);
    // Output that could not be parsed arrives as a discarded value, and looking up keys in that is
    // not allowed; this stops the test first.
    ASSERT_TRUE(account.is_object());
    if (GetParam().status == 0) {
        EXPECT_EQ(account["sound"], true);
    } else {
        ASSERT_FALSE(account["problems"].empty());
        // Only the first problem is compared, since input such as the noise may hold many more.
        EXPECT_EQ(account["problems"][0]["kind"], GetParam().first_problem);
    }
    EXPECT_EQ(report({}, GetParam().input).status, GetParam().status);
}

// In the two cases without a final line end the transcript before the cut is in order, so the
// missing end is the first problem. The NUL bytes are built by count, as a string literal would
// end at the first of them.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Survives,
    testing::Values(SurvivalCase{"Empty", "", 1, "greeting-missing"},
                    SurvivalCase{"BinaryNoise", noise(), 1, "greeting-missing"},
                    SurvivalCase{"NulBytes", fixtures::greeting + std::string(100, '\0') + "\n", 1, "malformed-line"},
                    SurvivalCase{"MegabyteLineWithoutEnd", fixtures::greeting + std::string(1 << 20, '1'), 1,
                                 "no-final-line-end"},
                    SurvivalCase{"CutInTheMiddleOfALine", fixtures::interleaved + "1--", 1, "no-final-line-end"},
                    SurvivalCase{"MillionLinesOfOneWorker", one_worker_lines(1000000), 0, ""}),
    [](const testing::TestParamInfo<SurvivalCase> &test) { return std::string(test.param.name); });

// Streams bytes into the command, `make` filling each piece in turn.
std::function<void(int)> stream(std::size_t pieces, const std::function<std::string(std::size_t)> &make)
{
    // The count and `make` are captured by value because the returned function outlives this call.
    // Each piece is made, written and dropped in turn, so the test itself does not hold the whole
    // input either.
    return [pieces, make](int fd) {
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            child::write_all(fd, make(piece));
        }
    };
}

// Under an address-space limit far below the input's size, only memory that grows with the
// turns could fail it.
class BoundedMemory : public testing::Test {
protected:
    // 64 MiB, or 67108864 bytes, for the whole address space of the command, its code and
    // libraries included.
    static constexpr rlim_t limit = rlim_t{64} << 20;
    static constexpr std::size_t piece_size = 1 << 20;

    void SetUp() override
    {
#ifdef BUILT_WITH_SANITIZERS
        // A skip in SetUp also keeps the test's body from running.
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    }
};

TEST_F(BoundedMemory, HoldsForALineOfAQuarterGibibyte)
{
    const std::string piece(piece_size, '8');
    const child::Finished finished =
        child::run({report_path(), "--json"},
                   stream(256, [&](std::size_t at) { return at == 0 ? fixtures::greeting + piece : piece; }), limit);
    ASSERT_EQ(finished.status, 1) << finished.errors;
    EXPECT_EQ(nlohmann::json::parse(finished.output)["problems"][0]["kind"], "no-final-line-end");
}

TEST_F(BoundedMemory, HoldsForTwentyMillionLinesOfOneWorker)
{
    // 200 pieces of 100000 lines give the 20000000 lines checked below, over 200 million bytes in
    // all.
    constexpr int lines_per_piece = 100000;
    const child::Finished finished =
        child::run({report_path(), "--json"},
                   stream(200,
                          [&](std::size_t at) {
                              std::string lines = at == 0 ? fixtures::greeting : "";
                              for (int counter = 0; counter < lines_per_piece; ++counter) {
                                  // Counters run on across the pieces: piece 1 starts at 100000
                                  // and piece 199 ends at 19999999, which an int holds. A gap or
                                  // repeat at a seam would be a problem in the transcript and
                                  // change the status to 1.
                                  lines +=
                                      "0--" + std::to_string(static_cast<int>(at) * lines_per_piece + counter) + "\n";
                              }
                              return lines;
                          }),
                   limit);
    ASSERT_EQ(finished.status, 0) << finished.errors;
    const nlohmann::json account = nlohmann::json::parse(finished.output);
    EXPECT_EQ(account["workers"][0]["lines"], 20000000);
    // All the lines belong to one turn, so memory that grows with the turns stays small here
    // however many lines there are.
    EXPECT_EQ(account["turn_count"], 1);
}

}  // namespace
