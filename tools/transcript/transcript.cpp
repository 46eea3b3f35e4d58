/*
 * Checks the text a multi-threaded program printed and builds an account of it as the bytes
 * arrive. Input may come in pieces of whatever size: they gather in a line buffer, and a line is
 * judged as a greeting, a launch notice or a count line when its newline turns up. Count lines
 * that name a valid worker extend both that worker's summary and the list of turns, a turn being a
 * run of count lines from one worker. Finishing judges an unended last line, derives the
 * per-worker turn figures and moves the account out, so it has to be the last call on a checker.
 */
#include "transcript.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace transcript {
namespace {

// The program's texts without their line end.
constexpr std::string_view greeting_text(GREETING_LINE, sizeof GREETING_LINE - 2);
// sizeof also counts the closing zero byte, so 2 takes off that byte and the newline.
constexpr std::string_view notice_text(LAUNCH_NOTICE, sizeof LAUNCH_NOTICE - 2);

// Reads a decimal as printf's %d writes it: an optional minus, no leading zeros, no "-0".
bool take_decimal(std::string_view &text, std::int32_t &value)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    std::size_t digits = 0;
    std::int64_t magnitude = 0;
    // One more than the largest int32, since a negative number reaches that far: -2147483648 is
    // accepted. Stopping as soon as this is passed also keeps a long run of digits from
    // overflowing the 64-bit magnitude.
    constexpr std::int64_t largest_magnitude = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        magnitude = magnitude * 10 + (text[digits] - '0');
        if (magnitude > largest_magnitude) {
            return false;
        }
        ++digits;
    }
    // The digit count is tested first, so text[0] is not read from an empty view. "0" passes,
    // while "007" and "-0" are refused.
    if (digits == 0 || (text[0] == '0' && (digits > 1 || negative))) {
        return false;
    }
    // 2147483648 without a minus got through the loop but does not fit the result.
    if (!negative && magnitude == largest_magnitude) {
        return false;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    text.remove_prefix(digits);
    return true;
}

// Takes the whole line or refuses it. The separator is removed before the second number is read,
// so "3--5" gives 3 and 5, and "3---5" gives 3 and -5. The outputs may be partly written when this
// returns false.
bool parse_count_line(std::string_view text, std::int32_t &index, std::int32_t &counter)
{
    constexpr std::string_view separator = "--";
    if (!take_decimal(text, index) || text.substr(0, separator.size()) != separator) {
        return false;
    }
    text.remove_prefix(separator.size());
    return take_decimal(text, counter) && text.empty();
}

// Needs at least one value, and reorders the vector it is given.
double median(std::vector<std::uint64_t> &values)
{
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const double upper = static_cast<double>(values[middle]);
    if (values.size() % 2 == 1) {
        return upper;
    }
    // With an even count, nth_element has left the smaller half in front of the middle, so its
    // largest value is the other middle one. For 4, 1, 3, 2 the upper is 3, the lower is 2 and the
    // result is 2.5.
    const double lower = static_cast<double>(*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle)));
    return (lower + upper) / 2;
}

}  // namespace

const char *problem_name(ProblemKind kind)
{
    switch (kind) {
    case ProblemKind::greeting_missing: return "greeting-missing";
    case ProblemKind::greeting_not_first: return "greeting-not-first";
    case ProblemKind::extra_notice: return "extra-notice";
    case ProblemKind::malformed_line: return "malformed-line";
    case ProblemKind::index_out_of_range: return "index-out-of-range";
    case ProblemKind::counter_skipped: return "counter-skipped";
    case ProblemKind::counter_repeated: return "counter-repeated";
    case ProblemKind::no_final_line_end: return "no-final-line-end";
    }
    return "unknown";
}

std::string describe(const Problem &problem)
{
    std::string text = "line " + std::to_string(problem.line) + ": ";
    const std::string worker = "worker " + std::to_string(problem.worker);
    switch (problem.kind) {
    case ProblemKind::greeting_missing:
        return text + "the first line is not the greeting";
    case ProblemKind::greeting_not_first:
        return text + "a greeting after the first line";
    case ProblemKind::extra_notice:
        return text + "a launch notice beyond the " + std::to_string(WORKER_COUNT) + " workers";
    case ProblemKind::malformed_line:
        return text + "neither greeting, launch notice nor count line";
    case ProblemKind::index_out_of_range:
        return text + "worker index " + std::to_string(problem.worker) + " is outside 0 to " +
               std::to_string(WORKER_COUNT - 1);
    case ProblemKind::counter_skipped:
        // With 5 expected and 8 found this reads "jumps to 8, 3 missing after 4".
        return text + worker + " jumps to " + std::to_string(problem.found) + ", " +
               std::to_string(problem.found - problem.expected) + " missing after " +
               std::to_string(problem.expected - 1);
    case ProblemKind::counter_repeated:
        return text + worker + " goes back to " + std::to_string(problem.found) + " where " +
               std::to_string(problem.expected) + " was due";
    case ProblemKind::no_final_line_end:
        return text + "the last line has no line end";
    }
    return text;
}

Checker::Checker(std::size_t problems_kept) : problems_kept_(problems_kept) {}

void Checker::feed(const char *bytes, std::size_t size)
{
    const char *const end = bytes + size;
    while (bytes < end) {
        const char *line_end = static_cast<const char *>(std::memchr(bytes, '\n', static_cast<std::size_t>(end - bytes)));
        const char *piece_end = line_end != nullptr ? line_end : end;
        const std::size_t piece = static_cast<std::size_t>(piece_end - bytes);
        // Compared with the room left, so a line that fills the buffer exactly still fits. Once
        // the flag is set the line stays overlong to its newline, even if later short pieces are
        // copied in.
        if (piece > line_capacity - line_size_) {
            line_too_long_ = true;
        } else {
            std::memcpy(line_.data() + line_size_, bytes, piece);
            line_size_ += piece;
        }
        if (line_end == nullptr) {
            return;
        }
        end_line();
        bytes = line_end + 1;
    }
}

