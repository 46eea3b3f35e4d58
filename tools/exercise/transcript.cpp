// The transcript checker: reads a transcript in pieces of any size, line by line where it must and
// a whole run of expected lines at a time where it can, and keeps the account and its problems.
#include "transcript.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace exercise {
namespace {

// The program's texts without their line end.
constexpr std::string_view greeting_text(GREETING_LINE, sizeof GREETING_LINE - 2);
constexpr std::string_view notice_text(LAUNCH_NOTICE, sizeof LAUNCH_NOTICE - 2);

constexpr std::size_t most_digits = 10;  // of a 32-bit integer
constexpr std::uint64_t largest_int = std::numeric_limits<std::int32_t>::max();

// Reads the digits from `at` on. A run longer than any 32-bit number's can only wrap the value,
// and its length gets it refused anyway.
std::uint64_t read_digits(const char *&at, const char *end)
{
    std::uint64_t magnitude = 0;
    unsigned digit = 0;
    while (at != end && (digit = static_cast<unsigned char>(*at) - unsigned{'0'}) <= 9) {
        magnitude = magnitude * 10 + digit;
        ++at;
    }
    return magnitude;
}

// Digits as printf's %d writes them: at least one, no leading zero.
bool plain_digits(const char *digits, std::size_t count)
{
    return count > 0 && count <= most_digits && (digits[0] != '0' || count == 1);
}

// Reads a decimal as printf's %d writes it: an optional minus, then plain digits, and no "-0".
bool take_decimal(const char *&text, const char *end, std::int32_t &value)
{
    const char *at = text;  // a local, not the caller's, lets the loop stay in registers
    const bool negative = at != end && *at == '-';
    at += negative;
    const char *const digits = at;
    const std::uint64_t magnitude = read_digits(at, end);
    const std::size_t count = static_cast<std::size_t>(at - digits);
    if (!plain_digits(digits, count) || (negative && digits[0] == '0') || magnitude > largest_int + negative) {
        return false;
    }
    value = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                               : static_cast<std::int64_t>(magnitude));
    text = at;
    return true;
}

bool parse_count_line(std::string_view text, std::int32_t &index, std::int32_t &counter)
{
    const char *at = text.data();
    const char *const end = at + text.size();
    if (!take_decimal(at, end, index) || end - at < 2 || at[0] != '-' || at[1] != '-') {
        return false;
    }
    at += 2;
    return take_decimal(at, end, counter) && at == end;
}

// A console writes each line end as "\r\n"; the line is the same.
std::string_view without_carriage_return(std::string_view text)
{
    if (!text.empty() && text.back() == '\r') {
        text.remove_suffix(1);
    }
    return text;
}

double median(std::vector<std::uint64_t> &values)
{
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
    const double upper = static_cast<double>(values[middle]);
    if (values.size() % 2 == 1) {
        return upper;
    }
    const double lower =
        static_cast<double>(*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle)));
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

std::string printable(std::string_view bytes, std::size_t most)
{
    constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    for (const char byte : bytes.substr(0, most)) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < ' ' || code > '~' || byte == '"' || byte == '\\') {
            shown += {'\\', 'x', hex[code >> 4], hex[code & 0xfU]};
        } else {
            shown += byte;
        }
    }
    return bytes.size() > most ? shown + "..." : shown;
}

std::string describe(const Problem &problem)
{
    std::string text =
        "line " + std::to_string(problem.line) + (problem.text.empty() ? "" : ", \"" + problem.text + "\"") + ": ";
    const std::string worker = "worker " + std::to_string(problem.worker);
    switch (problem.kind) {
    case ProblemKind::greeting_missing: return text + "the first line is not the greeting";
    case ProblemKind::greeting_not_first: return text + "a greeting after the first line";
    case ProblemKind::extra_notice:
        return text + "a launch notice beyond the " + std::to_string(WORKER_COUNT) + " workers";
    case ProblemKind::malformed_line: return text + "neither greeting, launch notice nor count line";
    case ProblemKind::index_out_of_range:
        return text + "worker index " + std::to_string(problem.worker) + " is outside 0 to " +
               std::to_string(WORKER_COUNT - 1);
    case ProblemKind::counter_skipped:
        return text + worker + " jumps to " + std::to_string(problem.found) + ", " +
               std::to_string(problem.found - problem.expected) + " missing after " +
               std::to_string(problem.expected - 1);
    case ProblemKind::counter_repeated:
        return text + worker + " goes back to " + std::to_string(problem.found) + " where " +
               std::to_string(problem.expected) + " was due";
    case ProblemKind::no_final_line_end: return text + "the last line has no line end";
    }
    return text;
}

Checker::Checker(std::size_t problems_kept) : problems_kept_(problems_kept) {}

