#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "common.h"
#include "repeat.h"

namespace report {
namespace {

// Runs enough for any spread; more is a mistyped number.
constexpr std::size_t max_repeats = 10000;
constexpr double longest_timeout_seconds = 24 * 60 * 60;
constexpr const char *digits = "0123456789";

// A whole number in decimal digits alone, from `least` to `most`; none for anything else.
std::optional<std::uint64_t> whole_number(const std::string &text, std::uint64_t least, std::uint64_t most)
{
    std::uint64_t value = 0;
    if (text.empty() || text.find_first_not_of(digits) != std::string::npos ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{} || value < least ||
        value > most) {
        return std::nullopt;
    }
    return value;
}

// The check of an option that takes such a number.
CLI::Validator whole_number_from(std::uint64_t least, std::uint64_t most, const std::string &what)
{
    return CLI::Validator(
        [=](const std::string &text) {
            return whole_number(text, least, most) ? ""
                                                   : "takes " + what + " from " + std::to_string(least) + " to " +
                                                         std::to_string(most) + ", not '" + text + "'";
        },
        "N");
}

std::string check_list_limit(const std::string &count)
{
    const bool number = whole_number(count, 0, std::numeric_limits<std::size_t>::max()).has_value();
    return number || count == "all" ? "" : "takes a whole number or 'all', not '" + count + "'";
}

// Seconds in decimal digits, with a fraction or without.
std::string check_timeout(const std::string &seconds)
{
    const std::size_t point = seconds.find('.');
    const std::string whole = seconds.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : seconds.substr(point + 1);
    const bool number = whole.find_first_not_of(digits) == std::string::npos &&
                        fraction.find_first_not_of(digits) == std::string::npos && whole.size() + fraction.size() > 0;
    const double value = number ? std::strtod(seconds.c_str(), nullptr) : -1;
    return number && value <= longest_timeout_seconds
               ? ""
               : "takes seconds from 0 (no limit) to " + std::to_string(static_cast<long>(longest_timeout_seconds)) +
                     ", not '" + seconds + "'";
}

// A mistake of this tool's own finding, said as it is.
class Refused : public CLI::ParseError {
public:
    explicit Refused(std::string said) : CLI::ParseError("Refused", std::move(said), CLI::ExitCodes::ValidationError) {}
};

// What CLI11 found wrong, in plain words, with what to do: its own messages name the option first,
// as "--turns: 1 required TEXT:N|all missing", "--run excludes --pid" or "--repeat requires --run".
std::string plain_words(const CLI::App *app, const CLI::Error &error)
{
    const std::string said = error.what();
    const std::string kind = error.get_name();
    const std::string help = std::string("; ") + program_name + " --help lists them";
    const std::size_t colon = said.find(": ");
    const std::string named = said.substr(0, colon);
    if (kind == "ArgumentMismatch") {
        const CLI::Option *option = app->get_option_no_throw(named);
        const std::string value = option != nullptr ? option->get_option_text() : "";
        return named + " needs a value: give it as " + named + " " + (value.empty() ? "VALUE" : value);
    }
    if (kind == "ValidationError" && colon != std::string::npos) {
        return named + " " + said.substr(colon + 2);
    }
    const auto two_options = [&said](const char *between) {
        const std::size_t at = said.find(between);
        return std::make_pair(said.substr(0, at), said.substr(at + std::strlen(between)));
    };
    if (kind == "ExcludesError") {
        const auto [one, other] = two_options(" excludes ");
        return one + " and " + other + " cannot be given together: give one of them";
    }
    if (kind == "RequiresError") {
        const auto [one, other] = two_options(" requires ");
        return one + " needs " + other + ": give " + (other.find(" or ") != std::string::npos ? "one of them" : "it") +
               " as well";
    }
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError) && colon != std::string::npos) {
        const std::string words = said.substr(colon + 2);
        return words + (words.find(' ') == std::string::npos ? " is no option" : " are no options") + help;
    }
    return said;
}

// The ways to use the tool, where CLI11 would show one positional list for all; and each option's
// words, the description and the footer wrapped to the width, where CLI11 would leave them a line.
class Usage : public CLI::Formatter {
public:
    explicit Usage(std::size_t width) : width_(std::max(width, least_help_width)) {}

