// transcript-report: an account of a thread-exercise transcript, read from a file, or taken from a
// run of the program together with the kernel's figures for each of its threads.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <CLI/CLI.hpp>

#include "command.h"
#include "repeat.h"
#include "transcript.h"
#include "views.h"

namespace {

using report::exit_sound;
using report::exit_trouble;
constexpr std::size_t default_turns = 20;
constexpr std::size_t default_slices = 20;
constexpr double default_timeout_seconds = 60;
// Runs enough for any spread; more is a mistyped number.
constexpr std::size_t max_repeats = 10000;
constexpr double longest_timeout_seconds = 24 * 60 * 60;
// Small enough that what is read stays in the processor's cache while it is checked: a piece
// four times larger took half as long again, most of it in copying from the page cache.
constexpr std::size_t read_size = 1 << 16;
constexpr const char *program_name = "transcript-report";

struct Options {
    bool json = false;
    bool exercise = false;
    bool stacks = false;
    std::string svg_path;
    std::string turns = std::to_string(default_turns);
    std::string slices = std::to_string(default_slices);
    std::string trace_events_path;
    std::string page_path;
    std::vector<std::string> operands;  // the transcript, or with --run the program and its arguments
    bool run = false;
    pid_t pid = 0;           // with --pid, the running process to record
    std::string from_path;   // with --from, the JSON of a run to read back
    std::size_t repeat = 1;  // with --run, how many runs
    std::string compare;     // with --run, the settings to run in
    bool console = false;
    std::string save_path;
    double timeout_seconds = default_timeout_seconds;  // 0: no limit
};

// How many runs each setting gets where runs are repeated, --repeat 1 among them: --repeat's, and
// for --compare without it, enough for a spread. None: one run, shown as itself.
std::optional<std::size_t> repeats(const Options &options, bool repeat_given)
{
    constexpr std::size_t compared_runs_by_default = 3;
    if (repeat_given) {
        return options.repeat;
    }
    return options.compare.empty() ? std::nullopt : std::optional<std::size_t>(compared_runs_by_default);
}

// A count of things to list, or "all".
std::optional<std::size_t> list_limit(const std::string &count)
{
    return count == "all" ? std::optional<std::size_t>() : std::optional<std::size_t>(std::stoull(count));
}

std::string check_list_limit(const std::string &count)
{
    constexpr std::size_t most_digits = 18;
    const bool number =
        !count.empty() && count.size() <= most_digits && count.find_first_not_of("0123456789") == std::string::npos;
    return number || count == "all" ? "" : "takes a whole number or 'all', not '" + count + "'";
}

// Streams a file, or standard input for "-", through the checker, its bytes as they are: on
// Windows too, where standard input would otherwise turn each CR LF into LF. Gives an error message,
// or an empty one.
std::string check_input(const std::string &input, exercise::Checker &checker)
{
    const bool standard_input = input == "-";
    const std::string name = standard_input ? "standard input" : input;
#ifdef _WIN32
    if (standard_input) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
#endif
    std::FILE *file = standard_input ? stdin : std::fopen(input.c_str(), "rb");
    if (file == nullptr) {
        return name + ": " + std::strerror(errno);
    }
    // Read straight into the buffer, with no copy through the stream's own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::vector<char> buffer(read_size);
    std::string failure;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) {
            checker.feed(buffer.data(), got);
        }
        if (got < buffer.size()) {
            if (std::ferror(file)) {
                failure = name + ": " + std::strerror(errno);
            }
            break;
        }
    }
    if (!standard_input) {
        std::fclose(file);
    }
    return failure;
}

std::string check_timeout(const std::string &seconds)
{
    char *end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    const bool number = !seconds.empty() && end == seconds.c_str() + seconds.size() && std::isfinite(value);
    return number && value >= 0 && value <= longest_timeout_seconds
               ? ""
               : "takes seconds from 0 (no limit) to " + std::to_string(static_cast<long>(longest_timeout_seconds)) +
                     ", not '" + seconds + "'";
}

// --timeout's seconds, to the millisecond; none for 0, no limit.
std::optional<std::chrono::milliseconds> timeout_of(double seconds)
{
    if (seconds == 0) {
        return std::nullopt;
    }
    constexpr double milliseconds_per_second = 1000;
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * milliseconds_per_second)));
}

// The two ways to use the tool, where CLI11 would show one positional list for both.
class Usage : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *, std::string) const override
    {
        const std::string also = std::string("\n       ") + program_name;
        return std::string("Usage: ") + program_name + " [OPTIONS] [FILE]" + also +
               " --run [OPTIONS] [-- PROGRAM [ARG...]]" + also + " --pid PID [OPTIONS]" + also +
               " --from RUN.json [OPTIONS]\n";
    }
};

