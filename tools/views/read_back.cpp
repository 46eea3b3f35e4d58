#include "read_back.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "json_stream.h"
#include "schedule.h"
#include "timeline.h"

namespace views {
namespace {

using nlohmann::json;

// A value of the document as `Value`, refused where it is not one: for a whole type, a whole number
// in its range (converting one out of range would be undefined), and for a double, any number.
template <typename Value>
Value value_of(const json &value)
{
    if constexpr (std::is_integral_v<Value> && !std::is_same_v<Value, bool>) {
        using Limits = std::numeric_limits<Value>;
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max())) {
                return static_cast<Value>(value.get<std::uint64_t>());
            }
        } else if (value.is_number_integer()) {
            const auto whole = value.get<std::int64_t>();
            if (whole >= static_cast<std::int64_t>(Limits::min()) &&
                (whole < 0 || static_cast<std::uint64_t>(whole) <= static_cast<std::uint64_t>(Limits::max()))) {
                return static_cast<Value>(whole);
            }
        }
        throw std::invalid_argument(value.dump() + " is not a whole number it can be");
    } else {
        return value.get<Value>();
    }
}

// Each value of an array.
template <typename Value>
std::vector<Value> values_of(const json &values)
{
    std::vector<Value> made;
    for (const json &value : values) {
        made.push_back(value_of<Value>(value));
    }
    return made;
}

// A field that may be null: its value, or `otherwise`.
template <typename Value>
Value or_else(const json &field, Value otherwise)
{
    return field.is_null() ? otherwise : value_of<Value>(field);
}

// A field that may be missing: its value, or `otherwise`.
template <typename Value>
Value field_or(const json &object, const char *name, Value otherwise)
{
    return object.contains(name) ? value_of<Value>(object.at(name)) : otherwise;
}

// What the views take for granted of a run, as the tool writes it, and a document might not hold.
class Disagreeing : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

void check_agrees(const RunReadBack &read)
{
    if (read.output.bytes() > 0 && read.run.arrivals.empty()) {
        throw Disagreeing("its output has bytes but no arrivals");
    }
}

std::string text_or_empty(const json &field)
{
    return or_else<std::string>(field, "");
}

// The name of the signal that ended a process, or "": "signal" may be null or, as older versions
// wrote, missing.
std::string signal_of(const json &ended)
{
    return ended.contains("signal") ? text_or_empty(ended.at("signal")) : "";
}

// A time in milliseconds, within what a run's times in nanoseconds can be.
model::Nanoseconds nanoseconds(const json &ms)
{
    constexpr double longest_ms = 1e12;
    const double value = ms.get<double>();
    if (!(std::fabs(value) <= longest_ms)) {
        throw std::invalid_argument(ms.dump() + " is not a time it can be");
    }
    return nanoseconds_of(value);
}

// How a document names a slice's reason: by its id, or in a version 1 document by the profile's
// words for it.
struct Naming {
    std::int64_t version = 0;  // none read yet
    Profile profile = Profile::any_program;
    bool readable() const { return version >= oldest_json_format_version && version <= json_format_version; }
};

model::Why why_of(const std::string &name, const Naming &naming)
{
    if (naming.version > oldest_json_format_version) {
        if (const std::optional<model::Why> why = model::kind_of_id<model::Why>(name)) {
            return *why;
        }
    } else {
        for (const model::Name<model::Why> &named : model::why_names) {
            if (named.kind != model::Why::unknown && name == reason_words(named.kind, naming.profile)) {
                return named.kind;
            }
        }
    }
    throw std::invalid_argument("a slice's reason is none this version knows: " + name);
}

// A kind named by its id; `what` says what named it, where this version knows no such kind.
template <typename Kind>
Kind kind_named(const std::string &id, const char *what)
{
    if (const std::optional<Kind> kind = model::kind_of_id<Kind>(id)) {
        return *kind;
    }
    throw std::invalid_argument(std::string(what) + " this version does not know: " + id);
}

// A reason's place in run.reasons, where it is there.
std::optional<std::uint16_t> place_of(const std::vector<model::SliceReason> &reasons, model::Why why,
                                      const std::string &function)
{
    const auto found = std::find_if(reasons.begin(), reasons.end(), [&](const model::SliceReason &reason) {
        return reason.why == why && reason.function == function;
    });
    return found == reasons.end() ? std::nullopt : std::optional<std::uint16_t>(found - reasons.begin());
}

