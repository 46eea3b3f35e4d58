// The account as text, for a person.
#include <cmath>
#include <cstdio>
#include <string>

#include "common.h"

namespace views {
namespace {

// Whole numbers print without a fraction; a median between two turns keeps its half.
std::string format_median(double median)
{
    char text[32];
    // A median of 12 prints as 12 and one of 12.5 as 12.5.
    std::snprintf(text, sizeof text, median == std::floor(median) ? "%.0f" : "%.1f", median);
    return text;
}

const char *run_state(const exercise::WorkerSummary &worker)
{
    // Tested before complete, so a worker without lines is "none" whatever that flag says.
    if (worker.lines == 0) {
        return "none";
    }
    return worker.complete ? "complete" : "cut off";
}

}  // namespace

void write_text(const exercise::Account &account, TurnLimit turns, std::ostream &out)
{
    if (account.sound()) {
        out << "Verdict: sound\n";
    } else {
        // problem_count is the full number, while problems may hold fewer of them.
        out << "Verdict: " << account.problem_count << (account.problem_count == 1 ? " problem\n" : " problems\n");
        for (const exercise::Problem &problem : account.problems) {
            out << "  " << exercise::describe(problem) << "\n";
        }
        // The test keeps the unsigned subtraction from wrapping. With 12 counted and 10 held, the
        // text says "and 2 more".
        if (account.problem_count > account.problems.size()) {
            out << "  and " << account.problem_count - account.problems.size() << " more\n";
        }
    }

    // The widths here and in the row format below must change together, or the columns no longer
    // line up.
    out << "\nWorkers:\n"
        << format("  %6s %8s %12s %-9s %7s %9s %9s %9s %14s\n", "worker", "lines", "last counter", "run", "turns",
                  "shortest", "median", "longest", "before notice");
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        const exercise::WorkerSummary &worker = account.workers[index];
        // Without lines there is no last counter and no turn length, so those columns show a dash;
        // the plain counts still print.
        const bool printed = worker.lines > 0;
        // The temporary strings behind c_str() live until the end of this statement, so the
        // pointers must not be stored and formatted later.
        out << format(
            "  %6zu %8llu %12s %-9s %7llu %9s %9s %9s %14llu\n", index, static_cast<unsigned long long>(worker.lines),
            printed ? std::to_string(worker.last_counter).c_str() : "-", run_state(worker),
            static_cast<unsigned long long>(worker.turns), printed ? std::to_string(worker.shortest_turn).c_str() : "-",
            printed ? format_median(worker.median_turn).c_str() : "-",
            printed ? std::to_string(worker.longest_turn).c_str() : "-",
            static_cast<unsigned long long>(worker.lines_before_notice));
    }

    out << "\nTotals: " << account.lines << " lines, " << account.notices << " launch notices, " << account.switches
        << " switches between workers\n";

    const std::size_t listed = turns_listed(account, turns);
    // Only an account that has turns gets the hint about --turns. One without any goes to the
    // other branch and prints "all 0" with nothing below it.
    if (listed == 0 && !account.turns.empty()) {
        out << "\nTurns: " << account.turns.size() << ", none listed (--turns lists them)\n";
    } else {
        // With 20 listed out of 35 this reads "first 20 of 35"; when none is left out it reads
        // "all 35".
        out << "\nTurns (" << (listed == account.turns.size() ? "all " : "first " + std::to_string(listed) + " of ")
            << account.turns.size() << "):\n";
    }
    // listed must not exceed the number of turns, since it bounds the index into them.
    for (std::size_t turn = 0; turn < listed; ++turn) {
        const exercise::Turn &shown = account.turns[turn];
        out << "  worker " << shown.worker << ": counters " << shown.first_counter << " to " << shown.last_counter
            << ", " << shown.lines << (shown.lines == 1 ? " line\n" : " lines\n");
    }
}

}  // namespace views