void Checker::feed(const char *bytes, std::size_t size)
{
    const char *const end = bytes + size;
    while (bytes < end) {
        const bool line_starts_here = line_size_ == 0 && !line_too_long_;
        if (line_starts_here && expected_.size != 0) {
            take_expected_lines(bytes, end);
        }
        if (line_starts_here && take_plain_count_line(bytes, end)) {
            continue;
        }
        // Whatever else comes ends the turn that was expected to go on.
        expected_.size = 0;
        const char *line_end =
            static_cast<const char *>(std::memchr(bytes, '\n', static_cast<std::size_t>(end - bytes)));
        if (line_end == nullptr) {
            hold(bytes, end);
            return;
        }
        if (line_starts_here) {
            // The whole line is in this piece: read it where it is.
            take_line(std::string_view(bytes, static_cast<std::size_t>(line_end - bytes)));
        } else {
            hold(bytes, line_end);
            take_line(line_too_long_ ? std::string_view() : std::string_view(line_.data(), line_size_));
            line_size_ = 0;
            line_too_long_ = false;
        }
        bytes = line_end + 1;
    }
}

// A sound transcript is almost entirely turns: runs of one worker's lines, each of which is known
// before it comes. Comparing the input with the line expected, 16 bytes at once, confirms a line at
// about the speed of reading it; the lines confirmed are counted once, at the end of the run. The
// loop works on a copy of the expected line, which the compiler can keep out of memory.
void Checker::take_expected_lines(const char *&bytes, const char *end)
{
    ExpectedLine expected = expected_;
    const char *at = bytes;
    std::uint64_t taken = 0;
    while (end - at >= static_cast<std::ptrdiff_t>(ExpectedLine::width) && expected.matches(at)) {
        at += expected.size;
        ++taken;
        if (!expected.advance()) {
            break;
        }
    }
    const std::int32_t index = expected_.worker();
    expected_ = expected;
    if (taken == 0) {
        return;
    }
    bytes = at;
    WorkerSummary &worker = account_.workers[static_cast<std::size_t>(index)];
    Turn &turn = account_.turns.back();
    account_.lines += taken;
    worker.lines += taken;
    worker.last_counter += static_cast<std::int64_t>(taken);
    if (account_.notices <= static_cast<std::uint64_t>(index)) {
        worker.lines_before_notice += taken;
    }
    turn.last_counter = static_cast<std::int32_t>(worker.last_counter);
    turn.lines += taken;
    turn.last_line = account_.lines;
}

// After the count line `line` of a worker within range, its next one is expected: the same text
// with the counter one higher.
void Checker::expect_after(const char *line, std::size_t size, std::int32_t index, std::int32_t counter)
{
    expected_.size = 0;
    if (index < WORKER_COUNT) {
        expected_.expect(line, size, counter);
    }
}

void Checker::ExpectedLine::expect(const char *line, std::size_t line_size, std::int32_t line_counter)
{
    text.fill('\0');
    std::memcpy(text.data(), line, line_size);
    size = line_size;
    last_digit = line_size - (line[line_size - 2] == '\r' ? 3 : 2);
    counter = line_counter;
    load_words();
    advance();
}

bool Checker::ExpectedLine::matches(const char *bytes) const
{
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::memcpy(&first, bytes, sizeof first);
    std::memcpy(&second, bytes + sizeof first, sizeof second);
    return (((first ^ low) & low_mask) | ((second ^ high) & high_mask)) == 0;
}

bool Checker::ExpectedLine::advance()
{
    if (counter == std::numeric_limits<std::int32_t>::max()) {
        size = 0;
        return false;
    }
    ++counter;
    std::size_t digit = last_digit;
    // Nine times in ten only the last digit moves, and only one byte of one word with it.
    if (text[digit] != '9') {
        ++text[digit];
        (digit < word ? low : high) += std::uint64_t{1} << (digit % word * 8);
        return true;
    }
    for (; text[digit] == '9'; --digit) {
        text[digit] = '0';
    }
    if (text[digit] == '-') {
        // Nines all through: one digit more, "1" followed by zeros.
        std::memmove(&text[digit + 2], &text[digit + 1], size - digit - 1);
        text[digit + 1] = '1';
        ++size;
        ++last_digit;
    } else {
        ++text[digit];
    }
    load_words();
    return true;
}

void Checker::ExpectedLine::load_words()
{
    const auto mask = [](std::size_t bytes) {
        return bytes >= word ? ~std::uint64_t{0} : (std::uint64_t{1} << (bytes * 8)) - 1;
    };
    std::memcpy(&low, text.data(), word);
    std::memcpy(&high, text.data() + word, word);
    low_mask = mask(size);
    high_mask = size > word ? mask(size - word) : 0;
}

