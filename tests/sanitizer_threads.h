// ThreadSanitizer starts a thread of its own in each program, before worker 0, which
// transcript-report's rule, the n-th thread started is worker n-1, then takes for worker 0: a test
// that holds the workers to that rule skips under it, saying so.
#ifndef SANITIZER_THREADS_H
#define SANITIZER_THREADS_H

#include <gtest/gtest.h>

#ifdef BUILT_WITH_THREAD_SANITIZER
#define SKIP_WHERE_THE_SANITIZER_STARTS_A_THREAD_FIRST()                                                               \
    GTEST_SKIP() << "the thread sanitizer starts a thread of its own in the program, before worker 0, which the "      \
                    "n-th thread rule of transcript-report then takes for worker 0"
#else
#define SKIP_WHERE_THE_SANITIZER_STARTS_A_THREAD_FIRST() static_cast<void>(0)
#endif

#endif
