// A program that is not thread-exercise, of two processes: its main thread starts a child process
// whose two threads name themselves "child-0" and "child-1" and which exits with status 3 some 50 ms
// later, then a thread that names itself "starting", then "waiter", and waits on a condition
// variable; once the child has ended and the waiter waits, main wakes it and both end, the program
// with status 0. It forks before it starts a thread, as a sanitizer's threads cannot start after a
// fork of many threads.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int child_status = 3;
constexpr int child_threads = 2;
constexpr long work = 2000000;
constexpr std::chrono::milliseconds lifetime_left{50};

std::mutex mutex;
std::condition_variable woken;
bool waiting = false;  // the waiter is in its wait, once main holds the lock and sees it
bool child_ended = false;

// Some time on a processor, so that each thread has a slice of its own.
void busy()
{
    volatile long sum = 0;
    for (long at = 0; at < work; ++at) {
        sum = sum + at;
    }
}

void wait_for_the_child()
{
    pthread_setname_np(pthread_self(), "starting");
    busy();
    pthread_setname_np(pthread_self(), "waiter");
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    woken.wait(lock, [] { return child_ended; });
}

[[noreturn]] void be_the_child()
{
    std::thread threads[child_threads];
    for (int number = 0; number < child_threads; ++number) {
        threads[number] = std::thread([number] {
            pthread_setname_np(pthread_self(), ("child-" + std::to_string(number)).c_str());
            busy();
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Long enough for main to be waiting for it by then, however slowly a loaded tracer lets main
    // start its thread: a child that ended first would leave main's wait nothing to wait for.
    std::this_thread::sleep_for(lifetime_left);
    std::_Exit(child_status);
}

}  // namespace

int main()
{
    const pid_t child = fork();
    if (child == 0) {
        be_the_child();
    }
    std::thread waiter(wait_for_the_child);
    int status = 0;
    const bool ended = child > 0 && waitpid(child, &status, 0) == child;
    // The waiter waits on its condition variable, whenever the child ends: main takes the lock only
    // once the wait has let it go.
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (waiting) {
                child_ended = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    woken.notify_one();
    waiter.join();
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == child_status ? 0 : 1;
}
