// The forms of an account and of a run: text for a person, JSON for scripts, an SVG picture; each
// in a file of its own, and none doing more than show what it is given.
#ifndef REPORT_H
#define REPORT_H

#include <cstddef>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "run.h"
#include "transcript.h"

namespace report {

// How many turns to list; none means all of them.
using TurnLimit = std::optional<std::size_t>;

void write_text(const transcript::Account &account, TurnLimit turns, std::ostream &out);
nlohmann::ordered_json to_json(const transcript::Account &account, TurnLimit turns);
void write_svg(const transcript::Account &account, std::ostream &out);

// A run's figures from the kernel beside the transcript's turns, and what they show, in words.
void write_run_text(const transcript::Account &account, const tracing::Run &run, std::ostream &out);
// Adds the run to a document made by to_json: a top-level "run", and each worker's "kernel".
void add_run_json(const tracing::Run &run, nlohmann::ordered_json &document);

}  // namespace report

#endif
