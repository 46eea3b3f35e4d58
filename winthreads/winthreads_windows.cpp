// The layer on Windows: kernel32 provides the thread services themselves; this file makes the
// exit safe while workers still print.
#include <cstdio>
#include <cstdlib>

#include "winthreads.h"

namespace {

// The C runtime's exit flushes stdout while workers may still be printing into it, then ends them
// wherever they stand, so a line can be torn or written twice. Flush under the stream's lock instead
// and keep holding it: from then on other threads' prints wait until the process ends, and exit's
// own flush (which may take the lock again, on this thread) finds nothing left.
void hold_stdout_through_exit()
{
    _lock_file(stdout);
    std::fflush(stdout);
}

// Registered before main runs, so before any worker exists.
const int exit_guard = std::atexit(hold_stdout_through_exit);

}  // namespace
