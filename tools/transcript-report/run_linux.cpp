#include "command.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build.h"
#include "common.h"
#include "proc.h"
#include "read_back.h"
#include "repeat.h"
#include "tracer.h"

namespace report {
namespace {

// How much of the program's output the page shows as text.
constexpr std::size_t transcript_head_size = 1 << 14;
constexpr const char *program_run_by_default = "thread-exercise";
// A shell's status for a process a signal ended: this, and the signal's number.
constexpr int exit_status_of_signal_base = 128;

// The thread-exercise that was built or installed beside this program, named as its user would
// type it: in the folder this program was named by (build/thread-exercise for build/transcript-report),
// or else the one it was found in; and where that is a whole path beneath the working folder, from
// there.
std::string program_beside_this_one()
{
    std::string named_as;
    std::getline(std::ifstream("/proc/self/cmdline"), named_as, '\0');
    std::string program;
    if (const std::size_t slash = named_as.rfind('/'); slash != std::string::npos) {
        program = named_as.substr(0, slash + 1) + program_run_by_default;
    }
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        char path[PATH_MAX];
        const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
        const std::string self = size < 0 ? "" : std::string(path, static_cast<std::size_t>(size));
        program = self.substr(0, self.rfind('/') + 1) + program_run_by_default;
    }
    char working_folder[PATH_MAX];
    if (program.front() != '/' || getcwd(working_folder, sizeof working_folder) == nullptr) {
        return program;
    }
    const std::string beneath = std::string(working_folder) + "/";
    if (program.compare(0, beneath.size(), beneath) != 0) {
        return program;
    }
    const std::string relative = program.substr(beneath.size());
    // A name without a slash would be looked for on PATH.
    return relative.find('/') == std::string::npos ? "./" + relative : relative;
}

// The standard streams the tool was started without, by number.
std::array<bool, 3> started_without{};

// Whether the request runs the exercise: by default, by the program's name, or as the user says.
bool runs_the_exercise(const RunRequest &request)
{
    return !request.attach_to &&
           (request.command.empty() || request.exercise || exercise::names_the_exercise(request.command));
}

// Runs the program and, where it is the exercise, checks its transcript as it comes, keeping its
// beginning in `head`, and in `ended_by` the signal, SIGINT or SIGTERM, that asked the run to end,
// or 0. Any other program's output is its own: it writes where this side's standard output goes,
// as it would untraced, and none of it is read. Gives an error message, or an empty one.
std::string run_program(const RunRequest &request, exercise::Checker &checker, model::Run &run,
                        views::OutputSummary &output, std::string &head, int &ended_by)
{
    // One malloc arena for every thread: the recorder's reader thread holds millions of switches,
    // freed as this thread turns them into slices, and only in the same arena can the slices reuse
    // that memory rather than add to it. Set before any thread is started.
    mallopt(M_ARENA_MAX, 1);
    const bool exercise = runs_the_exercise(request);
    const std::string how_read = request.file ? "file" : request.console ? "console" : "";
    if (!exercise && (!request.save_path.empty() || !how_read.empty())) {
        return (request.save_path.empty() ? how_read : "--save") +
               " is for the exercise's transcript; another program's output is its own, where its standard output "
               "goes: redirect it there, as untraced";
    }
    OutputFile saved(request.save_path);
    if (const std::string refused = saved.refused(); !refused.empty()) {
        return refused;
    }
    capture::Options how;
    how.attach_to = request.attach_to;
    how.command = request.command.empty() ? std::vector<std::string>{program_beside_this_one()} : request.command;
    how.output = !exercise         ? capture::Output::inherited
                 : request.file    ? capture::Output::file
                 : request.console ? capture::Output::console
                                   : capture::Output::pipe;
    how.processor_count = request.processors;
    how.timeout = request.timeout;
    how.every_processor = request.every_processor;
    if (request.wait_samples != 0) {
        how.wait_sample_interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / request.wait_samples;
    }
    // The exercise pins its workers to processor 0: the tracer's threads keep off that processor.
    if (exercise) {
        how.keep_off_processor = 0;
    }
    // The program is in a process group of its own. Where it has the terminal, a Ctrl-C there is
    // its own, as it would be untraced; SIGINT or SIGTERM sent to this side ends it and every process
    // it started, and then shows what was recorded. The two signals are blocked in every thread, from
    // here on, and taken by the watch as they come; SIGPIPE too, so that a reader of the output that
    // has gone fails a write rather than ending this side. The program starts with none blocked.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigset_t blocked = ending;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    how.asked_to_end = [ending, &ended_by] {
        const timespec at_once{};
        const int signal = sigtimedwait(&ending, nullptr, &at_once);
        ended_by = signal > 0 ? signal : ended_by;
        return ended_by;
    };
    // The program's input is the user's own. Only the exercise's is passed through, so that it gets
    // its one character typed once its workers are done and it waits for it, where the user gave it
    // nothing: a run is then whole without a key pressed.
    how.standard_input = started_without[STDIN_FILENO] ? -1 : STDIN_FILENO;
    how.standard_output = started_without[STDOUT_FILENO] ? -1 : STDOUT_FILENO;
    how.standard_error = started_without[STDERR_FILENO] ? -1 : STDERR_FILENO;
    if (exercise) {
        how.input_line = [](pid_t program) {
            using Typed = capture::Options::Typed;
            return capture::proc::working_threads(program).empty() && capture::proc::waiting_for_input(program)
                       ? Typed::now
                       : Typed::not_yet;
        };
    }
    try {
        run = model::build_run(capture::run(how, [&](const char *bytes, std::size_t size) {
            checker.feed(bytes, size);
            output.take(bytes, size);
            head.append(bytes, std::min(size, transcript_head_size - head.size()));
            if (saved.asked()) {
                saved.stream().write(bytes, static_cast<std::streamsize>(size));
            }
        }));
    } catch (const std::runtime_error &failure) {
        return failure.what();
    }
    return saved.complete();
}

