#include "repeat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/prettywriter.h>

#include "common.h"
#include "critical_path.h"
#include "json_stream.h"
#include "process.h"
#include "timeline.h"

namespace repeat {

using exercise::Profile;
using views::CompactWriter;
using views::format;
using views::JsonStream;
using views::NamedThread;
using views::ShownRun;

namespace {

// Counts a thread's slices by how they ended and why, into `figures`, each as `group` names them:
// "workers' waits: stream lock".
void count_ends(const model::ThreadFigures &thread, const ShownRun &shown, const std::string &group,
                std::map<std::string, double> &counts)
{
    for (const auto &[end, count] : thread.ends) {
        const auto &[ended_by, reason] = end;
        if (ended_by == model::SliceEnd::exited) {
            continue;
        }
        const std::string kind = ended_by == model::SliceEnd::waited ? "waits" : "preemptions";
        counts[group + " " + kind] += static_cast<double>(count);
        const char *why = reason_words(shown.run.reasons[reason].why, shown.profile);
        if (*why != '\0') {
            counts[group + " " + kind + ": " + why] += static_cast<double>(count);
        }
    }
}

void add_counts(const std::map<std::string, double> &counts, Figures &figures)
{
    for (const auto &[name, count] : counts) {
        figures.push_back({name, count});
    }
}

// A figure's spread in a setting's summary, or none where its counted runs never gave it.
const Spread *spread_named(const std::vector<Summary> &summary, const std::string &name)
{
    const auto found =
        std::find_if(summary.begin(), summary.end(), [&name](const Summary &figure) { return figure.name == name; });
    return found == summary.end() ? nullptr : &found->spread;
}

// A number as the table shows it: whole where it is or where it has four figures before the point
// (12215, not 1.222e+04), else to four figures.
// Where a number is shown whole, not to its first figures.
constexpr double four_figures = 1000;

std::string shown_number(double value)
{
    const bool whole = value == static_cast<double>(static_cast<long long>(value)) || std::fabs(value) >= four_figures;
    return whole ? format("%.0f", value) : format("%.4g", value);
}

}  // namespace

Figures figures_of(const exercise::Account &account, const ShownRun &shown)
{
    const model::Run &run = shown.run;
    Figures figures;
    const std::vector<NamedThread> &threads = shown.threads;
    std::map<std::string, double> ends;
    // Each thread as its figures name it, in order: by its part in the exercise, or by its name and
    // its place among the threads of that name.
    std::vector<std::pair<pid_t, std::string>> labels;
    if (shown.profile == Profile::exercise) {
        for (const NamedThread &thread : threads) {
            labels.emplace_back(thread.figures->id, thread.name + ": ");
        }
        figures.push_back({"turns", static_cast<double>(account.turns.size())});
        figures.push_back({"switches between workers", static_cast<double>(account.switches)});
        std::size_t before_notice = 0;
        for (std::size_t worker = 0; worker < account.workers.size(); ++worker) {
            const exercise::WorkerSummary &summary = account.workers[worker];
            const std::string named = "worker " + std::to_string(worker) + ": ";
            figures.push_back({named + "turns", static_cast<double>(summary.turns)});
            figures.push_back({named + "median lines a turn", summary.median_turn});
            figures.push_back({named + "lines before its notice", static_cast<double>(summary.lines_before_notice)});
            before_notice += summary.lines_before_notice > 0 ? 1 : 0;
            if (const model::ThreadFigures *kernel = kernel_figures(threads, worker)) {
                figures.push_back({named + "slices", static_cast<double>(kernel->slices)});
                count_ends(*kernel, shown, "workers'", ends);
            }
        }
        figures.push_back({"workers printing before notice", static_cast<double>(before_notice)});
        if (shown.sleep) {
            if (shown.first_worker_start) {
                figures.push_back(
                    {"launch phase, ms", model::milliseconds(shown.sleep->start - *shown.first_worker_start)});
            }
            figures.push_back({"main thread's sleep, ms", shown.sleep->end_ms() - shown.sleep->start_ms()});
        }
    } else {
        std::map<std::string, std::size_t> seen;  // threads of each name so far
        for (const NamedThread &thread : threads) {
            const model::ThreadFigures &kernel = *thread.figures;
            const std::string named = kernel.name + " #" + std::to_string(++seen[kernel.name]) + ": ";
            labels.emplace_back(kernel.id, named);
            figures.push_back({named + "slices", static_cast<double>(kernel.slices)});
            figures.push_back({named + "cpu ms", kernel.cpu_ms});
            if (kernel.delays && kernel.delays->count > 0) {
                figures.push_back({named + "mean delay, ms", model::milliseconds(kernel.delays->mean())});
            }
            count_ends(kernel, shown, "threads'", ends);
        }
    }
    add_counts(ends, figures);
    if (run.critical_path) {
        // Every thread's share, none for one off the path, so that each run gives each thread's.
        const std::vector<model::PathShare> &shares = shown.path_shares;
        figures.push_back({"critical path, ms", model::milliseconds(shown.path_whole.total())});
        std::map<pid_t, model::Nanoseconds> on_the_path;
        for (const model::PathShare &share : shares) {
            on_the_path[share.thread] = share.total();
        }
        for (const auto &[id, named] : labels) {
            const auto share = on_the_path.find(id);
            figures.push_back(
                {named + "on the path, ms", model::milliseconds(share == on_the_path.end() ? 0 : share->second)});
        }
    }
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

std::string parse_settings(const std::string &text, std::vector<Setting> &settings)
{
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find(',', from), text.size());
        Setting setting;
        setting.name = text.substr(from, end - from);
        std::size_t part_from = 0;
        while (part_from <= setting.name.size()) {
            const std::size_t part_end = std::min(setting.name.find('+', part_from), setting.name.size());
            const std::string part = setting.name.substr(part_from, part_end - part_from);
            const std::string processors = "processors=";
            const std::string wine = "wine=";
            if (part == "console" || part == "pipe" || part == "file") {
                setting.console = part == "console";
                setting.file = part == "file";
            } else if (part.rfind(processors, 0) == 0) {
                const std::string_view count = std::string_view(part).substr(processors.size());
                std::size_t value = 0;
                const auto [end_of_number, error] = std::from_chars(count.data(), count.data() + count.size(), value);
                if (count.empty() || error != std::errc() || end_of_number != count.data() + count.size() ||
                    value == 0 || value > most_processors) {
                    return "--compare: " + processors + "N takes N from 1 to " + std::to_string(most_processors) +
                           ", not \"" + std::string(count) + "\"";
                }
                setting.processors = value;
            } else if (part.rfind(wine, 0) == 0 && part.size() > wine.size()) {
                setting.command = {"wine", part.substr(wine.size())};
            } else {
                return "--compare: \"" + part +
                       "\" is no setting; settings are pipe, console, file, processors=N and wine=PATH, joined with +";
            }
            part_from = part_end + 1;
        }
        settings.push_back(std::move(setting));
        from = end + 1;
    }
    return "";
}