void describe_options(CLI::App &app, Options &options)
{
    app.formatter(std::make_shared<Usage>());
    // CLI11 would take /NAME for an option on Windows, where a path such as /tmp/t.txt under Wine
    // is a file's; the console's /? alone is answered (main).
    app.allow_windows_style_options(false);
    CLI::Option *json = app.add_flag("--json", options.json, "write the account as one JSON document");
    app.add_option("--svg", options.svg_path, "also draw the interleaving into the SVG file PICTURE")
        ->option_text("PICTURE");
    app.add_option("--turns", options.turns, "list the first N turns (default 20); 'all' lists every one")
        ->option_text("N|all")
        ->check(CLI::Validator(check_list_limit, "N|all"));
    CLI::Option *run = app.add_flag("--run", options.run,
                                    "run PROGRAM (by default the thread-exercise beside this one) and report on its "
                                    "transcript, with the kernel's figures for each of its threads")
                           ->option_text(" ");
    CLI::Option *pid = app.add_option("--pid", options.pid,
                                      "record the running process PID, and every thread and process it starts, until "
                                      "it ends, the time-out or Ctrl-C, with the kernel's figures for each thread; "
                                      "it goes on as it was")
                           ->option_text("PID")
                           ->check(CLI::PositiveNumber)
                           ->excludes(run);
    CLI::Option *from = app.add_option("--from", options.from_path,
                                       "read back the JSON that --run or --pid wrote with --json and --turns all, and "
                                       "give any other form from it, as the run itself would have")
                            ->option_text("RUN.json")
                            ->excludes(run)
                            ->excludes(pid);
    app.add_option("--repeat", options.repeat,
                   "with --run: run the program N times (1 to " + std::to_string(max_repeats) +
                       ") and give each figure's median, least, most and middle half over them, each run that is "
                       "not counted said to be so")
        ->option_text("N")
        ->check(CLI::Range(std::size_t{1}, max_repeats))
        ->needs(run);
    CLI::Option *compare =
        app.add_option(
               "--compare", options.compare,
               "with --run: run the program in each of the SETTINGS in turn, --repeat times each (3 by default), "
               "and set each figure beside the first setting's: pipe, console, file, processors=N (the first N of "
               "this tool's, 1 to " +
                   std::to_string(repeat::most_processors) +
                   "), wine=PATH (PATH run by wine), joined with +, as pipe,console+processors=1")
            ->option_text("SETTINGS")
            ->needs(run);
    app.add_flag("--exercise", options.exercise,
                 "with --run: read PROGRAM as the thread-exercise, whatever its name (a program named "
                 "thread-exercise, or thread-exercise.exe run by wine, is read so already)")
        ->option_text(" ")
        ->needs(run);
    app.add_flag("--console", options.console, "with --run: read the program's output through a pseudo-terminal")
        ->option_text(" ")
        ->needs(run)
        ->excludes(compare);
    app.add_flag("--stacks", options.stacks,
                 "with --run or --pid, and --json: also give each slice's kernel stack, each function named, where the "
                 "stacks "
                 "were sampled")
        ->option_text(" ")
        ->needs(json);
    app.add_option("--save", options.save_path, "with --run: keep the transcript in FILE")
        ->option_text("FILE")
        ->needs(run);
    // These need --run or --pid, which CLI11 cannot say: checked once parsed.
    app.add_option(
           "--slices", options.slices,
           "with --run, --pid or --from: list the first N slices of the timeline (default 20); 'all' lists every one")
        ->option_text("N|all")
        ->check(CLI::Validator(check_list_limit, "N|all"));
    app.add_option(
           "--trace-events", options.trace_events_path,
           "with --run, --pid or --from: also write the run as trace events into FILE, for Perfetto or Chromium")
        ->option_text("FILE");
    app.add_option(
           "--html", options.page_path,
           "with --run, --pid or --from: also draw the run as a page, PAGE, that opens offline in a browser; with "
           "--repeat or --compare, a chart of each figure with a dot for each run")
        ->option_text("PAGE");
    app.add_option("--timeout", options.timeout_seconds,
                   "with --run: kill the program if it has not ended within SECONDS; with --pid: stop "
                   "recording then (default 60; fractions too; 0 for no limit; at most a day)")
        ->option_text("SECONDS")
        ->check(CLI::Validator(check_timeout, "SECONDS"));
    app.add_option("FILE", options.operands,
                   "the transcript (absent or - for standard input), or with --run: -- PROGRAM [ARG...]")
        ->option_text(" ")
        ->excludes(pid)
        ->excludes(from);
    app.set_version_flag("--version", std::string(program_name) + " " + THREAD_EXERCISE_VERSION);
    app.footer("Exit status: for a transcript and the exercise's run, 0 when the transcript is sound, 1 when it\n"
               "has problems; with --run of any other program, the program's own (or 128 plus the signal that\n"
               "ended it); with --pid, the process's, where it ended while recorded, else 0; with --from of any\n"
               "other program's run, 0; 2 when the arguments are wrong, the input cannot be read, the program\n"
               "cannot be run or did not end within its time-out; 130 or 143 when SIGINT or SIGTERM ended the\n"
               "run, what was recorded still shown.\n");
}

}  // namespace