exercise::Profile profile_of(const RunRequest &request)
{
    return runs_the_exercise(request) ? exercise::Profile::exercise : exercise::Profile::any_program;
}

}  // namespace

namespace {

// Shows a run in the forms asked for, its files first; gives the exit status, as show_account does.
int show_run(const exercise::Account &account, const views::ShownRun &run, Shown &shown)
{
    const std::pair<OutputFile &, std::function<void(std::ostream &)>> files[] = {
        {shown.trace_events, [&](std::ostream &out) { views::write_trace_events(account, run, out); }},
        {shown.page, [&](std::ostream &out) { views::write_page(account, run, out); }},
        {shown.folded, [&](std::ostream &out) { views::write_folded(run, out); }},
    };
    for (auto &[file, write] : files) {
        if (const std::string failed = file.write(write); !failed.empty()) {
            return trouble(failed);
        }
    }
    return show_account(account, &run, shown,
                        [&](std::ostream &out) { views::write_run_text(account, run, shown.slices, out); });
}

}  // namespace

void hold_closed_standard_streams()
{
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // The lowest number free is the stream's, those below it being open.
        if (fcntl(stream, F_GETFD) == -1 && errno == EBADF) {
            started_without[static_cast<std::size_t>(stream)] = open("/dev/null", O_RDWR | O_CLOEXEC) == stream;
        }
    }
}

int read_back_and_show(const std::string &path, Shown &shown)
{
    struct stat about {};
    if (stat(path.c_str(), &about) == 0 && S_ISDIR(about.st_mode)) {
        return trouble(path + ": is a folder: give the JSON file that --run --json wrote");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return trouble(path + ": cannot be read: " + std::strerror(errno));
    }
    views::RunReadBack recorded;
    if (const std::string why = views::read_back(file, recorded); !why.empty()) {
        return trouble(path + ": " + why);
    }
    const views::ShownRun run =
        views::read_run(recorded.run, recorded.account, recorded.output, recorded.head, recorded.profile);
    shown.program_status = false;
    return show_run(recorded.account, run, shown);
}

