// libFuzzer target for the checker: any bytes, in pieces of any size, must give an account whose
// figures agree with each other and with the account of the same bytes taken whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transcript.h"

namespace {

constexpr std::size_t problems_kept = 4;

bool consistent(const transcript::Account &account)
{
    std::uint64_t worker_lines = 0;
    for (const transcript::WorkerSummary &worker : account.workers) {
        worker_lines += worker.lines;
        const double shortest = static_cast<double>(worker.shortest_turn);
        const double longest = static_cast<double>(worker.longest_turn);
        if (worker.lines > 0 && (shortest > worker.median_turn || worker.median_turn > longest)) {
            return false;
        }
    }
    std::uint64_t turn_lines = 0;
    std::uint64_t previous_last_line = 0;
    for (const transcript::Turn &turn : account.turns) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // The first byte sets the piece size, so that lines also fall across pieces.
    const std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]);

    transcript::Checker whole_checker(problems_kept);
    whole_checker.feed(bytes);
    const transcript::Account whole = whole_checker.finish();

    transcript::Checker piece_checker(problems_kept);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        piece_checker.feed(bytes.substr(at, piece));
    }
    const transcript::Account pieces = piece_checker.finish();

    if (!consistent(whole) || !consistent(pieces) || whole.lines != pieces.lines ||
        whole.problem_count != pieces.problem_count || whole.turns.size() != pieces.turns.size() ||
        whole.notices != pieces.notices) {
        __builtin_trap();
    }
    return 0;
}
