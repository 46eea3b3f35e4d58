// The run built from what was captured: each thread's timeline from its switches, with a gap where
// records were lost, why each slice ended, who woke it after each wait, its delays and migrations,
// and what each processor gave the program; times in nanoseconds from the program's start. Pure: no
// I/O.
#ifndef MODEL_BUILD_H
#define MODEL_BUILD_H

#include "capture.h"
#include "run.h"

namespace model {

Run build_run(capture::Capture capture);

}  // namespace model

#endif
