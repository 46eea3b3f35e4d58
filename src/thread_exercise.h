// The program's worker routine, on the platform's thread services.
#ifndef THREAD_EXERCISE_H
#define THREAD_EXERCISE_H

#include "exercise_constants.h"
#include "winthreads.h"

// Prints the count lines of the worker whose index `parameter` carries by value.
DWORD WINAPI WorkerProc(LPVOID parameter);

#endif
