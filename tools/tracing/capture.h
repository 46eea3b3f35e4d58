// What a traced run captured, as the kernel gave it: the run's facts, and each thread's figures with
// its switches and wakings as recorded, not yet made into timelines (the model's build.h does that).
#ifndef CAPTURE_H
#define CAPTURE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "records.h"
#include "run.h"

namespace tracing {

// A thread's switches, the wakings of it by the program's threads and the names it gave itself,
// from its first stop to its exit, and what the kernel had counted of it before.
struct RecordedThread {
    Switches switches;
    std::vector<Waking> wakings;
    std::vector<Rename> renames;
    std::uint64_t exit_ns = 0;
    std::uint64_t slices_before = 0;
    double cpu_ms_before = 0;
};

struct CapturedThread {
    ThreadFigures figures;  // with no timeline yet
    std::optional<RecordedThread> recorded;
};

struct Capture {
    Run run;  // with no threads yet
    std::optional<CapturedThread> main_thread;
    std::vector<CapturedThread> threads;  // in the order they started
    std::vector<LostRecords> lost;        // on every processor
    bool wakings_recorded = false;
    std::uint64_t start_ns = 0;  // the program's start, on CLOCK_MONOTONIC
};

}  // namespace tracing

#endif
