#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

namespace process {
namespace {

constexpr int exit_status_of_signal_base = 128;
// What a child that could not become the program ends with, as a shell's would.
constexpr int could_not_start = 127;

[[noreturn]] void fail(const std::string &what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// What the child says where it cannot become the program: the error. On success it says nothing,
// and the end of the report pipe comes with the exec.
struct ChildReport {
    int error;
};

cpu_set_t set_of(const std::vector<int> &processors)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int processor : processors) {
        CPU_SET(static_cast<unsigned>(processor), &set);
    }
    return set;
}

// The words and, pointing into them, the vector execvp takes: all made before fork, since after it
// the child may only make async-signal-safe calls.
class ArgumentVector {
public:
    explicit ArgumentVector(std::vector<std::string> words) : words_(std::move(words))
    {
        for (std::string &word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
    }
    char *const *get() const { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char *> pointers_;
};

// In the child, between fork and exec.
[[noreturn]] void become(const Start &how, const ArgumentVector &argv, const cpu_set_t &processors, int report)
{
    const auto say = [report] {
        const ChildReport said{errno};
        [[maybe_unused]] const ssize_t written = write(report, &said, sizeof said);
    };
    const auto wire = [](int source, int target) {
        if (source < 0) {
            return close(target) == 0 || errno == EBADF;
        }
        // The same descriptor already is the stream; dup2 would leave its close-on-exec as it is.
        return source == target ? fcntl(target, F_SETFD, 0) == 0 : dup2(source, target) == target;
    };
    const auto limit = [](int resource, const std::optional<rlim_t> &value) {
        const rlimit bounds{value.value_or(0), value.value_or(0)};
        return !value || setrlimit(resource, &bounds) == 0;
    };
    if (!wire(how.standard_input, STDIN_FILENO) || !wire(how.standard_output, STDOUT_FILENO) ||
        !wire(how.standard_error, STDERR_FILENO) || !limit(RLIMIT_AS, how.address_space_limit) ||
        !limit(RLIMIT_STACK, how.stack_limit) ||
        (!how.processors.empty() && sched_setaffinity(0, sizeof processors, &processors) != 0) ||
        (how.own_process_group && setpgid(0, 0) != 0)) {
        say();
        _exit(could_not_start);
    }
    // The program starts with no signal blocked, whatever the thread that started it blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Held here until the parent has seized it, so that it is traced from its first instruction on.
    if (how.trace_options) {
        raise(SIGSTOP);
    }
    execvp(argv.get()[0], argv.get());
    say();
    _exit(could_not_start);
}

// The parent's side of a traced start: once the child has stopped itself, seizes it and lets it go
// on to its exec, where it stops; any stop before that is the start's own, not the program's.
// Gives why the tracing was refused, or 0; where it was, the child goes on untraced.
int seize_until_exec(pid_t child, long options, bool &reaped)
{
    int status = 0;
    while (waitpid(child, &status, WUNTRACED | __WALL) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    if (!WIFSTOPPED(status)) {
        reaped = true;  // it failed before it could stop, and says why
        return 0;
    }
    const int refused = ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void *>(options)) == 0 ? 0 : errno;
    kill(child, SIGCONT);
    if (refused != 0) {
        return refused;
    }
    constexpr int exec_stop = SIGTRAP | (PTRACE_EVENT_EXEC << 8);
    for (;;) {
        if (waitpid(child, &status, __WALL) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (!WIFSTOPPED(status)) {
            reaped = true;
            break;
        }
        if (status >> 8 == exec_stop) {
            break;
        }
        ptrace(PTRACE_CONT, child, nullptr, nullptr);
    }
    return 0;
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

Foreground::Foreground() : terminal_(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}

bool Foreground::hand_to(pid_t group)
{
    handed_ = terminal_.get() >= 0 && tcgetpgrp(terminal_.get()) == getpgrp() && tcsetpgrp(terminal_.get(), group) == 0;
    return handed_;
}

void Foreground::take_back()
{
    if (!handed_) {
        return;
    }
    // From the background the kernel stops a caller for this with SIGTTOU, unless it blocks it.
    sigset_t stop_for_terminal;
    sigset_t was;
    sigemptyset(&stop_for_terminal);
    sigaddset(&stop_for_terminal, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &stop_for_terminal, &was);
    tcsetpgrp(terminal_.get(), getpgrp());
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    handed_ = false;
}

bool Foreground::under_job_control() const
{
    // The kernel's rule for a group it lets stop at the terminal: a parent in another group of the
    // same session, a shell's, to see the stop and continue it.
    const pid_t parent = getppid();
    return terminal_.get() >= 0 && getpgid(parent) != getpgrp() && getsid(parent) == getsid(0);
}

Pipe make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

Pipe make_named_pipe()
{
    const char *folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/pipe-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        return make_pipe();
    }
    const std::string folder_made = name;
    name += "/pipe";
    Pipe pipe;
    if (mkfifo(name.c_str(), S_IRUSR | S_IWUSR) == 0) {
        // Opened for reading without waiting for a writer, then for writing, then made to wait again.
        pipe.read_end = Descriptor(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (pipe.read_end.get() >= 0) {
            pipe.write_end = Descriptor(open(name.c_str(), O_WRONLY | O_CLOEXEC));
        }
        unlink(name.c_str());
    }
    rmdir(folder_made.c_str());
    if (pipe.write_end.get() < 0 ||
        fcntl(pipe.read_end.get(), F_SETFL, fcntl(pipe.read_end.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return make_pipe();
    }
    return pipe;
}

winsize size_of_callers_terminal()
{
    constexpr unsigned short default_columns = 80;
    constexpr unsigned short default_lines = 24;
    // Opened once: the size is asked again and again, to follow the user's resizing.
    static const Descriptor terminal(open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
    winsize size{};
    if (terminal.get() < 0 || ioctl(terminal.get(), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        size = winsize{default_lines, default_columns, 0, 0};
    }
    return size;
}

Terminal make_terminal()
{
    Descriptor controller(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (controller.get() < 0 || grantpt(controller.get()) != 0 || unlockpt(controller.get()) != 0) {
        fail("pseudo-terminal");
    }
    Descriptor device(open(ptsname(controller.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (device.get() < 0) {
        fail("pseudo-terminal device");
    }
    termios settings;
    if (tcgetattr(device.get(), &settings) != 0) {
        fail("pseudo-terminal settings");
    }
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    const winsize size = size_of_callers_terminal();
    if (tcsetattr(device.get(), TCSANOW, &settings) != 0 || ioctl(device.get(), TIOCSWINSZ, &size) != 0) {
        fail("pseudo-terminal settings");
    }
    return {std::move(controller), std::move(device)};
}

Started start(const Start &how)
{
    if (how.command.empty()) {
        fail("no program to start", EINVAL);
    }
    const ArgumentVector argv(how.command);
    const cpu_set_t processors = set_of(how.processors);
    Pipe reports = make_pipe();

    Started started;
    started.pid = fork();
    if (started.pid < 0) {
        fail("fork");
    }
    if (started.pid == 0) {
        become(how, argv, processors, reports.write_end.get());
    }
    reports.write_end.reset();
    bool reaped = false;
    if (how.trace_options) {
        started.tracing_error = seize_until_exec(started.pid, *how.trace_options, reaped);
    }

    int start_error = 0;
    ChildReport said{};
    while (read(reports.read_end.get(), &said, sizeof said) == static_cast<ssize_t>(sizeof said)) {
        start_error = said.error;
    }
    if (start_error != 0) {
        int status = 0;
        while (!reaped && waitpid(started.pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        fail("cannot start " + command_line(how.command), start_error);
    }
    return started;
}

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : exit_status_of_signal_base + WTERMSIG(wait_status);
}

std::string ending_signal(int wait_status)
{
    if (!WIFSIGNALED(wait_status)) {
        return "";
    }
    const char *name = sigabbrev_np(WTERMSIG(wait_status));
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(WTERMSIG(wait_status));
}

std::string command_line(const std::vector<std::string> &command)
{
    // The characters a POSIX shell reads as themselves in a word; any other word is quoted.
    constexpr const char *plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    std::string line;
    for (const std::string &word : command) {
        line += line.empty() ? "" : " ";
        if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) {
            line += word;
            continue;
        }
        line += '\'';
        for (const char character : word) {
            line += character == '\'' ? std::string("'\\''") : std::string(1, character);
        }
        line += '\'';
    }
    return line;
}

std::vector<int> processors_of_caller()
{
    std::vector<int> processors;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
            if (CPU_ISSET(static_cast<unsigned>(processor), &set)) {
                processors.push_back(processor);
            }
        }
    }
    return processors;
}

void confine_caller(const std::vector<int> &processors)
{
    const cpu_set_t set = set_of(processors);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace process
