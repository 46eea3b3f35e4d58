// The forms of an account and of a run: text for a person, JSON for scripts, an SVG picture of the
// interleaving, a trace file for Perfetto and a page for a browser; each in a file of its own, and
// the large ones written as they go.
#ifndef VIEWS_H
#define VIEWS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "critical_path.h"
#include "names.h"
#include "profile.h"
#include "run.h"
#include "schedule.h"
#include "transcript.h"

namespace views {

using exercise::NamedThread;
using exercise::Profile;
using model::Gap;

// What the program wrote to its standard output, taken piece by piece as it came; its lines are
// counted with their arrivals, in the run.
class OutputSummary {
public:
    // What an output was, as a run recorded it.
    static OutputSummary recorded(std::uint64_t bytes, bool binary);
    void take(const char *bytes, std::size_t size);
    std::uint64_t bytes() const { return bytes_; }
    // It holds a NUL byte or bytes that are not UTF-8, as grep judges a file binary.
    bool binary() const { return binary_ || continuation_bytes_due_ > 0; }

private:
    std::uint64_t bytes_ = 0;
    bool binary_ = false;
    int continuation_bytes_due_ = 0;  // of a character begun in an earlier piece
};

// A run as the views show it, each fact of it found once: what was recorded, how it is read, its
// threads by their names and roles, and what its output was; and in the exercise's, its main
// thread's sleep, its longest time off a processor.
struct ShownRun {
    const model::Run &run;
    Profile profile = Profile::any_program;
    std::vector<NamedThread> threads;
    bool workers_by_pin = false;  // the exercise's workers told by their pin (workers_by_their_pin)
    OutputSummary output;
    std::string_view head;  // the output's beginning, as text; empty where it is binary
    std::optional<Gap> sleep;
    std::optional<model::Nanoseconds> first_worker_start;  // the first slice of any worker
    // The reasons the slices name, each once by its words (a reason of run.reasons may differ from
    // another only by the stack it was read from), and for each of run.reasons its place among them.
    std::vector<model::SliceReason> named_reasons;
    std::vector<std::uint16_t> named_reason_of;
    // The critical path's share of each thread on it, largest first, and their whole; none without one.
    std::vector<model::PathShare> path_shares;
    model::PathShare path_whole;
};
ShownRun read_run(const model::Run &run, const exercise::Account &account, const OutputSummary &output,
                  std::string_view head, Profile profile);

// The version of the JSON document of a run that this one writes, and the oldest that --from reads
// back: version 1 named a slice's reason in the profile's words, where version 2 gives its id.
constexpr int json_format_version = 2;
constexpr int oldest_json_format_version = 1;
// The JSON's run.recording: every processor's switches, whoever's, or only the program's threads'.
constexpr const char *every_processor_recording = "every_processor";
constexpr const char *program_recording = "program_threads";
// The JSON's run.stacks_taken_by: a BPF program at each switch, or the context-switch event's samples.
constexpr const char *stacks_by_bpf = "bpf_program";
constexpr const char *stacks_by_samples = "context_switch_samples";
// The JSON's run.recorded_by: a BPF program, or perf_event_open(2)'s events.
constexpr const char *recorded_by_bpf_program = "bpf_program";
constexpr const char *recorded_by_perf_events = "perf_events";

// How many turns, or slices, to list; none means all of them.
using TurnLimit = std::optional<std::size_t>;
using SliceLimit = std::optional<std::size_t>;

void write_text(const exercise::Account &account, TurnLimit turns, std::ostream &out);
// The account as JSON, or where there is a run, the run with its profile and output, and the
// account beside it where the exercise's profile applies: a top-level "run" with every thread other
// than main in "threads", each worker's "kernel" figures, and each listed turn's arrival;
// `with_stacks`, the kernel's stacks named in "run.stacks", and each slice's by its number there.
// Written as it goes, so that no timeline is held as one document; each is written once, among
// "run.threads".
void write_json(const exercise::Account &account, const ShownRun *run, TurnLimit turns, bool with_stacks,
                std::ostream &out);
void write_svg(const exercise::Account &account, std::ostream &out);

// A run's figures from the kernel beside the transcript's turns, the first slices of its timeline,
// and what they show, in words.
void write_run_text(const exercise::Account &account, const ShownRun &run, SliceLimit slices, std::ostream &out);
// The run in the trace event format that Perfetto's viewer and Chromium's tracing page open.
void write_trace_events(const exercise::Account &account, const ShownRun &run, std::ostream &out);
// Where the threads waited, a line per thread and stack, the thread's name then each frame from the
// outermost, separated by semicolons, then a space and the microseconds: the collapsed stacks that
// flame graph tools and speedscope read.
void write_folded(const ShownRun &run, std::ostream &out);
// The run as one self-contained page that draws its timeline, with the beginning of the program's
// output as text.
void write_page(const exercise::Account &account, const ShownRun &run, std::ostream &out);

}  // namespace views

#endif
