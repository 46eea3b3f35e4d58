// The run built from what was captured: each thread's timeline from its switches, with a gap where
// records were lost, and who woke it after each wait; times in milliseconds from the program's
// start. Pure: no I/O.
#ifndef MODEL_BUILD_H
#define MODEL_BUILD_H

#include "capture.h"
#include "run.h"

namespace tracing {

Run build_run(Capture capture);

}  // namespace tracing

#endif
