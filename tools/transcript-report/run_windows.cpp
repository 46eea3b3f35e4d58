#include "command.h"

namespace report {

int run_and_show(const RunRequest &, Shown &)
{
    return trouble(
        "--run and --pid trace a program with Linux's ptrace and perf events, and is not available on Windows; "
        "make the transcript with thread-exercise.exe < NUL > transcript.txt and read that file");
}

}  // namespace report
