#include "traced_run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "process_watch.h"

namespace traced_run {
namespace {

using namespace std::chrono_literals;

// How often the run is looked at, for its deadline and for the moment to write its input line.
constexpr auto watch_interval = 10ms;
constexpr std::size_t read_size = 1 << 16;
constexpr double nanoseconds_per_millisecond = 1e6;
// Fields of a thread's stat file, counted from 1: its kernel flags, and the processor it last ran on.
constexpr std::size_t first_field_after_name = 3;
constexpr std::size_t flags_field = 9;
constexpr std::size_t last_processor_field = 39;
// PF_SIGNALED among the kernel flags: the thread was ended by a signal.
constexpr unsigned long kernel_flag_signaled = 0x400;

[[noreturn]] void fail(const std::string &what)
{
    throw Failure(what + ": " + std::strerror(errno));
}

std::vector<int> parse_processor_list(const std::string &list)
{
    std::vector<int> processors;
    std::istringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        const std::size_t dash = range.find('-');
        const int first = std::atoi(range.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        for (int processor = first; processor <= last; ++processor) {
            processors.push_back(processor);
        }
    }
    return processors;
}

std::string task_file(pid_t pid, pid_t thread, const char *file)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/" + file;
}

// The fields of a thread's stat file that follow its name, which is in parentheses and may hold spaces.
std::vector<std::string> stat_fields_after_name(pid_t pid, pid_t thread)
{
    std::ifstream stat_file(task_file(pid, thread, "stat"));
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    std::vector<std::string> fields;
    std::istringstream rest(name_end == std::string::npos ? "" : stat.substr(name_end + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// Read while the thread is stopped at its exit, when its files are still there.
ThreadFigures read_figures(pid_t pid, pid_t thread)
{
    ThreadFigures figures;
    std::ifstream schedstat(task_file(pid, thread, "schedstat"));
    std::uint64_t cpu_ns = 0;
    std::uint64_t waiting_ns = 0;
    schedstat >> cpu_ns >> waiting_ns >> figures.slices;
    figures.cpu_ms = static_cast<double>(cpu_ns) / nanoseconds_per_millisecond;
    figures.waiting_ms = static_cast<double>(waiting_ns) / nanoseconds_per_millisecond;
    figures.voluntary_switches =
        std::strtoull(process_watch::status_field(pid, thread, "voluntary_ctxt_switches").c_str(), nullptr, 10);
    figures.involuntary_switches =
        std::strtoull(process_watch::status_field(pid, thread, "nonvoluntary_ctxt_switches").c_str(), nullptr, 10);
    figures.processors = parse_processor_list(process_watch::processors_of(pid, thread));
    const std::vector<std::string> stat = stat_fields_after_name(pid, thread);
    const auto field = [&stat](std::size_t number) { return stat[number - first_field_after_name].c_str(); };
    if (stat.size() > last_processor_field - first_field_after_name) {
        figures.last_processor = std::atoi(field(last_processor_field));
        // A thread that a signal ends, as the end of its process ends every other thread, is marked so.
        figures.ended_on_its_own = (std::strtoul(field(flags_field), nullptr, 10) & kernel_flag_signaled) == 0;
    }
    return figures;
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
// line once the other threads are done and the main one waits for input.
class Watch {
public:
    Watch(pid_t pid, process::Descriptor input, std::chrono::steady_clock::time_point deadline)
        : pid_(pid), input_(std::move(input)), deadline_(deadline), thread_([this] { run(); })
    {
    }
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
            if (input_.get() >= 0 && others_done() && process_watch::waiting_for_input(pid_)) {
                // The program may be gone already; a failed write is no matter then.
                [[maybe_unused]] const ssize_t written = write(input_.get(), "\n", 1);
                input_.reset();
            }
        }
    }

    // Every thread but the main one has ended, or sleeps: a sanitizer keeps a thread of its own in
    // the program that sleeps between its rounds and ends only with the process.
    bool others_done() const
    {
        const std::vector<pid_t> threads = process_watch::threads_of(pid_);
        return std::all_of(threads.begin(), threads.end(),
                           [this](pid_t thread) { return thread == pid_ || process_watch::sleeping(pid_, thread); });
    }

    pid_t pid_;
    process::Descriptor input_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    std::atomic<bool> timed_out_{false};
    std::thread thread_;
};

// Reads the program's output to its end on a thread of its own.
class Reader {
public:
    Reader(process::Descriptor source, const std::function<void(const char *, std::size_t)> &take)
        : source_(std::move(source)), take_(take), thread_([this] { run(); })
    {
    }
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
    const std::function<void(const char *, std::size_t)> &take_;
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
            figures[thread] = read_figures(pid, thread);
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

Run run(const Options &options, const std::function<void(const char *bytes, std::size_t size)> &take)
{
    Run result;
    result.command = options.command;
    result.output = options.output;
    const std::string program = process::command_line(options.command);
    process::Pipe input = process::make_pipe();
    process::Pipe pipe;
    process::Terminal console;
    if (options.output == Output::console) {
        console = process::make_terminal();
    } else {
        pipe = process::make_pipe();
    }
    process::Descriptor &program_end = options.output == Output::console ? console.device : pipe.write_end;
    process::Descriptor &our_end = options.output == Output::console ? console.controller : pipe.read_end;

    process::Start how;
    how.command = options.command;
    how.standard_input = input.read_end.get();
    how.standard_output = program_end.get();
    how.traced = true;
    const auto start = std::chrono::steady_clock::now();
    process::Started started;
    try {
        started = process::start(how);
    } catch (const std::system_error &error) {
        throw Failure(error.what());
    }
    const pid_t pid = started.pid;
    input.read_end.reset();
    program_end.reset();

    bool traced = started.tracing_error == 0;
    if (!traced) {
        result.tracing_unavailable = std::string("tracing was refused (") + std::strerror(started.tracing_error) +
                                     "): another tracer holds the program, or the system forbids it";
    }

    int status = 0;
    if (traced) {
        // The first stop is the exec's; from there on every thread is followed to its exit.
        constexpr long trace_options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
        waitpid(pid, &status, __WALL);
        if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(trace_options)) != 0) {
            result.tracing_unavailable = std::string("tracing failed: ") + std::strerror(errno);
            traced = false;
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        } else {
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        }
    }

    rusage usage{};
    bool timed_out = false;
    {
        Reader reader(std::move(our_end), take);
        Watch watch(pid, std::move(input.write_end), start + options.timeout);
        if (traced) {
            status = follow_threads(pid, result, usage);
        } else {
            while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
        }
        timed_out = watch.timed_out();
    }
    result.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (timed_out) {
        throw Failure(program + " did not end within " + std::to_string(options.timeout.count()) +
                      (options.timeout.count() == 1 ? " second" : " seconds") + " and was killed");
    }
    result.exit_status = process::exit_status(status);
    result.process = process_figures(usage);
    return result;
}

}  // namespace traced_run
