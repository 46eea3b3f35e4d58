// A lock-heavy program: THREADS threads (8 by default) take one mutex in turn for MILLISECONDS (1000
// by default), each holding it for a moment of work, so that most of them wait for it most of the
// time; at its end it prints how many times the mutex was taken, which says what watching it cost.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int default_threads = 8;
constexpr long default_milliseconds = 1000;
constexpr int work_per_hold = 200;  // a few hundred nanoseconds in the lock

std::mutex lock;
unsigned long long taken = 0;  // under `lock`
volatile unsigned work_done = 0;

void take_in_turn(std::chrono::steady_clock::time_point end)
{
    while (std::chrono::steady_clock::now() < end) {
        const std::lock_guard<std::mutex> hold(lock);
        ++taken;
        for (int step = 0; step < work_per_hold; ++step) {
            work_done = work_done + 1;
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : default_threads;
    const long milliseconds = argc > 2 ? std::atol(argv[2]) : default_milliseconds;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<std::thread> started;
    for (int thread = 0; thread < threads; ++thread) {
        started.emplace_back(take_in_turn, end);
    }
    for (std::thread &thread : started) {
        thread.join();
    }
    std::printf("%llu\n", taken);
    return 0;
}