// Nearly every line is a count line with a one-digit index. Reading it in one pass, without first
// searching for its end, is what keeps the checker near the speed of reading.
bool Checker::take_plain_count_line(const char *&bytes, const char *end)
{
    const char *at = bytes;
    if (end - at < 5 || static_cast<unsigned char>(at[0]) - unsigned{'0'} > 9 || at[1] != '-' || at[2] != '-') {
        return false;
    }
    at += 3;
    const char *const digits = at;
    const std::uint64_t counter = read_digits(at, end);
    if (!plain_digits(digits, static_cast<std::size_t>(at - digits)) || counter > largest_int) {
        return false;
    }
    const bool console_line_end = end - at >= 2 && at[0] == '\r' && at[1] == '\n';
    if (!console_line_end && (at == end || *at != '\n')) {
        return false;
    }
    const char *const next = at + (console_line_end ? 2 : 1);
    line_read_ = std::string_view(bytes, static_cast<std::size_t>(at - bytes));
    take_count_line(bytes[0] - '0', static_cast<std::int32_t>(counter));
    expect_after(bytes, static_cast<std::size_t>(next - bytes), bytes[0] - '0', static_cast<std::int32_t>(counter));
    bytes = next;
    return true;
}

void Checker::hold(const char *begin, const char *end)
{
    const std::size_t size = static_cast<std::size_t>(end - begin);
    if (size > line_capacity - line_size_) {
        line_too_long_ = true;
    } else {
        std::memcpy(line_.data() + line_size_, begin, size);
        line_size_ += size;
    }
}

void Checker::take_line(std::string_view text)
{
    text = without_carriage_return(text);
    line_read_ = text;
    // An overlong line is not even looked at: it cannot be one the program prints.
    if (text.size() > line_capacity) {
        text = std::string_view();
    }
    std::int32_t index = 0;
    std::int32_t counter = 0;
    if (parse_count_line(text, index, counter)) {
        take_count_line(index, counter);
        return;
    }
    const std::uint64_t line = ++account_.lines;
    if (text == greeting_text) {
        if (line != 1) {
            report({ProblemKind::greeting_not_first, line});
        }
    } else if (line == 1) {
        // A first line that is nothing at all is reported once, as the missing greeting.
        report({ProblemKind::greeting_missing, line});
        if (text == notice_text) {
            take_notice(line);
        }
    } else if (text == notice_text) {
        take_notice(line);
    } else {
        report({ProblemKind::malformed_line, line});
    }
}

void Checker::take_notice(std::uint64_t line)
{
    if (++account_.notices > static_cast<std::uint64_t>(WORKER_COUNT)) {
        report({ProblemKind::extra_notice, line});
    } else {
        account_.notice_lines.push_back(line);
    }
}

// A last line cut short: what it held is unreliable, so only its place is judged.
void Checker::end_cut_line()
{
    const std::uint64_t line = ++account_.lines;
    const std::string_view text = without_carriage_return(std::string_view(line_.data(), line_size_));
    line_read_ = text;
    if (line == 1 && (line_too_long_ || text != greeting_text)) {
        report({ProblemKind::greeting_missing, line});
    }
    report({ProblemKind::no_final_line_end, line});
}

void Checker::take_count_line(std::int32_t index, std::int32_t counter)
{
    const std::uint64_t line = ++account_.lines;
    if (line == 1) {
        report({ProblemKind::greeting_missing, line});
    }
    if (index < 0 || index >= WORKER_COUNT) {
        report({ProblemKind::index_out_of_range, line, index});
        return;
    }
    WorkerSummary &worker = account_.workers[static_cast<std::size_t>(index)];
    const std::int64_t expected = worker.last_counter + 1;
    if (counter > expected) {
        report({ProblemKind::counter_skipped, line, index, expected, counter});
    } else if (counter < expected) {
        report({ProblemKind::counter_repeated, line, index, expected, counter});
    }
    worker.last_counter = counter;
    if (worker.lines++ == 0) {
        worker.notices_before_first_line = static_cast<std::int64_t>(account_.notices);
    }
    if (account_.notices <= static_cast<std::uint64_t>(index)) {
        ++worker.lines_before_notice;
    }

    std::vector<Turn> &turns = account_.turns;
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

void Checker::report(Problem problem)
{
    ++account_.problem_count;
    if (account_.problems.size() < problems_kept_) {
        problem.text = printable(line_read_);
        account_.problems.push_back(std::move(problem));
    }
}

Account Checker::finish()
{
    if (line_size_ > 0 || line_too_long_) {
        end_cut_line();
    } else if (account_.lines == 0) {
        report({ProblemKind::greeting_missing, 1});
    }

    std::array<std::vector<std::uint64_t>, WORKER_COUNT> turn_lengths;
    for (const Turn &turn : account_.turns) {
        turn_lengths[static_cast<std::size_t>(turn.worker)].push_back(turn.lines);
    }
    for (std::size_t index = 0; index < account_.workers.size(); ++index) {
        WorkerSummary &worker = account_.workers[index];
        std::vector<std::uint64_t> &lengths = turn_lengths[index];
        worker.complete =
            worker.lines == static_cast<std::uint64_t>(LINES_PER_WORKER) && worker.last_counter == LINES_PER_WORKER - 1;
        worker.turns = lengths.size();
        if (!lengths.empty()) {
            const auto [shortest, longest] = std::minmax_element(lengths.begin(), lengths.end());
            worker.shortest_turn = *shortest;
            worker.longest_turn = *longest;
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

}  // namespace exercise
