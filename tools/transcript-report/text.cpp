// The account and the run as text, for a person.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common.h"
#include "process.h"

namespace report {
namespace {

// Whole numbers print without a fraction; a median between two turns keeps its half.
std::string format_median(double median)
{
    char text[32];
    std::snprintf(text, sizeof text, median == std::floor(median) ? "%.0f" : "%.1f", median);
    return text;
}

const char *run_state(const transcript::WorkerSummary &worker)
{
    if (worker.lines == 0) {
        return "none";
    }
    return worker.complete ? "complete" : "cut off";
}

std::string join_processors(const std::vector<int> &processors)
{
    std::string list;
    for (std::size_t at = 0; at < processors.size();) {
        std::size_t end = at;
        while (end + 1 < processors.size() && processors[end + 1] == processors[end] + 1) {
            ++end;
        }
        list += (list.empty() ? "" : ",") + std::to_string(processors[at]) +
                (end > at ? "-" + std::to_string(processors[end]) : "");
        at = end + 1;
    }
    return list;
}

std::string figures_row(const std::string &thread, const std::string &turns, const tracing::ThreadFigures &figures)
{
    return format("  %-9s %6s %7llu %9.2f %11.2f %10llu %12llu  %-11s %4d  %s\n", thread.c_str(), turns.c_str(),
                  static_cast<unsigned long long>(figures.slices), figures.cpu_ms, figures.waiting_ms,
                  static_cast<unsigned long long>(figures.voluntary_switches),
                  static_cast<unsigned long long>(figures.involuntary_switches),
                  join_processors(figures.processors).c_str(), figures.last_processor,
                  figures.ended_on_its_own ? "on its own" : "with the process");
}

// A line or two on what the figures show: how the workers' lines were spread over their slices,
// why they gave up the processor, where they ran, and whether they finished.
std::vector<std::string> observations(const transcript::Account &account, const tracing::Run &run)
{
    std::vector<std::string> said;
    std::uint64_t fewest_slices = UINT64_MAX;
    std::uint64_t most_slices = 0;
    std::uint64_t slices = 0;
    std::uint64_t lines = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
    std::size_t confined = 0;
    std::size_t cut_off = 0;
    const std::size_t workers = std::min(run.threads.size(), account.workers.size());
    for (std::size_t worker = 0; worker < workers; ++worker) {
        const tracing::ThreadFigures &figures = run.threads[worker];
        fewest_slices = std::min(fewest_slices, figures.slices);
        most_slices = std::max(most_slices, figures.slices);
        slices += figures.slices;
        lines += account.workers[worker].lines;
        voluntary += figures.voluntary_switches;
        involuntary += figures.involuntary_switches;
        confined += figures.processors == std::vector<int>{0} ? 1u : 0u;
        cut_off += figures.ended_on_its_own ? 0u : 1u;
    }
    if (workers == 0) {
        return {"The program started no thread besides its main one."};
    }
    const double lines_per_slice = static_cast<double>(lines) / static_cast<double>(std::max<std::uint64_t>(slices, 1));
    said.push_back(format("Through a %s, the workers were given the processor %llu to %llu times each, for about %.0f "
                          "lines a time.",
                          output_name(run.output), static_cast<unsigned long long>(fewest_slices),
                          static_cast<unsigned long long>(most_slices), lines_per_slice));
    // Waits and preemptions are told apart only where one kind is clearly the larger part.
    constexpr double clear_part = 0.6;
    const std::uint64_t switches = voluntary + involuntary;
    const double waits = static_cast<double>(voluntary) / static_cast<double>(std::max<std::uint64_t>(switches, 1));
    if (switches > 0 && waits >= clear_part) {
        said.push_back(format("Most of their switches were waits (%llu of %llu): a worker gave up the processor to "
                              "wait for the stream's lock or for the device.",
                              static_cast<unsigned long long>(voluntary), static_cast<unsigned long long>(switches)));
    } else if (switches > 0 && waits <= 1 - clear_part) {
        said.push_back(format("Most of their switches were preemptions (%llu of %llu): a worker's time on the "
                              "processor ran out while another was ready.",
                              static_cast<unsigned long long>(involuntary), static_cast<unsigned long long>(switches)));
    } else if (switches > 0) {
        said.push_back(format("Their switches were waits and preemptions about equally (%llu and %llu): a worker gave "
                              "up the processor to wait for the stream's lock or the device about as often as its "
                              "time ran out while another was ready.",
                              static_cast<unsigned long long>(voluntary),
                              static_cast<unsigned long long>(involuntary)));
    }
    said.push_back(confined == workers ? std::string("Every worker was confined to processor 0.")
                                       : format("%zu of %zu workers were not confined to processor 0 alone: a "
                                                "worker that ends before the main thread pins it, or whose pin "
                                                "fails, keeps the processors of the process.",
                                                workers - confined, workers));
    if (cut_off > 0) {
        said.push_back(format("%zu of %zu workers were still running when the program ended.", cut_off, workers));
    }
    const double processor_ms = run.process.user_ms + run.process.system_ms;
    if (processor_ms > 0) {
        said.push_back(format("Of the process's %.1f ms on a processor, %.0f%% were spent in the kernel.", processor_ms,
                              100 * run.process.system_ms / processor_ms));
    }
    return said;
}

}  // namespace

void write_text(const transcript::Account &account, TurnLimit turns, std::ostream &out)
{
    if (account.sound()) {
        out << "Verdict: sound\n";
    } else {
        out << "Verdict: " << account.problem_count << (account.problem_count == 1 ? " problem\n" : " problems\n");
        for (const transcript::Problem &problem : account.problems) {
            out << "  " << transcript::describe(problem) << "\n";
        }
        if (account.problem_count > account.problems.size()) {
            out << "  and " << account.problem_count - account.problems.size() << " more\n";
        }
    }

    out << "\nWorkers:\n"
        << format("  %6s %8s %12s %-9s %7s %9s %9s %9s %14s\n", "worker", "lines", "last counter", "run", "turns",
                  "shortest", "median", "longest", "before notice");
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        const transcript::WorkerSummary &worker = account.workers[index];
        const bool printed = worker.lines > 0;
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
    out << "\nTurns (" << (listed == account.turns.size() ? "all " : "first " + std::to_string(listed) + " of ")
        << account.turns.size() << "):\n";
    for (std::size_t turn = 0; turn < listed; ++turn) {
        const transcript::Turn &shown = account.turns[turn];
        out << "  worker " << shown.worker << ": counters " << shown.first_counter << " to " << shown.last_counter
            << ", " << shown.lines << (shown.lines == 1 ? " line\n" : " lines\n");
    }
}

void write_run_text(const transcript::Account &account, const tracing::Run &run, std::ostream &out)
{
    out << "\nRun: " << process::command_line(run.command) << ", output through a " << output_name(run.output)
        << format(", exit status %d, %.1f ms\n", run.exit_status, run.wall_ms)
        << format("Process: user %.1f ms, system %.1f ms, %llu voluntary and %llu involuntary switches\n",
                  run.process.user_ms, run.process.system_ms,
                  static_cast<unsigned long long>(run.process.voluntary_switches),
                  static_cast<unsigned long long>(run.process.involuntary_switches));
    if (!run.tracing_unavailable.empty()) {
        out << "Threads: the kernel's figures are unavailable: " << run.tracing_unavailable << "\n";
        return;
    }

    out << "\nThreads, as the kernel saw them at each one's exit (the n-th thread started is taken as worker n-1):\n"
        << format("  %-9s %6s %7s %9s %11s %10s %12s  %-11s %4s  %s\n", "thread", "turns", "slices", "cpu ms",
                  "waiting ms", "voluntary", "involuntary", "processors", "last", "ended");
    if (run.main_thread) {
        out << figures_row("main", "-", *run.main_thread);
    }
    for (std::size_t worker = 0; worker < run.threads.size(); ++worker) {
        const std::string turns =
            worker < account.workers.size() ? std::to_string(account.workers[worker].turns) : std::string("-");
        out << figures_row(worker < account.workers.size() ? "worker " + std::to_string(worker)
                                                           : "thread " + std::to_string(worker + 1),
                           turns, run.threads[worker]);
    }

    out << "\nWhat the figures show:\n";
    for (const std::string &observation : observations(account, run)) {
        out << "  " << observation << "\n";
    }
}

}  // namespace report
