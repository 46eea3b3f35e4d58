// A program that is not thread-exercise and whose main thread leaves first: it starts 8 threads that
// each yield 5,000 times on the first processor it may use, and ends itself with pthread_exit. The
// last thread to end then ends the process, which ends the others as they stop at their exit.
#include <pthread.h>
#include <sched.h>

namespace {

constexpr int threads = 8;
constexpr int yields = 5000;

void *yield_and_end(void *)
{
    for (int yield = 0; yield < yields; ++yield) {
        sched_yield();
    }
    return nullptr;
}

}  // namespace

int main()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    for (unsigned processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &allowed)) {
            cpu_set_t first;
            CPU_ZERO(&first);
            CPU_SET(processor, &first);
            sched_setaffinity(0, sizeof first, &first);
            break;
        }
    }
    for (int started = 0; started < threads; ++started) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, yield_and_end, nullptr) != 0) {
            return 1;
        }
    }
    pthread_exit(nullptr);
}
