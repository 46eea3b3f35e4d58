#include "tracer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "own_threads.h"
#include "proc.h"
#include "process.h"
#include "switch_records.h"
#include "wait_sampler.h"

namespace capture {
namespace {

using namespace std::chrono_literals;

// A program started for tracing, stopped at its exec when it could be traced.
struct Tracee {
    Options options;
    pid_t pid = -1;
    // The run's time 0, once the program is let go from its exec, or attached to: set by the tracing
    // thread as the reader of its output waits for it.
    std::atomic<std::chrono::steady_clock::time_point> start{};
    process::Descriptor input;  // the program's standard input, this side of it, where it is typed into
    // The terminal this side runs in, handed to the program where its input is the user's own.
    std::optional<process::Foreground> foreground;
    process::Descriptor output;   // its standard output, this side of it
    process::Descriptor console;  // the pseudo-terminal it prints to, where it has one, to size it
    bool traced = false;
    std::string tracing_unavailable;  // why it is not traced, when it is not
    std::unique_ptr<SwitchRecorder> switches;
    std::unique_ptr<WaitSampler> waits;
    std::atomic<bool> deadlocked{false};  // its threads, as the waits' sampler found them
    std::string timeline_unavailable;     // why some threads' switches are not recorded
    std::vector<int> processors;          // the program's, which this side had before it kept off one
    // Those the program is confined to, which this side's readers keep out of where there are others.
    std::vector<int> programs_processors;
    // Attached to while it ran, rather than started: its threads as they were then, main first; and
    // those whose switches the kernel would not record.
    std::vector<pid_t> running_already;
    std::vector<pid_t> unrecorded;
    // Asked of the tracing thread by the watch: to leave a process attached to, and go on no more;
    // or to kill every process of the run, which it alone knows to be unreaped, so no id is reused.
    std::atomic<bool> leave{false};
    std::atomic<bool> kill_all{false};
    std::atomic<bool> killed_all{false};
    // Until the tracing thread is out of its waits: a signal after that could only cut short a
    // call of its own.
    std::atomic<bool> following{true};
    pthread_t tracing_thread{};
};

// Sent to the tracing thread to end its wait, so that it sees it is asked to leave: one the tool
// uses for nothing else, ignored by default.
constexpr int leave_signal = SIGURG;

// How often the run is looked at, for its deadline and for the moment to write its input line.
constexpr auto watch_interval = 10ms;
constexpr std::size_t read_size = 1 << 16;
constexpr const char *output_file_folder = "/tmp";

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

// Why a run was cut short at its timeout.
std::string not_ended_within(const Options &options)
{
    const double seconds = std::chrono::duration<double>(*options.timeout).count();
    char within[32];
    std::snprintf(within, sizeof within, "%g %s", seconds, seconds == 1 ? "second" : "seconds");
    return process::command_line(options.command) + " did not end within " + within + " and was killed";
}

// Watches the run from beside the tracer: at the deadline, or when asked to end, kills the program
// and every process it started, saying why in `cut`; and passes the user's input through to the
// program's as it comes, or types the caller's line where its rule says. It watches until the
// program's output has ended too, so that a process that keeps the output open is held to the
// deadline as well. The deadline counts from the run's time 0, once begun() says it has come.
class Watch {
public:
    Watch(Tracee &tracee, std::string &cut)
        : tracee_(tracee), pid_(tracee.pid), attached_(!tracee.running_already.empty()), options_(tracee.options),
          input_(std::move(tracee.input)), user_ended_(tracee.options.standard_input < 0), cut_(cut),
          wake_(eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); })
    {
    }
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch()
    {
        ended_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    // The run's time has begun, at `start`.
    void begun(std::chrono::steady_clock::time_point start)
    {
        if (options_.timeout) {
            deadline_ = start + *options_.timeout;
        }
    }
    // The program has ended and been reaped: its id may be another process's from now on, so only
    // its group is ended, which lives on while a process it started remains.
    void program_ended() { program_ended_ = true; }

private:
    void run()
    {
        // The program may close its input before all is written: the write then fails, and its
        // SIGPIPE, blocked on this thread alone, ends nothing.
        sigset_t broken_pipe;
        sigemptyset(&broken_pipe);
        sigaddset(&broken_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
        // This side's end alone: the user's input is read only once poll says it can be.
        if (input_.get() >= 0) {
            fcntl(input_.get(), F_SETFL, fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
        }
        while (!ended_) {
            pollfd watched[] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
            if (input_.get() >= 0 && passed_ < pending_.size()) {
                watched[1] = {input_.get(), POLLOUT, 0};
            } else if (input_.get() >= 0 && !user_ended_) {
                watched[1] = {options_.standard_input, POLLIN, 0};
            }
            if (poll(watched, std::size(watched), static_cast<int>(watch_interval.count())) < 0 && errno != EINTR) {
                return;
            }
            if (cut_.empty()) {
                end_if_asked_or_late();
            } else if (tracee_.following && !program_ended_ && (attached_ || !tracee_.killed_all)) {
                ask_the_tracing_thread();
            }
            if (input_.get() >= 0) {
                pass_input(watched[1].revents != 0);
            }
            follow_the_terminals_size();
        }
    }

    static winsize size_of(const process::Descriptor &console)
    {
        winsize size{};
        if (console.get() >= 0) {
            ioctl(console.get(), TIOCGWINSZ, &size);
        }
        return size;
    }

    // The program's console keeps the size of the user's terminal as the user changes it; the
    // kernel tells the program with SIGWINCH.
    void follow_the_terminals_size()
    {
        if (tracee_.console.get() < 0) {
            return;
        }
        const winsize now = process::size_of_callers_terminal();
        if (now.ws_row != size_.ws_row || now.ws_col != size_.ws_col) {
            ioctl(tracee_.console.get(), TIOCSWINSZ, &now);
            size_ = now;
        }
    }

    void end_if_asked_or_late()
    {
        const int signal = options_.asked_to_end ? options_.asked_to_end() : 0;
        const std::string left = "the recording stopped, and process " + std::to_string(pid_) + " (" +
                                 process::command_line(options_.command) + ") goes on as it was";
        if (signal != 0) {
            end_everything(std::string("asked to end by SIG") + sigabbrev_np(signal) + ": " +
                           (attached_ ? left : process::command_line(options_.command) + " was killed"));
        } else if (std::chrono::steady_clock::now() >= deadline_.load()) {
            end_everything(attached_ ? "at the time-out, " + left : not_ended_within(options_));
        } else if (attached_ && tracee_.deadlocked) {
            // Nothing more will come of threads that wait on each other for good.
            end_everything("its threads were found waiting on each other's locks, a deadlock, so " + left);
        }
    }

    // Takes what the user's input has, once `readable`; writes what is pending; and once all is
    // written, types the caller's line or passes the input's end on, as the rule says.
    void pass_input(bool readable)
    {
        if (readable && passed_ == pending_.size() && !user_ended_) {
            pending_.resize(read_size);
            const ssize_t got = read(options_.standard_input, pending_.data(), pending_.size());
            pending_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            passed_ = 0;
            user_ended_ = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
        }
        if (passed_ < pending_.size()) {
            const ssize_t put = write(input_.get(), pending_.data() + passed_, pending_.size() - passed_);
            if (put < 0 && errno != EINTR && errno != EAGAIN) {
                input_.reset();  // no one reads it any more
                return;
            }
            passed_ += put > 0 ? static_cast<std::size_t>(put) : 0;
            passed_any_ = passed_any_ || put > 0;
        }
        if (passed_ < pending_.size()) {
            return;
        }
        using Typed = Options::Typed;
        const Typed typed =
            passed_any_ || !options_.input_line || program_ended_ ? Typed::not_wanted : options_.input_line(pid_);
        if (typed == Typed::now) {
            // The program may be gone already; a failed write is no matter then.
            [[maybe_unused]] const ssize_t written = write(input_.get(), options_.line.data(), options_.line.size());
            input_.reset();
        } else if (typed == Typed::not_wanted && user_ended_) {
            input_.reset();
        }
    }

    // Ends the program and every process it started, those that left its group too; or leaves one
    // attached to running, as it was.
    void end_everything(std::string why)
    {
        cut_ = std::move(why);
        if (attached_) {
            tracee_.leave = true;
        } else if (tracee_.traced) {
            tracee_.kill_all = true;  // the tracing thread knows which ids are still its processes'
        } else {
            kill(-pid_, SIGKILL);
            if (!program_ended_) {
                kill(pid_, SIGKILL);
            }
        }
        ask_the_tracing_thread();
    }

    // The tracing thread may be between its waits when the signal comes: asked again at each look
    // until it has done what it was asked.
    void ask_the_tracing_thread() { pthread_kill(tracee_.tracing_thread, leave_signal); }

    Tracee &tracee_;
    pid_t pid_;
    bool attached_;
    const Options &options_;
    std::atomic<std::chrono::steady_clock::time_point> deadline_{std::chrono::steady_clock::time_point::max()};
    process::Descriptor input_;  // the program's standard input, this side of it, until it is closed
    std::vector<char> pending_;  // read from the user's input, and written up to `passed_`
    std::size_t passed_ = 0;
    bool passed_any_ = false;
    bool user_ended_;
    std::string &cut_;
    process::Descriptor wake_;  // an eventfd that ends the watch at once
    std::atomic<bool> ended_{false};
    std::atomic<bool> program_ended_{false};
    // The size the console was made with, where there is one: the user may have resized since.
    winsize size_ = size_of(tracee_.console);
    std::thread thread_;
};

// Milliseconds from the program's start to a time on the steady clock, which is CLOCK_MONOTONIC.
double since_start(const Tracee &tracee, std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration<double, std::milli>(time - tracee.start.load()).count();
}

// Reads the program's output to its end on a thread of its own, noting when each piece arrived.
class Reader {
public:
    Reader(const Tracee &tracee, process::Descriptor source, const Take &take, std::vector<Arrival> &arrivals)
        : tracee_(tracee), source_(std::move(source)), take_(take), arrivals_(arrivals), thread_([this] { run(); })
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
            const double arrived = since_start(tracee_, std::chrono::steady_clock::now());
            lines_ += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
            arrivals_.push_back({arrived, lines_});
            take_(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    const Tracee &tracee_;
    process::Descriptor source_;
    const Take &take_;
    std::vector<Arrival> &arrivals_;
    std::uint64_t lines_ = 0;
    std::thread thread_;
};

// Takes the output the program wrote into its file, from the start, once it has ended: its lines
// all arrived then.
void read_the_file(const Tracee &tracee, const Take &take, std::vector<Arrival> &arrivals)
{
    const double ended = since_start(tracee, std::chrono::steady_clock::now());
    std::vector<char> buffer(read_size);
    std::uint64_t lines = 0;
    off_t at = 0;
    for (ssize_t got = 0; (got = pread(tracee.output.get(), buffer.data(), buffer.size(), at)) > 0; at += got) {
        lines += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
        take(buffer.data(), static_cast<std::size_t>(got));
    }
    if (at > 0) {
        arrivals.push_back({ended, lines});
    }
}

// A thread's timeline from its first stop to its exit stop: what the kernel had counted of it before,
// and where its switches are kept.
struct TimelineStart {
    std::uint64_t slices = 0;
    double cpu_ms = 0;
    bool recorded = false;
    std::size_t switches = 0;  // the number the recorder keeps them under
    std::uint64_t exit_ns = 0;
};

std::uint64_t steady_ns(std::chrono::steady_clock::time_point time)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// Begins recording the program's switches, its main thread stopped at its exec: the events and
// the rings are the tool's set-up, before the run's time 0. Of a process attached to, the recording
// began as it was attached to.
void begin_recording(Tracee &tracee)
{
    if (tracee.switches == nullptr) {
        return;
    }
    if (const std::string refused = tracee.switches->record(tracee.pid, tracee.options.every_processor);
        !refused.empty()) {
        tracee.timeline_unavailable = refused;
        tracee.switches.reset();
    }
}

// Begins the timeline of a thread stopped at its start, or the main thread at its exec; of a process
// attached to, the threads are running.
TimelineStart begin_timeline(Tracee &tracee, pid_t process, pid_t thread)
{
    TimelineStart start;
    if (tracee.switches == nullptr) {
        return start;
    }
    if (std::count(tracee.unrecorded.begin(), tracee.unrecorded.end(), thread) != 0) {
        return start;
    }
    // The tracer may hear of the stop before the thread has left its processor. The kernel's count
    // and the start of the timeline agree where the thread came to no processor between them, so
    // the count is read again until it has not changed.
    ThreadCounts so_far = proc::thread_figures(process, thread);
    start.switches = tracee.switches->begin(process, thread);
    for (ThreadCounts again = proc::thread_figures(process, thread); again.slices != so_far.slices;
         again = proc::thread_figures(process, thread)) {
        so_far = again;
        tracee.switches->begin_again(start.switches);
    }
    start.slices = so_far.slices;
    start.cpu_ms = so_far.cpu_ms;
    start.recorded = true;
    return start;
}

// A stop or a death that waiting on a traced thread reports, classified before it is acted on, as
// strace's next_event does.
enum class Event {
    died,        // the thread has ended; a process ends with its main thread
    started,     // it started a thread or a process (clone, fork, vfork)
    exec,        // it ran an exec
    exiting,     // it stopped at its exit
    first_stop,  // a new thread's first stop, which tracing it brings: not the program's signal
    trap,        // a trap of the tracing's own
    signal,      // a signal for the program, delivered as it goes on
    group_stop,  // of a process attached to, stopped by a signal: it stays stopped until continued
};

bool is_stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

Event event_of(int status, bool known)
{
    if (!WIFSTOPPED(status)) {
        return Event::died;
    }
    // A ptrace stop's status holds its event above its signal.
    switch (status >> 16) {
    case PTRACE_EVENT_CLONE:
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK: return Event::started;
    case PTRACE_EVENT_EXEC: return Event::exec;
    case PTRACE_EVENT_EXIT: return Event::exiting;
    // Seized, a new thread's first stop is this; so are a group stop and the stop that
    // PTRACE_INTERRUPT asks for.
    case PTRACE_EVENT_STOP:
        return !known ? Event::first_stop : is_stop_signal(WSTOPSIG(status)) ? Event::group_stop : Event::trap;
    default: break;
    }
    // Every tracee is seized, so a plain stop is a signal's, SIGTRAP too: the program's own.
    return Event::signal;
}

// The program stopped as a whole, at the terminal or by a signal: as its shell would have seen its
// stop, the shell sees this side's, the terminal taken back; and once this side is continued, so is
// the program, given the terminal again where this side has it. A stop of the terminal's would have
// stopped the whole job untraced, the other side of a pipe too: it is sent to this side's group,
// the job's, where a SIGSTOP stops this side alone. Where no shell controls jobs, the program stays
// stopped, as it would untraced, until something continues it.
void pass_stop_on(Tracee &tracee, int signal)
{
    if (!tracee.foreground || !tracee.foreground->under_job_control()) {
        return;
    }
    tracee.foreground->take_back();
    if (signal == SIGSTOP) {
        raise(signal);
    } else {
        kill(0, signal);
    }
    tracee.foreground->hand_to(tracee.pid);
    kill(-tracee.pid, SIGCONT);
}

// Where the program had ended before the run was cut short, the reason names the processes it left
// that were killed, in its place: "sleep 30 (process 812), which the program started, did not end".
void name_the_killed(Capture &result, const std::map<pid_t, std::size_t> &live_processes)
{
    std::string killed;
    std::size_t count = 0;
    for (const auto &[process, at] : live_processes) {
        const bool last = ++count == live_processes.size();
        killed += count == 1 ? "" : last ? " and " : ", ";
        killed += process::command_line(result.processes[at].command) + " (process " + std::to_string(process) + ")";
    }
    const std::string program = process::command_line(result.command);
    const std::size_t named = result.cut_short.find(program);
    if (killed.empty() || named == std::string::npos) {
        return;
    }
    result.cut_short.replace(named, program.size(), killed + ", which the program started,");
    if (const std::size_t was = result.cut_short.rfind(" was killed"); count > 1 && was != std::string::npos) {
        result.cut_short.replace(was, std::string(" was killed").size(), " were killed");
    }
}

// One record per traced thread, by the id it started with, as strace keeps one for each.
struct Task {
    pid_t process = 0;
    TimelineStart timeline;
    std::optional<ThreadCounts> ended;  // read at its exit, and again at its death
    bool read_dead = false;
    std::vector<std::uint64_t> let_go = {};               // when the tracer let it go on from each of its stops
    std::vector<std::uint64_t> waiting_for_a_child = {};  // when it was seen to, as a child ended
};

// Follows the traced program's threads, and every process it and its children start, until all
// have ended: each new thread is noted in the order it started and its switches recorded from its
// first stop, and each thread's figures and timeline are read as it stops at its exit. Each stop is
// looked at before it is taken, then taken and classified, then acted on, as strace's next_event and
// dispatch_event do.
class Follower {
public:
    Follower(Tracee &tracee, TimelineStart main_start, Capture &capture)
        : tracee_(tracee), capture_(capture), pid_(tracee.pid), attached_(!tracee.running_already.empty())
    {
        tasks_[pid_] = Task{pid_, main_start, std::nullopt};
        for (pid_t thread : tracee.running_already) {
            if (thread != pid_) {
                started_.push_back(thread);
                tasks_[thread] = Task{pid_, begin_timeline(tracee, pid_, thread), std::nullopt};
            }
        }
        live_processes_[pid_] = 0;
        capture.processes.push_back(
            {pid_, attached_ ? proc::lineage_of(pid_).parent : getpid(), tracee.options.command, std::nullopt});
    }

    // Until every process has ended, or the process attached to is left; gives the program's status,
    // and its usage in `usage`.
    int follow(rusage &usage)
    {
        while (!live_processes_.empty() || !unseen_.empty()) {
            if (tracee_.leave) {
                // Before the threads are stopped to be left: what they then wait in is the tracer's.
                stop_sampling();
                leave();
                break;
            }
            if (tracee_.kill_all && !tracee_.killed_all) {
                kill_all();
            }
            next();
        }
        tracee_.following = false;
        finish();
        usage = usage_;
        return program_status_;
    }

private:
    // The id a thread's record is kept under: one that ran an exec goes on under main's id, its
    // stops from then on its own.
    pid_t own_id(pid_t thread) const
    {
        const auto renamed = known_as_.find(thread);
        return renamed != known_as_.end() ? renamed->second : thread;
    }

    void kill_all()
    {
        for (const auto &[process, at] : live_processes_) {
            kill(process, SIGKILL);
        }
        if (live_processes_.count(pid_) == 0) {
            name_the_killed(capture_, live_processes_);
        }
        tracee_.killed_all = true;
    }

    // The next stop or death: looked at, taken, classified and acted on.
    void next()
    {
        siginfo_t next{};
        if (waitid(P_ALL, 0, &next, WEXITED | WSTOPPED | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR) {
                return;
            }
            fail("waitid");
        }
        look_before_taking(next);
        rusage its_usage{};
        int status = 0;
        const pid_t thread = wait4(next.si_pid, &status, __WALL, &its_usage);
        if (thread < 0) {
            if (errno == EINTR) {
                return;
            }
            fail("wait4");
        }
        const Event event = event_of(status, tasks_.count(thread) != 0);
        if (const std::optional<int> deliver = dispatch(event, thread, status, its_usage)) {
            // Taken before it goes on, so that its next slice begins after: the wait that ends there
            // was the tracer's stop.
            const std::uint64_t now = steady_ns(std::chrono::steady_clock::now());
            const auto task = tasks_.find(own_id(thread));
            if (ptrace(PTRACE_CONT, thread, nullptr, reinterpret_cast<void *>(static_cast<long>(*deliver))) == 0 &&
                task != tasks_.end()) {
                task->second.let_go.push_back(now);
            }
        }
    }

    // Looked at before it is taken: the end of the process may end a thread at its exit stop before
    // that stop is taken, and then only its death is reported. So a thread at its exit stop, or
    // dead, is read at once, as it lies.
    void look_before_taking(const siginfo_t &next)
    {
        const bool at_its_end = next.si_code == CLD_TRAPPED ? next.si_status == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))
                                                            : next.si_code != CLD_CONTINUED;
        const pid_t seen = own_id(next.si_pid);
        const bool dead = next.si_code != CLD_TRAPPED && next.si_code != CLD_CONTINUED;
        // Before its id is free for another: a group's leader is reported dead once its last thread is.
        if (dead && live_processes_.count(next.si_pid) != 0) {
            if (tracee_.waits != nullptr) {
                tracee_.waits->forget(next.si_pid);
            }
            if (tracee_.switches != nullptr) {
                tracee_.switches->ended(next.si_pid);
            }
        }
        // A dead thread is released once taken, and its process's end then wakes the parent, where
        // it was the last: a thread killed with its process has no exit stop to note that at.
        if (const auto task = tasks_.find(seen); dead && task != tasks_.end()) {
            note_the_waits_for_a_child_of(task->second.process);
        }
        if (const auto task = tasks_.find(seen); at_its_end && task != tasks_.end() && !task->second.ended) {
            read_at_exit(next.si_pid, task->second, seen, dead);
        } else if (task != tasks_.end() && dead && !task->second.read_dead && seen == next.si_pid) {
            // One that ran an exec under main's id is left as its exit stop had it: main's own
            // switches on its way out are told from its by that stop's time.
            read_at_death(next.si_pid, task->second);
        }
    }

    // Acts on a stop or a death; gives the signal to continue the thread with, or none where it is
    // not to be continued.
    std::optional<int> dispatch(Event event, pid_t thread, int status, const rusage &its_usage)
    {
        switch (event) {
        case Event::died: died(thread, status, its_usage); return std::nullopt;
        case Event::started: {
            unsigned long new_thread = 0;
            ptrace(PTRACE_GETEVENTMSG, thread, nullptr, &new_thread);
            if (tasks_.count(static_cast<pid_t>(new_thread)) == 0) {
                unseen_.insert(static_cast<pid_t>(new_thread));
            }
            started_.push_back(static_cast<pid_t>(new_thread));
            started_by_[static_cast<pid_t>(new_thread)] = own_id(thread);
            return 0;
        }
        case Event::exec: exec(thread); return 0;
        case Event::exiting: exiting(thread); return 0;
        case Event::first_stop: first_stop(thread); return 0;
        case Event::trap: return 0;
        case Event::signal: return WSTOPSIG(status);
        case Event::group_stop:
            // Stays stopped, as it would untraced, until a SIGCONT; the next stop or its end is heard.
            ptrace(PTRACE_LISTEN, thread, nullptr, nullptr);
            if (thread == pid_ && !attached_) {
                pass_stop_on(tracee_, WSTOPSIG(status));
            }
            return std::nullopt;
        }
        return 0;
    }

    void died(pid_t thread, int status, const rusage &its_usage)
    {
        unseen_.erase(thread);
        if (const auto ended = live_processes_.find(thread); ended != live_processes_.end()) {
            capture_.processes[ended->second].exit_status = process::exit_status(status);
            capture_.processes[ended->second].ended_by_signal = process::ending_signal(status);
            live_processes_.erase(ended);
            if (thread == pid_) {
                usage_ = its_usage;
                program_status_ = status;
            }
        }
    }

    void exec(pid_t thread)
    {
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, thread, nullptr, &former);
        const auto former_id = static_cast<pid_t>(former);
        // Another thread than main ran it and has taken main's id; main has stopped at its exit.
        if (thread == pid_ && former_id != pid_ && known_as_.count(thread) == 0) {
            known_as_[pid_] = former_id;
            tasks_[former_id].process = pid_;
            if (tracee_.switches != nullptr && tasks_[former_id].timeline.recorded) {
                tracee_.switches->renamed(former_id, pid_);
            }
        }
        if (const auto process = live_processes_.find(thread); process != live_processes_.end()) {
            capture_.processes[process->second].command = proc::command_line_of(thread);
        }
    }

    void exiting(pid_t thread)
    {
        const pid_t own = own_id(thread);
        if (Task &task = tasks_[own]; !task.ended) {
            read_at_exit(thread, task, own, false);
        }
        // Its words as they last stood, where a process forked without an exec has rewritten them; a
        // process that is a zombie already gives none.
        if (const auto process = live_processes_.find(thread); process != live_processes_.end()) {
            if (std::vector<std::string> words = proc::command_line_of(thread); !words.empty()) {
                capture_.processes[process->second].command = std::move(words);
            }
        }
        note_the_waits_for_a_child_of(tasks_[own].process);
    }

    // A thread of `process` at its exit stop or dead, not yet taken, before the process's end can
    // wake its parent (a traced process ends once its last thread is taken): those of the parent's
    // threads that wait for a child now are noted, as the end of one will end their wait.
    void note_the_waits_for_a_child_of(pid_t process)
    {
        const auto found = live_processes_.find(process);
        if (found == live_processes_.end()) {
            return;
        }
        const pid_t parent = capture_.processes[found->second].parent;
        if (live_processes_.count(parent) == 0) {
            return;
        }
        const std::uint64_t now = steady_ns(std::chrono::steady_clock::now());
        for (pid_t waiting : proc::threads_of(parent)) {
            const auto task = tasks_.find(own_id(waiting));
            if (task != tasks_.end() && proc::waiting_for_a_child(parent, waiting)) {
                task->second.waiting_for_a_child.push_back(now);
            }
        }
    }

    void first_stop(pid_t thread)
    {
        unseen_.erase(thread);
        // A thread that leads a process of its own is a new process.
        const proc::Lineage lineage = proc::lineage_of(thread);
        if (lineage.process == thread) {
            live_processes_[thread] = capture_.processes.size();
            if (tracee_.waits != nullptr) {
                tracee_.waits->follow(thread);
            }
            capture_.processes.push_back({thread, lineage.parent, proc::command_line_of(thread), std::nullopt});
            if (tracee_.killed_all) {
                kill(thread, SIGKILL);  // started as the others were killed
            }
        }
        tasks_[thread] = Task{lineage.process, begin_timeline(tracee_, lineage.process, thread), std::nullopt};
    }

    // A thread at its exit stop, or dead, read once it is off its processor: its figures and the end
    // of its timeline then agree.
    void read_at_exit(pid_t thread, Task &task, pid_t own, bool dead)
    {
        if (!dead && task.timeline.recorded) {
            tracee_.switches->wait_until_off(thread);
        }
        // As at its start: read again until no slice began between the figures and the time.
        ThreadCounts ended = proc::thread_figures(task.process, thread);
        std::uint64_t exit_ns = steady_ns(std::chrono::steady_clock::now());
        for (ThreadCounts again = proc::thread_figures(task.process, thread); again.slices != ended.slices;
             again = proc::thread_figures(task.process, thread)) {
            ended = again;
            exit_ns = steady_ns(std::chrono::steady_clock::now());
        }
        ended.id = own;
        task.ended = std::move(ended);
        if (attached_) {
            times_ = proc::process_times(pid_).value_or(times_.value_or(ProcessFigures{}));
        }
        end_timeline(thread, task, exit_ns);
    }

    // A thread read at its exit stop is read again dead, before it is reaped, as the kernel keeps its
    // figures until then: what it ran on its way out (freeing its memory and its files) is its own
    // too, and its timeline ends there. Where it is gone already, its exit stop's stand.
    void read_at_death(pid_t thread, Task &task)
    {
        task.read_dead = true;
        ThreadCounts dead = proc::thread_figures(task.process, thread);
        if (dead.name.empty()) {
            return;
        }
        dead.id = task.ended->id;
        task.ended = std::move(dead);
        end_timeline(thread, task, steady_ns(std::chrono::steady_clock::now()));
    }

    // The thread's timeline ends at `ns`, where its switches are recorded.
    void end_timeline(pid_t thread, Task &task, std::uint64_t ns)
    {
        if (task.timeline.recorded) {
            tracee_.switches->finish(thread, ns);
            task.timeline.exit_ns = ns;
        }
    }

    // Leaves a process attached to as it was: each thread stopped a moment for its figures, then let
    // go with the signal it was stopped for, if any; and then any thread it started meanwhile.
    void leave()
    {
        for (auto &[id, task] : tasks_) {
            // One that ran an exec has taken main's id.
            const auto exec_by = known_as_.find(pid_);
            const pid_t thread = exec_by != known_as_.end() && exec_by->second == id ? pid_ : id;
            if (task.ended || ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) != 0) {
                continue;
            }
            int status = 0;
            while (waitpid(thread, &status, __WALL) < 0 && errno == EINTR) {
            }
            if (!WIFSTOPPED(status)) {
                continue;
            }
            read_at_exit(thread, task, id, false);
            task.ended->left_running = true;
            const Event event = event_of(status, true);
            const int deliver = event == Event::signal ? WSTOPSIG(status) : 0;
            ptrace(PTRACE_DETACH, thread, nullptr, reinterpret_cast<void *>(static_cast<long>(deliver)));
        }
        siginfo_t more{};
        while (waitid(P_ALL, 0, &more, WEXITED | WSTOPPED | WNOHANG | __WALL) == 0 && more.si_pid != 0) {
            int status = 0;
            if (waitpid(more.si_pid, &status, __WALL) > 0 && WIFSTOPPED(status)) {
                ptrace(PTRACE_DETACH, more.si_pid, nullptr, nullptr);
            }
        }
    }

