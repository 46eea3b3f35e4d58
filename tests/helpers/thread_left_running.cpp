// A program that is not thread-exercise: it starts one thread that never ends on its own, and ends
// while that thread still runs.
#include <pthread.h>
#include <unistd.h>

namespace {

void *wait_forever(void *)
{
    for (;;) {
        pause();
    }
}

}  // namespace

int main()
{
    pthread_t thread;
    return pthread_create(&thread, nullptr, wait_forever, nullptr) == 0 ? 0 : 1;
}
