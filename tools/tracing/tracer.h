// Runs a program with its standard output read through a pipe or a pseudo-terminal, traced with
// ptrace so that the kernel's figures for each of its threads can be read as the thread ends, and
// with each thread's switches recorded (switch_records.h). The tracing is all here, in proc.h and in
// switch_records.h; what shows a run only needs run.h. This side's own threads keep off processor
// 0 where the program may use others, so as not to take turns there with the program's workers.
#ifndef TRACER_H
#define TRACER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

#include "process.h"
#include "run.h"
#include "switch_records.h"

namespace tracing {

struct Options {
    std::vector<std::string> command;  // found on PATH when it has no slash
    Output output = Output::pipe;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);  // none: no limit
    // Asked now and then while the program runs; once it says yes, `input_line` is written to the
    // program's standard input, which is then closed. Without it, standard input is closed at once.
    std::function<bool(pid_t program)> ready_for_input;
    std::string input_line = "\n";
};

// Takes the program's output piece by piece as it comes.
using Take = std::function<void(const char *bytes, std::size_t size)>;

// The program could not be started, or did not end in time (it is killed then).
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program started for tracing, stopped at its exec when it could be traced.
struct Tracee {
    Options options;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point start;
    process::Descriptor input;   // the program's standard input, this side of it
    process::Descriptor output;  // its standard output, this side of it
    bool traced = false;
    std::string tracing_unavailable;  // why it is not traced, when it is not
    std::unique_ptr<SwitchRecorder> switches;
    std::string timeline_unavailable;  // why some threads' switches are not recorded
    std::vector<int> processors;       // the program's, which this side had before it left processor 0
};

// Starts the program.
Tracee start(const Options &options);

// Makes the tracing follow every thread the program starts, to each one's exit, and begins recording
// the main thread's switches; where it cannot, the tracee goes on without, saying why.
void attach(Tracee &tracee);

// Lets the program run to its end, handing its output to `take`, and gives what the kernel kept.
Run follow(Tracee &tracee, const Take &take);

// All three.
Run run(const Options &options, const Take &take);

}  // namespace tracing

#endif