std::vector<Summary> summary_of(const std::vector<RepeatedRun> &runs, std::size_t setting)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<double>> values;
    for (const RepeatedRun &run : runs) {
        if (run.setting != setting || !run.not_counted.empty()) {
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

Beside beside(const Spread &first, const Spread &other)
{
    Beside set;
    set.apart = other.lower_quartile > first.upper_quartile || first.lower_quartile > other.upper_quartile;
    if (set.apart && first.median != 0 && first.lower_quartile > 0) {
        set.ratio = other.median / first.median;
        set.least_ratio = other.lower_quartile / first.upper_quartile;
        set.most_ratio = other.upper_quartile / first.lower_quartile;
    }
    return set;
}

namespace {

// What a setting is, in words: "through a console, on 1 processor", and its command.
std::string described(const Setting &setting, const std::vector<std::string> &command)
{
    return process::command_line(command) +
           (setting.file      ? " into a file"
            : setting.console ? " through a console"
                              : " through a pipe") +
           (setting.processors
                ? format(", on %zu %s", *setting.processors, *setting.processors == 1 ? "processor" : "processors")
                : "");
}

// An end of a ratio's spread, to two figures and never in powers of ten.
// A ratio to three figures, a thousand or more whole rather than in an exponent's notation.
std::string shown_ratio(double ratio)
{
    return ratio >= four_figures ? format("%.0f", ratio) : format("%.3g", ratio);
}

std::string ratio_end(double ratio)
{
    return ratio >= 10 ? format("%.0f", ratio) : ratio >= 1 ? format("%.1f", ratio) : format("%.2g", ratio);
}

// Words set in lines of `width` columns at most, each line but the first after `indent` spaces; a
// word longer than a line has one of its own.
std::string wrapped(const std::string &text, std::size_t first_width, std::size_t indent, std::size_t width)
{
    std::string lines;
    std::size_t line_length = 0;
    std::size_t room = first_width;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find(' ', from), text.size());
        const std::size_t word = end - from;
        if (line_length > 0 && line_length + 1 + word > room) {
            lines += "\n" + std::string(indent, ' ');
            line_length = 0;
            room = width - indent;
        } else if (line_length > 0) {
            lines += ' ';
            ++line_length;
        }
        lines.append(text, from, word);
        line_length += word;
        from = end + 1;
    }
    return lines;
}

std::string without_trailing_spaces(std::string line)
{
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

// A setting's line: what it is and the command its first run ran.
std::string setting_described(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs,
                              std::size_t setting)
{
    const auto first =
        std::find_if(runs.begin(), runs.end(), [setting](const RepeatedRun &run) { return run.setting == setting; });
    return first == runs.end() ? std::string("not run") : described(settings[setting], first->command);
}

std::size_t counted_runs(const std::vector<RepeatedRun> &runs, std::size_t setting)
{
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [setting](const RepeatedRun &run) {
        return run.setting == setting && run.not_counted.empty();
    }));
}