namespace {

// One run of a repetition, and its figures, and why it is not counted where it is not: cut short,
// failed, short of switch records, or the exercise's with problems in its transcript. One that cannot
// start has no command, and says why.
repeat::RepeatedRun run_in_setting(const RunRequest &request, int &ended_by)
{
    exercise::Checker checker;
    model::Run run;
    views::OutputSummary output;
    std::string head;
    repeat::RepeatedRun one;
    if (const std::string failure = run_program(request, checker, run, output, head, ended_by); !failure.empty()) {
        one.not_counted = failure;
        return one;
    }
    one.command = run.command;
    const exercise::Account account = checker.finish();
    const views::ShownRun shown_run = views::read_run(run, account, output, head, profile_of(request));
    one.status = run.exit_status;
    if (!run.cut_short.empty()) {
        one.not_counted = "cut short: " + run.cut_short;
    } else if (run.exit_status != 0) {
        one.not_counted = "it failed, with exit status " + views::status_words(run.exit_status, run.ended_by_signal);
    } else if (run.lost_switch_records > 0) {
        one.not_counted = "the kernel lost " + std::to_string(run.lost_switch_records) + " of its switch records";
    } else if (shown_run.profile == exercise::Profile::exercise && !account.sound()) {
        one.not_counted = "its transcript has " + std::to_string(account.problem_count) + " problems";
    }
    one.figures = repeat::figures_of(account, shown_run);
    return one;
}

// Where standard error is a terminal, the run being made, of how many, and the time the rest will
// take at the pace so far, rewritten in place and cleared at the end; elsewhere, nothing.
class Progress {
public:
    explicit Progress(std::size_t runs)
        : runs_(runs), shown_(isatty(STDERR_FILENO) == 1), started_(std::chrono::steady_clock::now())
    {
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    ~Progress() { say(""); }

    void making(std::size_t run, const std::string &setting)
    {
        std::string line = views::format("run %zu of %zu (%s)", run + 1, runs_, setting.c_str());
        if (run > 0) {
            const auto taken = std::chrono::steady_clock::now() - started_;
            const auto left = std::chrono::ceil<std::chrono::seconds>(taken / run * (runs_ - run));
            constexpr long seconds_a_minute = 60;
            const long minutes = static_cast<long>(left.count()) / seconds_a_minute;
            const long seconds = static_cast<long>(left.count()) % seconds_a_minute;
            line += minutes > 0 ? views::format(", about %ld min %ld s left", minutes, seconds)
                                : views::format(", about %ld s left", seconds);
        }
        say(line);
    }

private:
    // The line in place of the one before: back to its start, and the rest of the old one erased.
    void say(const std::string &line) const
    {
        if (!shown_) {
            return;
        }
        // Within the terminal's width: a line that ran on to the next could not be rewritten.
        winsize window{};
        const bool sized = ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 1;
        const std::string in_place =
            "\r" + (sized ? line.substr(0, static_cast<std::size_t>(window.ws_col) - 1) : line) + "\033[K";
        for (std::size_t written = 0; written < in_place.size();) {
            const ssize_t put = write(STDERR_FILENO, in_place.data() + written, in_place.size() - written);
            if (put < 0 && errno != EINTR) {
                return;
            }
            written += put > 0 ? static_cast<std::size_t>(put) : 0;
        }
    }

    const std::size_t runs_;
    const bool shown_;
    const std::chrono::steady_clock::time_point started_;
};

// Runs the program `request.repeat` times in each setting, the settings in turn (A B C A B C ...),
// so that the machine's drift falls on all of them, and shows each figure's spread over the runs
// counted, and each run not counted, with why. Ctrl-C ends the runs, and what they gave is shown.
int repeat_and_show(const RunRequest &request, Shown &shown)
{
    std::vector<repeat::Setting> settings;
    if (request.compare.empty()) {
        const char *name = !runs_the_exercise(request) ? "own output" : request.console ? "console" : "pipe";
        settings.push_back({name, request.console, false, std::nullopt, {}});
    } else if (const std::string wrong = repeat::parse_settings(request.compare, settings); !wrong.empty()) {
        return trouble(wrong);
    }
    // The ways to read the output are the exercise's: any other program's is its own.
    for (const repeat::Setting &setting : settings) {
        RunRequest in_setting = request;
        in_setting.command = setting.command.empty() ? request.command : setting.command;
        const std::string parts = "+" + setting.name + "+";
        for (const char *read : {"pipe", "console", "file"}) {
            if (!runs_the_exercise(in_setting) && parts.find(std::string("+") + read + "+") != std::string::npos) {
                return trouble(std::string("--compare ") + read +
                               " is for the exercise's transcript; another program's output is its own");
            }
        }
    }
    std::vector<repeat::RepeatedRun> runs;
    int ended_by = 0;
    std::optional<Progress> progress(std::in_place, request.repeat.value_or(1) * settings.size());
    for (std::size_t round = 0; round < request.repeat.value_or(1) && ended_by == 0; ++round) {
        for (std::size_t setting = 0; setting < settings.size() && ended_by == 0; ++setting) {
            progress->making(runs.size(), settings[setting].name);
            RunRequest in_setting = request;
            in_setting.console = settings[setting].console;
            in_setting.file = settings[setting].file;
            in_setting.processors = settings[setting].processors;
            // No figure of a repetition comes from the waits: they are not looked at, so as not to
            // weigh on what is measured.
            in_setting.wait_samples = 0;
            if (!settings[setting].command.empty()) {
                in_setting.command = settings[setting].command;
            }
            repeat::RepeatedRun one = run_in_setting(in_setting, ended_by);
            // A program that a Ctrl-C at its terminal ended ends the runs, as it would a shell's loop.
            if (one.status == exit_status_of_signal_base + SIGINT) {
                ended_by = SIGINT;
            }
            if (!one.not_counted.empty() && one.command.empty()) {
                progress.reset();
                return trouble(one.not_counted);
            }
            one.setting = setting;
            runs.push_back(std::move(one));
        }
    }
    progress.reset();
    if (const std::string failed = write_account(shown,
                                                 [&](std::ostream &out) {
                                                     if (shown.json) {
                                                         repeat::write_repeat_json(settings, runs, out);
                                                     } else {
                                                         repeat::write_repeat_text(settings, runs, out);
                                                     }
                                                 });
        !failed.empty()) {
        return trouble(failed);
    }
    if (const std::string failed =
            shown.page.write([&](std::ostream &out) { repeat::write_repeat_page(settings, runs, out); });
        !failed.empty()) {
        return trouble(failed);
    }
    if (ended_by != 0) {
        return exit_status_of_signal_base + ended_by;
    }
    const bool all_counted =
        std::all_of(runs.begin(), runs.end(), [](const repeat::RepeatedRun &run) { return run.not_counted.empty(); });
    return all_counted ? exit_sound : exit_problems;
}

}  // namespace

int run_and_show(const RunRequest &request, Shown &shown)
{
    if (request.repeat) {
        return repeat_and_show(request, shown);
    }
    exercise::Checker checker;
    model::Run run;
    views::OutputSummary output;
    std::string head;
    int ended_by = 0;
    if (const std::string failure = run_program(request, checker, run, output, head, ended_by); !failure.empty()) {
        return trouble(failure);
    }
    const exercise::Account account = checker.finish();
    const views::ShownRun shown_run = views::read_run(run, account, output, head, profile_of(request));
    const int shown_status = show_run(account, shown_run, shown);
    if (shown_status == exit_trouble || run.cut_short.empty()) {
        return shown_status;
    }
    // A process attached to is left running at the time-out or when asked: that ends a recording as
    // it should, and is said, not failed.
    if (run.attached) {
        std::cerr << "transcript-report: " << run.cut_short << "\n";
        return shown_status;
    }
    // Cut short: what was recorded is shown, and the status says it was cut, as a shell's does.
    const int status = trouble(run.cut_short);
    return ended_by != 0 ? exit_status_of_signal_base + ended_by : status;
}

}  // namespace report
