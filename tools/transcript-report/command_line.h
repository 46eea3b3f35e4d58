// transcript-report's command line, read and checked whole before anything is read or run: what it
// asks for, or how it is answered at once (--help, --version, a mistake). Every number is read with
// its range checked, and refused with the option's name.
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace report {

constexpr const char *program_name = "transcript-report";
constexpr std::size_t default_turns = 20;
constexpr std::size_t default_slices = 20;
constexpr double default_timeout_seconds = 60;
constexpr unsigned default_wait_samples = 100;  // a second
constexpr unsigned most_wait_samples = 1000;
// Where standard error is no terminal, the columns text is wrapped to.
constexpr std::size_t default_text_width = 100;

struct Options {
    bool json = false;
    bool exercise = false;
    bool stacks = false;
    std::string output_path;  // -o: the account's file
    std::string svg_path;
    std::string turns = std::to_string(default_turns);
    std::string slices = std::to_string(default_slices);
    std::string trace_events_path;
    std::string page_path;
    std::string folded_path;
    std::vector<std::string> operands;  // the transcript, or with --run the program and its arguments
    bool run = false;
    pid_t pid = 0;           // with --pid, the running process to record
    std::string from_path;   // with --from, the JSON of a run to read back
    std::size_t repeat = 1;  // with --run, how many runs
    std::string compare;     // with --run, the settings to run in
    bool console = false;
    std::string save_path;
    double timeout_seconds = default_timeout_seconds;  // 0: no limit
    unsigned wait_samples = default_wait_samples;      // a second; 0: none
    bool every_processor = false;                      // every task's switches recorded, where the user may
};

// The command line as read: what it asks for, or where it is answered at once, what to write and
// where, and the exit status.
struct CommandLine {
    Options options;
    bool repeat_given = false;
    enum class Answer { none, help, version, mistake };
    Answer answer = Answer::none;
    std::string said;  // the help or the version for standard output, the mistake for standard error
};
// Its help is wrapped to `width` columns.
CommandLine read_command_line(int argc, const char *const *argv, std::size_t width = default_text_width);
// The columns of standard error's terminal, where it is one; else default_text_width.
std::size_t text_width();

// How many runs each setting gets where runs are repeated, --repeat 1 among them: --repeat's, and
// for --compare without it, enough for a spread. None: one run, shown as itself.
std::optional<std::size_t> repeats(const CommandLine &command_line);
// A count of things to list, as --turns and --slices take it; none for "all".
std::optional<std::size_t> list_limit(const std::string &count);
// --timeout's seconds, to the millisecond; none for 0, no limit.
std::optional<std::chrono::milliseconds> timeout_of(double seconds);

}  // namespace report

#endif
