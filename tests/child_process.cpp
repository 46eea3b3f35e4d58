#include "child_process.h"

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
#include <termios.h>
#include <unistd.h>

namespace child {
namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

Pipe make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Terminal make_terminal()
{
    Descriptor controller(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (controller.get() < 0 || grantpt(controller.get()) != 0 || unlockpt(controller.get()) != 0) {
        fail("posix_openpt");
    }
    Descriptor device(open(ptsname(controller.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (device.get() < 0) {
        fail("open terminal device");
    }
    termios settings;
    if (tcgetattr(device.get(), &settings) != 0) {
        fail("tcgetattr");
    }
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(device.get(), TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
    return {std::move(controller), std::move(device)};
}

Descriptor open_file(const std::string &path, int flags)
{
    constexpr mode_t file_mode = 0644;
    Descriptor file(open(path.c_str(), flags | O_CLOEXEC, file_mode));
    if (file.get() < 0) {
        fail("open " + path);
    }
    return file;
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

void write_all(int fd, const std::string &bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t result = write(fd, bytes.data() + written, bytes.size() - written);
        if (result < 0 && errno != EINTR) {
            fail("write");
        }
        written += result > 0 ? static_cast<std::size_t>(result) : 0;
    }
}

Program::Program(const Launch &launch) : started_(std::chrono::steady_clock::now())
{
    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<std::string> words = launch.program;
    words.insert(words.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    cpu_set_t processors;
    CPU_ZERO(&processors);
    for (int processor : launch.processors) {
        CPU_SET(static_cast<unsigned>(processor), &processors);
    }

    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ > 0) {
        return;
    }
    const auto wire = [](int source, int target) {
        return source < 0 ? close(target) == 0 : dup2(source, target) == target;
    };
    const auto limit = [](int resource, const std::optional<rlim_t> &value) {
        const rlimit bounds{*value, *value};
        return !value || setrlimit(resource, &bounds) == 0;
    };
    if (!wire(launch.standard_input, STDIN_FILENO) || !wire(launch.standard_output, STDOUT_FILENO) ||
        !limit(RLIMIT_AS, launch.address_space_limit) || !limit(RLIMIT_STACK, launch.stack_limit) ||
        (!launch.processors.empty() && sched_setaffinity(0, sizeof processors, &processors) != 0)) {
        _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

Program::~Program()
{
    if (!status_) {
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
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        status_ = exit_code(status);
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

// The thread sanitizer keeps a thread of its own that sleeps between its rounds; the program's
// threads never sleep but the main one.
std::vector<pid_t> Program::worker_threads() const
{
    std::vector<pid_t> workers;
    for (pid_t thread : process_watch::threads_of(pid_)) {
        if (thread != pid_ && !process_watch::sleeping(pid_, thread)) {
            workers.push_back(thread);
        }
    }
    return workers;
}

int wait_for_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    return exit_code(status);
}

bool Program::waiting_for_input() const
{
    return process_watch::waiting_for_input(pid_);
}

void Program::wait_until_idle()
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!(waiting_for_input() && worker_threads().empty())) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program did not come to wait for input with its workers ended");
        }
        std::this_thread::sleep_for(10ms);
    }
}

Collector::Collector(Descriptor source, std::size_t chunk, std::chrono::microseconds pause)
    : source_(std::move(source)), chunk_(chunk), pause_(pause), reader_([this] { run(); })
{
}

Collector::~Collector()
{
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
    reader_.join();
    return bytes_;
}

Finished run(const std::vector<std::string> &command, const std::function<void(int)> &feed,
             const std::optional<rlim_t> &address_space_limit)
{
    std::vector<std::string> words = command;
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    Pipe input = make_pipe();
    Pipe output = make_pipe();
    Pipe errors = make_pipe();

    const pid_t pid = fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        const rlimit bounds{address_space_limit.value_or(RLIM_INFINITY), address_space_limit.value_or(RLIM_INFINITY)};
        if (dup2(input.read_end.get(), STDIN_FILENO) < 0 || dup2(output.write_end.get(), STDOUT_FILENO) < 0 ||
            dup2(errors.write_end.get(), STDERR_FILENO) < 0 ||
            (address_space_limit && setrlimit(RLIMIT_AS, &bounds) != 0)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    input.read_end.reset();
    output.write_end.reset();
    errors.write_end.reset();
    Collector output_collector(std::move(output.read_end));
    Collector error_collector(std::move(errors.read_end));
    // A command that stops reading early must not fail the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    try {
        feed(input.write_end.get());
    } catch (const std::system_error &) {
    }
    input.write_end.reset();

    Finished finished{0, output_collector.finish(), error_collector.finish()};
    finished.status = wait_for_exit(pid);
    return finished;
}

Finished run(const std::vector<std::string> &command, const std::string &input)
{
    return run(command, [&input](int fd) { write_all(fd, input); });
}

bool processors_available(const std::vector<int> &processors)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    for (int processor : processors) {
        if (!CPU_ISSET(static_cast<unsigned>(processor), &allowed)) {
            return false;
        }
    }
    return true;
}

std::string program_path()
{
    return THREAD_EXERCISE_PATH;
}

std::string report_path()
{
    return TRANSCRIPT_REPORT_PATH;
}

}  // namespace child
