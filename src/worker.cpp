/*
 * Turns the thread's pointer-sized parameter back into an index and prints that worker's counts
 * from 0 upward.
 */
#include <cstdio>

#include "thread_exercise.h"

DWORD WINAPI WorkerProc(LPVOID parameter)
{
    const std::int32_t index = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(parameter));
    for (std::int32_t counter = 0; counter < LINES_PER_WORKER; ++counter) {
        printf(COUNT_LINE_FORMAT, index, counter);
    }
    return WORKER_EXIT_CODE;
}
