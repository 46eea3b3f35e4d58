// The program's constants, texts and worker routine.
#ifndef THREAD_EXERCISE_H
#define THREAD_EXERCISE_H

#include <cstdint>

#include "winthreads.h"

constexpr std::int32_t WORKER_COUNT = 5;
constexpr std::int32_t LINES_PER_WORKER = 50000;
// Bit 0 alone: processor 0.
constexpr DWORD_PTR WORKER_AFFINITY_MASK = 1;
constexpr DWORD SETTLE_DELAY_MS = 2000;
constexpr DWORD WORKER_EXIT_CODE = 1;

constexpr char GREETING_LINE[] = "Hello, KESTIV World!!\n";
constexpr char LAUNCH_NOTICE[] = "Thread launched\n";
#define COUNT_LINE_FORMAT "%d--%d\n"

// Prints the count lines of the worker whose index `parameter` carries by value.
DWORD WINAPI WorkerProc(LPVOID parameter);

#endif