exercise::ProblemKind problem_kind_of(const std::string &name)
{
    for (int kind = 0; kind <= static_cast<int>(exercise::ProblemKind::no_final_line_end); ++kind) {
        if (name == exercise::problem_name(static_cast<exercise::ProblemKind>(kind))) {
            return static_cast<exercise::ProblemKind>(kind);
        }
    }
    throw std::invalid_argument("a problem this version does not know: " + name);
}

exercise::Account account_of(const json &document)
{
    exercise::Account account;
    account.problem_count = value_of<std::uint64_t>(document.at("problem_count"));
    for (const json &problem : document.at("problems")) {
        account.problems.push_back(
            {problem_kind_of(problem.at("kind")), value_of<std::uint64_t>(problem.at("line")),
             field_or<std::int64_t>(problem, "worker", -1), field_or<std::int64_t>(problem, "expected", 0),
             field_or<std::int64_t>(problem, "found", 0), field_or<std::string>(problem, "text", "")});
    }
    const json &workers = document.at("workers");
    if (workers.size() != account.workers.size()) {
        throw std::invalid_argument("it has " + std::to_string(workers.size()) + " workers, where the exercise has " +
                                    std::to_string(account.workers.size()));
    }
    for (std::size_t index = 0; index < workers.size(); ++index) {
        const json &worker = workers[index];
        exercise::WorkerSummary &summary = account.workers[index];
        summary.lines = value_of<std::uint64_t>(worker.at("lines"));
        summary.last_counter = or_else<std::int64_t>(worker.at("last_counter"), -1);
        summary.complete = worker.at("complete").get<bool>();
        summary.turns = value_of<std::uint64_t>(worker.at("turns"));
        summary.shortest_turn = or_else<std::uint64_t>(worker.at("shortest_turn"), 0);
        summary.median_turn = or_else<double>(worker.at("median_turn"), 0);
        summary.longest_turn = or_else<std::uint64_t>(worker.at("longest_turn"), 0);
        summary.lines_before_notice = value_of<std::uint64_t>(worker.at("lines_before_notice"));
        summary.notices_before_first_line = value_of<std::int64_t>(worker.at("notices_before_first_line"));
    }
    const json &totals = document.at("totals");
    account.lines = value_of<std::uint64_t>(totals.at("lines"));
    account.notices = value_of<std::uint64_t>(totals.at("launch_notices"));
    account.switches = value_of<std::uint64_t>(totals.at("switches"));
    account.notice_lines = values_of<std::uint64_t>(document.at("notice_lines"));
    const json &turns = document.at("turns");
    if (turns.size() != value_of<std::size_t>(document.at("turn_count"))) {
        throw std::invalid_argument("it lists " + std::to_string(turns.size()) + " of its " +
                                    document.at("turn_count").dump() +
                                    " turns; written with --turns all, it would give every form");
    }
    for (const json &turn : turns) {
        account.turns.push_back(
            {value_of<std::int32_t>(turn.at("worker")), value_of<std::int32_t>(turn.at("first_counter")),
             value_of<std::int32_t>(turn.at("last_counter")), value_of<std::uint64_t>(turn.at("lines")),
             value_of<std::uint64_t>(turn.at("first_line")), value_of<std::uint64_t>(turn.at("last_line"))});
    }
    return account;
}

// The reasons the slices name as they are read, each numbered from 1 as it first comes: run.reasons
// comes after the threads, and once it is read each is given its place there.
class ReasonsNamed {
public:
    std::uint16_t number_of(model::Why why, const std::string &function)
    {
        const auto named = std::find(named_.begin(), named_.end(), std::make_pair(why, function));
        const auto place = named - named_.begin();
        if (named == named_.end()) {
            named_.emplace_back(why, function);
        }
        return static_cast<std::uint16_t>(place + 1);
    }
    // Each slice's reason by its place in `reasons`, where it has one.
    void place(const std::vector<model::SliceReason> &reasons, model::ThreadFigures &thread) const
    {
        std::vector<std::uint16_t> places{0};
        for (const auto &[why, function] : named_) {
            const std::optional<std::uint16_t> place = place_of(reasons, why, function);
            if (!place) {
                throw std::invalid_argument("a slice names a reason that run.reasons does not");
            }
            places.push_back(*place);
        }
        if (!thread.timeline) {
            return;
        }
        for (model::Slice &slice : *thread.timeline) {
            slice.reason = places[slice.reason];
        }
    }

private:
    std::vector<std::pair<model::Why, std::string>> named_;
};

