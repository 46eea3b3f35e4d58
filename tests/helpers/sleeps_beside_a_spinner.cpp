// A program whose thread is woken by interrupts while another of its threads runs: "sleeper" sleeps
// 2 ms at a time, 25 times, on processor 1, where "spinner" keeps the processor busy all the while;
// each sleep ends in the timer's interrupt on processor 1, the spinner running. Exits 3 where
// processor 1 may not be had.
#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace {

using namespace std::chrono_literals;

constexpr int sleeps = 25;
constexpr auto sleep_time = 2ms;

std::atomic<bool> sleeping{true};

bool on_processor_one()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(1, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

}  // namespace

int main()
{
    if (!on_processor_one()) {
        return 3;
    }
    // Started on processor 1, as the thread that starts it is.
    std::thread spinner([] {
        pthread_setname_np(pthread_self(), "spinner");
        while (sleeping.load(std::memory_order_relaxed)) {
        }
    });
    std::thread sleeper([] {
        pthread_setname_np(pthread_self(), "sleeper");
        for (int sleep = 0; sleep < sleeps; ++sleep) {
            std::this_thread::sleep_for(sleep_time);
        }
        sleeping = false;
    });
    sleeper.join();
    spinner.join();
}
