// ThreadSanitizer starts a thread of its own in each program, before worker 0. transcript-report
// tells the workers by their pin to processor 0, and by the order they started only where the
// program is held to processor 0 alone, when it takes the sanitizer's thread for worker 0: a test
// that holds the workers to their names skips there under the sanitizer, saying so.
#ifndef SANITIZER_THREADS_H
#define SANITIZER_THREADS_H

#include <cstddef>

#include <gtest/gtest.h>
#include <sched.h>

#ifdef BUILT_WITH_THREAD_SANITIZER
constexpr std::size_t threads_the_sanitizer_starts = 1;
#else
constexpr std::size_t threads_the_sanitizer_starts = 0;
#endif

// Where this process, and so the program it runs, may use processor 0 and no other.
inline bool held_to_processor_zero()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1 && CPU_ISSET(0, &allowed);
}

#define SKIP_WHERE_THE_SANITIZERS_THREAD_WOULD_BE_TAKEN_FOR_A_WORKER(held_to_zero)                                     \
    do {                                                                                                               \
        if (threads_the_sanitizer_starts > 0 && (held_to_zero)) {                                                      \
            GTEST_SKIP() << "the thread sanitizer starts a thread of its own in the program, before worker 0, which "  \
                            "transcript-report takes for worker 0 where the program is held to processor 0 alone";     \
        }                                                                                                              \
    } while (false)

#endif
