// A thread kept from its processor by another process: `spin FIFO` runs on processor 1 for
// spin_for, once it has told the process at the other end of FIFO to start; `hold FIFO`, started
// apart, names itself cpu1-holder, takes the real-time class on processor 1, and, once told, holds
// that processor for held_for. The spinning thread, of the normal class, is ready to run all that
// time. Exits 3 where the real-time class, or processor 1, is refused.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "processor_one.h"

namespace {

using namespace std::chrono_literals;

constexpr auto held_for = 100ms;
constexpr auto spin_for = 300ms;
constexpr int shared_processor = 1;
constexpr int refused_status = 3;
constexpr int usage_status = 2;

bool on_the_shared_processor()
{
    cpu_set_t processors;
    CPU_ZERO(&processors);
    CPU_SET(shared_processor, &processors);
    return sched_setaffinity(0, sizeof processors, &processors) == 0;
}

void spin(std::chrono::steady_clock::duration length)
{
    for (const auto until = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < until;) {
    }
}

int hold(const char *fifo)
{
    take_a_turn_at_processor_one();
    prctl(PR_SET_NAME, "cpu1-holder");
    const sched_param lowest_real_time{sched_get_priority_min(SCHED_FIFO)};
    if (!on_the_shared_processor() || sched_setscheduler(0, SCHED_FIFO, &lowest_real_time) != 0) {
        std::fputs("held_by_another_process: the real-time class, or processor 1, is refused here\n", stderr);
        return refused_status;
    }
    const int told = open(fifo, O_RDONLY | O_CLOEXEC);
    char go = 0;
    if (told < 0 || read(told, &go, 1) != 1) {
        std::perror("held_by_another_process: reading the word to start");
        return 1;
    }
    spin(held_for);
    return 0;
}

int spin_told(const char *fifo)
{
    if (!on_the_shared_processor()) {
        return refused_status;
    }
    const int tell = open(fifo, O_WRONLY | O_CLOEXEC);
    if (tell < 0 || write(tell, "g", 1) != 1) {
        std::perror("held_by_another_process: telling the holder to start");
        return 1;
    }
    close(tell);
    spin(spin_for);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
        return hold(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "spin") == 0) {
        return spin_told(argv[2]);
    }
    std::fputs("usage: held_by_another_process hold|spin FIFO\n", stderr);
    return usage_status;
}
