// The run in the trace event format that Perfetto's trace viewer and Chromium's tracing page open: a
// track per thread with each slice as a complete event, the main thread's sleep and its launch
// notices on its track, the transcript's turns, by their arrival, on a track of their own, and
// where switch records were lost on another.
#include <string>

#include "common.h"
#include "process.h"
#include "timeline.h"

namespace report {
namespace {

// One process in the file; its threads numbered in the order named_threads gives them, from 1.
constexpr int process_id = 1;
constexpr double microseconds_per_millisecond = 1000;

double microseconds(double ms)
{
    return ms * microseconds_per_millisecond;
}

nlohmann::ordered_json metadata(const char *name, int thread, const nlohmann::ordered_json &args)
{
    return {{"name", name}, {"ph", "M"}, {"pid", process_id}, {"tid", thread}, {"args", args}};
}

nlohmann::ordered_json complete(const std::string &name, const char *category, int thread, double start_ms,
                                double end_ms, const nlohmann::ordered_json &args)
{
    return {{"name", name},
            {"cat", category},
            {"ph", "X"},
            {"ts", microseconds(start_ms)},
            {"dur", microseconds(end_ms - start_ms)},
            {"pid", process_id},
            {"tid", thread},
            {"args", args}};
}

}  // namespace

void write_trace_events(const transcript::Account &account, const tracing::Run &run, std::ostream &out)
{
    const std::vector<NamedThread> threads = named_threads(account, run);
    const int transcript_track = static_cast<int>(threads.size()) + 1;
    const std::string program = run.command.empty() ? "" : run.command.front();
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    events.push_back(metadata("process_name", 0, {{"name", program.substr(program.rfind('/') + 1)}}));
    for (std::size_t at = 0; at < threads.size(); ++at) {
        const int thread = static_cast<int>(at) + 1;
        events.push_back(metadata("thread_name", thread, {{"name", threads[at].name}}));
        events.push_back(metadata("thread_sort_index", thread, {{"sort_index", thread}}));
        if (!threads[at].figures->timeline) {
            continue;
        }
        for (const tracing::Slice &slice : *threads[at].figures->timeline) {
            events.push_back(complete("on processor " + std::to_string(slice.processor), "slice", thread,
                                      slice.start_ms, slice.end_ms,
                                      {{"processor", slice.processor}, {"ended_by", slice_end_name(slice.ended_by)}}));
        }
    }
    events.push_back(metadata("thread_name", transcript_track, {{"name", "transcript: turns by their arrival"}}));
    events.push_back(metadata("thread_sort_index", transcript_track, {{"sort_index", transcript_track}}));
    // Where switch records were lost, on a track of its own: what a thread did there is not known, so
    // it is no slice of the thread's.
    const int gap_track = transcript_track + 1;
    bool any_gap = false;
    for (const NamedThread &thread : threads) {
        for (const tracing::RecordGap &gap : thread.figures->gaps) {
            events.push_back(complete(thread.name + ": not known", "gap", gap_track, gap.start_ms, gap.end_ms,
                                      {{"thread", thread.name}, {"records_lost", gap.records_lost}}));
            any_gap = true;
        }
    }
    if (any_gap) {
        events.push_back(metadata("thread_name", gap_track, {{"name", "switch records lost"}}));
        events.push_back(metadata("thread_sort_index", gap_track, {{"sort_index", gap_track}}));
    }

    if (run.main_thread) {
        if (const std::optional<Gap> sleep = longest_gap(*run.main_thread)) {
            events.push_back(
                complete("sleep", "sleep", 1, sleep->start_ms, sleep->end_ms, nlohmann::ordered_json::object()));
        }
        for (std::size_t notice = 0; notice < account.notice_lines.size(); ++notice) {
            const std::uint64_t line = account.notice_lines[notice];
            if (const std::optional<double> arrived = arrival_ms(run, line)) {
                events.push_back({{"name", "Thread launched"},
                                  {"cat", "notice"},
                                  {"ph", "i"},
                                  {"s", "t"},
                                  {"ts", microseconds(*arrived)},
                                  {"pid", process_id},
                                  {"tid", 1},
                                  {"args", {{"worker", notice}, {"line", line}}}});
            }
        }
    }
    for (const transcript::Turn &turn : account.turns) {
        const std::optional<double> first = arrival_ms(run, turn.first_line);
        const std::optional<double> last = arrival_ms(run, turn.last_line);
        if (!first || !last) {
            continue;
        }
        events.push_back(
            complete(format("worker %d: counters %d to %d", turn.worker, turn.first_counter, turn.last_counter), "turn",
                     transcript_track, *first, *last,
                     {{"worker", turn.worker},
                      {"lines", turn.lines},
                      {"first_line", turn.first_line},
                      {"last_line", turn.last_line}}));
    }

    nlohmann::ordered_json document;
    document["traceEvents"] = events;
    document["displayTimeUnit"] = "ms";
    document["otherData"] = {{"command", process::command_line(run.command)},
                             {"output", output_name(run.output)},
                             {"exit_status", run.exit_status},
                             {"sound", account.sound()},
                             {"timeline_unavailable", run.timeline_unavailable}};
    out << document.dump() << "\n";
}

}  // namespace report
