// POSIX process plumbing: descriptors, pipes and pseudo-terminals, starting a program from an
// argument vector with its standard streams wired, and what its exit status says. Failures throw
// std::system_error, whose text names what failed and why.
#ifndef PROCESS_H
#define PROCESS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace process {

// Owns one open descriptor and closes it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

// Both ends close on exec: a child gets only the one it is given as a standard stream.
struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};
Pipe make_pipe();
// The same of a named pipe, its name removed at once. The kernel reads and writes a named pipe by
// functions of its own, so its stacks tell it from the pipes a program makes itself. An anonymous
// pipe where no name can be made.
Pipe make_named_pipe();

// A pseudo-terminal in its default line mode, echo off so that typed input stays out of what the
// program writes there, and the size of the caller's terminal.
struct Terminal {
    Descriptor controller;
    Descriptor device;
};
Terminal make_terminal();
// The size of the caller's controlling terminal, or 80 columns by 24 lines where it has none, as
// terminal programs take by default.
winsize size_of_callers_terminal();

// The controlling terminal's foreground, handed to a program's process group while it runs as a
// shell hands it to its foreground job, so that the program reads and writes the terminal as it
// would without this side; taken back as it ends, or as it stops.
class Foreground {
public:
    Foreground();  // this side's controlling terminal, where it has one
    Foreground(const Foreground &) = delete;
    Foreground &operator=(const Foreground &) = delete;
    ~Foreground() { take_back(); }

    // Hands the terminal to `group` where this side's own group holds it now; says whether it did.
    bool hand_to(pid_t group);
    void take_back();
    // A shell that controls jobs started this side: a stop of its own is seen and continued there.
    bool under_job_control() const;

private:
    Descriptor terminal_;
    bool handed_ = false;
};

// How to start a program.
struct Start {
    std::vector<std::string> command;  // the program, found on PATH when it has no slash, and its arguments
    // What the program gets as its standard streams; -1 leaves one closed.
    int standard_input = STDIN_FILENO;
    int standard_output = STDOUT_FILENO;
    int standard_error = STDERR_FILENO;
    std::optional<rlim_t> address_space_limit;
    std::optional<rlim_t> stack_limit;
    std::vector<int> processors;  // empty: the caller's own
    // Traced by the calling thread with PTRACE_SEIZE and these options from its exec on: start
    // returns with it stopped at its exec, which these options must therefore include.
    std::optional<long> trace_options;
    // In a process group of its own, numbered by its id, so that it and every process it starts can
    // be ended together.
    bool own_process_group = false;
};

struct Started {
    pid_t pid = -1;
    int tracing_error = 0;  // why the program could not be traced, when it was to be
};

// Starts the program and returns once it runs (or, traced, is stopped at its exec). Throws when it
// cannot be started: "cannot start COMMAND: No such file or directory".
Started start(const Start &how);

// The status a shell would give: the exit status, or 128 + the signal that ended the process.
int exit_status(int wait_status);
// The name of the signal that ended the process, as "SIGSEGV", or "" where it exited.
std::string ending_signal(int wait_status);

// The command as one line, as a shell would read it back: its words apart by spaces, each quoted
// where it holds a character a shell would read otherwise.
std::string command_line(const std::vector<std::string> &command);

// The processors the calling thread may run on, and a change of them; a thread started from it, or a
// program, starts with them.
std::vector<int> processors_of_caller();
void confine_caller(const std::vector<int> &processors);

}  // namespace process

#endif
