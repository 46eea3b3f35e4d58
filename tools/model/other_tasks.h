// What the other tasks of the machine did to the program's threads, where they were recorded (by
// every processor's events, or the BPF program): which held a thread's processor while it was
// ready to run, and which woke it from outside the program. Pure, from the timelines and the other
// tasks' slices.
#ifndef OTHER_TASKS_H
#define OTHER_TASKS_H

#include "capture.h"
#include "run.h"

namespace model {

// Each thread's kept_waiting_by and woken_from_outside, where `capture` recorded the other tasks; and
// the other tasks' slices, for the page, where it recorded every processor.
void add_other_tasks(Run &run, const capture::Capture &capture);

}  // namespace model

#endif