// Where a thread waited, and in its timeline, where it has one, each wait sampled; where it has
// none, its processor time between the looks. A document from before the waits were sampled has
// none of them.
void read_waits_of(const json &thread, model::ThreadFigures &figures)
{
    for (const json &site : thread.value("wait_sites", json::array())) {
        model::SiteTime read{value_of<std::uint32_t>(site.at("site")), value_of<std::uint64_t>(site.at("samples")),
                             nanoseconds(site.at("ms"))};
        if (site.contains("on_the_path_ms")) {
            read.on_the_path = nanoseconds(site.at("on_the_path_ms"));
            read.idle = nanoseconds(site.at("idle_ms"));
        }
        if (read.on_the_path < 0 || read.idle < 0 || read.on_the_path + read.idle > read.time) {
            throw Disagreeing("a thread's time at a wait site is less than its parts");
        }
        figures.wait_sites.push_back(read);
    }
    for (const json &wait : thread.value("sampled_waits", json::array())) {
        const json &after = wait.at("after_slice");
        const std::optional<std::size_t> after_slice =
            after.is_null() ? std::nullopt : std::optional<std::size_t>(value_of<std::size_t>(after));
        if (after_slice && (!figures.timeline || *after_slice >= figures.timeline->size())) {
            throw Disagreeing("a sampled wait follows a slice that its thread does not have");
        }
        figures.sampled_waits.push_back({after_slice, value_of<std::uint32_t>(wait.at("site")),
                                         wait.contains("held_by") ? or_else<pid_t>(wait.at("held_by"), 0) : 0});
    }
    for (const json &step : thread.value("sampled_processor_time", json::array())) {
        figures.sampled_processor_time.push_back(
            {nanoseconds(step.at(0)), nanoseconds(step.at(1)), nanoseconds(step.at(2))});
    }
}

// Another task as the JSON names it.
capture::OtherTask task_of(const json &task)
{
    return {value_of<pid_t>(task.at("pid")), value_of<pid_t>(task.at("tid")), task.at("process").get<std::string>(),
            task.at("name").get<std::string>(), task.at("kernel_thread").get<bool>()};
}

// Who held the thread's processor while it was ready, and who woke it from outside the program,
// where the other tasks were recorded; a document from before has neither.
void read_other_tasks_of(const json &thread, model::ThreadFigures &figures)
{
    for (const json &kept : thread.value("kept_waiting_by", json::array())) {
        figures.kept_waiting_by.push_back(
            {task_of(kept), nanoseconds(kept.at("ms")), value_of<std::uint64_t>(kept.at("times"))});
    }
    for (const json &waker : thread.value("woken_from_outside", json::array())) {
        const std::uint64_t times = value_of<std::uint64_t>(waker.at("times"));
        if (waker.contains("interrupt_on")) {
            figures.woken_from_outside.push_back({std::nullopt, value_of<int>(waker.at("interrupt_on")), times});
        } else {
            figures.woken_from_outside.push_back({task_of(waker), -1, times});
        }
    }
}

