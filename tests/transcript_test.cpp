// The transcript checker on small hand-made transcripts.
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "transcript.h"

namespace {

using exercise::ProblemKind;

using fixtures::greeting;
using fixtures::interleaved;
using fixtures::notice;

// Worker `worker`'s count lines from `first` to `last`.
std::string run_of(int worker, std::int64_t first, std::int64_t last, const char *line_end = "\n")
{
    // Both ends are included, so 58 to 99 gives 42 lines, and a first above the last gives none.
    // The 64-bit counter lets the loop go past 2147483647 and end, where a 32-bit one would
    // overflow.
    std::string lines;
    for (std::int64_t counter = first; counter <= last; ++counter) {
        lines += std::to_string(worker) + "--" + std::to_string(counter) + line_end;
    }
    return lines;
}

struct ProblemCase {
    const char *name;
    std::string text;
    ProblemKind kind;
    std::uint64_t line;
};

// Prints the name alone, as some of these texts are a megabyte long.
void PrintTo(const ProblemCase &problem, std::ostream *out)
{
    *out << problem.name;
}

class OneProblem : public testing::TestWithParam<ProblemCase> {};

// Exactly one problem is allowed, so the checker must not report the same fault twice or let it
// spoil the lines after it. The sizes are asserted because problems[0] is read next.
TEST_P(OneProblem, IsReportedAtItsLine)
{
    const exercise::Account account = exercise::check(GetParam().text);
    ASSERT_EQ(account.problem_count, 1u);
    ASSERT_EQ(account.problems.size(), 1u);
    EXPECT_EQ(account.problems[0].kind, GetParam().kind) << exercise::describe(account.problems[0]);
    EXPECT_EQ(account.problems[0].line, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OneProblem,
    testing::Values(
        ProblemCase{"EmptyInput", "", ProblemKind::greeting_missing, 1},
        ProblemCase{"CountLineFirst", "0--0\n", ProblemKind::greeting_missing, 1},
        ProblemCase{"GreetingWithoutItsMarks", "Hello, KESTIV World\n", ProblemKind::greeting_missing, 1},
        ProblemCase{"SecondGreeting", greeting + "0--0\n" + greeting, ProblemKind::greeting_not_first, 3},
        ProblemCase{"SixthNotice", greeting + notice + notice + notice + notice + notice + notice,
                    ProblemKind::extra_notice, 7},
        ProblemCase{"LeadingZeroInCounter", greeting + "0--00\n", ProblemKind::malformed_line, 2},
        ProblemCase{"LeadingZeroInIndex", greeting + "01--0\n", ProblemKind::malformed_line, 2},
        ProblemCase{"NegativeZero", greeting + "-0--0\n", ProblemKind::malformed_line, 2},
        ProblemCase{"OneHyphen", greeting + "0-0\n", ProblemKind::malformed_line, 2},
        ProblemCase{"TrailingSpace", greeting + "0--0 \n", ProblemKind::malformed_line, 2},
        ProblemCase{"NoCounter", greeting + "0--\n", ProblemKind::malformed_line, 2},
        ProblemCase{"CounterBeyond32Bits", greeting + "0--2147483648\n", ProblemKind::malformed_line, 2},
        ProblemCase{"EmptyLine", greeting + "\n", ProblemKind::malformed_line, 2},
        ProblemCase{"NulBytes", greeting + std::string("0--\0", 4) + "\n", ProblemKind::malformed_line, 2},
        ProblemCase{"LoneCarriageReturn", greeting + "0--0\r0--1\n", ProblemKind::malformed_line, 2},
        ProblemCase{"MegabyteLine", greeting + std::string(1 << 20, '7') + "\n", ProblemKind::malformed_line, 2},
        ProblemCase{"IndexPastTheWorkers", greeting + "5--0\n", ProblemKind::index_out_of_range, 2},
        ProblemCase{"NegativeIndex", greeting + "-1--0\n", ProblemKind::index_out_of_range, 2},
        ProblemCase{"FirstCounterNotZero", greeting + "2--1\n", ProblemKind::counter_skipped, 2},
        ProblemCase{"Gap", greeting + "2--0\n2--1\n3--0\n2--3\n", ProblemKind::counter_skipped, 5},
        ProblemCase{"Repeat", greeting + "2--0\n2--1\n2--1\n", ProblemKind::counter_repeated, 4},
        ProblemCase{"NegativeCounter", greeting + "2---1\n", ProblemKind::counter_repeated, 2},
        ProblemCase{"CutInTheMiddleOfALine", greeting + "0--0\n0--", ProblemKind::no_final_line_end, 3},
        ProblemCase{"GapInALongTurn", greeting + run_of(0, 0, 56) + run_of(0, 58, 99), ProblemKind::counter_skipped,
                    59},
        ProblemCase{"RepeatAfterACarry", greeting + run_of(0, 0, 10) + run_of(0, 10, 30), ProblemKind::counter_repeated,
                    13},
        ProblemCase{"MegabyteWithNoLineEnd", greeting + std::string(1 << 20, 'x'), ProblemKind::no_final_line_end, 2}),
    [](const testing::TestParamInfo<ProblemCase> &test) { return std::string(test.param.name); });

// A carriage return is part of the line end only right before the line feed; the
// LoneCarriageReturn case above shows one inside a line being malformed.
TEST(SoundTranscript, AcceptsConsoleLineEnds)
{
    const exercise::Account account = exercise::check("Hello, KESTIV World!!\r\nThread launched\r\n0--0\r\n0--1\r\n");
    EXPECT_TRUE(account.sound());
    EXPECT_EQ(account.workers[0].lines, 2u);
}

// Soundness asks for no notices and no count lines, so a run cut off right after its greeting
// passes.
TEST(SoundTranscript, CanBeJustTheGreeting)
{
    EXPECT_TRUE(exercise::check(greeting).sound());
}

// Each noise line is one problem. The count goes on past the cap while the kept list stops at it,
// so the 30 lines must not be fewer than default_problems_kept.
TEST(Problems, BeyondTheKeptOnesAreCounted)
{
    std::string text = greeting;
    for (int line = 0; line < 30; ++line) {
        text += "noise\n";
    }
    const exercise::Account account = exercise::check(text);
    EXPECT_EQ(account.problem_count, 30u);
    EXPECT_EQ(account.problems.size(), exercise::Checker::default_problems_kept);
}

TEST(Account, CountsTurnsLinesAndNoticesExactly)
{
    const exercise::Account account = exercise::check(interleaved);
    // The figures below mean something only for a transcript without problems.
    ASSERT_TRUE(account.sound());
    EXPECT_EQ(account.lines, 11u);
    EXPECT_EQ(account.notices, 2u);
    EXPECT_EQ(account.notice_lines, (std::vector<std::uint64_t>{4, 7}));
    // Five turns have four changes of worker between them.
    EXPECT_EQ(account.switches, 4u);

    // The values are worker, first and last counter, lines, first and last line: {1, 1, 3, 3, 8,
    // 10} is worker 1 counting 1 to 3 in three lines, 8 to 10.
    const std::vector<exercise::Turn> expected_turns = {
        {0, 0, 1, 2, 2, 3}, {1, 0, 0, 1, 5, 5}, {0, 2, 2, 1, 6, 6}, {1, 1, 3, 3, 8, 10}, {0, 3, 3, 1, 11, 11}};
    // Guards the loop, which indexes both lists by the same number.
    ASSERT_EQ(account.turns.size(), expected_turns.size());
    for (std::size_t turn = 0; turn < expected_turns.size(); ++turn) {
        const exercise::Turn &seen = account.turns[turn];
        const exercise::Turn &expected = expected_turns[turn];
        // Compares the six fields as one value, without asking Turn for a comparison of its own.
        EXPECT_EQ(
            std::tie(seen.worker, seen.first_counter, seen.last_counter, seen.lines, seen.first_line, seen.last_line),
            std::tie(expected.worker, expected.first_counter, expected.last_counter, expected.lines,
                     expected.first_line, expected.last_line))
            << "turn " << turn;
    }

    const exercise::WorkerSummary &zero = account.workers[0];
    EXPECT_EQ(zero.lines, 4u);
    EXPECT_EQ(zero.last_counter, 3);
    // Worker 0 stopped at 3, and a sound account may still hold an unfinished worker.
    EXPECT_FALSE(zero.complete);
    EXPECT_EQ(zero.turns, 3u);
    EXPECT_EQ(zero.shortest_turn, 1u);
    // The middle one of turns of 2, 1 and 1 lines.
    EXPECT_EQ(zero.median_turn, 1.0);
    EXPECT_EQ(zero.longest_turn, 2u);
    EXPECT_EQ(zero.lines_before_notice, 2u);
    EXPECT_EQ(zero.notices_before_first_line, 0);

    const exercise::WorkerSummary &one = account.workers[1];
    EXPECT_EQ(one.lines, 4u);
    EXPECT_EQ(one.turns, 2u);
    EXPECT_EQ(one.shortest_turn, 1u);
    EXPECT_EQ(one.median_turn, 2.0);
    EXPECT_EQ(one.longest_turn, 3u);
    EXPECT_EQ(one.lines_before_notice, 1u);
    EXPECT_EQ(one.notices_before_first_line, 1);

    EXPECT_EQ(account.workers[2].lines, 0u);
    // -1 stands for no counter at all, since 0 is a real one.
    EXPECT_EQ(account.workers[2].last_counter, -1);
    EXPECT_EQ(account.workers[2].turns, 0u);
}

// Every figure of two accounts, side by side, for a failure to show where they part.
std::string figures_of(const exercise::Account &account)
{
    // A figure added to the account must be added to this text too, or the comparison of the two
    // accounts will not see it. One item per line lets GoogleTest show a failure as a line-by-line
    // difference.
    std::string text = std::to_string(account.lines) + " lines, " + std::to_string(account.notices) + " notices, " +
                       std::to_string(account.switches) + " switches, " + std::to_string(account.problem_count) +
                       " problems\n";
    for (const exercise::Problem &problem : account.problems) {
        text += exercise::describe(problem) + "\n";
    }
    for (std::uint64_t line : account.notice_lines) {
        text += "notice at " + std::to_string(line) + "\n";
    }
    for (const exercise::WorkerSummary &worker : account.workers) {
        text += "worker: " + std::to_string(worker.lines) + " " + std::to_string(worker.last_counter) + " " +
                std::to_string(worker.complete) + " " + std::to_string(worker.turns) + " " +
                std::to_string(worker.shortest_turn) + " " + std::to_string(worker.median_turn) + " " +
                std::to_string(worker.longest_turn) + " " + std::to_string(worker.lines_before_notice) + " " +
                std::to_string(worker.notices_before_first_line) + "\n";
    }
    for (const exercise::Turn &turn : account.turns) {
        text += "turn: " + std::to_string(turn.worker) + " " + std::to_string(turn.first_counter) + " " +
                std::to_string(turn.last_counter) + " " + std::to_string(turn.lines) + " " +
                std::to_string(turn.first_line) + " " + std::to_string(turn.last_line) + "\n";
    }
    return text;
}

// Long turns are confirmed a run of lines at a time; fed a byte at a time, every line is read on its
// own, as the checker always read them before. The account must be the same, problems, turns and all.
struct PiecesCase {
    const char *name;
    std::string text;
};

// Keeps transcripts of many lines out of the failure messages.
void PrintTo(const PiecesCase &pieces, std::ostream *out)
{
    *out << pieces.name;
}

class WhicheverPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(WhicheverPieces, TheTranscriptComesInTheAccountIsTheSame)
{
    const std::string &text = GetParam().text;
    // One checker takes all the bytes, so whatever it knows of a half-read line has to last from
    // one feed to the next, even between "\r" and "\n".
    exercise::Checker checker;
    for (char byte : text) {
        checker.feed(&byte, 1);
    }
    // finish() comes after the last byte, as only then can a last line without an end be told from
    // one still arriving.
    EXPECT_EQ(figures_of(checker.finish()), figures_of(exercise::check(text)));
}

// The texts aim at places where a run of lines could be confirmed wrongly. Counting 0 to 1200
// passes 9, 99 and 999, where a counter gains a digit. Line ends change at counters 31 and 61 in
// the middle of one turn. Worker 4's text leaves out 41, repeats 80 and has a space after 121.
// Another reaches 2147483647, the largest counter, and goes one past it. In the last, "0--10" is
// the beginning of the "0--100" due after 99, but it is cut off and has no line end.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, WhicheverPieces,
    testing::Values(PiecesCase{"Interleaved", interleaved + "9--9\n0--7\n1--4"},
                    PiecesCase{"LongTurnsAcrossEveryNumberOfDigits",
                               greeting + notice + run_of(0, 0, 1200) + run_of(1, 0, 99) + run_of(0, 1201, 1300)},
                    PiecesCase{"ConsoleLineEnds", greeting + run_of(2, 0, 150, "\r\n") + run_of(3, 0, 20, "\r\n")},
                    PiecesCase{"LineEndsThatChangeWithinATurn",
                               greeting + run_of(2, 0, 30, "\r\n") + run_of(2, 31, 60) + run_of(2, 61, 90, "\r\n")},
                    PiecesCase{"ProblemsWithinLongTurns", greeting + run_of(4, 0, 40) + run_of(4, 42, 80) +
                                                              run_of(4, 80, 120) + "4--121 \n" + run_of(4, 122, 160)},
                    PiecesCase{"ToTheLargestCounterAndPast",
                               greeting + run_of(1, 2147483600, 2147483647) + "1--2147483648\n" + run_of(1, 0, 20)},
                    PiecesCase{"WorkerPastTheLast", greeting + run_of(5, 0, 40) + run_of(0, 0, 40)},
                    PiecesCase{"CutInALongTurn", greeting + run_of(0, 0, 99) + "0--10"}),
    [](const testing::TestParamInfo<PiecesCase> &test) { return std::string(test.param.name); });

}  // namespace
