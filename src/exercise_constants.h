// The program's constants and texts, apart from the platform: the program uses them, and so does
// whatever reads its transcript.
#ifndef EXERCISE_CONSTANTS_H
#define EXERCISE_CONSTANTS_H

#include <cstdint>

constexpr std::int32_t WORKER_COUNT = 5;
constexpr std::int32_t LINES_PER_WORKER = 50000;
// The one processor the workers are pinned to, and its mask.
constexpr int WORKER_PROCESSOR = 0;
constexpr std::uintptr_t WORKER_AFFINITY_MASK = std::uintptr_t{1} << WORKER_PROCESSOR;
constexpr std::uint32_t SETTLE_DELAY_MS = 2000;
constexpr std::uint32_t WORKER_EXIT_CODE = 1;

constexpr char GREETING_LINE[] = "Hello, KESTIV World!!\n";
constexpr char LAUNCH_NOTICE[] = "Thread launched\n";
#define COUNT_LINE_FORMAT "%d--%d\n"

#endif