model::ThreadFigures thread_of(const json &thread, ReasonsNamed &reasons, const Naming &naming)
{
    model::ThreadFigures figures;
    figures.id = value_of<pid_t>(thread.at("tid"));
    figures.process = value_of<pid_t>(thread.at("process"));
    figures.name = thread.at("name").get<std::string>();
    for (const json &taken : thread.at("renamed")) {
        figures.renamed.push_back(
            {nanoseconds(taken.at("at_ms")), taken.at("name").get<std::string>(), taken.at("exec").get<bool>()});
    }
    figures.cpu_ms = thread.at("cpu_ms").get<double>();
    figures.waiting_ms = thread.at("waiting_ms").get<double>();
    figures.slices = value_of<std::uint64_t>(thread.at("slices"));
    figures.voluntary_switches = value_of<std::uint64_t>(thread.at("voluntary_switches"));
    figures.involuntary_switches = value_of<std::uint64_t>(thread.at("involuntary_switches"));
    figures.processors = values_of<int>(thread.at("processors"));
    figures.last_processor = value_of<int>(thread.at("last_processor"));
    figures.ended_on_its_own = thread.at("ended_on_its_own").get<bool>();
    figures.left_running = thread.at("left_running").get<bool>();
    figures.slices_before_timeline = value_of<std::uint64_t>(thread.at("slices_before_timeline"));
    figures.cpu_ms_before_timeline = thread.at("cpu_ms_before_timeline").get<double>();
    const json &timeline = thread.at("timeline");
    if (timeline.is_null()) {
        read_waits_of(thread, figures);
        return figures;
    }
    figures.timeline.emplace();
    for (const json &slice : timeline) {
        model::Slice made;
        made.start = nanoseconds(slice.at("start_ms"));
        made.end = nanoseconds(slice.at("end_ms"));
        made.processor = value_of<std::int16_t>(slice.at("processor"));
        made.ended_by = kind_named<model::SliceEnd>(slice.at("ended_by"), "a slice ended in a way");
        if (slice.contains("reason")) {
            made.reason = reasons.number_of(why_of(slice.at("reason"), naming), slice.value("function", ""));
        }
        if (slice.contains("woken_by")) {
            const std::optional<model::Nanoseconds> at =
                slice.contains("woken_ms") ? std::optional<model::Nanoseconds>(nanoseconds(slice.at("woken_ms")))
                                           : std::nullopt;
            figures.woken.push_back(
                {figures.timeline->size(),
                 slice.contains("woken_by_tid") ? value_of<pid_t>(slice.at("woken_by_tid")) : pid_t{0}, at});
        }
        figures.timeline->push_back(made);
    }
    for (const json &gap : thread.at("gaps")) {
        figures.gaps.push_back({nanoseconds(gap.at("start_ms")), nanoseconds(gap.at("end_ms")),
                                value_of<std::uint64_t>(gap.at("records_lost"))});
    }
    read_other_tasks_of(thread, figures);
    read_waits_of(thread, figures);
    return figures;
}

// The other tasks and their slices, where every processor was recorded; each slice's task must be
// among them. A document from before has neither.
void read_other_slices(const json &run, model::Run &made)
{
    for (const json &task : run.value("other_tasks", json::array())) {
        made.other_tasks.push_back(task_of(task));
    }
    for (const json &slice : run.value("other_slices", json::array())) {
        const auto task = value_of<std::size_t>(slice.at(3));
        if (task >= made.other_tasks.size()) {
            throw Disagreeing("a slice of another task names a task that other_tasks does not have");
        }
        made.other_slices.push_back(
            {nanoseconds(slice.at(0)), nanoseconds(slice.at(1)), value_of<int>(slice.at(2)), task});
    }
}

// A number in a field that may be null.
std::optional<std::uint32_t> number_or_none(const json &field)
{
    return field.is_null() ? std::nullopt : std::optional<std::uint32_t>(value_of<std::uint32_t>(field));
}

std::vector<model::LockHolder> holders_of(const json &holders)
{
    std::vector<model::LockHolder> read;
    for (const json &holder : holders) {
        read.push_back({value_of<pid_t>(holder.at("thread")), value_of<std::uint64_t>(holder.at("samples")),
                        number_or_none(holder.at("site"))});
    }
    return read;
}

