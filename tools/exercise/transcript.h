// Reads a thread-exercise transcript as a stream and gives an account of it: whether it is sound,
// what each worker printed, and the turns the workers took.
#ifndef TRANSCRIPT_H
#define TRANSCRIPT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exercise_constants.h"

namespace exercise {

enum class ProblemKind {
    greeting_missing,    // the first line is not the greeting
    greeting_not_first,  // a greeting line after the first line
    extra_notice,        // a launch notice beyond one per worker
    malformed_line,      // neither greeting, launch notice nor a well-formed count line
    index_out_of_range,  // a count line whose worker index is not one of the workers'
    counter_skipped,     // a counter beyond the one after the worker's previous
    counter_repeated,    // a counter that is not beyond the worker's previous
    no_final_line_end,   // the last line has no line end
};

// A short stable name, for scripts: "greeting-missing", "counter-skipped", ...
const char *problem_name(ProblemKind kind);

struct Problem {
    ProblemKind kind;
    std::uint64_t line;         // 1 for the first line
    std::int64_t worker = -1;   // the index, for index and counter problems
    std::int64_t expected = 0;  // counter problems: the counter that should have come
    std::int64_t found = 0;     // counter problems: the one that came
    std::string text{};         // the line's first bytes, printable, where the problem is in the line
};

// Bytes as a message quotes them: printable ASCII as it is, any other byte, a double quote and a
// backslash as \xHH, and after `most` bytes, "...".
std::string printable(std::string_view bytes, std::size_t most = 40);

// One line of text for a person, starting with the line number.
std::string describe(const Problem &problem);

// A maximal run of one worker's count lines with no other worker's count line between them.
struct Turn {
    std::int32_t worker;
    std::int32_t first_counter;
    std::int32_t last_counter;
    std::uint64_t lines;
    std::uint64_t first_line;  // transcript lines of its first and last count line
    std::uint64_t last_line;
};

struct WorkerSummary {
    std::uint64_t lines = 0;
    std::int64_t last_counter = -1;  // -1 while it has printed nothing
    bool complete = false;           // printed its whole run, ending with the last counter
    std::uint64_t turns = 0;
    std::uint64_t shortest_turn = 0;
    double median_turn = 0;
    std::uint64_t longest_turn = 0;
    // The n-th launch notice announces worker n-1, which holds when every creation succeeds.
    std::uint64_t lines_before_notice = 0;
    std::int64_t notices_before_first_line = -1;  // -1 while it has printed nothing
};

struct Account {
    std::vector<Problem> problems;  // the first ones, as many as the checker keeps
    std::uint64_t problem_count = 0;
    std::array<WorkerSummary, WORKER_COUNT> workers{};
    std::uint64_t lines = 0;
    std::uint64_t notices = 0;
    std::vector<std::uint64_t> notice_lines;  // of the notices within one per worker
    std::uint64_t switches = 0;               // turns that follow another worker's turn
    std::vector<Turn> turns;

    bool sound() const { return problem_count == 0; }
};

// Takes the transcript in pieces of any size; memory grows with the number of turns only.
class Checker {
public:
    static constexpr std::size_t default_problems_kept = 20;
    // Runs of expected lines are confirmed only where a piece holds this many bytes beyond a line's start.
    static constexpr std::size_t confirmed_run_width = 16;

    explicit Checker(std::size_t problems_kept = default_problems_kept);
    void feed(const char *bytes, std::size_t size);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    // Ends the transcript; the checker is spent afterwards.
    Account finish();

private:
    // Longer than any line the program prints, with room for a console's "\r".
    static constexpr std::size_t line_capacity = 32;

    void hold(const char *begin, const char *end);
    void take_expected_lines(const char *&bytes, const char *end);
    void expect_after(const char *line, std::size_t size, std::int32_t index, std::int32_t counter);
    bool take_plain_count_line(const char *&bytes, const char *end);
    void take_line(std::string_view text);
    void end_cut_line();
    void take_notice(std::uint64_t line);
    void take_count_line(std::int32_t index, std::int32_t counter);
    void report(Problem problem);

    // The line that would continue the current turn soundly: its worker's next count line, with the
    // line end its last one had. Its text is kept as two words too, to compare 16 bytes at once.
    struct ExpectedLine {
        static constexpr std::size_t width = confirmed_run_width;
        static constexpr std::size_t word = sizeof(std::uint64_t);

        void expect(const char *line, std::size_t line_size, std::int32_t line_counter);
        bool matches(const char *bytes) const;
        // Moves on to the next counter; false, expecting nothing, past the largest one.
        bool advance();
        void load_words();
        std::int32_t worker() const { return text[0] - '0'; }

        std::array<char, width> text{};
        std::size_t size = 0;  // 0 while no line is expected
        std::size_t last_digit = 0;
        std::int32_t counter = 0;
        std::uint64_t low = 0;  // text[0..8) and text[8..16), and which of their bytes count
        std::uint64_t high = 0;
        std::uint64_t low_mask = 0;
        std::uint64_t high_mask = 0;
    };

    std::size_t problems_kept_;
    ExpectedLine expected_;
    std::array<char, line_capacity> line_{};
    std::size_t line_size_ = 0;
    bool line_too_long_ = false;
    std::string_view line_read_;  // the line being judged, as far as it was kept
    Account account_;
};

// The account of a whole transcript held in memory.
Account check(std::string_view transcript);

}  // namespace exercise

#endif
