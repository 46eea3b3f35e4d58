// A program to be attached to while it runs: a thread of its own from the start, "early"; once a
// tracer holds it, a second, "late", that works 20 ms on a processor. Then it ends with status 7, or
// with "stay" goes on until it is killed. It says "ready" on its output once its first thread runs,
// and "late ended" once that one has.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int status_once_ended = 7;
constexpr auto patience = 30s;
constexpr auto late_works_for = 20ms;

// This thread's time on a processor.
std::chrono::nanoseconds processor_time()
{
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

bool traced()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::stoi(line.substr(std::strlen("TracerPid:"))) != 0;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char *argv[])
{
    const bool stay = argc > 1 && std::strcmp(argv[1], "stay") == 0;
    std::atomic<bool> done{false};
    std::thread early([&done] {
        pthread_setname_np(pthread_self(), "early");
        while (!done) {
            std::this_thread::sleep_for(1ms);
        }
    });
    std::puts("ready");
    std::fflush(stdout);
    for (const auto until = std::chrono::steady_clock::now() + patience;
         !traced() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    std::thread late([] {
        pthread_setname_np(pthread_self(), "late");
        // On a processor that long, however busy the machine.
        while (processor_time() < late_works_for) {
        }
    });
    late.join();
    std::puts("late ended");
    std::fflush(stdout);
    while (stay) {
        pause();
    }
    done = true;
    early.join();
    return status_once_ended;
}
