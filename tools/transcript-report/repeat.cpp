#include "repeat.h"

#include <algorithm>
#include <map>
#include <optional>

#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/prettywriter.h>

#include "common.h"
#include "process.h"
#include "timeline.h"

namespace report {
namespace {

// Counts a thread's slices by how they ended and why, into `figures`, each as `group` names them:
// "workers' waits: stream lock".
void count_ends(const tracing::ThreadFigures &thread, const ShownRun &shown, const std::string &group,
                std::map<std::string, double> &counts)
{
    if (!thread.timeline) {
        return;
    }
    for (const tracing::Slice &slice : *thread.timeline) {
        if (slice.ended_by == tracing::SliceEnd::exited) {
            continue;
        }
        const std::string kind = slice.ended_by == tracing::SliceEnd::waited ? "waits" : "preemptions";
        counts[group + " " + kind] += 1;
        const char *why = reason_words(shown.run.reasons[slice.reason].why, shown.profile);
        if (*why != '\0') {
            counts[group + " " + kind + ": " + why] += 1;
        }
    }
}

void add_counts(const std::map<std::string, double> &counts, Figures &figures)
{
    for (const auto &[name, count] : counts) {
        figures.push_back({name, count});
    }
}

// A number as the table shows it: whole where it is, else to four figures.
std::string shown_number(double value)
{
    return value == static_cast<double>(static_cast<long long>(value)) ? format("%lld", static_cast<long long>(value))
                                                                       : format("%.4g", value);
}

}  // namespace

Figures figures_of(const transcript::Account &account, const ShownRun &shown)
{
    const tracing::Run &run = shown.run;
    Figures figures;
    const std::vector<NamedThread> threads = named_threads(account, shown);
    std::map<std::string, double> ends;
    if (shown.profile == Profile::exercise) {
        figures.push_back({"turns", static_cast<double>(account.turns.size())});
        figures.push_back({"switches between workers", static_cast<double>(account.switches)});
        std::size_t before_notice = 0;
        std::optional<tracing::Nanoseconds> first_worker_slice;
        for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
            const transcript::WorkerSummary &summary = account.workers[worker];
            const std::string named = "worker " + std::to_string(worker) + ": ";
            figures.push_back({named + "turns", static_cast<double>(summary.turns)});
            figures.push_back({named + "median lines a turn", summary.median_turn});
            figures.push_back({named + "lines before its notice", static_cast<double>(summary.lines_before_notice)});
            before_notice += summary.lines_before_notice > 0 ? 1 : 0;
            if (const tracing::ThreadFigures *kernel = kernel_figures(account, shown, worker)) {
                figures.push_back({named + "slices", static_cast<double>(kernel->slices)});
                count_ends(*kernel, shown, "workers'", ends);
                if (kernel->timeline && !kernel->timeline->empty()) {
                    first_worker_slice = std::min(first_worker_slice.value_or(kernel->timeline->front().start),
                                                  kernel->timeline->front().start);
                }
            }
        }
        figures.push_back({"workers that printed before their notice", static_cast<double>(before_notice)});
        if (shown.sleep) {
            if (first_worker_slice) {
                figures.push_back(
                    {"launch phase, ms", tracing::milliseconds(shown.sleep->start - *first_worker_slice)});
            }
            figures.push_back({"main thread's sleep, ms", shown.sleep->end_ms() - shown.sleep->start_ms()});
        }
    } else {
        std::map<std::string, std::size_t> seen;  // threads of each name so far
        for (const NamedThread &thread : threads) {
            const tracing::ThreadFigures &kernel = *thread.figures;
            const std::string named = kernel.name + " #" + std::to_string(++seen[kernel.name]) + ": ";
            figures.push_back({named + "slices", static_cast<double>(kernel.slices)});
            figures.push_back({named + "cpu ms", kernel.cpu_ms});
            if (kernel.delays && kernel.delays->count > 0) {
                figures.push_back({named + "mean delay, ms", tracing::milliseconds(kernel.delays->mean())});
            }
            count_ends(kernel, shown, "threads'", ends);
        }
    }
    add_counts(ends, figures);
    figures.push_back({"wall time, ms", run.wall_ms});
    figures.push_back({"user time, ms", run.process.user_ms});
    figures.push_back({"system time, ms", run.process.system_ms});
    figures.push_back({"switch records lost", static_cast<double>(run.lost_switch_records)});
    return figures;
}