    // Once the program has ended: what the kernel kept of each thread, and of the process.
    void finish()
    {
        if (attached_) {
            capture_.process = times_.value_or(ProcessFigures{});
            for (const auto &[id, task] : tasks_) {
                if (task.ended && task.process == pid_) {
                    capture_.process.voluntary_switches += task.ended->voluntary_switches;
                    capture_.process.involuntary_switches += task.ended->involuntary_switches;
                }
            }
        }
        // The program's time is up to here, its end: not what reading the records and the kernel's
        // symbols takes after it.
        capture_.wall_ms = since_start(tracee_, std::chrono::steady_clock::now());
        // Every record is in once the program has ended: only then is it known where some were lost.
        if (tracee_.switches != nullptr) {
            tracee_.switches->stop();
            capture_.lost = tracee_.switches->lost();
        }
        stop_sampling();
        capture_.start_ns = steady_ns(tracee_.start.load());
        if (tasks_[pid_].ended) {
            capture_.main_thread = captured(tasks_[pid_]);
        }
        // Reserved, as growing would copy every thread's switches: a deque's move may throw, so
        // vector copies.
        capture_.threads.reserve(started_.size());
        for (pid_t thread : started_) {
            if (const auto task = tasks_.find(thread); task != tasks_.end() && task->second.ended) {
                capture_.threads.push_back(captured(task->second));
                if (const auto by = started_by_.find(thread); by != started_by_.end()) {
                    capture_.threads.back().counts.started_by = by->second;
                }
            }
        }
        in_the_order_started(capture_.processes);
    }