    std::string make_description(const CLI::App *app) const override
    {
        return views::wrapped(app->get_description(), width_, 0);
    }
    std::string make_option(const CLI::Option *option, bool positional) const override
    {
        const std::string name = "  " + make_option_name(option, positional) + make_option_opts(option);
        const std::size_t column = get_column_width();
        const std::string description = make_option_desc(option);
        if (description.empty()) {
            return name + "\n";
        }
        const bool own_line = name.size() >= column;
        return name + (own_line ? "\n" + std::string(column, ' ') : std::string(column - name.size(), ' ')) +
               views::wrapped(description, width_, column, column);
    }
    std::string make_footer(const CLI::App *app) const override { return views::wrapped(app->get_footer(), width_, 0); }

    std::string make_usage(const CLI::App *, std::string) const override
    {
        const std::string also = std::string("\n       ") + program_name;
        return std::string("Usage: ") + program_name + " [OPTIONS] [FILE]" + also +
               " --run [OPTIONS] [-- PROGRAM [ARG...]]" + also + " --pid PID [OPTIONS]" + also +
               " --from RUN.json [OPTIONS]\n";
    }

private:
    // Room for the usage's lines and a few words of each option's beside its name.
    static constexpr std::size_t least_help_width = 64;
    std::size_t width_;
};

void describe_options(CLI::App &app, Options &options, std::size_t width)
{
    app.formatter(std::make_shared<Usage>(width));
    app.failure_message(plain_words);
    // CLI11 would take /NAME for an option on Windows, where a path such as /tmp/t.txt under Wine
    // is a file's; the console's /? alone is answered (main).
    app.allow_windows_style_options(false);
    CLI::Option *json = app.add_flag("--json", options.json, "write the account as one JSON document");
    app.add_option("-o", options.output_path,
                   "write the account into FILE, in place of standard error (with --run or --pid, whose standard "
                   "output is the program's) or standard output")
        ->option_text("FILE");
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
                           ->check(whole_number_from(1, std::numeric_limits<pid_t>::max(), "a process id"))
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
        ->check(whole_number_from(1, max_repeats, "a number of runs"))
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
    app.add_flag("--console", options.console,
                 "with --run of the exercise: read its output through a pseudo-terminal (any other program's "
                 "output is its own)")
        ->option_text(" ")
        ->needs(run)
        ->excludes(compare);
    app.add_flag("--stacks", options.stacks,
                 "with --run or --pid, and --json: also give each slice's kernel stack, each function named, where the "
                 "stacks "
                 "were sampled")
        ->option_text(" ")
        ->needs(json);
    app.add_option("--save", options.save_path, "with --run of the exercise: keep its transcript in FILE")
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
    app.add_option("--folded", options.folded_path,
                   "with --run, --pid or --from: also write where each thread waited into FILE, a line per thread and "
                   "stack with the microseconds it waited there, as flame graph tools and speedscope read")
        ->option_text("FILE");
    app.add_option("--wait-samples", options.wait_samples,
                   "with --run or --pid: look at each waiting thread HZ times a second for where it waits (default " +
                       std::to_string(default_wait_samples) + ", at most " + std::to_string(most_wait_samples) +
                       "; 0 for never)")
        ->option_text("HZ")
        ->check(whole_number_from(0, most_wait_samples, "a number of samples a second"));
    app.add_flag("--every-processor", options.every_processor,
                 "with --run or --pid: record every task's switches on every processor, as perf sched record does, "
                 "where this user may (root, CAP_PERFMON, or kernel.perf_event_paranoid at 0 or less): the other "
                 "tasks' slices on the page, and where no BPF program may be loaded, who else held each thread's "
                 "processor while it was ready, and every waking, whoever's");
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
    app.footer("Exit status: for a transcript and the exercise's run, 0 when the transcript is sound, 1 when it "
               "has problems; with --run of any other program, the program's own (or 128 plus the signal that "
               "ended it); with --pid, the process's, where it ended while recorded, else 0; with --from of any "
               "other program's run, 0; 2 when the arguments are wrong, the input cannot be read, the program "
               "cannot be run or did not end within its time-out; 130 or 143 when SIGINT or SIGTERM ended the "
               "run, what was recorded still shown.");
}

}  // namespace

