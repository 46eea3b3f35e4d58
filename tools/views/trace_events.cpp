// The run in the trace event format that Perfetto's trace viewer and Chromium's tracing page open: a
// track per thread with each slice as a complete event and each waking as a flow from waker to
// woken, the main thread's sleep and its launch
// notices on its track, the transcript's turns, by their arrival, on a track of their own, and
// where switch records were lost on another. Each event is written as it is made, so that a run of
// millions of slices is never held as one document.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <variant>

#include "common.h"
#include "json_stream.h"
#include "process.h"
#include "timeline.h"

namespace views {
namespace {

// A track of the file: a thread's, by the kernel's ids of its process and itself, or one of the
// file's own, under the program's process.
struct Track {
    std::int64_t process;
    std::int64_t thread;
};
// The kernel's PID_MAX_LIMIT: no thread has this id or a larger one, so the file's own tracks do.
constexpr std::int64_t beyond_every_thread_id = 1 << 22;

// An event's argument: a name and a number or a text.
using Argument = std::pair<const char *, std::variant<std::int64_t, std::string>>;

// The trace file, written event by event: {"traceEvents": [...], then what follows them}.
class TraceFile {
public:
    explicit TraceFile(std::ostream &out) : stream_(out, false), writer_(stream_)
    {
        writer_.StartObject();
        writer_.Key("traceEvents");
        writer_.StartArray();
    }

    void metadata(const char *name, Track thread, const Argument &argument)
    {
        begin(name, "M", thread);
        arguments({argument});
        writer_.EndObject();
    }

    void complete(const std::string &name, const char *category, Track thread, double start_ms, double end_ms,
                  std::initializer_list<Argument> args)
    {
        begin(name, "X", thread);
        text("cat", category);
        writer_.Key("ts");
        const std::int64_t start = nanoseconds_of(start_ms);
        write_time(writer_, start, TimeUnit::microseconds);
        writer_.Key("dur");
        write_time(writer_, nanoseconds_of(end_ms) - start, TimeUnit::microseconds);
        arguments(args);
        writer_.EndObject();
    }

    // A slice on its thread's track: the same as complete() gives, made as one piece, as there are
    // millions, with the fields every form gives a slice as its arguments; after a waking, `woken`,
    // and `waker`, the place in the threads of the one that did it, or none for elsewhere.
    void slice(Track thread, const model::Slice &slice, const SliceFields &fields, const model::Woken *woken,
               std::optional<std::size_t> waker)
    {
        const std::int64_t start = slice.start;
        event_ = "{\"name\":\"on processor ";
        append_number(event_, slice.processor);
        event_ += "\",\"ph\":\"X\",\"pid\":";
        append_number(event_, thread.process);
        event_ += ",\"tid\":";
        append_number(event_, thread.thread);
        event_ += ",\"cat\":\"slice\",\"ts\":";
        append_time(event_, start, TimeUnit::microseconds);
        event_ += ",\"dur\":";
        append_time(event_, slice.end - start, TimeUnit::microseconds);
        event_ += ",\"args\":{";
        fields.append(event_, slice, woken, waker);
        event_ += "}}";
        write_made(writer_, stream_, event_, rapidjson::kObjectType);
    }

    // A waking drawn as an arrow, as viewers draw a flow: from the waker's slice at the waking to
    // the slice it made the woken thread begin.
    void waking(Track waker, model::Nanoseconds woken, Track thread, model::Nanoseconds start)
    {
        ++flows_;
        for (const bool from : {true, false}) {
            begin("woke", from ? "s" : "f", from ? waker : thread);
            text("cat", "waking");
            number("id", flows_);
            if (!from) {
                text("bp", "e");
            }
            writer_.Key("ts");
            write_time(writer_, from ? woken : start, TimeUnit::microseconds);
            writer_.EndObject();
        }
    }