std::string_view Checker::line_text() const
{
    std::string_view text(line_.data(), line_size_);
    // A terminal device may turn a newline into a carriage return and newline; dropping one return
    // lets both forms match the same texts.
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text;
}

void Checker::end_line()
{
    const std::uint64_t line = ++account_.lines;
    // An overlong line matches nothing the program prints, as an empty one does not either.
    const std::string_view text = line_too_long_ ? std::string_view() : line_text();
    // The text still views the buffer after this reset; the bytes stay in place until the next
    // piece is copied in.
    line_size_ = 0;
    line_too_long_ = false;

    const bool greeting = text == greeting_text;
    if (line == 1 && !greeting) {
        report({ProblemKind::greeting_missing, line});
    }
    std::int32_t index = 0;
    std::int32_t counter = 0;
    if (greeting) {
        if (line != 1) {
            report({ProblemKind::greeting_not_first, line});
        }
    } else if (text == notice_text) {
        // Extra notices are still counted, but their line numbers are not kept, so notice_lines
        // holds at most WORKER_COUNT entries.
        if (++account_.notices > static_cast<std::uint64_t>(WORKER_COUNT)) {
            report({ProblemKind::extra_notice, line});
        } else {
            account_.notice_lines.push_back(line);
        }
    } else if (!parse_count_line(text, index, counter)) {
        // A first line that is nothing at all is already reported as the missing greeting.
        if (line != 1) {
            report({ProblemKind::malformed_line, line});
        }
    } else if (index < 0 || index >= WORKER_COUNT) {
        report({ProblemKind::index_out_of_range, line, index});
    } else {
        take_count_line(index, counter);
    }
}

// A last line cut short: what it held is unreliable, so only its place is judged.
void Checker::end_cut_line()
{
    const std::uint64_t line = ++account_.lines;
    // A greeting that lacks nothing but its newline still counts as the greeting.
    if (line == 1 && (line_too_long_ || line_text() != greeting_text)) {
        report({ProblemKind::greeting_missing, line});
    }
    report({ProblemKind::no_final_line_end, line});
}

void Checker::take_count_line(std::int32_t index, std::int32_t counter)
{
    const std::uint64_t line = account_.lines;
    WorkerSummary &worker = account_.workers[static_cast<std::size_t>(index)];
    const std::int64_t expected = worker.last_counter + 1;
    if (counter > expected) {
        report({ProblemKind::counter_skipped, line, index, expected, counter});
    } else if (counter < expected) {
        report({ProblemKind::counter_repeated, line, index, expected, counter});
    }
    // Counting resumes from the number found, so one gap is reported once: after 4, an 8 is a
    // skip, and the 9 that follows is as expected.
    worker.last_counter = counter;
    if (worker.lines++ == 0) {
        worker.notices_before_first_line = static_cast<std::int64_t>(account_.notices);
    }
    // The worker with index i is paired with notice i + 1: a line from worker 2 is early while two
    // or fewer notices have been seen.
    if (account_.notices <= static_cast<std::uint64_t>(index)) {
        ++worker.lines_before_notice;
    }

    std::vector<Turn> &turns = account_.turns;
    // Notices and faulty lines in between do not end a turn, so its first and last line may span
    // more lines than it counts.
    if (!turns.empty() && turns.back().worker == index) {
        Turn &turn = turns.back();
        turn.last_counter = counter;
        ++turn.lines;
        turn.last_line = line;
        return;
    }
    if (!turns.empty()) {
        ++account_.switches;
    }
    turns.push_back({index, counter, counter, 1, line, line});
}

void Checker::report(const Problem &problem)
{
    // The count goes on after the list is full, so the list holds the earliest problems.
    ++account_.problem_count;
    if (account_.problems.size() < problems_kept_) {
        account_.problems.push_back(problem);
    }
}

Account Checker::finish()
{
    // The flag matters by itself: a single oversized piece leaves the buffer empty.
    if (line_size_ > 0 || line_too_long_) {
        end_cut_line();
    } else if (account_.lines == 0) {
        report({ProblemKind::greeting_missing, 1});
    }

    std::array<std::vector<std::uint64_t>, WORKER_COUNT> turn_lengths;
    for (const Turn &turn : account_.turns) {
        // The index is in range because end_line turns away other workers before a turn is made.
        turn_lengths[static_cast<std::size_t>(turn.worker)].push_back(turn.lines);
    }
    for (std::size_t index = 0; index < account_.workers.size(); ++index) {
        WorkerSummary &worker = account_.workers[index];
        std::vector<std::uint64_t> &lengths = turn_lengths[index];
        worker.complete = worker.lines == static_cast<std::uint64_t>(LINES_PER_WORKER) &&
                          worker.last_counter == LINES_PER_WORKER - 1;
        worker.turns = lengths.size();
        if (!lengths.empty()) {
            const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
            worker.shortest_turn = *shortest;
            worker.longest_turn = *longest;
            // Comes after the two reads above, because the reordering would leave those iterators
            // pointing at other values.
            worker.median_turn = median(lengths);
        }
    }
    return std::move(account_);
}

Account check(std::string_view transcript)
{
    Checker checker;
    checker.feed(transcript);
    return checker.finish();
}

}  // namespace transcript