std::size_t text_width()
{
#ifndef _WIN32
    winsize window{};
    if (isatty(STDERR_FILENO) == 1 && ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0) {
        return window.ws_col;
    }
#endif
    return default_text_width;
}

CommandLine read_command_line(int argc, const char *const *argv, std::size_t width)
{
    CommandLine read;
    Options &options = read.options;
    CLI::App app("Checks a thread-exercise transcript and gives an account of which worker printed when.",
                 program_name);
    describe_options(app, options, width);
#ifdef _WIN32
    // The console's own way to ask for help.
    if (argc == 2 && std::strcmp(argv[1], "/?") == 0) {
        read.answer = CommandLine::Answer::help;
        read.said = app.help();
        return read;
    }
#endif
    try {
        app.parse(argc, argv);
        if (!options.run && options.operands.size() > 1) {
            throw Refused("'" + options.operands[1] +
                          "' is a second transcript: give one FILE, or none for standard "
                          "input");
        }
        // With --, every word after it is the program's; one before it and after the options is stray.
        const char *const *const separator =
            std::find_if(argv + 1, argv + argc, [](const char *word) { return std::strcmp(word, "--") == 0; });
        const auto program_words = static_cast<std::size_t>(argv + argc - separator - (separator < argv + argc));
        if (options.run && separator < argv + argc && options.operands.size() > program_words) {
            throw Refused("'" + options.operands.front() +
                          "' is a stray word before --: the program and its "
                          "arguments go after --, this tool's options before it");
        }
        if (app.count("--compare") > 0 && options.compare.empty()) {
            throw Refused("--compare needs settings to run in, as in --compare pipe,console; " +
                          std::string(program_name) + " --help lists them");
        }
        // Repeated runs give their figures' spreads, as text, JSON or a page, not one run's forms.
        for (const char *one_runs :
             {"--trace-events", "--save", "--slices", "--stacks", "--folded", "--wait-samples", "--every-processor"}) {
            if ((app.count("--repeat") > 0 || !options.compare.empty()) && app.count(one_runs) > 0) {
                throw CLI::ExcludesError(options.compare.empty() ? "--repeat" : "--compare", one_runs);
            }
        }
        for (const char *recording : {"--stacks", "--slices", "--trace-events", "--html", "--timeout", "--folded",
                                      "--wait-samples", "--every-processor"}) {
            // The stacks, the samples, what is recorded and the time-out belong to a recording; the
            // other forms may be read back too.
            const bool of_a_recording_only =
                std::strcmp(recording, "--stacks") == 0 || std::strcmp(recording, "--timeout") == 0 ||
                std::strcmp(recording, "--wait-samples") == 0 || std::strcmp(recording, "--every-processor") == 0;
            if (app.count(recording) > 0 && !options.run && options.pid == 0 &&
                (options.from_path.empty() || of_a_recording_only)) {
                throw CLI::RequiresError(recording, of_a_recording_only ? "--run or --pid" : "--run, --pid or --from");
            }
        }
    } catch (const CLI::CallForHelp &) {
        read.answer = CommandLine::Answer::help;
        read.said = app.help();
    } catch (const CLI::CallForVersion &) {
        read.answer = CommandLine::Answer::version;
        read.said = app.version() + "\n";
    } catch (const CLI::ParseError &error) {
        read.answer = CommandLine::Answer::mistake;
        std::ostringstream unused;
        std::ostringstream said;
        app.exit(error, unused, said);
        read.said = said.str();
    }
    read.repeat_given = app.count("--repeat") > 0;
    return read;
}

std::optional<std::size_t> repeats(const CommandLine &command_line)
{
    constexpr std::size_t compared_runs_by_default = 3;
    if (command_line.repeat_given) {
        return command_line.options.repeat;
    }
    return command_line.options.compare.empty() ? std::nullopt : std::optional<std::size_t>(compared_runs_by_default);
}

std::optional<std::size_t> list_limit(const std::string &count)
{
    return count == "all" ? std::optional<std::size_t>() : std::optional<std::size_t>(std::stoull(count));
}

std::optional<std::chrono::milliseconds> timeout_of(double seconds)
{
    if (seconds == 0) {
        return std::nullopt;
    }
    constexpr double milliseconds_per_second = 1000;
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * milliseconds_per_second)));
}

}  // namespace report
