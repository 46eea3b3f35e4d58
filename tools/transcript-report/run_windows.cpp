#include "command.h"

namespace report {

// A program is never run here.
void hold_closed_standard_streams() {}

int run_and_show(const RunRequest &, Shown &)
{
    return trouble(
        "--run and --pid trace a program with Linux's ptrace and perf events, and is not available on Windows; "
        "make the transcript with thread-exercise.exe < NUL > transcript.txt and read that file");
}

int read_back_and_show(const std::string &, Shown &)
{
    return trouble("--from makes a run's forms with the views that --run has, which are Linux's alone here; "
                   "read the JSON back on Linux");
}

}  // namespace report
