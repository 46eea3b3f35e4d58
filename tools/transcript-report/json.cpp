// The account and the run as one JSON document, for scripts.
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "timeline.h"

namespace report {
namespace {

nlohmann::ordered_json timeline_json(const std::optional<std::vector<tracing::Slice>> &timeline)
{
    if (!timeline) {
        return nullptr;
    }
    nlohmann::ordered_json slices = nlohmann::ordered_json::array();
    for (const tracing::Slice &slice : *timeline) {
        slices.push_back({{"start_ms", slice.start_ms},
                          {"end_ms", slice.end_ms},
                          {"processor", slice.processor},
                          {"ended_by", slice_end_name(slice.ended_by)}});
    }
    return slices;
}

// Where switch records were lost, in place of the slices they may hide.
nlohmann::ordered_json gaps_json(const std::vector<tracing::RecordGap> &gaps)
{
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const tracing::RecordGap &gap : gaps) {
        entries.push_back({{"start_ms", gap.start_ms}, {"end_ms", gap.end_ms}, {"records_lost", gap.records_lost}});
    }
    return entries;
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
            {"ended_on_its_own", figures.ended_on_its_own},
            {"slices_before_timeline", figures.slices_before_timeline},
            {"cpu_ms_before_timeline", figures.cpu_ms_before_timeline},
            {"timeline", timeline_json(figures.timeline)},
            {"gaps", gaps_json(figures.gaps)}};
}

nlohmann::ordered_json optional_ms(std::optional<double> ms)
{
    return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json(nullptr);
}

}  // namespace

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

void add_run_json(const transcript::Account &account, const tracing::Run &run, nlohmann::ordered_json &document)
{
    const bool traced = run.tracing_unavailable.empty();
    for (std::size_t worker = 0; worker < document["workers"].size(); ++worker) {
        const tracing::ThreadFigures *figures = traced ? kernel_figures(run, worker) : nullptr;
        document["workers"][worker]["kernel"] = figures != nullptr ? figures_json(*figures) : nullptr;
    }
    for (nlohmann::ordered_json &turn : document["turns"]) {
        turn["first_arrival_ms"] = optional_ms(arrival_ms(run, turn["first_line"].get<std::uint64_t>()));
        turn["last_arrival_ms"] = optional_ms(arrival_ms(run, turn["last_line"].get<std::uint64_t>()));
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
    entry["threads"] = nlohmann::ordered_json::array();
    if (traced) {
        for (const NamedThread &thread : named_threads(account, run)) {
            if (!run.main_thread || thread.figures != &*run.main_thread) {
                nlohmann::ordered_json named = {{"name", thread.name}};
                named.update(figures_json(*thread.figures));
                entry["threads"].push_back(named);
            }
        }
    }
    entry["tracing_unavailable"] = traced ? nullptr : nlohmann::ordered_json(run.tracing_unavailable);
    entry["timeline_unavailable"] =
        run.timeline_unavailable.empty() ? nullptr : nlohmann::ordered_json(run.timeline_unavailable);
    entry["lost_switch_records"] = run.lost_switch_records;
    document["run"] = entry;
}

}  // namespace report
