/*
 * Starts programs as child processes, feeds them, gathers what they print and reaps them. A
 * Program holds one child, and status_ is filled by whichever of running and wait reaps it first.
 * A Collector drains one descriptor on a reader thread, sharing bytes, pace and flags with its
 * callers under mutex_. The free function run joins pipes, two collectors, the feed and the wait
 * for a command that goes straight to its end.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace child {
namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Descriptor open_file(const std::string &path, int flags)
{
    constexpr mode_t file_mode = 0644;
    Descriptor file(open(path.c_str(), flags | O_CLOEXEC, file_mode));
    if (file.get() < 0) {
        fail(path);
    }
    return file;
}

void write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR) {
            fail("write");
        }
        // A write may take only part: of 10 bytes, 4 written leave 6 for the next round. An
        // interrupted write gives -1, which removes nothing, so the same bytes are tried again.
        bytes.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : 0);
    }
}

int wait_for_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return process::exit_status(status);
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::string temporary_path(const std::string &name)
{
    // Made on the first call and shared by later ones in this process, so equal names give equal
    // paths.
    static const std::string folder = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/thread-exercise-test.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("mkdtemp");
        }
        return pattern;
    }();
    return folder + "/" + name;
}

Program::Program(const Launch &launch) : started_(std::chrono::steady_clock::now())
{
    process::Start how;
    how.command = launch.program;
    how.command.insert(how.command.end(), launch.arguments.begin(), launch.arguments.end());
    how.standard_input = launch.standard_input;
    how.standard_output = launch.standard_output;
    how.address_space_limit = launch.address_space_limit;
    how.stack_limit = launch.stack_limit;
    how.processors = launch.processors;
    pid_ = process::start(how).pid;
}

Program::~Program()
{
    if (!status_) {
        // Only an unreaped child is killed: once reaped, its pid may belong to another process.
        // The wait after it leaves no zombie.
        kill(pid_, SIGKILL);
        wait();
    }
}

bool Program::running()
{
    if (status_) {
        return false;
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs. Once it gives the pid the child is reaped, and
    // its status must be kept because it cannot be fetched again.
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        status_ = process::exit_status(status);
    }
    return !status_;
}

int Program::wait()
{
    if (!status_) {
        status_ = wait_for_exit(pid_);
    }
    return *status_;
}

std::vector<pid_t> Program::worker_threads() const
{
    return capture::proc::working_threads(pid_);
}

bool Program::waiting_for_input() const
{
    return capture::proc::waiting_for_input(pid_);
}

void Program::wait_until_idle()
{
    if (!eventually([this] { return waiting_for_input() && worker_threads().empty(); })) {
        throw std::runtime_error("the program did not come to wait for input with its workers ended");
    }
}

// The reader starts inside the constructor, so reader_ must stay the last member declared: run
// uses the others at once.
Collector::Collector(Descriptor source, std::size_t chunk, std::chrono::microseconds pause)
    : source_(std::move(source)), chunk_(chunk), pause_(pause), reader_([this] { run(); })
{
}

Collector::~Collector()
{
    // A paused reader would never come to the end of the source, and the join would hang.
    resume_reading();
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Collector::run()
{
    std::vector<char> buffer;
    for (;;) {
        std::chrono::microseconds pause;
        {
            // The settings are copied under the lock but the read is made without it, so a silent
            // source does not hold up callers. A new pace or pause takes hold after the read under
            // way.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !paused_; });
            buffer.resize(chunk_);
            pause = pause_;
        }
        const ssize_t got = read(source_.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A terminal's controller reads EIO once the last holder of the device has closed it.
        const bool ended = got <= 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended) {
                ended_ = true;
            } else {
                bytes_.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
        changed_.notify_all();
        if (ended) {
            return;
        }
        if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
        }
    }
}

bool Collector::wait_for(const std::function<bool(const std::string &)> &done)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return ended_ || done(bytes_); });
    // Asked again because the wait also stops at the end of the source or when time runs out. done
    // runs with mutex_ held, so it must not call back into this collector.
    return done(bytes_);
}

void Collector::pause_reading()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void Collector::resume_reading()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    changed_.notify_all();
}

void Collector::pace(std::size_t chunk, std::chrono::microseconds pause)
{
    std::lock_guard<std::mutex> lock(mutex_);
    chunk_ = chunk;
    pause_ = pause;
}

std::string Collector::finish()
{
    resume_reading();
    // With the reader joined nothing else writes bytes_, so no lock is needed to copy it.
    reader_.join();
    return bytes_;
}

Finished run(const std::vector<std::string> &command, const std::function<void(int)> &feed,
             const std::optional<rlim_t> &address_space_limit)
{
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    process::Start how;
    how.command = command;
    how.standard_input = input.read_end.get();
    how.standard_output = output.write_end.get();
    how.standard_error = errors.write_end.get();
    how.address_space_limit = address_space_limit;
    const pid_t pid = process::start(how).pid;
    // The child has its own copies. A write end kept open here would keep the collectors from ever
    // seeing the end of the output.
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();
    // Both collectors run before the feed: a child blocked on a full output pipe would stop
    // reading, and the feed would block with it.
    Collector output_collector(std::move(output.read_end));
    Collector error_collector(std::move(errors.read_end));
    // A command that stops reading early must not fail the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // With the signal ignored, write fails with EPIPE instead, which write_all throws as a
    // system_error; it is dropped here so that output and status are still gathered.
    try {
        feed(input.write_end.get());
    } catch (const std::system_error &) {
    }
    input.write_end.reset();

    Finished finished{0, output_collector.finish(), error_collector.finish(), ""};
    finished.status = wait_for_exit(pid);
    return finished;
}

Finished run(const std::vector<std::string> &command, const std::string &input)
{
    return run(command, [&input](int fd) { write_all(fd, input); });
}

bool processors_available(const std::vector<int> &processors)
{
    const std::vector<int> allowed = process::processors_of_caller();
    return std::all_of(processors.begin(), processors.end(), [&](int processor) {
        return std::find(allowed.begin(), allowed.end(), processor) != allowed.end();
    });
}

bool eventually(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The condition comes before the clock, so it is tried at least once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace child
