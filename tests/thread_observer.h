// What the layer's tests see of threads from outside the thread services, on each platform. The
// layer's contract tests assert the same things on both; only these helpers differ.
#ifndef THREAD_OBSERVER_H
#define THREAD_OBSERVER_H

#include "winthreads.h"

namespace observer {

// The identifier that CreateThread gives for the calling thread.
DWORD current_thread_id();

// False once the thread with this identifier has ended.
bool thread_exists(DWORD id);

// The processors a live thread may run on, as a mask: bit i for processor i.
DWORD_PTR processors_of(HANDLE thread, DWORD id);
DWORD_PTR processors_of_caller();

// The processors the process may use, and a change of them; false if it cannot be made.
DWORD_PTR process_processors();
bool confine_process(DWORD_PTR processors);

// The stack of the calling thread, in bytes.
SIZE_T current_stack_size();

// How much shorter than asked a sleep may be: Windows counts it in clock ticks.
DWORD sleep_tolerance_ms();

}  // namespace observer

#endif
