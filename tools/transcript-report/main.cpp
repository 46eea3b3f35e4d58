// transcript-report: an account of a thread-exercise transcript, read from a file, or taken from a
// run of the program together with the kernel's figures for each of its threads.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "proc.h"
#include "report.h"
#include "tracer.h"
#include "transcript.h"

namespace {

constexpr int exit_sound = 0;
constexpr int exit_problems = 1;
constexpr int exit_trouble = 2;
constexpr std::size_t default_turns = 20;
constexpr std::size_t default_slices = 20;
constexpr int default_timeout_seconds = 60;
constexpr int longest_timeout_seconds = 24 * 60 * 60;
// Small enough that what is read stays in the processor's cache while it is checked: a piece
// four times larger took half as long again, most of it in copying from the page cache.
constexpr std::size_t read_size = 1 << 16;
// How much of the program's output the page shows as text.
constexpr std::size_t transcript_head_size = 1 << 14;
constexpr const char *program_name = "transcript-report";
constexpr const char *program_run_by_default = "thread-exercise";

struct Options {
    bool json = false;
    bool stacks = false;
    std::string svg_path;
    std::string turns = std::to_string(default_turns);
    std::string slices = std::to_string(default_slices);
    std::string trace_events_path;
    std::string page_path;
    std::vector<std::string> operands;  // the transcript, or with --run the program and its arguments
    bool run = false;
    bool console = false;
    std::string save_path;
    int timeout_seconds = default_timeout_seconds;
};

// Fails with a message on standard error, in the usual form.
int trouble(const std::string &message)
{
    std::cerr << program_name << ": " << message << "\n";
    return exit_trouble;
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

// The thread-exercise that was built or installed beside this program. Where it lies beneath the
// working folder it is named from there, as its user would type it: build/thread-exercise.
std::string program_beside_this_one()
{
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path);
    const std::string self = size < 0 ? "" : std::string(path, static_cast<std::size_t>(size));
    const std::string program = self.substr(0, self.rfind('/') + 1) + program_run_by_default;
    char working_folder[PATH_MAX];
    if (getcwd(working_folder, sizeof working_folder) == nullptr) {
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

// Streams a file, or standard input for "-", through the checker. Gives an error message, or an empty one.
std::string check_input(const std::string &input, transcript::Checker &checker)
{
    const bool standard_input = input == "-";
    const std::string name = standard_input ? "standard input" : input;
    const int fd = standard_input ? STDIN_FILENO : open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return name + ": " + std::strerror(errno);
    }
    std::vector<char> buffer(read_size);
    std::string failure;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            failure = name + ": " + std::strerror(errno);
        }
        if (got <= 0) {
            break;
        }
        checker.feed(buffer.data(), static_cast<std::size_t>(got));
    }
    if (!standard_input) {
        close(fd);
    }
    return failure;
}

// The two ways to use the tool, where CLI11 would show one positional list for both.
class Usage : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *, std::string) const override
    {
        return std::string("Usage: ") + program_name + " [OPTIONS] [FILE]\n       " + program_name +
               " --run [OPTIONS] [-- PROGRAM [ARG...]]\n";
    }
};

void describe_options(CLI::App &app, Options &options)
{
    app.formatter(std::make_shared<Usage>());
    CLI::Option *json = app.add_flag("--json", options.json, "write the account as one JSON document");
    app.add_option("--svg", options.svg_path, "also draw the interleaving into the SVG file PICTURE")
        ->option_text("PICTURE");
    app.add_option("--turns", options.turns, "list the first N turns (default 20); 'all' lists every one")
        ->option_text("N|all")
        ->check(CLI::Validator(check_list_limit, "N|all"));
    CLI::Option *run = app.add_flag("--run", options.run,
                                    "run PROGRAM (by default the thread-exercise beside this one) and report on its "
                                    "transcript, with the kernel's figures for each of its threads");
    app.add_flag("--console", options.console, "with --run: read the program's output through a pseudo-terminal")
        ->option_text(" ")
        ->needs(run);
    app.add_flag("--stacks", options.stacks,
                 "with --run and --json: also give each slice's kernel stack, each function named, where the stacks "
                 "were sampled")
        ->option_text(" ")
        ->needs(run)
        ->needs(json);
    app.add_option("--save", options.save_path, "with --run: keep the transcript in FILE")
        ->option_text("FILE")
        ->needs(run);
    app.add_option("--slices", options.slices,
                   "with --run: list the first N slices of the timeline (default 20); 'all' lists every one")
        ->option_text("N|all")
        ->check(CLI::Validator(check_list_limit, "N|all"))
        ->needs(run);
    app.add_option("--trace-events", options.trace_events_path,
                   "with --run: also write the run as trace events into FILE, for Perfetto or Chromium")
        ->option_text("FILE")
        ->needs(run);
    app.add_option("--html", options.page_path,
                   "with --run: also draw the run as a page, PAGE, that opens offline in a browser")
        ->option_text("PAGE")
        ->needs(run);
    app.add_option("--timeout", options.timeout_seconds,
                   "with --run: kill the program if it has not ended within SECONDS (default 60)")
        ->option_text("SECONDS")
        ->check(CLI::Range(1, longest_timeout_seconds))
        ->needs(run);
    app.add_option("FILE", options.operands,
                   "the transcript (absent or - for standard input), or with --run: -- PROGRAM [ARG...]")
        ->option_text(" ");
    app.set_version_flag("--version", std::string(program_name) + " " + THREAD_EXERCISE_VERSION);
    app.footer("Exit status: 0 when the transcript is sound, 1 when it has problems, 2 when the arguments are\n"
               "wrong, the input cannot be read, or the program cannot be run.\n");
}

