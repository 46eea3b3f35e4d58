#include "process.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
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

// What the child says before it becomes the program; on success it says nothing, and the end of
// the report pipe comes with the exec.
enum class Stage : int { tracing_refused, start_failed };
struct ChildReport {
    Stage stage;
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
    const auto say = [report](Stage stage) {
        const ChildReport said{stage, errno};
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
        say(Stage::start_failed);
        _exit(could_not_start);
    }
    // The program starts with no signal blocked, whatever the thread that started it blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (how.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        say(Stage::tracing_refused);
    }
    execvp(argv.get()[0], argv.get());
    say(Stage::start_failed);
    _exit(could_not_start);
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
    if (tcsetattr(device.get(), TCSANOW, &settings) != 0) {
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

    int start_error = 0;
    ChildReport said{};
    while (read(reports.read_end.get(), &said, sizeof said) == static_cast<ssize_t>(sizeof said)) {
        if (said.stage == Stage::tracing_refused) {
            started.tracing_error = said.error;
        } else {
            start_error = said.error;
        }
    }
    if (start_error != 0) {
        int status = 0;
        while (waitpid(started.pid, &status, __WALL) < 0 && errno == EINTR) {
        }
        fail("cannot start " + command_line(how.command), start_error);
    }
    return started;
}

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : exit_status_of_signal_base + WTERMSIG(wait_status);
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