    // An instant on a thread's track.
    void instant(const char *name, const char *category, Track thread, double at_ms,
                 std::initializer_list<Argument> args)
    {
        begin(name, "i", thread);
        text("cat", category);
        text("s", "t");
        writer_.Key("ts");
        write_time(writer_, nanoseconds_of(at_ms), TimeUnit::microseconds);
        arguments(args);
        writer_.EndObject();
    }

    // Ends the events; what follows them is written by `rest`, then the file ends.
    template <typename Rest>
    void finish(Rest &&rest)
    {
        writer_.EndArray();
        rest(*this);
        writer_.EndObject();
        stream_.Put('\n');
    }

    void text(const char *key, const std::string &value)
    {
        writer_.Key(key);
        writer_.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    }
    void number(const char *key, std::int64_t value)
    {
        writer_.Key(key);
        writer_.Int64(value);
    }
    void truth(const char *key, bool value)
    {
        writer_.Key(key);
        writer_.Bool(value);
    }
    void begin_object(const char *key)
    {
        writer_.Key(key);
        writer_.StartObject();
    }
    void end_object() { writer_.EndObject(); }

private:
    void begin(const std::string &name, const char *kind, Track thread)
    {
        writer_.StartObject();
        text("name", name);
        text("ph", kind);
        number("pid", thread.process);
        number("tid", thread.thread);
    }

    void arguments(std::initializer_list<Argument> args)
    {
        begin_object("args");
        for (const auto &[key, value] : args) {
            if (const std::int64_t *count = std::get_if<std::int64_t>(&value)) {
                number(key, *count);
            } else {
                text(key, std::get<std::string>(value));
            }
        }
        end_object();
    }

