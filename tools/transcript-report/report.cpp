#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

#include "process.h"

namespace report {
namespace {

std::size_t turns_listed(const transcript::Account &account, TurnLimit turns)
{
    return std::min(account.turns.size(), turns.value_or(account.turns.size()));
}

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

std::string format(const char *layout, ...) __attribute__((format(printf, 1, 2)));

// Measures first, so that no sentence is ever cut short.
std::string format(const char *layout, ...)
{
    va_list arguments;
    va_start(arguments, layout);
    va_list again;
    va_copy(again, arguments);
    const int size = std::vsnprintf(nullptr, 0, layout, arguments);
    va_end(arguments);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, layout, again);
    va_end(again);
    return text;
}

// A round step (1, 2 or 5 times a power of ten) that puts at most seven ticks along the axis.
double tick_step(double line_count)
{
    constexpr double most_steps = 6;
    double power = 1;
    for (;;) {
        for (double multiple : {1.0, 2.0, 5.0}) {
            if (line_count / (multiple * power) <= most_steps) {
                return multiple * power;
            }
        }
        power *= 10;
    }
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

const char *output_name(tracing::Output output)
{
    return output == tracing::Output::console ? "console" : "pipe";
}

// The workers' figures, where the kernel gave them: the n-th thread started is worker n-1.
const tracing::ThreadFigures *kernel_figures(const tracing::Run &run, std::size_t worker)
{
    return worker < run.threads.size() ? &run.threads[worker] : nullptr;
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

nlohmann::ordered_json figures_json(const tracing::ThreadFigures &figures)
{
    return {{"cpu_ms", figures.cpu_ms},
            {"waiting_ms", figures.waiting_ms},
            {"slices", figures.slices},
            {"voluntary_switches", figures.voluntary_switches},
            {"involuntary_switches", figures.involuntary_switches},
            {"processors", figures.processors},
            {"last_processor", figures.last_processor},
            {"ended_on_its_own", figures.ended_on_its_own}};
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

nlohmann::ordered_json to_json(const transcript::Account &account, TurnLimit turns)
{
    nlohmann::ordered_json document;
    document["sound"] = account.sound();
    document["problem_count"] = account.problem_count;
    document["problems"] = nlohmann::ordered_json::array();
    for (const transcript::Problem &problem : account.problems) {
        nlohmann::ordered_json entry;
        entry["line"] = problem.line;
        entry["kind"] = transcript::problem_name(problem.kind);
        entry["description"] = transcript::describe(problem);
        if (problem.worker >= 0 || problem.kind == transcript::ProblemKind::index_out_of_range) {
            entry["worker"] = problem.worker;
        }
        if (problem.kind == transcript::ProblemKind::counter_skipped ||
            problem.kind == transcript::ProblemKind::counter_repeated) {
            entry["expected"] = problem.expected;
            entry["found"] = problem.found;
        }
        document["problems"].push_back(entry);
    }

    document["workers"] = nlohmann::ordered_json::array();
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        const transcript::WorkerSummary &worker = account.workers[index];
        nlohmann::ordered_json entry;
        entry["index"] = index;
        entry["lines"] = worker.lines;
        entry["last_counter"] = worker.lines > 0 ? nlohmann::ordered_json(worker.last_counter) : nullptr;
        entry["complete"] = worker.complete;
        entry["turns"] = worker.turns;
        const bool took_turns = worker.turns > 0;
        entry["shortest_turn"] = took_turns ? nlohmann::ordered_json(worker.shortest_turn) : nullptr;
        entry["median_turn"] = took_turns ? nlohmann::ordered_json(worker.median_turn) : nullptr;
        entry["longest_turn"] = took_turns ? nlohmann::ordered_json(worker.longest_turn) : nullptr;
        entry["lines_before_notice"] = worker.lines_before_notice;
        document["workers"].push_back(entry);
    }

    document["totals"] = {
        {"lines", account.lines}, {"launch_notices", account.notices}, {"switches", account.switches}};
    document["turn_count"] = account.turns.size();
    document["turns"] = nlohmann::ordered_json::array();
    const std::size_t listed = turns_listed(account, turns);
    for (std::size_t turn = 0; turn < listed; ++turn) {
        const transcript::Turn &shown = account.turns[turn];
        document["turns"].push_back({{"worker", shown.worker},
                                     {"first_counter", shown.first_counter},
                                     {"last_counter", shown.last_counter},
                                     {"lines", shown.lines},
                                     {"first_line", shown.first_line},
                                     {"last_line", shown.last_line}});
    }
    return document;
}

void write_svg(const transcript::Account &account, std::ostream &out)
{
    constexpr double left = 90;
    constexpr double plot_width = 860;
    constexpr double top = 50;
    constexpr double lane_height = 34;
    constexpr double bar_height = 24;
    constexpr double narrowest_bar = 0.5;  // so that a one-line turn still shows
    constexpr const char *colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd"};
    static_assert(std::size(colours) >= static_cast<std::size_t>(WORKER_COUNT));

    const double lanes_bottom = top + lane_height * WORKER_COUNT;
    const double width = left + plot_width + 45;
    const double height = lanes_bottom + 110;
    const double line_count = static_cast<double>(std::max<std::uint64_t>(account.lines, 1));
    const auto x_of = [&](double line) { return left + (line - 1) / line_count * plot_width; };

    out << format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                  "font-family=\"sans-serif\" font-size=\"12\">\n",
                  width, height, width, height);
    out << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << format("<text x=\"%.0f\" y=\"24\" font-size=\"15\">Which worker printed where in the transcript</text>\n",
                  left);

    for (int worker = 0; worker < WORKER_COUNT; ++worker) {
        const double lane_top = top + lane_height * worker;
        out << format("<g class=\"lane\" data-worker=\"%d\">\n", worker);
        out << format("<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">worker %d</text>\n", left - 8,
                      lane_top + lane_height / 2 + 4, worker);
        for (const transcript::Turn &turn : account.turns) {
            if (turn.worker != worker) {
                continue;
            }
            const double x = x_of(static_cast<double>(turn.first_line));
            const double bar_width = std::max(x_of(static_cast<double>(turn.last_line + 1)) - x, narrowest_bar);
            out << format("<rect class=\"turn\" data-first-line=\"%llu\" data-lines=\"%llu\" x=\"%.2f\" y=\"%.1f\" "
                          "width=\"%.2f\" height=\"%.0f\" fill=\"%s\"/>\n",
                          static_cast<unsigned long long>(turn.first_line), static_cast<unsigned long long>(turn.lines),
                          x, lane_top + (lane_height - bar_height) / 2, bar_width, bar_height, colours[worker]);
        }
        out << "</g>\n";
    }

    for (std::uint64_t line : account.notice_lines) {
        out << format("<line class=\"notice\" data-line=\"%llu\" x1=\"%.2f\" x2=\"%.2f\" y1=\"%.0f\" y2=\"%.0f\" "
                      "stroke=\"black\" stroke-dasharray=\"3,2\"/>\n",
                      static_cast<unsigned long long>(line), x_of(static_cast<double>(line)),
                      x_of(static_cast<double>(line)), top - 6, lanes_bottom);
    }

    out << format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", left, left + plot_width,
                  lanes_bottom + 4, lanes_bottom + 4);
    const double step = tick_step(line_count);
    for (double lines_before = 0; lines_before <= line_count; lines_before += step) {
        const double x = x_of(lines_before + 1);
        out << format("<line x1=\"%.2f\" x2=\"%.2f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", x, x,
                      lanes_bottom + 4, lanes_bottom + 9);
        out << format("<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%.0f</text>\n", x, lanes_bottom + 22,
                      lines_before);
    }
    out << format("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">lines into the transcript</text>\n",
                  left + plot_width / 2, lanes_bottom + 40);

    const double legend_y = lanes_bottom + 70;
    for (int worker = 0; worker < WORKER_COUNT; ++worker) {
        const double x = left + 110 * worker;
        out << format("<rect x=\"%.0f\" y=\"%.0f\" width=\"14\" height=\"14\" fill=\"%s\"/>\n", x, legend_y - 11,
                      colours[worker]);
        out << format("<text x=\"%.0f\" y=\"%.0f\">worker %d turn</text>\n", x + 20, legend_y, worker);
    }
    const double notice_x = left + 110 * WORKER_COUNT;
    out << format("<line x1=\"%.0f\" x2=\"%.0f\" y1=\"%.0f\" y2=\"%.0f\" stroke=\"black\" stroke-dasharray=\"3,2\"/>\n",
                  notice_x + 7, notice_x + 7, legend_y - 13, legend_y + 3);
    out << format("<text x=\"%.0f\" y=\"%.0f\">launch notice</text>\n", notice_x + 20, legend_y);
    out << "</svg>\n";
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

void add_run_json(const tracing::Run &run, nlohmann::ordered_json &document)
{
    const bool traced = run.tracing_unavailable.empty();
    for (std::size_t worker = 0; worker < document["workers"].size(); ++worker) {
        const tracing::ThreadFigures *figures = traced ? kernel_figures(run, worker) : nullptr;
        document["workers"][worker]["kernel"] = figures != nullptr ? figures_json(*figures) : nullptr;
    }
    nlohmann::ordered_json entry;
    entry["program"] = run.command.front();
    entry["arguments"] = std::vector<std::string>(run.command.begin() + 1, run.command.end());
    entry["output"] = output_name(run.output);
    entry["exit_status"] = run.exit_status;
    entry["wall_ms"] = run.wall_ms;
    entry["process"] = {{"user_ms", run.process.user_ms},
                        {"system_ms", run.process.system_ms},
                        {"voluntary_switches", run.process.voluntary_switches},
                        {"involuntary_switches", run.process.involuntary_switches}};
    entry["main_thread"] = traced && run.main_thread ? figures_json(*run.main_thread) : nullptr;
    entry["tracing_unavailable"] = traced ? nullptr : nlohmann::ordered_json(run.tracing_unavailable);
    document["run"] = entry;
}

}  // namespace report
