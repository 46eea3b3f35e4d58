// The Windows build of the program, run on Wine.
#include "program_under_test.h"

#include <unistd.h>

namespace under_test {

const bool windows = true;

std::string missing()
{
    return access(WINDOWS_PROGRAM_PATH, R_OK) == 0 ? "" : WINDOWS_PROGRAM_PATH " is not built: make windows builds it";
}

std::vector<std::string> command()
{
    return {"wine", WINDOWS_PROGRAM_PATH};
}

// In text mode every "\n" the program prints goes out as "\r\n", wherever it goes.
std::string line_end(child::Output)
{
    return "\r\n";
}

}  // namespace under_test
