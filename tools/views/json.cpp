// The account and the run as one JSON document, for scripts: written as it goes, so that every
// thread's timeline, millions of slices in a busy program, is never held as one document.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "critical_path.h"
#include "json_stream.h"
#include "schedule.h"
#include "timeline.h"

namespace views {
namespace {

template <typename Writer>
void key(Writer &writer, const char *name)
{
    writer.Key(name);
}

template <typename Writer>
void text(Writer &writer, const std::string &value)
{
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// A member of the object being written: its name, then its value.
template <typename Writer>
void field(Writer &writer, const char *name, double value)
{
    writer.Key(name);
    writer.Double(value);
}

template <typename Writer>
void field(Writer &writer, const char *name, std::uint64_t value)
{
    writer.Key(name);
    writer.Uint64(value);
}

template <typename Writer>
void field(Writer &writer, const char *name, int value)
{
    writer.Key(name);
    writer.Int(value);
}

template <typename Writer>
void field(Writer &writer, const char *name, bool value)
{
    writer.Key(name);
    writer.Bool(value);
}

template <typename Writer>
void field(Writer &writer, const char *name, const std::string &value)
{
    writer.Key(name);
    text(writer, value);
}

// A text given as a pointer would otherwise be taken for a truth value.
template <typename Writer>
void field(Writer &writer, const char *name, const char *value)
{
    writer.Key(name);
    writer.String(value);
}

// What a slice refers to: the run, with the reasons its end may have, and the program's threads by
// their kernel ids, for who woke one.
struct Words {
    const ShownRun &shown;
    std::map<pid_t, std::size_t> places;  // in threads, as the page's lanes
    JsonStream *stream = nullptr;         // where each slice's line goes, for scripts
    SliceFields fields;
};

Words words_of(const ShownRun &shown, bool with_stacks, JsonStream *stream = nullptr)
{
    SliceFields fields(shown, shown.threads, SliceFields::Reasons::by_id, with_stacks);
    return {shown, places_by_id(shown.threads), stream, std::move(fields)};
}

// How a thread's timeline is written: not at all (a worker's kernel figures, which have theirs in
// run.threads), slice by slice for scripts, or packed for the page.
enum class TimelineForm { none, slices, packed };

// Numbers in LEB128 (seven bits a byte, low first, the top bit saying more follow), for the page.
void put_number(std::string &bytes, std::uint64_t number)
{
    while (number >= 0x80) {
        bytes += static_cast<char>(0x80 | (number & 0x7f));
        number >>= 7;
    }
    bytes += static_cast<char>(number);
}

std::string base64_of(const std::string &bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t here = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t byte = 0; byte < 3; ++byte) {
            group = group << 8 | (byte < here ? static_cast<unsigned char>(bytes[at + byte]) : 0u);
        }
        for (std::size_t digit = 0; digit < 4; ++digit) {
            text += digit <= here ? digits[group >> (18 - 6 * digit) & 0x3f] : '=';
        }
    }
    return text;
}

// The page's form of a timeline, a few bytes a slice: for each, four numbers: in nanoseconds, from
// the end of the slice before (or the run's start) to its start, and its length; its kind: its
// processor times six, plus how it ended (its place in run.slice_ends) times two, plus one where
// the thread was kept waiting to run before it (a delay, which runs from the slice before's end
// after a preemption, and from the waking after a wait, as the wakings give it); and why it ended,
// as its number in run.reasons, each reason there once by its words (0 where it is not known); all
// of it in base64. A timeline's slices are in time order, none overlapping the next, so none of the
// numbers is negative.
std::string packed_timeline(const model::ThreadFigures &figures, const std::vector<std::uint16_t> &named_reason_of)
{
    constexpr std::uint64_t delay_kinds = 2;
    constexpr std::uint64_t kinds_per_processor = model::kinds_of<model::SliceEnd> * delay_kinds;
    const model::Slices &slices = *figures.timeline;
    std::vector<bool> delayed(slices.size());
    model::for_each_delay(figures, [&](const model::Delay &delay) { delayed[delay.slice] = true; });
    std::string bytes;
    std::int64_t previous_end = 0;
    for (std::size_t at = 0; at < slices.size(); ++at) {
        const model::Slice &slice = slices[at];
        put_number(bytes, static_cast<std::uint64_t>(slice.start - previous_end));
        put_number(bytes, static_cast<std::uint64_t>(slice.end - slice.start));
        put_number(bytes, static_cast<std::uint64_t>(slice.processor) * kinds_per_processor +
                              static_cast<std::uint64_t>(slice.ended_by) * delay_kinds + (delayed[at] ? 1 : 0));
        put_number(bytes, named_reason_of[slice.reason]);
        previous_end = slice.end;
    }
    return base64_of(bytes);
}

// The page's form of who woke a thread: for each slice after a wait, three numbers: how many
// slices on from the one before it that has a waker; the waker's lane, from 1 (0 for elsewhere);
// and in nanoseconds from the waking to the slice's start, plus one (0 where it is not known); in
// base64. A waking comes before the slice it starts, so none is negative.
std::string packed_wakings(const model::ThreadFigures &figures, const std::map<pid_t, std::size_t> &lanes)
{
    std::string bytes;
    std::size_t previous = 0;
    for (const model::Woken &woken : figures.woken) {
        put_number(bytes, woken.slice - previous);
        const auto waker = lanes.find(woken.by);
        put_number(bytes, waker == lanes.end() ? 0 : waker->second + 1);
        const std::int64_t start = (*figures.timeline)[woken.slice].start;
        put_number(bytes, woken.at ? static_cast<std::uint64_t>(start - *woken.at) + 1 : 0);
        previous = woken.slice;
    }
    return base64_of(bytes);
}

// Another task of the machine's, as the tool names it: its process's name and ids, its own name.
template <typename Writer>
void write_task(Writer &writer, const capture::OtherTask &task)
{
    field(writer, "process", task.process_name.c_str());
    field(writer, "pid", task.process);
    field(writer, "tid", task.thread);
    field(writer, "name", task.name.c_str());
    field(writer, "kernel_thread", task.kernel_thread);
}

// Where the other tasks were recorded: who held the thread's processor while it was ready to run,
// and who woke it from outside the program. Empty where only the program's threads' own events were.
template <typename Writer>
void write_other_tasks(Writer &writer, const model::ThreadFigures &figures)
{
    key(writer, "kept_waiting_by");
    writer.StartArray();
    for (const model::KeptWaiting &kept : figures.kept_waiting_by) {
        writer.StartObject();
        write_task(writer, kept.by);
        key(writer, "ms");
        write_time(writer, kept.time, TimeUnit::milliseconds);
        field(writer, "times", kept.times);
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "woken_from_outside");
    writer.StartArray();
    for (const model::OutsideWaker &waker : figures.woken_from_outside) {
        writer.StartObject();
        if (waker.by) {
            write_task(writer, *waker.by);
        } else {
            field(writer, "interrupt_on", waker.interrupt_on);
        }
        field(writer, "times", waker.times);
        writer.EndObject();
    }
    writer.EndArray();
}

// Where every processor was recorded: the other tasks, for the page each with the name the forms
// give it, and their slices on the processors that ran the program's threads, each as its start,
// its end, its processor and its task's place in other_tasks.
template <typename Writer>
void write_other_slices(Writer &writer, const model::Run &run, TimelineForm form)
{
    key(writer, "other_tasks");
    writer.StartArray();
    for (const capture::OtherTask &task : run.other_tasks) {
        writer.StartObject();
        write_task(writer, task);
        if (form == TimelineForm::packed) {
            field(writer, "shown", task_named(task));
        }
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "other_slices");
    writer.StartArray();
    for (const model::OtherTaskSlice &slice : run.other_slices) {
        writer.StartArray();
        write_time(writer, slice.start, TimeUnit::milliseconds);
        write_time(writer, slice.end, TimeUnit::milliseconds);
        writer.Int(slice.processor);
        writer.Uint64(slice.task);
        writer.EndArray();
    }
    writer.EndArray();
}

// How long the thread waited to run once ready: `source` says what they were counted from, and
// `uncounted` how many waits had a waking from outside the program, which was not recorded.
template <typename Writer>
void write_delays(Writer &writer, const model::DelaySummary &delays)
{
    writer.StartObject();
    field(writer, "source", delays.counted == model::DelaysCounted::wakings ? "wakings" : "preemptions");
    field(writer, "count", delays.count);
    const std::pair<const char *, model::Nanoseconds> times[] = {{"mean_ms", delays.mean()},
                                                                 {"p50_ms", delays.median},
                                                                 {"p99_ms", delays.p99},
                                                                 {"max_ms", delays.largest},
                                                                 {"max_at_ms", delays.largest_from}};
    for (const auto &[name, time] : times) {
        key(writer, name);
        if (delays.count == 0) {
            writer.Null();
        } else {
            write_time(writer, time, TimeUnit::milliseconds);
        }
    }
    field(writer, "uncounted", delays.uncounted);
    writer.EndObject();
}

// A thread's figures from the kernel, after its name and ids and, where it is one of run.threads,
// its part in the exercise (its role and the worker it is taken for), with its timeline in `form`
// and where switch records were lost in it.
template <typename Writer>
void write_figures(Writer &writer, const model::ThreadFigures &figures, TimelineForm form, const Words &words,
                   const NamedThread *named = nullptr)
{
    writer.StartObject();
    field(writer, "name", figures.name);
    field(writer, "tid", figures.id);
    field(writer, "process", figures.process);
    // Each name it took, where its switches were recorded, the last of them its name: one it gave
    // itself, or its program's at an exec.
    key(writer, "renamed");
    writer.StartArray();
    for (const model::NameTaken &taken : figures.renamed) {
        writer.StartObject();
        key(writer, "at_ms");
        write_time(writer, taken.at, TimeUnit::milliseconds);
        field(writer, "name", taken.name);
        key(writer, "exec");
        writer.Bool(taken.exec);
        writer.EndObject();
    }
    writer.EndArray();
    if (named != nullptr) {
        key(writer, "role");
        if (words.shown.profile == Profile::exercise) {
            text(writer, named->name);
        } else {
            writer.Null();
        }
        key(writer, "worker");
        named->worker ? writer.Uint64(*named->worker) : writer.Null();
    }
    field(writer, "cpu_ms", figures.cpu_ms);
    field(writer, "waiting_ms", figures.waiting_ms);
    field(writer, "slices", figures.slices);
    field(writer, "voluntary_switches", figures.voluntary_switches);
    field(writer, "involuntary_switches", figures.involuntary_switches);
    key(writer, "processors");
    writer.StartArray();
    for (int processor : figures.processors) {
        writer.Int(processor);
    }
    writer.EndArray();
    field(writer, "last_processor", figures.last_processor);
    field(writer, "ended_on_its_own", figures.ended_on_its_own);
    field(writer, "left_running", figures.left_running);
    field(writer, "slices_before_timeline", figures.slices_before_timeline);
    field(writer, "cpu_ms_before_timeline", figures.cpu_ms_before_timeline);
    if (form == TimelineForm::none) {
        writer.EndObject();
        return;
    }
    key(writer, "migrations");
    figures.migrations ? writer.Uint64(*figures.migrations) : writer.Null();
    key(writer, "delays");
    if (figures.delays) {
        write_delays(writer, *figures.delays);
    } else {
        writer.Null();
    }
    write_other_tasks(writer, figures);
    key(writer, form == TimelineForm::slices ? "timeline" : "packed_timeline");
    if (!figures.timeline) {
        writer.Null();
    } else if (form == TimelineForm::packed) {
        text(writer, packed_timeline(figures, words.shown.named_reason_of));
        if (!figures.woken.empty()) {
            field(writer, "packed_wakings", packed_wakings(figures, words.places));
        }
    } else {
        // Each slice on a line of its own, made whole and put straight into the stream: millions of them,
        // at a sixth of the size set out in full.
        writer.StartArray();
        std::string line;
        auto woken = figures.woken.begin();
        for (std::size_t at = 0; at < figures.timeline->size(); ++at) {
            const model::Slice &slice = (*figures.timeline)[at];
            line = "{\"start_ms\":";
            append_time(line, slice.start, TimeUnit::milliseconds);
            line += ",\"end_ms\":";
            append_time(line, slice.end, TimeUnit::milliseconds);
            line += ',';
            const bool after_a_waking = woken != figures.woken.end() && woken->slice == at;
            const auto waker = after_a_waking ? words.places.find(woken->by) : words.places.end();
            words.fields.append(line, slice, after_a_waking ? &*woken : nullptr,
                                waker != words.places.end() ? std::optional<std::size_t>(waker->second) : std::nullopt);
            woken += after_a_waking ? 1 : 0;
            line += '}';
            write_made(writer, *words.stream, line, rapidjson::kObjectType);
        }
        writer.EndArray();
    }
    // Where switch records were lost, in place of the slices they may hide.
    key(writer, "gaps");
    writer.StartArray();
    for (const model::RecordGap &gap : figures.gaps) {
        writer.StartObject();
        key(writer, "start_ms");
        write_time(writer, gap.start, TimeUnit::milliseconds);
        key(writer, "end_ms");
        write_time(writer, gap.end, TimeUnit::milliseconds);
        field(writer, "records_lost", gap.records_lost);
        writer.EndObject();
    }
    writer.EndArray();
    // Where it was found waiting, longest first, by the site's number in run.wait_sites; and each
    // wait of its timeline that was sampled, by the slice it follows (null: before its first).
    key(writer, "wait_sites");
    writer.StartArray();
    for (const model::SiteTime &site : figures.wait_sites) {
        writer.StartObject();
        field(writer, "site", static_cast<std::uint64_t>(site.site));
        field(writer, "samples", site.samples);
        key(writer, "ms");
        write_time(writer, site.time, TimeUnit::milliseconds);
        key(writer, "on_the_path_ms");
        write_time(writer, site.on_the_path, TimeUnit::milliseconds);
        key(writer, "idle_ms");
        write_time(writer, site.idle, TimeUnit::milliseconds);
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "sampled_waits");
    writer.StartArray();
    for (const model::SampledWait &wait : figures.sampled_waits) {
        writer.StartObject();
        key(writer, "after_slice");
        wait.after_slice ? writer.Uint64(*wait.after_slice) : writer.Null();
        field(writer, "site", static_cast<std::uint64_t>(wait.site));
        key(writer, "held_by");
        wait.held_by != 0 ? writer.Int(wait.held_by) : writer.Null();
        writer.EndObject();
    }
    writer.EndArray();
    // Where it has no timeline, its processor time between each look and the next: from, to, ran.
    key(writer, "sampled_processor_time");
    writer.StartArray();
    for (const model::SampledStep &step : figures.sampled_processor_time) {
        writer.StartArray();
        write_time(writer, step.from, TimeUnit::milliseconds);
        write_time(writer, step.to, TimeUnit::milliseconds);
        write_time(writer, step.ran, TimeUnit::milliseconds);
        writer.EndArray();
    }
    writer.EndArray();
    writer.EndObject();
}

// Who held a lock, by thread, in how many samples, and at which wait site of its own (null: it was
// running).
template <typename Writer>
void write_holders(Writer &writer, const std::vector<model::LockHolder> &holders)
{
    key(writer, "holders");
    writer.StartArray();
    for (const model::LockHolder &holder : holders) {
        writer.StartObject();
        field(writer, "thread", holder.thread);
        field(writer, "samples", holder.samples);
        key(writer, "site");
        holder.site ? writer.Uint64(*holder.site) : writer.Null();
        writer.EndObject();
    }
    writer.EndArray();
}

// The locks waited on, each by its number, longest waited for first; and the deadlocks, each a cycle
// of threads, each waiting at a site for a lock the next held.
template <typename Writer>
void write_locks(Writer &writer, const model::Run &run)
{
    key(writer, "locks");
    writer.StartArray();
    for (std::size_t id = 0; id < run.locks.size(); ++id) {
        const model::Lock &lock = run.locks[id];
        writer.StartObject();
        field(writer, "id", static_cast<std::uint64_t>(id));
        field(writer, "process", lock.process);
        field(writer, "address", format("0x%llx", static_cast<unsigned long long>(lock.address)));
        field(writer, "kind", model::id_of(lock.kind));
        field(writer, "name", lock.name);
        field(writer, "module", lock.module);
        field(writer, "waits", lock.waits);
        field(writer, "samples", lock.samples);
        key(writer, "ms");
        write_time(writer, lock.total, TimeUnit::milliseconds);
        key(writer, "longest_ms");
        write_time(writer, lock.longest, TimeUnit::milliseconds);
        key(writer, "waiters");
        writer.StartArray();
        for (const pid_t waiter : lock.waiters) {
            writer.Int(waiter);
        }
        writer.EndArray();
        write_holders(writer, lock.holders);
        key(writer, "holder_unknown");
        writer.StartObject();
        for (const auto &[why, samples] : lock.holder_unknown) {
            field(writer, model::id_of(why), samples);
        }
        writer.EndObject();
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "deadlocks");
    writer.StartArray();
    for (const model::Deadlock &deadlock : run.deadlocks) {
        writer.StartObject();
        key(writer, "from_ms");
        write_time(writer, deadlock.from, TimeUnit::milliseconds);
        key(writer, "to_ms");
        write_time(writer, deadlock.to, TimeUnit::milliseconds);
        field(writer, "looks", deadlock.looks);
        key(writer, "cycle");
        writer.StartArray();
        for (const model::DeadlockStep &step : deadlock.cycle) {
            writer.StartObject();
            field(writer, "thread", step.thread);
            field(writer, "lock", static_cast<std::uint64_t>(step.lock));
            field(writer, "site", static_cast<std::uint64_t>(step.site));
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndArray();
}

// Where the waiting threads were found, each site by its number, its frames innermost first; for
// the page, each with its place and each frame as the text shows them.
template <typename Writer>
void write_wait_sites(Writer &writer, const model::Run &run, TimelineForm form)
{
    key(writer, "wait_sites_unavailable");
    run.wait_sites_unavailable.empty() ? writer.Null() : writer.String(run.wait_sites_unavailable.c_str());
    key(writer, "wait_sample_interval_ms");
    write_time(writer, run.wait_sample_interval, TimeUnit::milliseconds);
    field(writer, "wait_samples_thrown_away", run.wait_samples_thrown_away);
    key(writer, "wait_sites");
    writer.StartArray();
    for (std::size_t id = 0; id < run.wait_sites.size(); ++id) {
        const model::WaitSite &site = run.wait_sites[id];
        writer.StartObject();
        field(writer, "id", static_cast<std::uint64_t>(id));
        field(writer, "reason", model::id_of(site.reason));
        field(writer, "syscall", site.syscall);
        field(writer, "kernel_function", site.kernel_function);
        field(writer, "target", site.target);
        key(writer, "peer");
        site.peer != 0 ? writer.Int(site.peer) : writer.Null();
        key(writer, "own_frame");
        site.own_frame ? writer.Uint64(*site.own_frame) : writer.Null();
        key(writer, "lock");
        site.lock ? writer.Uint64(*site.lock) : writer.Null();
        write_holders(writer, site.holders);
        if (form == TimelineForm::packed) {
            field(writer, "place", place_of(site));
            field(writer, "reason_shown", model::words_of(site.reason));
        }
        key(writer, "frames");
        writer.StartArray();
        for (const capture::Frame &frame : site.frames) {
            writer.StartObject();
            field(writer, "function", frame.function);
            field(writer, "module", frame.module);
            field(writer, "file", frame.file);
            field(writer, "line", frame.line);
            if (form == TimelineForm::packed) {
                field(writer, "shown", frame_shown(frame));
            }
            writer.EndObject();
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.EndArray();
}

// The critical path: its length, where it stops short, each thread's share, and its segments in
// time order, for scripts each on a line of its own, by its reason's id; for the page packed as its
// timelines are: for each, from the end of the one before (or the run's start) to its start, its
// length, its thread's place among the lanes, its state's place in run.path_states, and its
// reason's number in run.reasons.
template <typename Writer>
void write_critical_path(Writer &writer, const Words &words, TimelineForm form)
{
    const model::Run &run = words.shown.run;
    key(writer, "critical_path");
    if (!run.critical_path || form == TimelineForm::none) {
        writer.Null();
        return;
    }
    const model::CriticalPath &path = *run.critical_path;
    const std::vector<model::PathShare> &shares = words.shown.path_shares;
    writer.StartObject();
    key(writer, "ms");
    write_time(writer, words.shown.path_whole.total(), TimeUnit::milliseconds);
    field(writer, "steps_from_samples", path.steps_from_samples);
    key(writer, "incomplete");
    if (path.incomplete) {
        writer.StartObject();
        field(writer, "tid", path.incomplete->thread);
        key(writer, "at_ms");
        write_time(writer, path.incomplete->at, TimeUnit::milliseconds);
        field(writer, "why", model::id_of(path.incomplete->why));
        writer.EndObject();
    } else {
        writer.Null();
    }
    key(writer, "shares");
    writer.StartArray();
    for (const model::PathShare &share : shares) {
        writer.StartObject();
        field(writer, "tid", share.thread);
        key(writer, "ms");
        write_time(writer, share.total(), TimeUnit::milliseconds);
        key(writer, "running_ms");
        write_time(writer, share.running, TimeUnit::milliseconds);
        key(writer, "ready_ms");
        write_time(writer, share.ready, TimeUnit::milliseconds);
        key(writer, "waiting_ms");
        write_time(writer, share.waiting, TimeUnit::milliseconds);
        writer.EndObject();
    }
    writer.EndArray();
    if (form == TimelineForm::packed) {
        std::string bytes;
        model::Nanoseconds after = 0;
        for (const model::PathSegment &segment : path.segments) {
            put_number(bytes, static_cast<std::uint64_t>(segment.from - after));
            put_number(bytes, static_cast<std::uint64_t>(segment.length()));
            put_number(bytes, words.places.at(segment.thread));
            put_number(bytes, static_cast<std::uint64_t>(segment.state));
            put_number(bytes, words.shown.named_reason_of[segment.reason]);
            after = segment.to;
        }
        field(writer, "packed_segments", base64_of(bytes));
        writer.EndObject();
        return;
    }
    key(writer, "segments");
    writer.StartArray();
    std::string line;
    for (const model::PathSegment &segment : path.segments) {
        line = "{\"tid\":";
        append_number(line, segment.thread);
        line += ",\"state\":\"";
        line += model::id_of(segment.state);
        line += "\",\"from_ms\":";
        append_time(line, segment.from, TimeUnit::milliseconds);
        line += ",\"to_ms\":";
        append_time(line, segment.to, TimeUnit::milliseconds);
        const model::SliceReason &reason = run.reasons[segment.reason];
        line += ",\"reason\":";
        if (segment.reason == 0) {
            line += "null";
        } else {
            append_json_string(line, model::id_of(reason.why));
        }
        if (!reason.function.empty()) {
            line += ",\"function\":";
            append_json_string(line, reason.function);
        }
        if (segment.from_samples) {
            line += ",\"from_samples\":true";
        }
        line += '}';
        write_made(writer, *words.stream, line, rapidjson::kObjectType);
    }
    writer.EndArray();
    writer.EndObject();
}

// The reasons the slices name, each once, which the page's packed slices refer to by number, and
// the kernel's stacks they were read from.
template <typename Writer>
void write_reasons(Writer &writer, const ShownRun &shown, TimelineForm form, bool with_stacks)
{
    // Number 0 is none.
    if (form != TimelineForm::none) {
        key(writer, "reasons");
        writer.StartArray();
        writer.Null();
        for (std::size_t number = 1; number < shown.named_reasons.size(); ++number) {
            const model::SliceReason &reason = shown.named_reasons[number];
            writer.StartObject();
            if (form == TimelineForm::slices) {
                field(writer, "id", model::id_of(reason.why));
            }
            field(writer, "name", reason_words(reason.why, shown.profile));
            field(writer, "function", reason.function);
            writer.EndObject();
        }
        writer.EndArray();
    }
    // The kernel's stacks the slices refer to by number, innermost frame first.
    if (with_stacks) {
        key(writer, "stacks");
        writer.StartArray();
        for (const std::vector<std::string> &stack : shown.run.stacks) {
            writer.StartArray();
            for (const std::string &function : stack) {
                text(writer, function);
            }
            writer.EndArray();
        }
        writer.EndArray();
    }
}

template <typename Writer>
void write_run(Writer &writer, const ShownRun &shown, TimelineForm form, bool with_stacks, JsonStream *stream)
{
    const model::Run &run = shown.run;
    const bool traced = run.tracing_unavailable.empty();
    const Words words = words_of(shown, with_stacks, stream);
    writer.StartObject();
    field(writer, "program", run.command.front());
    key(writer, "arguments");
    writer.StartArray();
    for (std::size_t word = 1; word < run.command.size(); ++word) {
        text(writer, run.command[word]);
    }
    writer.EndArray();
    // A process attached to writes where it always did, and may be left running.
    field(writer, "attached", run.attached);
    key(writer, "output");
    if (run.attached) {
        writer.Null();
    } else {
        text(writer, model::id_of(run.output));
    }
    key(writer, "exit_status");
    if (run.attached && !run.processes.front().exit_status) {
        writer.Null();
    } else {
        writer.Int(run.exit_status);
    }
    key(writer, "signal");
    run.ended_by_signal.empty() ? static_cast<void>(writer.Null()) : text(writer, run.ended_by_signal);
    field(writer, "wall_ms", run.wall_ms);
    // The moment every time here counts from, as other tools' traces on CLOCK_MONOTONIC give it.
    field(writer, "start_monotonic_ns", run.start_ns);
    key(writer, "cut_short");
    run.cut_short.empty() ? writer.Null() : writer.String(run.cut_short.c_str());
    key(writer, "process");
    writer.StartObject();
    field(writer, "user_ms", run.process.user_ms);
    field(writer, "system_ms", run.process.system_ms);
    field(writer, "voluntary_switches", run.process.voluntary_switches);
    field(writer, "involuntary_switches", run.process.involuntary_switches);
    field(writer, "with_children_waited_for", run.processes.size() > 1);
    writer.EndObject();
    // Every process of the run, the program first; each thread names its own.
    key(writer, "processes");
    writer.StartArray();
    for (const model::ProcessRecord &process : run.processes) {
        writer.StartObject();
        field(writer, "id", process.id);
        field(writer, "parent", process.parent);
        key(writer, "command");
        writer.StartArray();
        for (const std::string &word : process.command) {
            text(writer, word);
        }
        writer.EndArray();
        key(writer, "exit_status");
        process.exit_status ? writer.Int(*process.exit_status) : writer.Null();
        key(writer, "signal");
        process.ended_by_signal.empty() ? static_cast<void>(writer.Null()) : text(writer, process.ended_by_signal);
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "main_thread");
    if (traced && run.main_thread) {
        write_figures(writer, *run.main_thread, form, words, &words.shown.threads.front());
    } else {
        writer.Null();
    }
    key(writer, "threads");
    writer.StartArray();
    if (traced) {
        for (const NamedThread &thread : words.shown.threads) {
            if (run.main_thread && thread.figures == &*run.main_thread) {
                continue;
            }
            write_figures(writer, *thread.figures, form, words, &thread);
        }
    }
    writer.EndArray();
    key(writer, "tracing_unavailable");
    traced ? writer.Null() : writer.String(run.tracing_unavailable.c_str());
    key(writer, "timeline_unavailable");
    run.timeline_unavailable.empty() ? writer.Null() : writer.String(run.timeline_unavailable.c_str());
    field(writer, "lost_switch_records", run.lost_switch_records);
    // How a packed slice's kind names how it ended, by its place in this list.
    if (form == TimelineForm::packed) {
        key(writer, "slice_ends");
        writer.StartArray();
        for (const model::Name<model::SliceEnd> &end : model::slice_end_names) {
            writer.String(end.id);
        }
        writer.EndArray();
        key(writer, "path_states");
        writer.StartArray();
        for (const model::Name<model::PathState> &state : model::path_state_names) {
            writer.String(state.id);
        }
        writer.EndArray();
    }
    // When each piece of the output came, and the lines whose end had then come, for the forms read
    // back from this one; the page has its own.
    if (form == TimelineForm::slices) {
        key(writer, "arrivals");
        writer.StartArray();
        for (const model::Arrival &arrival : run.arrivals) {
            writer.StartArray();
            writer.Double(arrival.ms);
            writer.Uint64(arrival.lines);
            writer.EndArray();
        }
        writer.EndArray();
    }
    // What each processor gave the program's threads, from their timelines.
    key(writer, "processors");
    writer.StartArray();
    for (const model::ProcessorShare &share : run.processors) {
        writer.StartObject();
        field(writer, "processor", share.processor);
        key(writer, "ms");
        write_time(writer, share.time, TimeUnit::milliseconds);
        field(writer, "slices", share.slices);
        writer.EndObject();
    }
    writer.EndArray();
    key(writer, "reasons_unavailable");
    run.reasons_unavailable.empty() ? writer.Null() : writer.String(run.reasons_unavailable.c_str());
    field(writer, "reasons_from_wait_sites", run.reasons_from_wait_sites);
    key(writer, "wakers_unavailable");
    run.wakers_unavailable.empty() ? writer.Null() : writer.String(run.wakers_unavailable.c_str());
    field(writer, "recording", run.every_processor_recorded ? every_processor_recording : program_recording);
    key(writer, "every_processor_unavailable");
    run.every_processor_unavailable.empty() ? writer.Null() : writer.String(run.every_processor_unavailable.c_str());
    field(writer, "recorded_by", run.recorded_by_bpf ? recorded_by_bpf_program : recorded_by_perf_events);
    key(writer, "stacks_taken_by");
    if (!run.reasons_unavailable.empty()) {
        writer.Null();
    } else {
        writer.String(run.recorded_by_bpf ? stacks_by_bpf : stacks_by_samples);
    }
    write_reasons(writer, shown, form, with_stacks);
    write_critical_path(writer, words, form);
    if (form != TimelineForm::none) {
        write_wait_sites(writer, run, form);
        write_locks(writer, run);
        write_other_slices(writer, run, form);
    }
    writer.EndObject();
}

}  // namespace

namespace {

// The account, made whole: it is small.
nlohmann::ordered_json to_json(const exercise::Account &account, TurnLimit turns)
{
    nlohmann::ordered_json document;
    document["sound"] = account.sound();
    document["problem_count"] = account.problem_count;
    document["problems"] = nlohmann::ordered_json::array();
    for (const exercise::Problem &problem : account.problems) {
        nlohmann::ordered_json entry;
        entry["line"] = problem.line;
        entry["kind"] = exercise::problem_name(problem.kind);
        entry["description"] = exercise::describe(problem);
        if (!problem.text.empty()) {
            entry["text"] = problem.text;
        }
        if (problem.worker >= 0 || problem.kind == exercise::ProblemKind::index_out_of_range) {
            entry["worker"] = problem.worker;
        }
        if (problem.kind == exercise::ProblemKind::counter_skipped ||
            problem.kind == exercise::ProblemKind::counter_repeated) {
            entry["expected"] = problem.expected;
            entry["found"] = problem.found;
        }
        document["problems"].push_back(entry);
    }

    document["workers"] = nlohmann::ordered_json::array();
    for (std::size_t index = 0; index < account.workers.size(); ++index) {
        const exercise::WorkerSummary &worker = account.workers[index];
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
        entry["notices_before_first_line"] = worker.notices_before_first_line;
        document["workers"].push_back(entry);
    }

    document["totals"] = {
        {"lines", account.lines}, {"launch_notices", account.notices}, {"switches", account.switches}};
    document["notice_lines"] = account.notice_lines;
    document["turn_count"] = account.turns.size();
    document["turns"] = nlohmann::ordered_json::array();
    const std::size_t listed = turns_listed(account, turns);
    for (std::size_t turn = 0; turn < listed; ++turn) {
        const exercise::Turn &shown = account.turns[turn];
        document["turns"].push_back({{"worker", shown.worker},
                                     {"first_counter", shown.first_counter},
                                     {"last_counter", shown.last_counter},
                                     {"lines", shown.lines},
                                     {"first_line", shown.first_line},
                                     {"last_line", shown.last_line}});
    }
    return document;
}

// The account of the transcript, key by key into the document being written; each worker with its
// kernel figures where there is a run.
template <typename Writer>
void write_account(Writer &writer, const exercise::Account &account, const ShownRun *run, TurnLimit turns,
                   bool with_stacks)
{
    nlohmann::ordered_json document = to_json(account, turns);
    if (run != nullptr) {
        for (nlohmann::ordered_json &turn : document["turns"]) {
            const auto first = arrival_ms(run->run, turn["first_line"].get<std::uint64_t>());
            const auto last = arrival_ms(run->run, turn["last_line"].get<std::uint64_t>());
            turn["first_arrival_ms"] = first ? nlohmann::ordered_json(*first) : nlohmann::ordered_json(nullptr);
            turn["last_arrival_ms"] = last ? nlohmann::ordered_json(*last) : nlohmann::ordered_json(nullptr);
        }
    }
    for (const auto &[name, value] : document.items()) {
        writer.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        if (name != "workers" || run == nullptr) {
            write_value(writer, value);
            continue;
        }
        const bool traced = run->run.tracing_unavailable.empty();
        const Words words = words_of(*run, with_stacks);
        writer.StartArray();
        for (std::size_t worker = 0; worker < value.size(); ++worker) {
            writer.StartObject();
            for (const auto &[field, member] : value[worker].items()) {
                writer.Key(field.data(), static_cast<rapidjson::SizeType>(field.size()));
                write_value(writer, member);
            }
            key(writer, "kernel");
            const model::ThreadFigures *figures = traced ? kernel_figures(run->threads, worker) : nullptr;
            // Its timeline is among run.threads, by its tid, and written there alone.
            if (figures != nullptr) {
                write_figures(writer, *figures, TimelineForm::none, words);
            } else {
                writer.Null();
            }
            writer.EndObject();
        }
        writer.EndArray();
    }
}

// What the program wrote, as any program's output is told: its size, whether it is text, and when
// it came.
template <typename Writer>
void write_output(Writer &writer, const ShownRun &shown)
{
    const std::vector<model::Arrival> &arrivals = shown.run.arrivals;
    writer.StartObject();
    field(writer, "bytes", shown.output.bytes());
    field(writer, "lines", arrivals.empty() ? std::uint64_t{0} : arrivals.back().lines);
    field(writer, "binary", shown.output.binary());
    key(writer, "first_ms");
    arrivals.empty() ? writer.Null() : writer.Double(arrivals.front().ms);
    key(writer, "last_ms");
    arrivals.empty() ? writer.Null() : writer.Double(arrivals.back().ms);
    // Its first lines, as the page shows them; none where it is binary.
    key(writer, "head_lines");
    writer.StartArray();
    for (const std::string &line : lines_of(shown.head)) {
        text(writer, line);
    }
    writer.EndArray();
    writer.EndObject();
}

// The run's profile and output, then the account where the exercise's profile applies (or where
// there is no run, only a transcript), then the run where there is one: each worker's kernel
// figures and each listed turn's arrival, and every thread's timeline in `form`, once, among
// run.threads. Then the keys `more` writes.
template <typename Writer>
void write_document(Writer &writer, const exercise::Account &account, const ShownRun *run, TurnLimit turns,
                    TimelineForm form, bool with_stacks, const std::function<void(Writer &)> &more,
                    JsonStream *stream = nullptr)
{
    writer.StartObject();
    if (run != nullptr) {
        // What --from reads back: a document of another version is refused.
        field(writer, "format_version", json_format_version);
        key(writer, "profile");
        const char *profile = profile_name(run->profile);
        profile != nullptr ? writer.String(profile) : writer.Null();
        key(writer, "output");
        write_output(writer, *run);
    }
    if (run == nullptr || run->profile == Profile::exercise) {
        write_account(writer, account, run, turns, with_stacks);
    }
    if (run != nullptr) {
        key(writer, "run");
        write_run(writer, *run, form, with_stacks, stream);
    }
    if (more) {
        more(writer);
    }
    writer.EndObject();
}

}  // namespace

void write_json(const exercise::Account &account, const ShownRun *run, TurnLimit turns, bool with_stacks,
                std::ostream &out)
{
    JsonStream stream(out, false);
    rapidjson::PrettyWriter<JsonStream> writer(stream);
    writer.SetIndent(' ', 2);
    write_document<rapidjson::PrettyWriter<JsonStream>>(writer, account, run, turns, TimelineForm::slices, with_stacks,
                                                        nullptr, &stream);
    stream.Put('\n');
}

void write_page_data(const exercise::Account &account, const ShownRun &run, CompactWriter &writer,
                     const std::function<void(CompactWriter &)> &more)
{
    write_document(writer, account, &run, TurnLimit(), TimelineForm::packed, false, more);
}

}  // namespace views
