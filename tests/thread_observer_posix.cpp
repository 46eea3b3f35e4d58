#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include <dirent.h>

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

DWORD current_thread()
{
    return static_cast<DWORD>(gettid());
}

bool thread_exists(DWORD observed)
{
    return access(("/proc/self/task/" + std::to_string(observed)).c_str(), F_OK) == 0;
}

std::set<DWORD> threads()
{
    std::set<DWORD> found;
    DIR *tasks = opendir("/proc/self/task");
    while (const dirent *entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        if (const long thread = std::atol(entry->d_name); thread > 0) {
            found.insert(static_cast<DWORD>(thread));
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return found;
}

// The handle is the layer's, which tells nothing of the kernel's thread; the thread is the one the
// process did not have before, and its third schedstat figure counts the times it was given a processor.
bool has_run(HANDLE, const std::set<DWORD> &threads_before)
{
    for (DWORD thread : threads()) {
        if (threads_before.count(thread) == 0) {
            std::ifstream schedstat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
            unsigned long long cpu_ns = 0;
            unsigned long long waiting_ns = 0;
            unsigned long long slices = 0;
            return schedstat >> cpu_ns >> waiting_ns >> slices && slices > 0;
        }
    }
    return true;  // ended already
}

DWORD_PTR processors_of(HANDLE, DWORD observed)
{
    cpu_set_t set;
    return sched_getaffinity(static_cast<pid_t>(observed), sizeof set, &set) == 0 ? mask_of(set) : 0;
}

DWORD_PTR processors_of_caller()
{
    return processors_of(nullptr, current_thread());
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