// The locks and deadlocks, each referring to sites and locks that are there; after the wait sites.
void read_locks(const json &run, model::Run &made)
{
    if (!run.contains("locks")) {
        return;
    }
    const auto known_site = [&made](std::optional<std::uint32_t> site) {
        return !site || *site < made.wait_sites.size();
    };
    for (const json &lock : run.at("locks")) {
        if (value_of<std::size_t>(lock.at("id")) != made.locks.size()) {
            throw Disagreeing("its locks are not numbered in order");
        }
        model::Lock read;
        read.process = value_of<pid_t>(lock.at("process"));
        read.address = std::stoull(lock.at("address").get<std::string>(), nullptr, 16);
        read.kind = kind_named<model::LockKind>(lock.at("kind"), "a lock names a kind");
        read.name = lock.at("name").get<std::string>();
        read.module = lock.at("module").get<std::string>();
        read.waits = value_of<std::uint64_t>(lock.at("waits"));
        read.samples = value_of<std::uint64_t>(lock.at("samples"));
        read.total = nanoseconds(lock.at("ms"));
        read.longest = nanoseconds(lock.at("longest_ms"));
        read.waiters = values_of<pid_t>(lock.at("waiters"));
        read.holders = holders_of(lock.at("holders"));
        for (const auto &[why, samples] : lock.at("holder_unknown").items()) {
            read.holder_unknown[kind_named<model::HolderUnknown>(why, "a lock names a holder's absence")] =
                value_of<std::uint64_t>(samples);
        }
        made.locks.push_back(std::move(read));
    }
    for (const json &deadlock : run.at("deadlocks")) {
        model::Deadlock read;
        read.from = nanoseconds(deadlock.at("from_ms"));
        read.to = nanoseconds(deadlock.at("to_ms"));
        read.looks = value_of<std::uint64_t>(deadlock.at("looks"));
        for (const json &step : deadlock.at("cycle")) {
            read.cycle.push_back({value_of<pid_t>(step.at("thread")), value_of<std::uint32_t>(step.at("lock")),
                                  value_of<std::uint32_t>(step.at("site"))});
        }
        made.deadlocks.push_back(std::move(read));
    }
    const auto holders_known = [&](const std::vector<model::LockHolder> &holders) {
        return std::all_of(holders.begin(), holders.end(),
                           [&](const model::LockHolder &holder) { return known_site(holder.site); });
    };
    for (const model::WaitSite &site : made.wait_sites) {
        if ((site.lock && *site.lock >= made.locks.size()) || !holders_known(site.holders)) {
            throw Disagreeing("a wait site names a lock or a holder's site that the run does not have");
        }
    }
    for (const model::Lock &lock : made.locks) {
        if (!holders_known(lock.holders)) {
            throw Disagreeing("a lock's holder waited at a site that run.wait_sites does not have");
        }
    }
    for (const model::Deadlock &deadlock : made.deadlocks) {
        if (deadlock.cycle.empty() ||
            !std::all_of(deadlock.cycle.begin(), deadlock.cycle.end(), [&](const model::DeadlockStep &step) {
                return step.lock < made.locks.size() && step.site < made.wait_sites.size();
            })) {
            throw Disagreeing("a deadlock names a lock or a site that the run does not have");
        }
    }
}

// Where the threads were found waiting, each site as it was written; and each thread's sites, which
// must be among them.
void read_wait_sites(const json &run, model::Run &made)
{
    if (!run.contains("wait_sites")) {
        made.wait_sites_unavailable = "the run was recorded before the waits were sampled";
        return;
    }
    made.wait_sites_unavailable = text_or_empty(run.at("wait_sites_unavailable"));
    made.wait_sample_interval = nanoseconds(run.at("wait_sample_interval_ms"));
    made.wait_samples_thrown_away = value_of<std::uint64_t>(run.at("wait_samples_thrown_away"));
    for (const json &site : run.at("wait_sites")) {
        if (value_of<std::size_t>(site.at("id")) != made.wait_sites.size()) {
            throw Disagreeing("its wait sites are not numbered in order");
        }
        model::WaitSite read;
        read.reason = kind_named<model::WaitReason>(site.at("reason"), "a wait site names a reason");
        read.syscall = site.at("syscall").get<std::string>();
        read.kernel_function = site.at("kernel_function").get<std::string>();
        read.target = site.at("target").get<std::string>();
        read.peer = or_else<pid_t>(site.at("peer"), 0);
        for (const json &frame : site.at("frames")) {
            read.frames.push_back({frame.at("function").get<std::string>(), frame.at("module").get<std::string>(),
                                   frame.at("file").get<std::string>(), value_of<int>(frame.at("line"))});
        }
        if (const json &own = site.at("own_frame"); !own.is_null()) {
            read.own_frame = value_of<std::size_t>(own);
            if (*read.own_frame >= read.frames.size()) {
                throw Disagreeing("a wait site's own frame is not among its frames");
            }
        }
        // A run written before the locks were read has none.
        if (site.contains("lock")) {
            read.lock = number_or_none(site.at("lock"));
            read.holders = holders_of(site.at("holders"));
        }
        made.wait_sites.push_back(std::move(read));
    }
    read_locks(run, made);
    const auto check = [&made](const model::ThreadFigures &thread) {
        const auto known = [&made](std::uint32_t site) { return site < made.wait_sites.size(); };
        if (!std::all_of(thread.wait_sites.begin(), thread.wait_sites.end(),
                         [&](const model::SiteTime &time) { return known(time.site); }) ||
            !std::all_of(thread.sampled_waits.begin(), thread.sampled_waits.end(),
                         [&](const model::SampledWait &wait) { return known(wait.site); })) {
            throw Disagreeing("a thread waited at a site that run.wait_sites does not have");
        }
    };
    if (made.main_thread) {
        check(*made.main_thread);
    }
    std::for_each(made.threads.begin(), made.threads.end(), check);
}