Spread spread_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t count = values.size();
    // Ranks from 1, as make bench takes them.
    const auto at_rank = [&values](std::size_t rank) { return values[rank - 1]; };
    Spread spread;
    spread.runs = count;
    spread.median = count % 2 == 1 ? at_rank((count + 1) / 2) : (at_rank(count / 2) + at_rank(count / 2 + 1)) / 2;
    spread.least = values.front();
    spread.most = values.back();
    spread.lower_quartile = at_rank((count + 3) / 4);
    spread.upper_quartile = at_rank((3 * count + 3) / 4);
    return spread;
}

std::vector<Summary> summary_of(const std::vector<RepeatedRun> &runs)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> values;
    for (const RepeatedRun &run : runs) {
        if (!run.not_counted.empty()) {
            continue;
        }
        for (const Figure &figure : run.figures) {
            if (values.count(figure.name) == 0) {
                order.push_back(figure.name);
            }
            values[figure.name].push_back(figure.value);
        }
    }
    std::vector<Summary> summary;
    for (const std::string &name : order) {
        summary.push_back({name, spread_of(values[name])});
    }
    return summary;
}

void write_repeat_text(const std::vector<std::string> &command, const char *output,
                       const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    const std::size_t counted = static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [](const RepeatedRun &run) { return run.not_counted.empty(); }));
    out << format("Runs: %zu of ", runs.size()) << process::command_line(command) << ", output through a " << output
        << format(": %zu counted, %zu not\n", counted, runs.size() - counted);
    for (std::size_t at = 0; at < runs.size(); ++at) {
        if (!runs[at].not_counted.empty()) {
            out << format("  Run %zu is not counted: ", at + 1) << runs[at].not_counted << "\n";
        }
    }
    const std::vector<Summary> summary = summary_of(runs);
    if (summary.empty()) {
        return;
    }
    constexpr int name_width = 44;
    out << "\nEach figure over the counted runs:\n"
        << format("  %-*s %10s %10s %10s  %s\n", name_width, "figure", "median", "least", "most", "middle half");
    for (const Summary &figure : summary) {
        const Spread &spread = figure.spread;
        out << format("  %-*s %10s %10s %10s  %s to %s%s\n", name_width, figure.name.c_str(),
                      shown_number(spread.median).c_str(), shown_number(spread.least).c_str(),
                      shown_number(spread.most).c_str(), shown_number(spread.lower_quartile).c_str(),
                      shown_number(spread.upper_quartile).c_str(),
                      spread.runs < counted ? format(" (in %zu runs)", spread.runs).c_str() : "");
    }
}

void write_repeat_json(const std::vector<std::string> &command, const char *output,
                       const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    rapidjson::OStreamWrapper stream(out);
    rapidjson::PrettyWriter<rapidjson::OStreamWrapper> writer(stream);
    writer.SetIndent(' ', 2);
    writer.StartObject();
    writer.Key("command");
    writer.StartArray();
    for (const std::string &word : command) {
        writer.String(word.c_str());
    }
    writer.EndArray();
    writer.Key("setting");
    writer.String(output);
    writer.Key("runs");
    writer.StartArray();
    for (const RepeatedRun &run : runs) {
        writer.StartObject();
        writer.Key("setting");
        writer.String(output);
        writer.Key("exit_status");
        writer.Int(run.status);
        writer.Key("not_counted");
        run.not_counted.empty() ? writer.Null() : writer.String(run.not_counted.c_str());
        writer.Key("figures");
        writer.StartObject();
        for (const Figure &figure : run.figures) {
            writer.Key(figure.name.c_str());
            writer.Double(figure.value);
        }
        writer.EndObject();
        writer.EndObject();
    }
    writer.EndArray();
    writer.Key("summary");
    writer.StartObject();
    for (const Summary &figure : summary_of(runs)) {
        const Spread &spread = figure.spread;
        writer.Key(figure.name.c_str());
        writer.StartObject();
        writer.Key("runs");
        writer.Uint64(spread.runs);
        writer.Key("median");
        writer.Double(spread.median);
        writer.Key("min");
        writer.Double(spread.least);
        writer.Key("max");
        writer.Double(spread.most);
        writer.Key("middle_half");
        writer.StartArray();
        writer.Double(spread.lower_quartile);
        writer.Double(spread.upper_quartile);
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
    out << "\n";
}

}  // namespace report
