// The program that the program tests run: the Linux build, or the Windows build on Wine. Each
// platform's file says how to start it and what its text looks like; the tests are the same.
#ifndef PROGRAM_UNDER_TEST_H
#define PROGRAM_UNDER_TEST_H

#include <string>
#include <vector>

#include "program_runs.h"

namespace under_test {

// True when the program is the Windows build, run on Wine.
extern const bool windows;

// Why the program cannot be run here, or empty when it can.
std::string missing();

// What starts the program; its arguments follow.
std::vector<std::string> command();

// How each line the program prints ends when it reaches `output`.
std::string line_end(child::Output output);

}  // namespace under_test

#endif