    JsonStream stream_;
    CompactWriter writer_;
    std::string event_;
    std::int64_t flows_ = 0;
};

std::int64_t whole(std::uint64_t count)
{
    return static_cast<std::int64_t>(count);
}

// What follows the events: the run's facts, and the verdict where the exercise's profile applies.
void write_other_data(TraceFile &rest, const ShownRun &shown, const exercise::Account *account)
{
    const model::Run &run = shown.run;
    rest.text("displayTimeUnit", "ms");
    rest.begin_object("otherData");
    rest.text("command", process::command_line(run.command));
    rest.text("output", model::words_of(run.output));
    rest.number("exit_status", run.exit_status);
    const char *profile = profile_name(shown.profile);
    rest.text("profile", profile != nullptr ? profile : "");
    if (account != nullptr) {
        rest.truth("sound", account->sound());
    }
    rest.text("timeline_unavailable", run.timeline_unavailable);
    rest.text("cut_short", run.cut_short);
    rest.end_object();
}

// Whether `thread` held a processor at `at`, where a viewer's arrow can leave one of its slices: a
// waking in a gap where its records were lost, or on its way out past its timeline's end, has none.
bool on_a_processor_at(const model::ThreadFigures &thread, model::Nanoseconds at)
{
    if (!thread.timeline) {
        return false;
    }
    const model::Slices &slices = *thread.timeline;
    const auto after =
        std::upper_bound(slices.begin(), slices.end(), at,
                         [](model::Nanoseconds time, const model::Slice &slice) { return time < slice.start; });
    return after != slices.begin() && at <= std::prev(after)->end;
}

}  // namespace

void write_trace_events(const exercise::Account &account, const ShownRun &shown, std::ostream &out)
{
    const model::Run &run = shown.run;
    const bool exercise = shown.profile == Profile::exercise;
    const std::vector<NamedThread> &threads = shown.threads;
    const std::int64_t program_id = run.main_thread ? run.main_thread->process : 0;
    const Track transcript_track{program_id, beyond_every_thread_id};
    const Track gap_track{program_id, beyond_every_thread_id + 1};
    const auto track_of = [](const NamedThread &thread) { return Track{thread.figures->process, thread.figures->id}; };
    TraceFile file(out);
    // Each process by its program's name, as ps shows it.
    for (const model::ProcessRecord &process : run.processes) {
        const std::string program = process.command.empty() ? "" : process.command.front();
        file.metadata("process_name", {process.id, 0}, {"name", program.substr(program.rfind('/') + 1)});
    }
    const std::map<pid_t, std::size_t> places = places_by_id(threads);
    const SliceFields fields(shown, threads, SliceFields::Reasons::in_words, false);
    for (std::size_t at = 0; at < threads.size(); ++at) {
        const Track thread = track_of(threads[at]);
        // Viewers give a track its thread's id beside its name.
        file.metadata("thread_name", thread, {"name", exercise ? threads[at].name : threads[at].figures->name});
        file.metadata("thread_sort_index", thread, {"sort_index", static_cast<std::int64_t>(at) + 1});
        const model::ThreadFigures &figures = *threads[at].figures;
        if (!figures.timeline) {
            continue;
        }
        auto woken = figures.woken.begin();
        for (std::size_t slice = 0; slice < figures.timeline->size(); ++slice) {
            const model::Slice &made = (*figures.timeline)[slice];
            if (woken == figures.woken.end() || woken->slice != slice) {
                file.slice(thread, made, fields, nullptr, std::nullopt);
                continue;
            }
            const auto waker = places.find(woken->by);
            const bool by_a_thread = waker != places.end();
            file.slice(thread, made, fields, &*woken,
                       by_a_thread ? std::optional<std::size_t>(waker->second) : std::nullopt);
            if (by_a_thread && woken->at && on_a_processor_at(*threads[waker->second].figures, *woken->at)) {
                file.waking(track_of(threads[waker->second]), *woken->at, thread, made.start);
            }
            ++woken;
        }
    }
    if (exercise) {
        file.metadata("thread_name", transcript_track, {"name", std::string("transcript: turns by their arrival")});
        file.metadata("thread_sort_index", transcript_track, {"sort_index", whole(threads.size()) + 1});
    }
    // Where switch records were lost, on a track of its own: what a thread did there is not known, so
    // it is no slice of the thread's.
    bool any_gap = false;
    for (const NamedThread &thread : threads) {
        for (const model::RecordGap &gap : thread.figures->gaps) {
            file.complete(
                thread.name + ": not known", "gap", gap_track, gap.start_ms(), gap.end_ms(),
                {{"thread", thread.name}, {"tid", thread.figures->id}, {"records_lost", whole(gap.records_lost)}});
            any_gap = true;
        }
    }
    if (any_gap) {
        file.metadata("thread_name", gap_track, {"name", std::string("switch records lost")});
        file.metadata("thread_sort_index", gap_track, {"sort_index", whole(threads.size()) + 2});
    }
    if (!exercise) {
        file.finish([&](TraceFile &rest) { write_other_data(rest, shown, nullptr); });
        return;
    }

    if (run.main_thread) {
        const Track main_track = track_of(threads.front());
        if (const std::optional<Gap> &sleep = shown.sleep) {
            file.complete("sleep", "sleep", main_track, sleep->start_ms(), sleep->end_ms(), {});
        }
        for (std::size_t notice = 0; notice < account.notice_lines.size(); ++notice) {
            const std::uint64_t line = account.notice_lines[notice];
            if (const std::optional<double> arrived = arrival_ms(run, line)) {
                file.instant("Thread launched", "notice", main_track, *arrived,
                             {{"worker", whole(notice)}, {"line", whole(line)}});
            }
        }
    }
    for (const exercise::Turn &turn : account.turns) {
        const std::optional<double> first = arrival_ms(run, turn.first_line);
        const std::optional<double> last = arrival_ms(run, turn.last_line);
        if (!first || !last) {
            continue;
        }
        file.complete(format("worker %d: counters %d to %d", turn.worker, turn.first_counter, turn.last_counter),
                      "turn", transcript_track, *first, *last,
                      {{"worker", turn.worker},
                       {"lines", whole(turn.lines)},
                       {"first_line", whole(turn.first_line)},
                       {"last_line", whole(turn.last_line)}});
    }

    file.finish([&](TraceFile &rest) { write_other_data(rest, shown, &account); });
}

}  // namespace views
