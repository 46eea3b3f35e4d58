// A program whose thread is kept from its processor by a known amount: a thread of the real-time
// class wakes it, on the one processor they share, and holds that processor 20 ms before it waits
// again, five times over; the woken thread, of the normal class, can run only then. Exits 3 where
// the real-time class is refused.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "processor_one.h"

namespace {

using namespace std::chrono_literals;

constexpr int rounds = 5;
constexpr auto held_for = 20ms;
// Time enough for the woken thread to run and wait again before the next round.
constexpr auto between_rounds = 10ms;
constexpr int shared_processor = 1;
constexpr int refused_status = 3;

std::mutex mutex;
std::condition_variable woken;
int round_number = 0;

bool on_the_shared_processor()
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    CPU_SET(shared_processor, &processors);
    return pthread_setaffinity_np(pthread_self(), sizeof processors, &processors) == 0;
}

void kept_waiting()
{
    pthread_setname_np(pthread_self(), "kept-waiting");
    on_the_shared_processor();
    std::unique_lock<std::mutex> lock(mutex);
    for (int seen = 0; seen < rounds; ++seen) {
        woken.wait(lock, [seen] { return round_number > seen; });
    }
}

}  // namespace

int main()
{
    take_a_turn_at_processor_one();
    pthread_setname_np(pthread_self(), "holder");
    const sched_param lowest_real_time{sched_get_priority_min(SCHED_FIFO)};
    if (!on_the_shared_processor() || pthread_setschedparam(pthread_self(), SCHED_FIFO, &lowest_real_time) != 0) {
        std::fputs("kept_waiting: the real-time class, or processor 1, is refused here\n", stderr);
        return refused_status;
    }
    std::thread waiting(kept_waiting);
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(between_rounds);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++round_number;
        }
        woken.notify_one();
        for (const auto until = std::chrono::steady_clock::now() + held_for;
             std::chrono::steady_clock::now() < until;) {
        }
    }
    waiting.join();
}