    // The program first, then the others as their parents' forks told of them: the order their
    // first stops came in is a race between them, as between the two sides of a shell's pipe.
    void in_the_order_started(std::vector<ProcessRecord> &processes) const
    {
        std::map<pid_t, std::size_t> started_at;
        for (std::size_t at = 0; at < started_.size(); ++at) {
            started_at.emplace(started_[at], at + 1);
        }
        const auto order = [&](const ProcessRecord &process) {
            const auto found = started_at.find(process.id);
            return process.id == pid_          ? 0
                   : found != started_at.end() ? found->second
                                               : std::numeric_limits<std::size_t>::max();
        };
        std::stable_sort(processes.begin(), processes.end(),
                         [&](const ProcessRecord &a, const ProcessRecord &b) { return order(a) < order(b); });
    }

    // What the looks at the waiting threads found, once there is no more to look at.
    void stop_sampling()
    {
        if (tracee_.waits == nullptr) {
            return;
        }
        WaitSamples found = tracee_.waits->stop();
        tracee_.waits.reset();
        capture_.wait_sites = std::move(found.sites);
        capture_.wait_samples = std::move(found.samples);
        capture_.lock_words = std::move(found.locks);
        capture_.wait_samples_thrown_away = found.thrown_away;
        capture_.processor_time_samples = std::move(found.processor_time);
    }

