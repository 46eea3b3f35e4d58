// A program that is not thread-exercise and that a thread other than main replaces: main starts a
// thread that waits and one that runs this program again with "again", which the exec ends the
// waiting thread and main for. The new image starts a thread of its own that yields a while, and
// ends. Four threads in all, each with an account of its own: main, the waiting one, the one that
// ran the exec (main's id from then on), and the new image's.
#include <atomic>
#include <string_view>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int yields = 1000;
std::atomic<bool> waiting{false};

void *wait_forever(void *)
{
    waiting = true;
    for (;;) {
        pause();
    }
}

void *yield_a_while(void *)
{
    for (int yield = 0; yield < yields; ++yield) {
        sched_yield();
    }
    return nullptr;
}

char *self;

void *run_again(void *)
{
    constexpr useconds_t look_again_us = 1000;
    while (!waiting) {
        usleep(look_again_us);
    }
    char again[] = "again";
    char *const arguments[] = {self, again, nullptr};
    execv("/proc/self/exe", arguments);
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    pthread_t thread;
    if (argc > 1 && std::string_view(argv[1]) == "again") {
        return pthread_create(&thread, nullptr, yield_a_while, nullptr) == 0 && pthread_join(thread, nullptr) == 0 ? 0
                                                                                                                   : 1;
    }
    self = argv[0];
    pthread_t other;
    if (pthread_create(&thread, nullptr, wait_forever, nullptr) != 0 ||
        pthread_create(&other, nullptr, run_again, nullptr) != 0) {
        return 1;
    }
    pthread_join(other, nullptr);
    return 1;  // the exec failed
}
