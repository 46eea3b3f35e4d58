// What a traced run of a program gives: the kernel's figures for the process and for each of its
// threads. Plain data, for whatever shows a run; the tracing that gathers it is in tracer.h.
#ifndef RUN_H
#define RUN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tracing {

enum class Output { pipe, console };

// What the kernel kept for one thread, read at its exit.
struct ThreadFigures {
    double cpu_ms = 0;         // time on a processor
    double waiting_ms = 0;     // time waiting on a run queue
    std::uint64_t slices = 0;  // times it was given a processor
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
    std::vector<int> processors;  // those it was allowed
    int last_processor = -1;
    bool ended_on_its_own = false;  // rather than with the process
};

// What the kernel kept for the whole process, from its end.
struct ProcessFigures {
    double user_ms = 0;
    double system_ms = 0;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
};

struct Run {
    std::vector<std::string> command;
    Output output = Output::pipe;
    int exit_status = 0;  // or 128 + the signal that ended it
    double wall_ms = 0;
    ProcessFigures process;
    // Why there are no figures for the threads; empty when there are.
    std::string tracing_unavailable;
    std::optional<ThreadFigures> main_thread;
    // The other threads, in the order the program started them.
    std::vector<ThreadFigures> threads;
};

}  // namespace tracing

#endif