    CapturedThread captured(Task &task)
    {
        CapturedThread thread{std::move(*task.ended), std::nullopt};
        const TimelineStart &start = task.timeline;
        SwitchRecorder *switches = tracee_.switches.get();
        if (switches != nullptr && start.recorded && start.exit_ns != 0) {
            const bool wakings_recorded = switches->wakers_unavailable().empty();
            thread.recorded =
                RecordedThread{switches->take_switches(start.switches),
                               wakings_recorded ? switches->take_wakings(start.switches) : std::vector<Waking>(),
                               switches->take_renames(start.switches),
                               switches->take_migrations(start.switches),
                               std::move(task.let_go),
                               std::move(task.waiting_for_a_child),
                               switches->end_of(start.switches, start.exit_ns),
                               start.slices,
                               start.cpu_ms};
        }
        return thread;
    }

    Tracee &tracee_;
    Capture &capture_;
    const pid_t pid_;
    const bool attached_;
    std::map<pid_t, Task> tasks_;
    std::vector<pid_t> started_;                   // in the order they started
    std::map<pid_t, pid_t> started_by_;            // the thread that started each, by its id
    std::map<pid_t, pid_t> known_as_;              // main's id, once another thread took it by an exec
    std::map<pid_t, std::size_t> live_processes_;  // in capture.processes, by id
    // Started, and not yet seen at their first stop: a process whose parent has ended before then
    // is still to be followed, and until it is continued it holds whatever it has open.
    std::set<pid_t> unseen_;
    std::optional<ProcessFigures> times_;  // of a process attached to, as its threads end
    rusage usage_{};
    int program_status_ = 0;
};

