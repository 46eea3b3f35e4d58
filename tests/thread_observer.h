// What the layer's tests see of threads from outside the thread services, on each platform. The
// layer's contract tests assert the same things on both; only these helpers differ.
#ifndef THREAD_OBSERVER_H
#define THREAD_OBSERVER_H

#include <set>

#include "winthreads.h"

namespace observer {

// What the observer knows the calling thread by: the kernel's thread id on Linux, the thread's
// identifier on Windows. A thread tells it itself, so that CreateThread need not wait to learn it.
DWORD current_thread();

// False once the thread the observer knows by `observed` has ended.
bool thread_exists(DWORD observed);

// The threads the process has now, as the observer knows them.
std::set<DWORD> threads();

// Whether a thread just created has been given a processor yet, from what the system kept of it:
// `threads_before` are the process's threads from before its creation.
bool has_run(HANDLE thread, const std::set<DWORD> &threads_before);

// The processors a live thread may run on, as a mask: bit i for processor i.
DWORD_PTR processors_of(HANDLE thread, DWORD observed);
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