// Runs the program and checks its transcript as it comes, keeping its beginning in `head`. Gives an
// error message, or an empty one.
std::string check_run(const Options &options, transcript::Checker &checker, tracing::Run &run, std::string &head)
{
    std::ofstream saved;
    if (!options.save_path.empty()) {
        saved.open(options.save_path, std::ios::binary | std::ios::trunc);
        if (!saved) {
            return options.save_path + ": cannot be written";
        }
    }
    tracing::Options how;
    how.command = options.operands.empty() ? std::vector<std::string>{program_beside_this_one()} : options.operands;
    how.output = options.console ? tracing::Output::console : tracing::Output::pipe;
    how.timeout = std::chrono::seconds(options.timeout_seconds);
    // thread-exercise waits for one character once its workers are done: typed then, the run is whole.
    how.ready_for_input = [](pid_t program) {
        return proc::working_threads(program).empty() && proc::waiting_for_input(program);
    };
    try {
        run = tracing::run(how, [&](const char *bytes, std::size_t size) {
            checker.feed(bytes, size);
            head.append(bytes, std::min(size, transcript_head_size - head.size()));
            if (saved.is_open()) {
                saved.write(bytes, static_cast<std::streamsize>(size));
            }
        });
    } catch (const std::runtime_error &failure) {
        return failure.what();
    }
    if (saved.is_open() && !saved.flush()) {
        return options.save_path + ": cannot be written";
    }
    return "";
}

// Writes a file whole with `write`, where one was asked for. Gives an error message, or an empty one.
std::string write_file(const std::string &path, const std::function<void(std::ostream &)> &write)
{
    if (path.empty()) {
        return "";
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) {
        write(file);
        file.close();
    }
    return file.fail() ? path + ": cannot be written" : "";
}

}  // namespace

int main(int argc, char *argv[])
{
    // One malloc arena for every thread: the recorder's reader thread holds millions of switches,
    // freed as this thread turns them into slices, and only in the same arena can the slices reuse
    // that memory rather than add to it.
    mallopt(M_ARENA_MAX, 1);
    CLI::App app("Checks a thread-exercise transcript and gives an account of which worker printed when.",
                 program_name);
    Options options;
    describe_options(app, options);
    try {
        app.parse(argc, argv);
        if (!options.run && options.operands.size() > 1) {
            throw CLI::ExtrasError({options.operands.begin() + 1, options.operands.end()});
        }
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return std::cout.flush() ? exit_sound : exit_trouble;
    } catch (const CLI::CallForVersion &) {
        std::cout << app.version() << "\n";
        return std::cout.flush() ? exit_sound : exit_trouble;
    } catch (const CLI::ParseError &error) {
        return trouble(std::string(error.what()) + "\nTry '" + program_name + " --help'.");
    }

    transcript::Checker checker;
    tracing::Run run;
    std::string transcript_head;
    const std::string failure = options.run
                                    ? check_run(options, checker, run, transcript_head)
                                    : check_input(options.operands.empty() ? "-" : options.operands[0], checker);
    if (!failure.empty()) {
        return trouble(failure);
    }
    const transcript::Account account = checker.finish();
    const report::TurnLimit turns = list_limit(options.turns);

    const std::pair<const std::string &, std::function<void(std::ostream &)>> files[] = {
        {options.svg_path, [&](std::ostream &out) { report::write_svg(account, out); }},
        {options.trace_events_path, [&](std::ostream &out) { report::write_trace_events(account, run, out); }},
        {options.page_path, [&](std::ostream &out) { report::write_page(account, run, transcript_head, out); }},
    };
    for (const auto &[path, write] : files) {
        if (const std::string failed = write_file(path, write); !failed.empty()) {
            return trouble(failed);
        }
    }
    if (options.json) {
        report::write_json(account, options.run ? &run : nullptr, turns, options.stacks, std::cout);
    } else {
        report::write_text(account, turns, std::cout);
        if (options.run) {
            report::write_run_text(account, run, list_limit(options.slices), std::cout);
        }
    }
    if (!std::cout.flush()) {
        return trouble("standard output: cannot be written");
    }
    return account.sound() ? exit_sound : exit_problems;
}