// Starts the program, stopped at its exec where it can be traced.
void start(const Options &options, Tracee &tracee)
{
    tracee.options = options;
    // Named pipes, so that a wait for the program's input or output stands apart from one for a
    // pipe of its own, such as Wine's to its server. The input is a pipe only where a line may be
    // typed into it; else it is the user's own.
    process::Pipe input = options.input_line ? process::make_named_pipe() : process::Pipe{};
    process::Pipe pipe;
    process::Terminal console;
    process::Descriptor file;
    if (options.output == Output::console) {
        console = process::make_terminal();
    } else if (options.output == Output::file) {
        // A file of no name, gone with its last descriptor, read once the program has ended.
        file = process::Descriptor(open(output_file_folder, O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (file.get() < 0) {
            fail(std::string("a file for the program's output in ") + output_file_folder);
        }
    } else if (options.output == Output::pipe) {
        pipe = process::make_named_pipe();
    }
    // Inherited, the output is this side's own, closed where this side's is.
    const int program_end = options.output == Output::console ? console.device.get()
                            : options.output == Output::file  ? file.get()
                            : options.output == Output::pipe  ? pipe.write_end.get()
                                                              : options.standard_output;

    // The program gets the processors this side had; this side, and the threads it starts from here
    // on, keep off the one asked where there are others.
    tracee.processors = process::processors_of_caller();
    if (options.keep_off_processor) {
        std::vector<int> others = tracee.processors;
        others.erase(std::remove(others.begin(), others.end(), *options.keep_off_processor), others.end());
        if (!others.empty()) {
            process::confine_caller(others);
        }
    }

    process::Start how;
    how.command = options.command;
    how.standard_input = options.input_line ? input.read_end.get() : options.standard_input;
    how.standard_output = program_end;
    how.standard_error = options.standard_error;
    // From its exec on, every thread followed to its exit.
    how.trace_options = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                        PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    how.own_process_group = true;
    how.processors = tracee.processors;
    if (options.processor_count && *options.processor_count < how.processors.size()) {
        how.processors.resize(*options.processor_count);
    }
    tracee.programs_processors = how.processors;
    auto switches = std::make_unique<SwitchRecorder>(tracee.programs_processors);
    switches->prepare();
    // Untraced, the program runs from here; traced, its time begins once it is let go from its exec.
    tracee.start = std::chrono::steady_clock::now();
    process::Started started;
    try {
        started = process::start(how);
    } catch (const std::system_error &error) {
        throw Failure(error.what());
    }
    tracee.pid = started.pid;
    tracee.input = std::move(input.write_end);
    if (options.output == Output::console) {
        tracee.console = process::Descriptor(fcntl(console.controller.get(), F_DUPFD_CLOEXEC, 0));
    }
    tracee.output = std::move(options.output == Output::console ? console.controller
                              : options.output == Output::file  ? file
                                                                : pipe.read_end);
    tracee.traced = started.tracing_error == 0;
    if (!tracee.traced) {
        tracee.tracing_unavailable = std::string("tracing was refused (") + std::strerror(started.tracing_error) +
                                     "): another tracer holds the program, or the system forbids it";
    } else {
        tracee.switches = std::move(switches);
    }
    if (!options.input_line) {
        tracee.foreground.emplace();
        tracee.foreground->hand_to(tracee.pid);
    }
}

// Why the kernel will not let this process trace process `pid`, in the terms of what would allow it.
std::string attach_refusal(pid_t pid, int error)
{
    const std::string because =
        "process " + std::to_string(pid) + " cannot be recorded: ptrace refused (" + std::strerror(error) + ")";
    if (error == ESRCH) {
        return "process " + std::to_string(pid) + " cannot be recorded: there is no such process";
    }
    if (error != EPERM) {
        return because;
    }
    const int scope = proc::ptrace_scope();
    if (scope == 1 && !proc::capable(proc::capability_sys_ptrace)) {
        return because +
               ": kernel.yama.ptrace_scope is 1, where a process may trace only its own descendants; as root, "
               "with CAP_SYS_PTRACE, or at 0 (sysctl kernel.yama.ptrace_scope=0) it could trace one of its user's";
    }
    if (scope == 2 && !proc::capable(proc::capability_sys_ptrace)) {
        return because + ": kernel.yama.ptrace_scope is 2, where only a process with CAP_SYS_PTRACE, as root has, "
                         "may trace another";
    }
    if (scope == 3) {
        return because + ": kernel.yama.ptrace_scope is 3, where no process may trace another until the machine "
                         "restarts";
    }
    return because + ": only its own user may trace it, or root with CAP_SYS_PTRACE, and not while another tracer "
                     "holds it";
}

void do_nothing(int) {}

// Attaches to a running process's every thread as strace -p does, leaving each to run: the threads
// they start from here on are followed as they start, and /proc is read again until it shows none
// not attached.
void seize(const Options &options, Tracee &tracee)
{
    tracee.options = options;
    tracee.pid = *options.attach_to;
    tracee.processors = process::processors_of_caller();
    // Each thread that was running already has events of its own on every processor.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    constexpr long trace_options =
        PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;
    tracee.programs_processors = processors_of(tracee.pid);
    tracee.switches = std::make_unique<SwitchRecorder>(tracee.programs_processors);
    tracee.switches->prepare();
    // The switches are recorded before the threads are attached: a thread started from here on takes
    // the events of the thread that starts it, and the threads there were before have events of
    // their own. One started between the look at /proc and its starter's events has none.
    const std::vector<pid_t> threads = proc::threads_of(tracee.pid);
    if (const std::string refused = tracee.switches->record(tracee.pid, tracee.options.every_processor);
        !refused.empty()) {
        tracee.timeline_unavailable = refused;
        tracee.switches.reset();
    }
    tracee.running_already.push_back(tracee.pid);
    for (pid_t thread : threads) {
        if (thread == tracee.pid || tracee.switches == nullptr) {
            continue;
        }
        if (const std::string refused = tracee.switches->record_running(thread); !refused.empty()) {
            tracee.timeline_unavailable = "thread " + std::to_string(thread) + " has none: " + refused;
            tracee.unrecorded.push_back(thread);
        }
    }
    // The kernel's refusal, where the recording was refused too, is told as the tracing's.
    if (ptrace(PTRACE_SEIZE, tracee.pid, nullptr, reinterpret_cast<void *>(trace_options)) != 0) {
        throw Failure(attach_refusal(tracee.pid, errno));
    }
    tracee.options.command = proc::command_line_of(tracee.pid);
    tracee.traced = true;
    for (bool more = true; more;) {
        more = false;
        for (pid_t thread : proc::threads_of(tracee.pid)) {
            if (std::count(tracee.running_already.begin(), tracee.running_already.end(), thread) == 0 &&
                ptrace(PTRACE_SEIZE, thread, nullptr, reinterpret_cast<void *>(trace_options)) == 0) {
                tracee.running_already.push_back(thread);
                more = true;
            }
        }
    }
}

// The waiting threads are looked at from the program's first instruction, where that is asked for
// and the kernel allows it.
void start_sampling(Tracee &tracee, Capture &result)
{
    const std::chrono::nanoseconds interval = tracee.options.wait_sample_interval;
    result.wait_samples_unavailable = interval.count() == 0 ? "they were not asked for" : wait_sampling_refusal();
    if (!result.wait_samples_unavailable.empty()) {
        return;
    }
    result.wait_sample_interval_ns = static_cast<std::uint64_t>(interval.count());
    tracee.waits =
        std::make_unique<WaitSampler>(interval, tracee.programs_processors, [&tracee] { tracee.deadlocked = true; });
    tracee.waits->follow(tracee.pid);
}

// Lets the program run to its end, handing its output to `take`, and gives what the kernel kept.
Capture follow(Tracee &tracee, const Take &take)
{
    Capture result;
    result.command = tracee.options.command;
    result.attached = !tracee.running_already.empty();
    result.output = tracee.options.output;
    result.tracing_unavailable = tracee.tracing_unavailable;
    rusage usage{};
    int status = 0;
    {
        // The watch outlives the reader, which reads the output to its end after the program's.
        Watch watch(tracee, result.cut_short);
        // A process attached to writes where it always did, and a program that inherits this side's
        // output writes there; a file is read once the program has ended.
        std::optional<Reader> reader;
        if (!result.attached && (tracee.options.output == Output::pipe || tracee.options.output == Output::console)) {
            reader.emplace(tracee, std::move(tracee.output), take, result.arrivals);
        }
        if (tracee.traced) {
            // The run's time begins once the tool's set-up is done: as the program is let go from
            // its exec stop, where its main thread's timeline begins; or for a process attached to,
            // as the timeline of its main thread, running, begins. Its wall time, its timeout and
            // the times of its records count from there.
            if (!result.attached) {
                begin_recording(tracee);
            }
            result.streams = proc::streams_of(tracee.pid);
            start_sampling(tracee, result);
            if (result.attached) {
                tracee.start = std::chrono::steady_clock::now();
            }
            const TimelineStart main_start = begin_timeline(tracee, tracee.pid, tracee.pid);
            if (!result.attached) {
                tracee.start = std::chrono::steady_clock::now();
                ptrace(PTRACE_CONT, tracee.pid, nullptr, nullptr);
            }
            watch.begun(tracee.start);
            status = Follower(tracee, main_start, result).follow(usage);
        } else {
            watch.begun(tracee.start);
            while (wait4(tracee.pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            result.processes.push_back({tracee.pid, getpid(), tracee.options.command, process::exit_status(status),
                                        process::ending_signal(status)});
            result.wall_ms = since_start(tracee, std::chrono::steady_clock::now());
            result.wait_samples_unavailable = "the program could not be traced";
        }
        watch.program_ended();
        if (tracee.foreground) {
            tracee.foreground->take_back();
        }
    }
    // A process attached to that ended, every process of it, as the recording was stopping was
    // followed to its end: none goes on.
    const auto ended = [](const ProcessRecord &process) { return process.exit_status.has_value(); };
    if (result.attached && !result.processes.empty() &&
        std::all_of(result.processes.begin(), result.processes.end(), ended)) {
        result.cut_short.clear();
    }
    if (tracee.options.output == Output::file) {
        read_the_file(tracee, take, result.arrivals);
    }
    if (tracee.switches != nullptr) {
        result.stacks_unavailable = tracee.switches->stacks_unavailable();
        if (result.stacks_unavailable.empty()) {
            result.stacks = tracee.switches->stacks();
            result.leaving_states = tracee.switches->leaving_states();
        }
        result.wakers_unavailable = tracee.switches->wakers_unavailable();
        result.every_processor_recorded = tracee.switches->every_processor();
        result.every_processor_unavailable = tracee.switches->every_processor_unavailable();
        result.recorded_by_bpf = tracee.switches->recorded_by_bpf();
        result.other_tasks = tracee.switches->take_other_tasks();
        result.other_slices = tracee.switches->take_other_slices();
        tracee.switches.reset();
    } else {
        result.stacks_unavailable = "there is no timeline";
        result.wakers_unavailable = "there is no timeline";
    }
    result.timeline_unavailable = tracee.traced ? tracee.timeline_unavailable : "the program could not be traced";
    process::confine_caller(tracee.processors);
    result.exit_status = process::exit_status(status);
    result.ended_by_signal = process::ending_signal(status);
    if (!result.attached) {
        result.process = process_figures(usage);
    }
    return result;
}

}  // namespace

Capture run(const Options &options, const Take &take)
{
    Tracee tracee;
    // The leave signal ends the tracing thread's wait, and restarts nothing.
    struct sigaction ending_the_wait {};
    ending_the_wait.sa_handler = do_nothing;
    sigaction(leave_signal, &ending_the_wait, nullptr);
    tracee.tracing_thread = pthread_self();
    if (options.attach_to) {
        seize(options, tracee);
    } else {
        start(options, tracee);
    }
    return follow(tracee, take);
}

}  // namespace capture
