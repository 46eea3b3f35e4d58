#include "tracer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc.h"

namespace tracing {
namespace {

using namespace std::chrono_literals;

// How often the run is looked at, for its deadline and for the moment to write its input line.
constexpr auto watch_interval = 10ms;
constexpr std::size_t read_size = 1 << 16;

[[noreturn]] void fail(const std::string &what)
{
    throw Failure(what + ": " + std::strerror(errno));
}

double milliseconds(const timeval &time)
{
    constexpr double milliseconds_per_second = 1000;
    constexpr double microseconds_per_millisecond = 1000;
    return static_cast<double>(time.tv_sec) * milliseconds_per_second +
           static_cast<double>(time.tv_usec) / microseconds_per_millisecond;
}

ProcessFigures process_figures(const rusage &usage)
{
    return {milliseconds(usage.ru_utime), milliseconds(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_nvcsw),
            static_cast<std::uint64_t>(usage.ru_nivcsw)};
}

// Watches the run from beside the tracer: kills the program at its deadline, and writes its input
// line once the caller's rule says the program is ready for it.
class Watch {
public:
    explicit Watch(Tracee &tracee)
        : pid_(tracee.pid), ready_(tracee.options.ready_for_input), line_(tracee.options.input_line),
          deadline_(tracee.start + tracee.options.timeout),
          input_(tracee.options.ready_for_input ? std::move(tracee.input) : process::Descriptor()),
          thread_([this] { run(); })
    {
        tracee.input.reset();
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool timed_out() const { return timed_out_; }

private:
    void run()
    {
        // The program may end before its line is written: the write then fails, and its SIGPIPE,
        // blocked on this thread alone, ends nothing.
        sigset_t broken_pipe;
        sigemptyset(&broken_pipe);
        sigaddset(&broken_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!changed_.wait_for(lock, watch_interval, [this] { return ended_; })) {
            if (std::chrono::steady_clock::now() >= deadline_ && !timed_out_) {
                timed_out_ = true;
                kill(pid_, SIGKILL);
            }
            if (input_.get() >= 0 && ready_(pid_)) {
                // The program may be gone already; a failed write is no matter then.
                [[maybe_unused]] const ssize_t written = write(input_.get(), line_.data(), line_.size());
                input_.reset();
            }
        }
    }

    pid_t pid_;
    const std::function<bool(pid_t)> &ready_;
    const std::string &line_;
    std::chrono::steady_clock::time_point deadline_;
    process::Descriptor input_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::atomic<bool> timed_out_{false};
    std::thread thread_;
};

// Reads the program's output to its end on a thread of its own.
class Reader {
public:
    Reader(process::Descriptor source, const Take &take)
        : source_(std::move(source)), take_(take), thread_([this] { run(); })
    {
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() { thread_.join(); }

private:
    void run()
    {
        std::vector<char> buffer(read_size);
        for (;;) {
            const ssize_t got = read(source_.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // A terminal's controller reads EIO once the program has closed its device.
            if (got <= 0) {
                return;
            }
            take_(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    process::Descriptor source_;
    const Take &take_;
    std::thread thread_;
};

// Follows the traced program's threads until it has ended: each new thread is noted in the order
// the program started it, and each thread's figures are read as it stops at its exit.
int follow_threads(pid_t pid, Run &result, rusage &usage)
{
    std::vector<pid_t> started;
    std::set<pid_t> first_stop_seen;
    std::map<pid_t, ThreadFigures> figures;
    int status = 0;
    for (;;) {
        const pid_t thread = wait4(-1, &status, __WALL, &usage);
        if (thread < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("wait4");
        }
        if (!WIFSTOPPED(status)) {
            if (thread == pid) {
                break;
            }
            continue;
        }
        const int signal = WSTOPSIG(status);
        const int event = status >> 16;
        int deliver = 0;
        if (event == PTRACE_EVENT_CLONE) {
            unsigned long new_thread = 0;
            ptrace(PTRACE_GETEVENTMSG, thread, nullptr, &new_thread);
            started.push_back(static_cast<pid_t>(new_thread));
        } else if (event == PTRACE_EVENT_EXIT) {
            figures[thread] = proc::thread_figures(pid, thread);
        } else if (signal == SIGSTOP && thread != pid && first_stop_seen.insert(thread).second) {
            // A new thread's first stop, which tracing it brings: not the program's signal.
        } else if (signal != SIGTRAP) {
            deliver = signal;
        }
        ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
    }
    if (figures.count(pid) != 0) {
        result.main_thread = figures[pid];
    }
    for (pid_t thread : started) {
        if (figures.count(thread) != 0) {
            result.threads.push_back(figures[thread]);
        }
    }
    return status;
}

}  // namespace

Tracee start(const Options &options)
{
    Tracee tracee;
    tracee.options = options;
    process::Pipe input = process::make_pipe();
    process::Pipe pipe;
    process::Terminal console;
    if (options.output == Output::console) {
        console = process::make_terminal();
    } else {
        pipe = process::make_pipe();
    }
    process::Descriptor &program_end = options.output == Output::console ? console.device : pipe.write_end;

    process::Start how;
    how.command = options.command;
    how.standard_input = input.read_end.get();
    how.standard_output = program_end.get();
    how.traced = true;
    tracee.start = std::chrono::steady_clock::now();
    process::Started started;
    try {
        started = process::start(how);
    } catch (const std::system_error &error) {
        throw Failure(error.what());
    }
    tracee.pid = started.pid;
    tracee.input = std::move(input.write_end);
    tracee.output = std::move(options.output == Output::console ? console.controller : pipe.read_end);
    tracee.traced = started.tracing_error == 0;
    if (!tracee.traced) {
        tracee.tracing_unavailable = std::string("tracing was refused (") + std::strerror(started.tracing_error) +
                                     "): another tracer holds the program, or the system forbids it";
    }
    return tracee;
}

void attach(Tracee &tracee)
{
    if (!tracee.traced) {
        return;
    }
    // The first stop is the exec's; from there on every thread is followed to its exit.
    constexpr long trace_options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    int status = 0;
    while (waitpid(tracee.pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    if (ptrace(PTRACE_SETOPTIONS, tracee.pid, nullptr, reinterpret_cast<void *>(trace_options)) != 0) {
        tracee.tracing_unavailable = std::string("tracing failed: ") + std::strerror(errno);
        tracee.traced = false;
        ptrace(PTRACE_DETACH, tracee.pid, nullptr, nullptr);
    } else {
        ptrace(PTRACE_CONT, tracee.pid, nullptr, nullptr);
    }
}

Run follow(Tracee &tracee, const Take &take)
{
    Run result;
    result.command = tracee.options.command;
    result.output = tracee.options.output;
    result.tracing_unavailable = tracee.tracing_unavailable;
    rusage usage{};
    int status = 0;
    bool timed_out = false;
    {
        Reader reader(std::move(tracee.output), take);
        Watch watch(tracee);
        if (tracee.traced) {
            status = follow_threads(tracee.pid, result, usage);
        } else {
            while (wait4(tracee.pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
        }
        timed_out = watch.timed_out();
    }
    result.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tracee.start).count();
    if (timed_out) {
        const long seconds = static_cast<long>(tracee.options.timeout.count());
        throw Failure(process::command_line(tracee.options.command) + " did not end within " + std::to_string(seconds) +
                      (seconds == 1 ? " second" : " seconds") + " and was killed");
    }
    result.exit_status = process::exit_status(status);
    result.process = process_figures(usage);
    return result;
}

Run run(const Options &options, const Take &take)
{
    Tracee tracee = start(options);
    attach(tracee);
    return follow(tracee, take);
}

}  // namespace tracing
