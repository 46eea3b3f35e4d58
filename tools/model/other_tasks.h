// What the other tasks of the machine did to the program's threads, where every processor was
// recorded: which held a thread's processor while it was ready to run, and which woke it from
// outside the program. Pure, from the timelines and the other tasks' slices.
#ifndef OTHER_TASKS_H
#define OTHER_TASKS_H

#include "capture.h"
#include "run.h"

namespace model {

// Each thread's kept_waiting_by and woken_from_outside, where `capture` recorded every processor.
void add_other_tasks(Run &run, const capture::Capture &capture);

}  // namespace model

#endif
