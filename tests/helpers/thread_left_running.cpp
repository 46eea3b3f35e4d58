// A program that is not thread-exercise: it starts one thread that never ends on its own, and ends
// while that thread still runs. It waits for the thread to be running first: a thread that the end
// of its process kills while it is still stopped for its tracer ends without an exit stop.
#include <atomic>

#include <pthread.h>
#include <unistd.h>

namespace {

std::atomic<bool> running{false};

void *wait_forever(void *)
{
    running = true;
    for (;;) {
        pause();
    }
}

}  // namespace

int main()
{
    constexpr useconds_t look_again_us = 1000;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wait_forever, nullptr) != 0) {
        return 1;
    }
    while (!running) {
        usleep(look_again_us);
    }
    return 0;
}
