// libFuzzer target for the checker: any bytes, in pieces of any size, must give an account whose
// figures agree with each other and with the account of the same bytes taken whole. Pieces shorter
// than 16 bytes leave every line to the line-by-line reading, never to the confirming of whole runs
// of expected lines, so the two must agree in every figure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "transcript.h"

namespace {

constexpr std::size_t problems_kept = 4;

bool consistent(const exercise::Account &account)
{
    std::uint64_t worker_lines = 0;
    for (const exercise::WorkerSummary &worker : account.workers) {
        worker_lines += worker.lines;
        const double shortest = static_cast<double>(worker.shortest_turn);
        const double longest = static_cast<double>(worker.longest_turn);
        if (worker.lines > 0 && (shortest > worker.median_turn || worker.median_turn > longest)) {
            return false;
        }
    }
    std::uint64_t turn_lines = 0;
    std::uint64_t previous_last_line = 0;
    for (const exercise::Turn &turn : account.turns) {
        turn_lines += turn.lines;
        if (turn.first_line <= previous_last_line || turn.last_line < turn.first_line ||
            turn.last_line > account.lines) {
            return false;
        }
        previous_last_line = turn.last_line;
    }
    const std::uint64_t switches = account.turns.empty() ? 0 : account.turns.size() - 1;
    return worker_lines == turn_lines && worker_lines + account.notices <= account.lines &&
           account.problems.size() <= problems_kept && account.problems.size() <= account.problem_count &&
           account.switches == switches && account.sound() == (account.problem_count == 0);
}

bool same(const exercise::Account &one, const exercise::Account &other)
{
    const auto problem = [](const exercise::Problem &p) {
        return std::tie(p.kind, p.line, p.worker, p.expected, p.found);
    };
    const auto worker = [](const exercise::WorkerSummary &w) {
        return std::tie(w.lines, w.last_counter, w.complete, w.turns, w.shortest_turn, w.median_turn, w.longest_turn,
                        w.lines_before_notice, w.notices_before_first_line);
    };
    const auto turn = [](const exercise::Turn &t) {
        return std::tie(t.worker, t.first_counter, t.last_counter, t.lines, t.first_line, t.last_line);
    };
    const auto equal = [](const auto &left, const auto &right, const auto &fields) {
        return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                          [&](const auto &a, const auto &b) { return fields(a) == fields(b); });
    };
    return one.lines == other.lines && one.notices == other.notices && one.notice_lines == other.notice_lines &&
           one.switches == other.switches && one.problem_count == other.problem_count &&
           equal(one.problems, other.problems, problem) && equal(one.workers, other.workers, worker) &&
           equal(one.turns, other.turns, turn);
}

exercise::Account in_pieces(std::string_view bytes, std::size_t piece)
{
    exercise::Checker checker(problems_kept);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        checker.feed(bytes.substr(at, piece));
    }
    return checker.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // The first byte sets the piece sizes, so that lines also fall across pieces.
    const std::size_t first = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);

    exercise::Checker whole_checker(problems_kept);
    whole_checker.feed(bytes);
    const exercise::Account whole = whole_checker.finish();
    const exercise::Account pieces = in_pieces(bytes, 1 + first);
    const exercise::Account line_by_line = in_pieces(bytes, 1 + first % (exercise::Checker::confirmed_run_width - 1));

    if (!consistent(whole) || !consistent(pieces) || !same(whole, pieces) || !same(whole, line_by_line)) {
        __builtin_trap();
    }
    return 0;
}
