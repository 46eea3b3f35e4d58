#include <climits>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "thread_observer.h"

namespace observer {
namespace {

DWORD_PTR mask_of(const cpu_set_t &set)
{
    DWORD_PTR mask = 0;
    for (unsigned processor = 0; processor < sizeof(DWORD_PTR) * CHAR_BIT; ++processor) {
        if (CPU_ISSET(processor, &set)) {
            mask |= DWORD_PTR{1} << processor;
        }
    }
    return mask;
}

}  // namespace

DWORD current_thread_id()
{
    return static_cast<DWORD>(gettid());
}

bool thread_exists(DWORD id)
{
    return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

DWORD_PTR processors_of(HANDLE, DWORD id)
{
    cpu_set_t set;
    return sched_getaffinity(static_cast<pid_t>(id), sizeof set, &set) == 0 ? mask_of(set) : 0;
}

DWORD_PTR processors_of_caller()
{
    return processors_of(nullptr, current_thread_id());
}

// Linux keeps each thread's processors apart; the layer takes the main thread's for the process's.
DWORD_PTR process_processors()
{
    return processors_of(nullptr, static_cast<DWORD>(getpid()));
}

bool confine_process(DWORD_PTR processors)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned processor = 0; processor < sizeof(DWORD_PTR) * CHAR_BIT; ++processor) {
        if ((processors >> processor & 1u) != 0) {
            CPU_SET(processor, &set);
        }
    }
    return sched_setaffinity(getpid(), sizeof set, &set) == 0;
}

SIZE_T current_stack_size()
{
    pthread_attr_t attributes;
    SIZE_T size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    return size;
}

// The layer sleeps to an exact deadline.
DWORD sleep_tolerance_ms()
{
    return 0;
}

}  // namespace observer
