// The forms of an account and of a run: text for a person, JSON for scripts, an SVG picture of the
// interleaving, a trace file for Perfetto and a page for a browser; each in a file of its own, and
// the large ones written as they go.
#ifndef REPORT_H
#define REPORT_H

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "run.h"
#include "transcript.h"

namespace report {

// How many turns, or slices, to list; none means all of them.
using TurnLimit = std::optional<std::size_t>;
using SliceLimit = std::optional<std::size_t>;

void write_text(const transcript::Account &account, TurnLimit turns, std::ostream &out);
// The account as JSON, and the run beside it where there is one: a top-level "run" with every
// thread other than main in "threads", each worker's "kernel" with its timeline, and each listed
// turn's arrival; `with_stacks`, the kernel's stacks named in "run.stacks", and each slice's by its
// number there. Written as it goes, so that no timeline is held as one document; a worker's timeline
// is written twice, in its "kernel" and among "run.threads".
void write_json(const transcript::Account &account, const tracing::Run *run, TurnLimit turns, bool with_stacks,
                std::ostream &out);
void write_svg(const transcript::Account &account, std::ostream &out);

// A run's figures from the kernel beside the transcript's turns, the first slices of its timeline,
// and what they show, in words.
void write_run_text(const transcript::Account &account, const tracing::Run &run, SliceLimit slices, std::ostream &out);
// The run in the trace event format that Perfetto's viewer and Chromium's tracing page open.
void write_trace_events(const transcript::Account &account, const tracing::Run &run, std::ostream &out);
// The run as one self-contained page that draws its timeline; `transcript_head` is the beginning
// of the program's output, to show as text.
void write_page(const transcript::Account &account, const tracing::Run &run, std::string_view transcript_head,
                std::ostream &out);

}  // namespace report

#endif
