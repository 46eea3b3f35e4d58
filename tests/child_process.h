// Runs the program as a child process with its standard streams wired the way a test wants, and
// watches it from outside through /proc.
#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "proc.h"
#include "process.h"

namespace child {

using namespace std::chrono_literals;

// Long enough for anything the tests wait for on a loaded two-core machine.
constexpr std::chrono::seconds patience = 60s;

using process::Descriptor;
using process::make_pipe;
using process::make_terminal;
using process::Pipe;
using process::Terminal;

Descriptor open_file(const std::string &path, int flags);
void write_all(int fd, std::string_view bytes);
// Waits for a child to end and gives its exit status, as process::exit_status gives it.
int wait_for_exit(pid_t pid);

std::string read_file(const std::string &path);
std::string temporary_path(const std::string &name);

struct Launch {
    // -1 for a stream leaves it closed; standard error is the test's own.
    Launch(int input, int output, std::vector<std::string> words = {})
        : standard_input(input), standard_output(output), arguments(std::move(words))
    {
    }

    // What starts the program, found on PATH; the arguments follow it.
    std::vector<std::string> program;
    int standard_input;
    int standard_output;
    std::vector<std::string> arguments;
    std::optional<rlim_t> address_space_limit;
    std::optional<rlim_t> stack_limit;
    std::vector<int> processors;  // empty: the test's own
};

class Program {
public:
    explicit Program(const Launch &launch);
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    ~Program();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or 128 + the signal that ended it.
    int wait();
    std::chrono::steady_clock::duration age() const { return std::chrono::steady_clock::now() - started_; }

    // Its worker threads: every thread but the main one and any that sleeps.
    std::vector<pid_t> worker_threads() const;
    std::string processors_of(pid_t thread) const { return capture::proc::processors_of(pid_, thread); }
    // True once the main thread has finished sleeping and blocks reading standard input.
    bool waiting_for_input() const;
    // Waits until the program waits for input and every worker has ended.
    void wait_until_idle();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_;
};

// Reads a descriptor to its end on a thread of its own, keeping everything it read.
class Collector {
public:
    // A pause after each read of at most `chunk` bytes makes a slow reader.
    explicit Collector(Descriptor source, std::size_t chunk = 65536,
                       std::chrono::microseconds pause = std::chrono::microseconds(0));
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    ~Collector();

    // Waits until what has come so far satisfies `done`, or the source ended, or patience ran out.
    bool wait_for(const std::function<bool(const std::string &)> &done);
    void pause_reading();
    void resume_reading();
    // From the next read on, reads at most `chunk` bytes and pauses after each.
    void pace(std::size_t chunk, std::chrono::microseconds pause);
    // Waits for the end of the source and gives everything read.
    std::string finish();

private:
    void run();

    Descriptor source_;
    std::size_t chunk_;
    std::chrono::microseconds pause_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string bytes_;
    bool ended_ = false;
    bool paused_ = false;
    std::thread reader_;
};

struct Finished {
    int status;  // the exit status, or 128 + the signal that ended it
    std::string output;
    std::string errors;
    // Of transcript-report run by run_report: what came on its standard output, where a program it
    // runs writes, while `output` holds its account.
    std::string program_output;
};

// Runs a command to its end, `feed` writing its standard input (which is closed after it).
Finished run(const std::vector<std::string> &command, const std::function<void(int)> &feed,
             const std::optional<rlim_t> &address_space_limit = std::nullopt);
Finished run(const std::vector<std::string> &command, const std::string &input = "");

bool processors_available(const std::vector<int> &processors);

// Looks at `condition` now and then until it holds, or patience runs out; says which.
bool eventually(const std::function<bool()> &condition);

}  // namespace child

#endif
