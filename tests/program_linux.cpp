// The Linux build of the program, on the layer.
#include "program_under_test.h"

namespace under_test {

const bool windows = false;

std::string missing()
{
    return "";
}

std::vector<std::string> command()
{
    return {THREAD_EXERCISE_PATH};
}

// A terminal's line discipline writes each "\n" as "\r\n"; files and pipes get the bytes as printed.
std::string line_end(child::Output output)
{
    return output == child::Output::terminal ? "\r\n" : "\n";
}

}  // namespace under_test
