// The run as one self-contained page: its data, script and style inside it, nothing fetched. What
// the program printed, and its command line quoted as the text quotes it, go in as JSON that the
// script shows as text.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "json_stream.h"
#include "process.h"
#include "timeline.h"

namespace views {

// From the run page's scripts in page/, page/common.css and page/timeline.css, built in by
// page/embed.cmake.
extern const std::string page_script;
extern const std::string page_style;

namespace {

// A console run reads tens of thousands of small pieces. Those that arrive within a few microseconds
// of each other are taken as one, and each is given as the microseconds and the lines since the one
// before: a tenth of the size, and finer than the shortest slice drawn.
nlohmann::ordered_json arrivals_json(const std::vector<model::Arrival> &arrivals)
{
    constexpr double merged_within_ms = 0.02;
    constexpr double microseconds_per_millisecond = 1000;
    std::vector<model::Arrival> kept;
    double group_start = 0;
    for (const model::Arrival &arrival : arrivals) {
        if (!kept.empty() && arrival.ms - group_start < merged_within_ms) {
            kept.back() = arrival;
        } else {
            kept.push_back(arrival);
            group_start = arrival.ms;
        }
    }
    nlohmann::ordered_json microseconds = nlohmann::ordered_json::array();
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    long long previous_us = 0;
    std::uint64_t previous_lines = 0;
    for (const model::Arrival &arrival : kept) {
        const long long us = std::llround(arrival.ms * microseconds_per_millisecond);
        microseconds.push_back(us - previous_us);
        lines.push_back(arrival.lines - previous_lines);
        previous_us = us;
        previous_lines = arrival.lines;
    }
    return {{"microseconds_after", microseconds}, {"lines_after", lines}};
}

}  // namespace

void write_page(const exercise::Account &account, const ShownRun &shown, std::ostream &out)
{
    const model::Run &run = shown.run;
    const bool exercise = shown.profile == Profile::exercise;
    nlohmann::ordered_json notices = nlohmann::ordered_json::array();
    for (std::uint64_t line : exercise ? account.notice_lines : std::vector<std::uint64_t>()) {
        const std::optional<double> arrived = arrival_ms(run, line);
        notices.push_back(arrived ? nlohmann::ordered_json(*arrived) : nlohmann::ordered_json(nullptr));
    }
    const nlohmann::ordered_json arrivals = arrivals_json(run.arrivals);
    const std::optional<Gap> &main_sleep = shown.sleep;
    const nlohmann::ordered_json sleep =
        main_sleep ? nlohmann::ordered_json{{"start_ms", main_sleep->start_ms()}, {"end_ms", main_sleep->end_ms()}}
                   : nlohmann::ordered_json(nullptr);

    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
           "style-src 'unsafe-inline'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Run</title>\n<style>\n"
        << page_style
        << "</style>\n</head>\n<body>\n"
           "<div id=\"workspace\">\n"
           "<header id=\"summary\"><h1 id=\"title\">Run</h1><dl id=\"facts\"></dl></header>\n"
           "<p id=\"no-timeline\" hidden></p>\n"
           "<div id=\"controls\">"
           "<button id=\"workers-span\" type=\"button\">"
        << (exercise ? "Workers' span (1)" : "Threads' span (1)")
        << "</button>"
           "<button id=\"whole-run\" type=\"button\">Whole run (0)</button>"
           "<button id=\"by-lanes\" type=\"button\">By processor (P)</button>"
           "<button id=\"critical-path\" type=\"button\" aria-pressed=\"false\">Critical path (C)</button>"
           "<button id=\"waits\" type=\"button\" aria-pressed=\"false\">Waits (F)</button>"
           "<button id=\"zoom-in\" type=\"button\">Zoom in (W)</button>"
           "<button id=\"zoom-out\" type=\"button\">Zoom out (S)</button>"
           "<input id=\"search\" type=\"search\" placeholder=\"Find a thread, process or function (/)\" "
           "aria-label=\"Find a thread, a process or a function\" autocomplete=\"off\" spellcheck=\"false\">"
           "<output id=\"found\"></output>"
           "<button id=\"help-button\" type=\"button\" aria-haspopup=\"dialog\">? Keys</button>"
           "<span id=\"keys\">? shows every key and gesture: click to keep details, / to find, Shift-drag to measure"
           "</span>"
           "<output id=\"span\"></output></div>\n"
           "<div id=\"timeline-box\"><canvas id=\"timeline\" role=\"img\" aria-label=\"The run's timeline\">"
           "</canvas><div id=\"timeline-rest\"></div></div>\n"
           "<div id=\"waits-box\" hidden><p id=\"waits-title\"></p><div id=\"waits-bar\"><button id=\"waits-by\" "
           "type=\"button\">Merge the threads (T)</button><nav id=\"waits-path\" aria-label=\"The frame shown as the "
           "root, and its callers\"></nav></div><canvas id=\"waits-flame\" role=\"img\" "
           "aria-label=\"Where the threads waited, as a flame graph\"></canvas></div>\n"
           "<div id=\"below\"><div id=\"details\" aria-live=\"polite\"></div><div id=\"legend\"></div></div>\n"
           "</div>\n"
           "<div id=\"help\" role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"help-title\" hidden>"
           "<div id=\"help-panel\"><h2 id=\"help-title\">Keys and gestures</h2><dl id=\"help-keys\"></dl>"
           "<button id=\"help-close\" type=\"button\">Close (Escape)</button></div></div>\n"
           "<div id=\"account\">\n"
        << (exercise ? "<h2>Workers</h2>\n<table><thead><tr><th>worker</th><th>lines</th><th>run</th><th>turns</th>"
                       "<th>slices</th><th>cpu ms</th><th>before notice</th></tr></thead><tbody id=\"workers\">"
                       "</tbody></table>\n<h2>The transcript's first lines</h2>\n"
                     : "<h2>The output's first lines</h2>\n")
        << "<pre id=\"transcript-head\"></pre>\n</div>\n"
           "<script type=\"application/json\" id=\"run-data\">";
    {
        JsonStream stream(out, true);
        CompactWriter writer(stream);
        write_page_data(account, shown, writer, [&](CompactWriter &more) {
            more.Key("notice_arrivals_ms");
            write_value(more, notices);
            more.Key("arrivals");
            write_value(more, arrivals);
            more.Key("sleep");
            write_value(more, sleep);
            more.Key("command_line");
            write_value(more, nlohmann::ordered_json(process::command_line(run.command)));
        });
    }
    out << "</script>\n<script>\n" << page_script << "</script>\n</body>\n</html>\n";
}

}  // namespace views