// One setting: each figure's spread, and the runs that gave it (a thread or a reason may be in some
// runs alone).
void write_spreads(const std::vector<Summary> &summary, std::ostream &out)
{
    constexpr int name_width = 36;
    out << "\nEach figure over the counted runs:\n"
        << format("  %-*s %4s %9s %9s %9s  %s\n", name_width, "figure", "runs", "median", "least", "most",
                  "middle half");
    for (const Summary &figure : summary) {
        const Spread &spread = figure.spread;
        out << format("  %-*s %4zu %9s %9s %9s  %s to %s\n", name_width, figure.name.c_str(), spread.runs,
                      shown_number(spread.median).c_str(), shown_number(spread.least).c_str(),
                      shown_number(spread.most).c_str(), shown_number(spread.lower_quartile).c_str(),
                      shown_number(spread.upper_quartile).c_str());
    }
}

// Several settings, the first the one the others are set beside: each figure's median in each, and
// in the others its ratio to the first's, from the ratio of the middle halves' far ends to the
// other's; where the middle halves overlap, the difference is not shown. Three settings a table, so
// that a line fits in 100 columns.
void write_comparison(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    constexpr int name_width = 34;
    constexpr int first_width = 10;
    constexpr int other_width = 24;
    constexpr std::size_t settings_a_table = 3;
    std::vector<std::vector<Summary>> summaries;
    for (std::size_t setting = 0; setting < settings.size(); ++setting) {
        summaries.push_back(summary_of(runs, setting));
    }
    out << "\nEach figure's median over the counted runs of each setting, and its ratio to the first's with\n"
           "its spread, from the one middle half's far end to the other's; where the middle halves overlap,\n"
           "the difference is not shown:\n";
    for (std::size_t first = 1; first < settings.size(); first += settings_a_table - 1) {
        const std::size_t last = std::min(settings.size(), first + settings_a_table - 1);
        std::string line = format("\n  %-*s %*s", name_width, "figure", first_width, settings[0].name.c_str());
        for (std::size_t setting = first; setting < last; ++setting) {
            line += format("  %-*s", other_width, settings[setting].name.c_str());
        }
        out << without_trailing_spaces(line) << "\n";
        for (const Summary &figure : summaries[0]) {
            const Spread &base = figure.spread;
            line =
                format("  %-*s %*s", name_width, figure.name.c_str(), first_width, shown_number(base.median).c_str());
            for (std::size_t setting = first; setting < last; ++setting) {
                const Spread *other = spread_named(summaries[setting], figure.name);
                std::string cell = "-";
                if (other != nullptr) {
                    const Beside set = beside(base, *other);
                    cell = shown_number(other->median);
                    if (!set.apart) {
                        cell += " not shown";
                    } else if (set.ratio) {
                        cell += " x" + shown_ratio(*set.ratio) + " " + ratio_end(set.least_ratio) + "-" +
                                ratio_end(set.most_ratio);
                    }
                }
                line += format("  %-*s", other_width, cell.c_str());
            }
            out << without_trailing_spaces(line) << "\n";
        }
    }
}

