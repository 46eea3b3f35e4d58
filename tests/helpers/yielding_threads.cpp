// A busy program that is not thread-exercise: THREADS threads (16 by default) give up the processor
// again and again for MILLISECONDS (500 by default), all on one processor, so that each yield is a
// switch and the kernel writes hundreds of thousands of switch records a second. It keeps to the
// first processor it may use, the one transcript-report keeps off where it can; given `everywhere`
// as well, it runs on every processor it may use, and writes millions a second. A time rather than
// a count of yields, so that other work on that processor slows it no further; at its end it prints
// how many yields its threads made, which says what recording it cost.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

constexpr int default_threads = 16;
constexpr long default_milliseconds = 500;
std::chrono::steady_clock::time_point end;
std::atomic<unsigned long long> yields{0};

void *yield_again_and_again(void *)
{
    unsigned long long own = 0;
    while (std::chrono::steady_clock::now() < end) {
        sched_yield();
        ++own;
    }
    yields += own;
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : default_threads;
    const long milliseconds = argc > 2 ? std::atol(argv[2]) : default_milliseconds;
    const bool everywhere = argc > 3 && std::string_view(argv[3]) == "everywhere";
    end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return 1;
    }
    for (unsigned processor = 0; processor < CPU_SETSIZE && !everywhere; ++processor) {
        if (CPU_ISSET(processor, &allowed)) {
            cpu_set_t first;
            CPU_ZERO(&first);
            CPU_SET(processor, &first);
            if (sched_setaffinity(0, sizeof first, &first) != 0) {
                return 1;
            }
            break;
        }
    }
    std::vector<pthread_t> started(static_cast<std::size_t>(threads));
    for (pthread_t &thread : started) {
        if (pthread_create(&thread, nullptr, yield_again_and_again, nullptr) != 0) {
            return 1;
        }
    }
    for (pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
    std::printf("%llu yields\n", yields.load());
    return 0;
}
