// The layer on Linux: POSIX threads and the Linux affinity calls.
#include "winthreads.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <type_traits>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// What a HANDLE points to. Like a Windows thread object whose handle is never closed, a record
// outlives its thread and lasts until the process ends.
struct Thread {
    pthread_t pthread{};
    LPTHREAD_START_ROUTINE start_address;
    LPVOID parameter;
    DWORD id = 0;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool finished = false;
    Thread *next = nullptr;
};

// Records are freed, when creation fails, without a destructor.
static_assert(std::is_trivially_destructible_v<Thread>);

// Every record stays reachable from here, as the process's thread table would hold it.
Thread *all_threads = nullptr;
// The identifier of the thread created last. Identifiers are the layer's own, counted from 1, and
// unrelated to the kernel's thread ids: glibc gives no way to learn a new thread's kernel id from
// outside it, and learning it inside would mean waiting for the thread to run. Records are never
// freed, so memory runs out long before the count could wrap and repeat one.
DWORD last_thread_id = 0;
pthread_mutex_t all_threads_mutex = PTHREAD_MUTEX_INITIALIZER;

pthread_once_t exit_guard_once = PTHREAD_ONCE_INIT;

// glibc's exit flushes stdout without taking its lock, so a line another thread is printing at that
// moment can be torn or written twice. Flush under the lock instead and keep holding it: from then
// on other threads' prints wait until the process ends, and exit's own flush finds nothing left.
void hold_stdout_through_exit()
{
    flockfile(stdout);
    fflush(stdout);
}

void install_exit_guard()
{
    atexit(hold_stdout_through_exit);
}

void *run_thread(void *record)
{
    Thread *thread = static_cast<Thread *>(record);
    thread->start_address(thread->parameter);

    pthread_mutex_lock(&thread->mutex);
    thread->finished = true;
    pthread_mutex_unlock(&thread->mutex);
    return nullptr;
}

bool set_stack_size(pthread_attr_t *attributes, SIZE_T stack_size)
{
    if (stack_size == 0) {
        return true;
    }
    const SIZE_T page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    const SIZE_T smallest = static_cast<SIZE_T>(sysconf(_SC_THREAD_STACK_MIN));
    SIZE_T size = stack_size < smallest ? smallest : stack_size;
    if (size > SIZE_MAX - page) {
        return false;
    }
    // Windows rounds the size up too; POSIX may refuse a size that is not whole pages.
    size = (size + page - 1) / page * page;
    return pthread_attr_setstacksize(attributes, size) == 0;
}

void register_thread(Thread *thread)
{
    pthread_mutex_lock(&all_threads_mutex);
    thread->id = ++last_thread_id;
    thread->next = all_threads;
    all_threads = thread;
    pthread_mutex_unlock(&all_threads_mutex);
}

// The processors the process may use. Linux keeps no process-wide mask, so the main thread's stands
// for it: it is the one the process started with unless the main thread itself was moved.
bool get_process_processors(cpu_set_t *processors)
{
    return sched_getaffinity(getpid(), sizeof *processors, processors) == 0;
}

}  // namespace

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES thread_attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id)
{
    if (thread_attributes != nullptr || creation_flags != 0 || start_address == nullptr) {
        return nullptr;
    }
    pthread_once(&exit_guard_once, install_exit_guard);

    // malloc rather than new keeps the C++ runtime library out of the program.
    void *memory = malloc(sizeof(Thread));
    if (memory == nullptr) {
        return nullptr;
    }
    Thread *thread = new (memory) Thread;
    thread->start_address = start_address;
    thread->parameter = parameter;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        free(thread);
        return nullptr;
    }
    // Never detached: the thread's stack and identity stay put while the handle may still be used.
    const bool created = set_stack_size(&attributes, stack_size) &&
                         pthread_create(&thread->pthread, &attributes, run_thread, thread) == 0;
    pthread_attr_destroy(&attributes);
    if (!created) {
        free(thread);
        return nullptr;
    }
    register_thread(thread);
    // Like Windows, without waiting for the new thread to run.
    if (thread_id != nullptr) {
        *thread_id = thread->id;
    }
    return thread;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread_handle, DWORD_PTR thread_affinity_mask)
{
    constexpr unsigned mask_bits = sizeof(DWORD_PTR) * CHAR_BIT;
    if (thread_handle == nullptr || thread_affinity_mask == 0) {
        return 0;
    }
    cpu_set_t allowed;
    if (!get_process_processors(&allowed)) {
        return 0;
    }
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (unsigned processor = 0; processor < mask_bits; ++processor) {
        if ((thread_affinity_mask >> processor & 1u) == 0) {
            continue;
        }
        // Linux lets a thread leave its process's processors; Windows refuses, and so does this.
        if (!CPU_ISSET(processor, &allowed)) {
            return 0;
        }
        CPU_SET(processor, &wanted);
    }

    Thread *thread = static_cast<Thread *>(thread_handle);
    DWORD_PTR previous_mask = 0;
    pthread_mutex_lock(&thread->mutex);
    // An ended thread's id may already belong to another thread, so it is not touched.
    if (!thread->finished) {
        cpu_set_t previous;
        if (pthread_getaffinity_np(thread->pthread, sizeof previous, &previous) == 0 &&
            pthread_setaffinity_np(thread->pthread, sizeof wanted, &wanted) == 0) {
            for (unsigned processor = 0; processor < mask_bits; ++processor) {
                if (CPU_ISSET(processor, &previous)) {
                    previous_mask |= DWORD_PTR{1} << processor;
                }
            }
        }
    }
    pthread_mutex_unlock(&thread->mutex);
    return previous_mask;
}

void Sleep(DWORD milliseconds)
{
    constexpr long nanoseconds_per_second = 1000000000L;
    constexpr DWORD milliseconds_per_second = 1000;
    constexpr long nanoseconds_per_millisecond = 1000000L;
    // Windows hands the rest of the time slice over; a deadline already reached would not.
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / milliseconds_per_second);
    deadline.tv_nsec += static_cast<long>(milliseconds % milliseconds_per_second) * nanoseconds_per_millisecond;
    if (deadline.tv_nsec >= nanoseconds_per_second) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= nanoseconds_per_second;
    }
    // An absolute deadline makes a signal's interruption cost nothing: just sleep again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
}
