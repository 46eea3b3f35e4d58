// What the layer on Linux promises beyond the platform's contract: it refuses what it cannot honour,
// keeps its word through signals, and holds nothing when creation fails.
#include <chrono>
#include <fstream>
#include <string>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "winthreads.h"

namespace {

using namespace std::chrono_literals;

DWORD WINAPI return_at_once(LPVOID)
{
    return 0;
}

// Runs `body` in a forked child so that it may change its process at will; its exit status is the result.
template <typename Body>
int in_child(Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return child::wait_for_exit(pid);
}

// Windows honours these: a suspended thread waits for ResumeThread, and a bad start address faults
// only when the thread runs. The layer has no ResumeThread, and refuses both.
TEST(CreateThreadOnLinux, RefusesASuspendedThreadAndANullStartRoutine)
{
    constexpr DWORD suspended = 4;
    EXPECT_EQ(CreateThread(nullptr, 0, return_at_once, nullptr, suspended, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(CreateThreadOnLinux, ReturnsNullAndLeaksNothingWhenTheAddressSpaceIsExhausted)
{
#ifdef BUILT_WITH_SANITIZERS
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    const int result = in_child([] {
        constexpr int attempts = 100;
        // Whatever is mapped now, plus a little: no room for a thread's stack.
        std::ifstream status("/proc/self/status");
        rlim_t mapped = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmSize:", 0) == 0) {
                mapped = std::stoull(line.substr(sizeof "VmSize:" - 1)) * 1024;
            }
        }
        const rlimit limit{mapped + (1 << 20), mapped + (1 << 20)};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            return 2;
        }
        // A forked child keeps the stacks of its parent's threads for reuse; ask for more than any
        // of them holds, so that the thread needs new address space.
        constexpr SIZE_T stack_size = SIZE_T{64} << 20;
        // The first call also makes what the layer keeps for the life of the process.
        CreateThread(nullptr, stack_size, return_at_once, nullptr, 0, nullptr);
        const std::size_t held_before = mallinfo2().uordblks;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (CreateThread(nullptr, stack_size, return_at_once, nullptr, 0, nullptr) != nullptr) {
                return 3;
            }
        }
        return mallinfo2().uordblks == held_before ? 0 : 4;
    });
    EXPECT_EQ(result, 0) << "2: no limit set, 3: a thread was created, 4: memory was left held";
}

void ignore_signal(int) {}

TEST(SleepOnLinux, LastsItsTimeThroughSignals)
{
    struct sigaction action = {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: each tick interrupts the sleep
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    const itimerval ticks{{0, 10000}, {0, 10000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &ticks, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    Sleep(200);
    const auto slept = std::chrono::steady_clock::now() - start;

    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, 200ms);
}

}  // namespace
