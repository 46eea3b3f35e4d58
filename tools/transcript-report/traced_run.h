// Runs a program with its standard output read through a pipe or a pseudo-terminal, traced with
// ptrace so that the kernel's figures for each of its threads can be read as the thread ends. All
// of the tracing (ptrace, /proc) is in this module; what prints its figures is elsewhere.
#ifndef TRACED_RUN_H
#define TRACED_RUN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace traced_run {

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

struct Options {
    std::vector<std::string> command;  // found on PATH when it has no slash
    Output output = Output::pipe;
    std::chrono::seconds timeout{60};
};

// The program could not be started, or did not end in time (it is killed then).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the program to its end, handing its output to `take` piece by piece as it comes. Once the
// program's other threads have all ended (or sleep) and its main thread waits on standard input,
// one line is written there, then standard input is closed.
Run run(const Options &options, const std::function<void(const char *bytes, std::size_t size)> &take);

}  // namespace traced_run

#endif