// The critical path as it was written, its segments in time order, each reason one of run.reasons;
// none in a document of a version that had none.
std::optional<model::CriticalPath> critical_path_of(const json &run, const std::vector<model::SliceReason> &reasons)
{
    if (!run.contains("critical_path") || run.at("critical_path").is_null()) {
        return std::nullopt;
    }
    const json &path = run.at("critical_path");
    model::CriticalPath made;
    made.steps_from_samples = field_or<std::uint64_t>(path, "steps_from_samples", 0);
    if (const json &incomplete = path.at("incomplete"); !incomplete.is_null()) {
        made.incomplete =
            model::PathStop{value_of<pid_t>(incomplete.at("tid")), nanoseconds(incomplete.at("at_ms")),
                            kind_named<model::PathBreak>(incomplete.at("why"), "the critical path stops for a reason")};
    }
    model::Nanoseconds after = made.incomplete ? made.incomplete->at : 0;
    for (const json &segment : path.at("segments")) {
        model::PathSegment read{value_of<pid_t>(segment.at("tid")),
                                kind_named<model::PathState>(segment.at("state"), "the critical path names a state"),
                                nanoseconds(segment.at("from_ms")),
                                nanoseconds(segment.at("to_ms")),
                                0,
                                segment.value("from_samples", false)};
        if (read.from < after || read.to < read.from) {
            throw Disagreeing("its critical path's segments are not in time order");
        }
        after = read.to;
        if (const json &reason = segment.at("reason"); !reason.is_null()) {
            const std::optional<std::uint16_t> place =
                place_of(reasons, kind_named<model::Why>(reason, "the critical path names a reason"),
                         segment.value("function", ""));
            if (!place) {
                throw std::invalid_argument("a segment of the critical path names a reason that run.reasons does not");
            }
            read.reason = *place;
        }
        made.segments.push_back(read);
    }
    return made;
}

// The threads of a run, each taken from the document as soon as it has been read and left out of
// it: a run of millions of slices is held once, as the model holds it, and not as JSON too.
struct ThreadsRead {
    bool main_thread_read = false;
    model::ThreadFigures main_thread;
    std::vector<model::ThreadFigures> threads;
    ReasonsNamed reasons;
};

