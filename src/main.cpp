#include <cstdio>

#include "thread_exercise.h"

int main(int /*argc*/, char * /*argv*/[], char * /*envp*/[])
{
    printf("%s", GREETING_LINE);

    HANDLE worker;
    DWORD worker_id;
    for (std::int32_t index = 0; index < WORKER_COUNT; ++index) {
        // The index travels by value, so no worker ever reads this loop's variable.
        LPVOID parameter = reinterpret_cast<LPVOID>(static_cast<std::intptr_t>(index));
        worker = CreateThread(nullptr, 0, WorkerProc, parameter, 0, &worker_id);
        if (worker != nullptr) {
            printf("%s", LAUNCH_NOTICE);
            SetThreadAffinityMask(worker, WORKER_AFFINITY_MASK);
        }
    }

    Sleep(SETTLE_DELAY_MS);
    getchar();
    return 0;
}
