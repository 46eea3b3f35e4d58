// Where the build put transcript-report, which every transcript a test sees goes through. A test
// program names what it runs in tests/CMakeLists.txt (RUNS), which builds it first and gives its path.
#ifndef BUILT_PROGRAMS_H
#define BUILT_PROGRAMS_H

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"

namespace child {

inline std::string report_path()
{
    return TRANSCRIPT_REPORT_PATH;
}

// Runs `command`, transcript-report's path among its words (after any wrapper, such as setpriv),
// its account given a file of its own by -o: `output` is the account, and what came on standard
// output, where a program it runs writes, is `program_output`.
inline Finished run_report(std::vector<std::string> command, const std::function<void(int)> &feed)
{
    // A folder any user may write in, as a wrapper may run the tool as another.
    static const std::string folder = [] {
        const std::string made = temporary_path("accounts");
        mkdir(made.c_str(), S_IRWXU);
        chmod(made.c_str(), S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX);
        chmod(temporary_path("").c_str(), S_IRWXU | S_IXGRP | S_IXOTH);
        return made;
    }();
    static int runs = 0;
    const std::string account = folder + "/account-" + std::to_string(++runs);
    const auto tool = std::find(command.begin(), command.end(), report_path());
    command.insert(tool == command.end() ? tool : tool + 1, {"-o", account});
    Finished finished = run(command, feed);
    finished.program_output = std::move(finished.output);
    finished.output = access(account.c_str(), F_OK) == 0 ? read_file(account) : "";
    std::remove(account.c_str());
    return finished;
}

inline Finished run_report(const std::vector<std::string> &command, const std::string &input = "")
{
    return run_report(command, [&input](int fd) { write_all(fd, input); });
}

}  // namespace child

#endif