model::Run run_of(const json &document, const Naming &naming, ThreadsRead &read)
{
    const json &run = document.at("run");
    model::Run made;
    made.command.push_back(run.at("program").get<std::string>());
    for (const json &word : run.at("arguments")) {
        made.command.push_back(word.get<std::string>());
    }
    made.attached = run.at("attached").get<bool>();
    const std::string output = text_or_empty(run.at("output"));
    made.output = model::kind_of_id<model::Output>(output).value_or(model::Output::pipe);
    made.exit_status = or_else<int>(run.at("exit_status"), 0);
    made.ended_by_signal = signal_of(run);
    made.wall_ms = run.at("wall_ms").get<double>();
    made.start_ns = run.contains("start_monotonic_ns") ? value_of<std::uint64_t>(run.at("start_monotonic_ns")) : 0;
    made.cut_short = text_or_empty(run.at("cut_short"));
    const json &process = run.at("process");
    made.process = {process.at("user_ms").get<double>(), process.at("system_ms").get<double>(),
                    value_of<std::uint64_t>(process.at("voluntary_switches")),
                    value_of<std::uint64_t>(process.at("involuntary_switches"))};
    for (const json &started : run.at("processes")) {
        made.processes.push_back({value_of<pid_t>(started.at("id")), value_of<pid_t>(started.at("parent")),
                                  started.at("command").get<std::vector<std::string>>(),
                                  started.at("exit_status").is_null()
                                      ? std::nullopt
                                      : std::optional<int>(value_of<int>(started.at("exit_status"))),
                                  signal_of(started)});
    }
    made.tracing_unavailable = text_or_empty(run.at("tracing_unavailable"));
    made.timeline_unavailable = text_or_empty(run.at("timeline_unavailable"));
    made.lost_switch_records = value_of<std::uint64_t>(run.at("lost_switch_records"));
    made.reasons_unavailable = text_or_empty(run.at("reasons_unavailable"));
    made.reasons_from_wait_sites = run.value("reasons_from_wait_sites", false);
    made.wakers_unavailable = text_or_empty(run.at("wakers_unavailable"));
    const std::string recording = run.value("recording", program_recording);
    if (recording != every_processor_recording && recording != program_recording) {
        throw std::invalid_argument("its recording is neither " + std::string(every_processor_recording) + " nor " +
                                    program_recording);
    }
    made.every_processor_recorded = recording == every_processor_recording;
    if (run.contains("every_processor_unavailable")) {
        made.every_processor_unavailable = text_or_empty(run.at("every_processor_unavailable"));
    }
    const std::string stacks_taken_by = text_or_empty(run.value("stacks_taken_by", json()));
    if (!stacks_taken_by.empty() && stacks_taken_by != stacks_by_bpf && stacks_taken_by != stacks_by_samples) {
        throw std::invalid_argument("its stacks were taken neither by " + std::string(stacks_by_bpf) + " nor by " +
                                    stacks_by_samples);
    }
    // Before the BPF program recorded the switches, it took only the stacks.
    const std::string recorded_by =
        run.value("recorded_by", stacks_taken_by == stacks_by_bpf ? recorded_by_bpf_program : recorded_by_perf_events);
    if (recorded_by != recorded_by_bpf_program && recorded_by != recorded_by_perf_events) {
        throw std::invalid_argument("it was recorded neither by " + std::string(recorded_by_bpf_program) + " nor by " +
                                    recorded_by_perf_events);
    }
    made.recorded_by_bpf = recorded_by == recorded_by_bpf_program;
    made.reasons.clear();
    for (const json &reason : run.at("reasons")) {
        if (reason.is_null()) {
            made.reasons.emplace_back();  // number 0: none
            continue;
        }
        const std::string name = reason.at(naming.version > oldest_json_format_version ? "id" : "name");
        made.reasons.push_back({why_of(name, naming), reason.at("function").get<std::string>(), 0});
    }
    for (const json &arrival : run.at("arrivals")) {
        made.arrivals.push_back({arrival.at(0).get<double>(), value_of<std::uint64_t>(arrival.at(1))});
    }
    if (read.main_thread_read) {
        made.main_thread = std::move(read.main_thread);
        read.reasons.place(made.reasons, *made.main_thread);
    } else if (!run.at("main_thread").is_null()) {
        throw std::invalid_argument("its main_thread is not a thread");
    }
    if (!run.contains("threads")) {
        throw std::out_of_range("run has no threads");
    }
    made.threads = std::move(read.threads);
    for (model::ThreadFigures &thread : made.threads) {
        read.reasons.place(made.reasons, thread);
    }
    // What the model makes of the timelines, made again as it made them.
    model::add_schedule_figures(made, made.wakers_unavailable.empty());
    made.critical_path = critical_path_of(run, made.reasons);
    read_wait_sites(run, made);
    read_other_slices(run, made);
    return made;
}

