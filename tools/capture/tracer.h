// Runs a program with its standard output read through a pipe or a pseudo-terminal, or left as this
// side's own, traced with ptrace so that the kernel's figures for each of its threads, and of every
// process it starts, can be read as the thread ends, and with each thread's switches recorded
// (switch_records.h). The tracing is all here, in proc.h and in switch_records.h; it gives what it
// captured (capture.h), which the model makes a run of.
#ifndef TRACER_H
#define TRACER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "capture.h"

namespace capture {

struct Options {
    std::vector<std::string> command;  // found on PATH when it has no slash
    // A process that is running already, to record from now on in place of starting `command`, as
    // strace -p and perf record -p do: it is left to go on at the timeout or when asked to end.
    std::optional<pid_t> attach_to;
    Output output = Output::pipe;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);  // none: no limit
    // A processor this side's own threads keep off while the program runs, where there are others,
    // so as not to take turns there with the program's threads; none: no such rule.
    std::optional<int> keep_off_processor;
    // The program runs on the first this many of this side's processors; none: on all of them.
    std::optional<std::size_t> processor_count;
    // Asked now and then while the program runs: a signal that asks the run to end (SIGINT, SIGTERM
    // to this side), or 0. The program and every process it started are ended then.
    std::function<int()> asked_to_end;
    // The program's standard input, this side's descriptor it is passed through from as it comes
    // (the user's own), or -1 for none; its end is passed on too, unless `input_line` holds it back.
    int standard_input = -1;
    // The program's standard output where it is inherited, and its standard error: this side's
    // descriptors, or -1 for none, the program's then closed as this side's were.
    int standard_output = STDOUT_FILENO;
    int standard_error = STDERR_FILENO;
    // Asked now and then while nothing has been passed to the program's input: whether to type
    // `line` into it and close it (now), to wait (not_yet), or not at all (not_wanted), the user's
    // input then ending it as it ends. Without it, the line is never typed.
    enum class Typed { not_wanted, not_yet, now };
    std::function<Typed(pid_t program)> input_line;
    std::string line = "\n";
    // How often the program's waiting threads are looked at, for where they wait (wait_sampler.h);
    // zero: they are not.
    std::chrono::nanoseconds wait_sample_interval{0};
    // Every processor's switches recorded, whoever's, where the user may (switch_records.h); else the
    // program's threads' alone.
    bool every_processor = false;
};

// Takes the program's output piece by piece as it comes.
using Take = std::function<void(const char *bytes, std::size_t size)>;

// The program could not be started.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the program, or attaches to the running process, traced where it can be, lets it run to its end handing its
// output to `take`, and gives what the kernel kept, for the model's build_run to make a run of: every thread it starts
// followed to its exit, and its switches recorded; where the tracing or the recording cannot be had, the run goes on
// without, saying why. At the timeout, or when asked to end, the program and every process it started are ended (its
// process group), and the run gives what was recorded until then, saying why it was cut short.
Capture run(const Options &options, const Take &take);

}  // namespace capture

#endif
