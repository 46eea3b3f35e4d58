// transcript-report's command line as the platforms share it (main.cpp): what it asks to be shown,
// and how an account is shown. --run is a file per platform: on Linux the program is run traced
// (run_linux.cpp); on Windows the checker alone is built, and --run is refused (run_windows.cpp).
#ifndef COMMAND_H
#define COMMAND_H

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "run.h"
#include "transcript.h"
#include "views.h"

namespace report {

constexpr int exit_sound = 0;
constexpr int exit_problems = 1;
constexpr int exit_trouble = 2;

// A file a form is written into, whole or not at all: written into a temporary file beside it,
// made at once so that one that cannot be written is found before anything is read or run, opened
// at its first use, and
// renamed into its place once complete. Until then, and where it is never completed, what the path
// held is left as it was. A path that is no regular file (/dev/null, a named pipe), or names a
// descriptor (/dev/stdout), is written itself.
class OutputFile {
public:
    OutputFile() = default;
    explicit OutputFile(std::string path);
    OutputFile(OutputFile &&other) noexcept;
    OutputFile &operator=(OutputFile &&other) noexcept;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    bool asked() const { return !path_.empty(); }
    // Why it cannot be written, or "" (also where no file was asked for).
    std::string refused() const;
    // Writes the form whole with `write`, where a file was asked for; gives why it could not, or "".
    std::string write(const std::function<void(std::ostream &)> &write);
    // Or piece by piece into `stream`, then put in place by `complete`, which gives why it could not.
    std::ostream &stream() { return opened(); }
    std::string complete();

private:
    std::ofstream &opened();
    void discard();

    std::string path_;     // "": none asked for
    std::string written_;  // the temporary file, or the path itself where it is no regular file
    std::string why_not_;  // why the file could not be made
    std::ofstream file_;
};

// The forms asked for: the text, or the JSON, on standard output (or with a run, standard error, the
// program's output being its own), or into a file; and the files.
struct Shown {
    bool json = false;
    bool stacks = false;
    views::TurnLimit turns;
    views::SliceLimit slices;
    OutputFile account;  // -o: the text or the JSON into this file in place of a stream
    bool account_on_standard_error = false;
    OutputFile svg;
    OutputFile trace_events;
    OutputFile page;
    OutputFile folded;
    // Any program's run gives its status as the tool's, as strace and time do; one read back was
    // not run again, and its reading succeeded.
    bool program_status = true;
};

struct RunRequest {
    std::vector<std::string> command;  // empty: the thread-exercise beside this tool
    std::optional<pid_t> attach_to;    // a running process to record in place of a command
    bool console = false;
    bool file = false;                                 // the program's output into a file, read once it has ended
    std::string save_path;                             // where to keep the transcript, or ""
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit
    std::optional<std::size_t> repeat;                 // runs, each figure's spread given over them; none: one
    std::string compare;                               // settings to run in, each in turn, or ""
    std::optional<std::size_t> processors;             // the program's, the first so many of the tool's
    bool exercise = false;                             // read as thread-exercise, whatever its name
    unsigned wait_samples = 0;                         // looks at the waiting threads a second; 0: none
    // Every processor's switches recorded where the user may, rather than the program's alone.
    bool every_processor = false;
};

// Before anything is opened: notes which of the standard streams the tool was started without, and
// holds each one's number on /dev/null, closed on exec, so that no file the tool opens takes that
// number and reaches a program it runs as its stream; a program run has those closed, as untraced.
void hold_closed_standard_streams();

// Fails with a message on standard error, in the usual form; gives the exit status for it.
int trouble(const std::string &message);

// Writes the account with `write` where it is shown: into the file of -o, or on its stream. Gives
// why it could not be, or ""; a standard error that cannot be written is no such reason, as there is
// nowhere left to say so.
std::string write_account(Shown &shown, const std::function<void(std::ostream &)> &write);

// Shows the account in the forms asked for, the run's JSON beside it where `run` is given and
// `more_text` after its text; gives the exit status: the verdict's where there is no run or the
// exercise's profile applies, and else the program's own, as strace and time give it, where
// `shown.program_status` asks for it.
int show_account(const exercise::Account &account, const views::ShownRun *run, Shown &shown,
                 const std::function<void(std::ostream &)> &more_text);

// Runs the program, checks its transcript as it comes and shows both; gives the exit status.
int run_and_show(const RunRequest &request, Shown &shown);

// Reads back a run from the JSON document at `path` that --run or --pid wrote with --json, and shows
// it in the forms asked for, as the run itself would have; gives the exit status.
int read_back_and_show(const std::string &path, Shown &shown);

}  // namespace report

#endif