// Builds the document as nlohmann's own parser does, but hands each thread of the run to the reader
// as soon as it is whole and keeps it out of the document.
class ThreadsTakenAsRead : public nlohmann::json_sax<json> {
public:
    explicit ThreadsTakenAsRead(ThreadsRead &read) : read_(read) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t &) override { return add(value); }
    bool string(string_t &value) override { return add(std::move(value)); }
    bool binary(binary_t &value) override { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool key(string_t &key) override
    {
        key_ = std::move(key);
        return true;
    }
    bool end_object() override
    {
        // Only from a document this version reads: another's is left whole, to be refused.
        const bool main_thread = path_ == std::vector<std::string>{"run", "main_thread"};
        const bool thread = path_ == std::vector<std::string>{"run", "threads", ""};
        if (naming_.readable() && (main_thread || thread)) {
            if (main_thread) {
                read_.main_thread = thread_of(*open_.back(), read_.reasons, naming_);
                read_.main_thread_read = true;
            } else {
                read_.threads.push_back(thread_of(*open_.back(), read_.reasons, naming_));
            }
            close();
            json &parent = *open_.back();
            parent.is_array() ? parent.get_ref<json::array_t &>().pop_back()
                              : static_cast<void>(parent.erase(path_key_));
            return true;
        }
        close();
        return true;
    }
    bool end_array() override
    {
        close();
        return true;
    }
    bool parse_error(std::size_t byte, const std::string &, const nlohmann::detail::exception &error) override
    {
        error_byte = byte;
        // Past the exception's own name: "[json.exception.parse_error.101] parse error at line 1, ..."
        const std::string said = error.what();
        const std::size_t where = said.find(" at line ");
        error_said = where == std::string::npos ? said : said.substr(where + 1);
        return false;
    }

    json document;
    // Where the parse failed, the byte counted from 1, and what the parser said of it.
    std::size_t error_byte = 0;
    std::string error_said;
    // As the document's version and profile say, a profile null or missing being any program's.
    const Naming &naming() const { return naming_; }

private:
    // A value where the parse is: the document, an element of the array open, or the value of the
    // key just read.
    json *place(json value)
    {
        if (open_.empty()) {
            document = std::move(value);
            return &document;
        }
        json &parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        if (open_.size() == 1 && key_ == "format_version" && value.is_number_integer()) {
            naming_.version = value.get<std::int64_t>();
        } else if (open_.size() == 1 && key_ == "profile") {
            naming_.profile = value == profile_name(Profile::exercise) ? Profile::exercise : Profile::any_program;
        }
        return &(parent[key_] = std::move(value));
    }
    bool add(json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(json container)
    {
        if (!open_.empty()) {
            path_.push_back(open_.back()->is_array() ? std::string() : key_);
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    void close()
    {
        open_.pop_back();
        if (!path_.empty()) {
            path_key_ = std::move(path_.back());
            path_.pop_back();
        }
    }

    ThreadsRead &read_;
    std::vector<json *> open_;       // the containers open, the document's first
    std::vector<std::string> path_;  // the key of each but the first, or "" for an array's element
    std::string key_;
    std::string path_key_;  // of the container closed last
    Naming naming_;
};

}  // namespace

std::string read_back(std::istream &in, RunReadBack &into)
{
    ThreadsRead read;
    ThreadsTakenAsRead taken(read);
    if (in.peek() == std::char_traits<char>::eof()) {
        return in.bad() ? "it cannot be read" : "it is empty: give the JSON that --run --json wrote";
    }
    try {
        if (!json::sax_parse(in, &taken)) {
            return in.eof() ? "it is cut short, after " + std::to_string(taken.error_byte - 1) +
                                  " bytes: give a whole JSON document, as --run --json wrote it"
                            : "it is not JSON, " + taken.error_said;
        }
    } catch (const std::exception &missing) {
        return std::string("it is not whole: ") + missing.what();
    }
    const json &document = taken.document;
    if (!document.is_object()) {
        return "it is not JSON";
    }
    if (!document.contains("format_version") || !document.contains("run")) {
        return "it is not the JSON of a run that transcript-report --run --json wrote";
    }
    if (!taken.naming().readable()) {
        return "it was written by another version of transcript-report (format " + document["format_version"].dump() +
               "); this one reads formats " + std::to_string(oldest_json_format_version) + " to " +
               std::to_string(json_format_version);
    }
    try {
        if (!document.contains("profile")) {
            throw std::out_of_range("it has no profile");
        }
        const Naming &naming = taken.naming();
        into.profile = naming.profile;
        if (naming.profile == Profile::exercise) {
            into.account = account_of(document);
        }
        into.run = run_of(document, naming, read);
        const json &output = document.at("output");
        into.output =
            OutputSummary::recorded(value_of<std::uint64_t>(output.at("bytes")), output.at("binary").get<bool>());
        for (const json &line : output.at("head_lines")) {
            into.head += line.get<std::string>() + "\n";
        }
        check_agrees(into);
    } catch (const Disagreeing &disagreeing) {
        return std::string("its figures do not agree: ") + disagreeing.what();
    } catch (const std::exception &missing) {
        return std::string("it is not whole: ") + missing.what();
    }
    return "";
}

}  // namespace views
