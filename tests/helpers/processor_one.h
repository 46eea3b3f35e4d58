// The helpers that take the real-time class on processor 1 take turns at it: run beside one
// another, by tests in parallel, one's real-time thread would keep the other's threads waiting too.
#ifndef PROCESSOR_ONE_H
#define PROCESSOR_ONE_H

#include <fcntl.h>
#include <sys/file.h>

// Waits for the turn, which this process then holds until it ends; goes on without one where the
// lock cannot be opened. Read-only, so that any user may take it, whoever made it.
inline void take_a_turn_at_processor_one()
{
    const int lock = open("/tmp/thread-exercise-real-time-on-processor-1.lock", O_CREAT | O_RDONLY | O_CLOEXEC, 0666);
    if (lock >= 0) {
        flock(lock, LOCK_EX);
    }
}

#endif