namespace report {

int trouble(const std::string &message)
{
    std::cerr << program_name << ": " << message << "\n";
    return exit_trouble;
}

OutputFile::OutputFile(std::string path) : path_(std::move(path))
{
    if (!path_.empty()) {
        file_.open(path_, std::ios::binary | std::ios::trunc);
    }
}

std::string OutputFile::refused() const
{
    return !path_.empty() && !file_.is_open() ? path_ + ": cannot be written" : "";
}

std::string OutputFile::write(const std::function<void(std::ostream &)> &write)
{
    if (path_.empty()) {
        return "";
    }
    if (file_.is_open()) {
        write(file_);
        file_.close();
    }
    return file_.fail() ? path_ + ": cannot be written" : "";
}

int show_account(const exercise::Account &account, const views::ShownRun *run, Shown &shown,
                 const std::function<void(std::ostream &)> &more_text)
{
    const bool exercise = run == nullptr || run->profile == exercise::Profile::exercise;
    if (const std::string failed = shown.svg.write([&](std::ostream &out) { views::write_svg(account, out); });
        !failed.empty()) {
        return trouble(failed);
    }
    if (shown.json) {
        views::write_json(account, run, shown.turns, shown.stacks, std::cout);
    } else {
        if (exercise) {
            views::write_text(account, shown.turns, std::cout);
        }
        if (more_text) {
            more_text(std::cout);
        }
    }
    if (!std::cout.flush()) {
        return trouble("standard output: cannot be written");
    }
    if (!exercise) {
        return shown.program_status ? run->run.exit_status : exit_sound;
    }
    return account.sound() ? exit_sound : exit_problems;
}

}  // namespace report

int main(int argc, char *argv[])
{
    CLI::App app("Checks a thread-exercise transcript and gives an account of which worker printed when.",
                 program_name);
    Options options;
    describe_options(app, options);
#ifdef _WIN32
    // The console's own way to ask for help.
    if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
        std::cout << app.help();
        return std::cout.flush() ? exit_sound : exit_trouble;
    }
#endif
    try {
        app.parse(argc, argv);
        if (!options.run && options.operands.size() > 1) {
            throw CLI::ExtrasError({options.operands.begin() + 1, options.operands.end()});
        }
        // Repeated runs give their figures' spreads, as text, JSON or a page, not one run's forms.
        for (const char *one_runs : {"--trace-events", "--save", "--slices", "--stacks"}) {
            if ((app.count("--repeat") > 0 || !options.compare.empty()) && app.count(one_runs) > 0) {
                throw CLI::ExcludesError(options.compare.empty() ? "--repeat" : "--compare", one_runs);
            }
        }
        for (const char *recording : {"--stacks", "--slices", "--trace-events", "--html", "--timeout"}) {
            // The stacks and the time-out belong to a recording; the other forms may be read back too.
            const bool of_a_recording_only =
                std::strcmp(recording, "--stacks") == 0 || std::strcmp(recording, "--timeout") == 0;
            if (app.count(recording) > 0 && !options.run && options.pid == 0 &&
                (options.from_path.empty() || of_a_recording_only)) {
                throw CLI::RequiresError(recording, of_a_recording_only ? "--run or --pid" : "--run, --pid or --from");
            }
        }
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return std::cout.flush() ? exit_sound : exit_trouble;
    } catch (const CLI::CallForVersion &) {
        std::cout << app.version() << "\n";
        return std::cout.flush() ? exit_sound : exit_trouble;
    } catch (const CLI::ParseError &error) {
        return report::trouble(std::string(error.what()) + "\nTry '" + program_name + " --help'.");
    }

    report::Shown shown;
    shown.json = options.json;
    shown.stacks = options.stacks;
    shown.turns = list_limit(options.turns);
    shown.slices = list_limit(options.slices);
    shown.svg = report::OutputFile(options.svg_path);
    shown.trace_events = report::OutputFile(options.trace_events_path);
    shown.page = report::OutputFile(options.page_path);
    for (const report::OutputFile *file : {&shown.svg, &shown.trace_events, &shown.page}) {
        if (const std::string refused = file->refused(); !refused.empty()) {
            return report::trouble(refused);
        }
    }
    if (!options.from_path.empty()) {
        return report::read_back_and_show(options.from_path, shown);
    }
    if (options.run || options.pid != 0) {
        return report::run_and_show(
            {options.operands, options.pid != 0 ? std::optional<pid_t>(options.pid) : std::nullopt, options.console,
             false, options.save_path, timeout_of(options.timeout_seconds), repeats(options, app.count("--repeat") > 0),
             options.compare, std::nullopt, options.exercise},
            shown);
    }
    exercise::Checker checker;
    if (const std::string failure = check_input(options.operands.empty() ? "-" : options.operands[0], checker);
        !failure.empty()) {
        return report::trouble(failure);
    }
    return report::show_account(checker.finish(), nullptr, shown, nullptr);
}