// The runs and each figure's summary in each setting, as the JSON has them and the page reads them.
template <typename Writer>
void write_repeat_document(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, Writer &writer)
{
    writer.StartObject();
    writer.Key("settings");
    writer.StartArray();
    for (const Setting &setting : settings) {
        writer.String(setting.name.c_str());
    }
    writer.EndArray();
    writer.Key("settings_described");
    writer.StartArray();
    for (std::size_t setting = 0; setting < settings.size(); ++setting) {
        writer.String(setting_described(settings, runs, setting).c_str());
    }
    writer.EndArray();
    writer.Key("runs");
    writer.StartArray();
    for (const RepeatedRun &run : runs) {
        writer.StartObject();
        writer.Key("setting");
        writer.String(settings[run.setting].name.c_str());
        writer.Key("command");
        writer.StartArray();
        for (const std::string &word : run.command) {
            writer.String(word.c_str());
        }
        writer.EndArray();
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
    const std::vector<Summary> first = summary_of(runs, 0);
    for (std::size_t setting = 0; setting < settings.size(); ++setting) {
        writer.Key(settings[setting].name.c_str());
        writer.StartObject();
        for (const Summary &figure : setting == 0 ? first : summary_of(runs, setting)) {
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
            const Spread *in_first = setting > 0 ? spread_named(first, figure.name) : nullptr;
            if (in_first != nullptr) {
                const Beside set = beside(*in_first, spread);
                writer.Key("beside_first");
                writer.StartObject();
                writer.Key("apart");
                writer.Bool(set.apart);
                writer.Key("ratio");
                set.ratio ? writer.Double(*set.ratio) : writer.Null();
                writer.Key("ratio_spread");
                if (set.ratio) {
                    writer.StartArray();
                    writer.Double(set.least_ratio);
                    writer.Double(set.most_ratio);
                    writer.EndArray();
                } else {
                    writer.Null();
                }
                writer.EndObject();
            }
            writer.EndObject();
        }
        writer.EndObject();
    }
    writer.EndObject();
    writer.EndObject();
}

}  // namespace

void write_repeat_text(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    std::size_t counted = 0;
    for (std::size_t setting = 0; setting < settings.size(); ++setting) {
        counted += counted_runs(runs, setting);
    }
    out << format("Runs: %zu, %zu counted and %zu not, each setting in turn:\n", runs.size(), counted,
                  runs.size() - counted);
    constexpr std::size_t columns = 100;
    constexpr std::size_t reason_indent = 4;
    for (std::size_t setting = 0; setting < settings.size(); ++setting) {
        const std::string line = settings[setting].name + ": " + setting_described(settings, runs, setting);
        out << "  " << wrapped(line, columns - 2, reason_indent, columns) << "\n";
    }
    for (std::size_t at = 0; at < runs.size(); ++at) {
        if (!runs[at].not_counted.empty()) {
            const std::string run =
                format("  Run %zu (%s) is not counted:", at + 1, settings[runs[at].setting].name.c_str());
            out << run << " "
                << wrapped(runs[at].not_counted, columns - std::min(run.size() + 1, columns), reason_indent, columns)
                << "\n";
        }
    }
    if (settings.size() == 1) {
        const std::vector<Summary> summary = summary_of(runs, 0);
        if (!summary.empty()) {
            write_spreads(summary, out);
        }
        return;
    }
    write_comparison(settings, runs, out);
}

void write_repeat_json(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    rapidjson::OStreamWrapper stream(out);
    rapidjson::PrettyWriter<rapidjson::OStreamWrapper> writer(stream);
    writer.SetIndent(' ', 2);
    write_repeat_document(settings, runs, writer);
    out << "\n";
}

// From page/repeat.js, page/common.css and page/repeat.css, built in by page/embed.cmake.
extern const std::string repeat_script;
extern const std::string repeat_style;

// The page is self-contained, as a run's is: its data, script and style inside it, nothing fetched.
void write_repeat_page(const std::vector<Setting> &settings, const std::vector<RepeatedRun> &runs, std::ostream &out)
{
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
           "style-src 'unsafe-inline'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Runs</title>\n<style>\n"
        << repeat_style
        << "</style>\n</head>\n<body>\n"
           "<header><h1 id=\"title\">Runs</h1><p id=\"counted\"></p><table id=\"settings\"></table></header>\n"
           "<p id=\"how\"></p>\n<div id=\"charts\"></div>\n"
           "<h2>Each run</h2>\n<table><thead><tr><th>run</th><th>setting</th><th>exit status</th><th>counted</th>"
           "</tr></thead><tbody id=\"runs\"></tbody></table>\n"
           "<script type=\"application/json\" id=\"repeat-data\">";
    {
        JsonStream stream(out, true);
        CompactWriter writer(stream);
        write_repeat_document(settings, runs, writer);
    }
    out << "</script>\n<script>\n" << repeat_script << "</script>\n</body>\n</html>\n";
}

}  // namespace repeat
