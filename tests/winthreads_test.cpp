// The thread-services layer, called directly.
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.h"
#include "winthreads.h"

namespace {

using namespace std::chrono_literals;

std::atomic<std::intptr_t> argument_seen{0};
std::atomic<pid_t> thread_seen{0};
std::atomic<SIZE_T> stack_seen{0};
std::atomic<bool> may_end{false};
std::atomic<long> spins{0};

DWORD WINAPI record_argument(LPVOID parameter)
{
    argument_seen = reinterpret_cast<std::intptr_t>(parameter);
    thread_seen = gettid();
    return 0;
}

DWORD WINAPI record_stack_size(LPVOID)
{
    pthread_attr_t attributes;
    SIZE_T size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }
    stack_seen = size;
    return 0;
}

DWORD WINAPI wait_until_told(LPVOID)
{
    while (!may_end) {
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

DWORD WINAPI spin_until_told(LPVOID)
{
    while (!may_end) {
        ++spins;
    }
    return 0;
}

DWORD WINAPI return_at_once(LPVOID)
{
    return 0;
}

template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + child::patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool thread_exists(DWORD id)
{
    return access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

std::string processors_of(DWORD id)
{
    return child::processors_of(getpid(), static_cast<pid_t>(id));
}

DWORD_PTR own_mask()
{
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    DWORD_PTR mask = 0;
    for (unsigned processor = 0; processor < sizeof(DWORD_PTR) * 8; ++processor) {
        if (CPU_ISSET(processor, &set)) {
            mask |= DWORD_PTR{1} << processor;
        }
    }
    return mask;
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

class CreateThreadTest : public testing::Test {
protected:
    void SetUp() override
    {
        argument_seen = 0;
        thread_seen = 0;
        may_end = false;
    }
    void TearDown() override { may_end = true; }
};

TEST_F(CreateThreadTest, RunsTheRoutineAtOnceWithItsArgumentByValueAndWritesTheIdentifier)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, record_argument, reinterpret_cast<LPVOID>(std::intptr_t{-42}), 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return thread_seen != 0; }));
    EXPECT_EQ(argument_seen, -42);
    EXPECT_EQ(id, static_cast<DWORD>(thread_seen.load()));
}

TEST_F(CreateThreadTest, NeedsNoPlaceForTheIdentifier)
{
    ASSERT_NE(CreateThread(nullptr, 0, record_argument, reinterpret_cast<LPVOID>(std::intptr_t{7}), 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return argument_seen == 7; }));
}

TEST_F(CreateThreadTest, GivesTheThreadAtLeastTheStackSizeAsked)
{
    constexpr SIZE_T asked = 3 * 1024 * 1024 + 5;
    stack_seen = 0;
    ASSERT_NE(CreateThread(nullptr, asked, record_stack_size, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return stack_seen != 0; }));
    EXPECT_GE(stack_seen, asked);
}

TEST_F(CreateThreadTest, RefusesWhatItCannotHonour)
{
    constexpr DWORD suspended = 4;
    EXPECT_EQ(CreateThread(nullptr, 0, return_at_once, nullptr, suspended, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

TEST_F(CreateThreadTest, ReturnsNullAndLeaksNothingWhenTheAddressSpaceIsExhausted)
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

TEST_F(CreateThreadTest, HandleOutlivesItsThread)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, return_at_once, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([id] { return !thread_exists(id); }));
    const DWORD_PTR before = own_mask();
    // The ended thread's id may name another thread by now (or, to Linux, the caller): touch none.
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{0});
    EXPECT_EQ(own_mask(), before);
}

class SetThreadAffinityMaskTest : public CreateThreadTest {};

TEST_F(SetThreadAffinityMaskTest, PinsTheThreadAndReturnsItsPreviousMask)
{
    if (!child::processors_available({0})) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, wait_until_told, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), own_mask());
    EXPECT_EQ(processors_of(id), "0");
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{1});
}

// In a process confined to processor 0, masks that do not fit it fail and change nothing.
class MaskOutsideTheProcess : public testing::TestWithParam<DWORD_PTR> {};

TEST_P(MaskOutsideTheProcess, FailsAndLeavesTheMaskAsItWas)
{
    if (!child::processors_available({0, 1})) {
        GTEST_SKIP() << "needs processors 0 and 1, and the tests may not use both here";
    }
    const DWORD_PTR mask = GetParam();
    const int result = in_child([mask] {
        may_end = false;
        cpu_set_t only_zero;
        CPU_ZERO(&only_zero);
        CPU_SET(0, &only_zero);
        if (sched_setaffinity(0, sizeof only_zero, &only_zero) != 0) {
            return 2;
        }
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, wait_until_told, nullptr, 0, &id);
        if (thread == nullptr) {
            return 3;
        }
        const bool refused = SetThreadAffinityMask(thread, mask) == 0;
        const bool unchanged = processors_of(id) == "0";
        may_end = true;
        return refused && unchanged ? 0 : 1;
    });
    EXPECT_EQ(result, 0) << "1: accepted or changed, 2: could not confine, 3: no thread";
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskOutsideTheProcess, testing::Values(DWORD_PTR{0}, DWORD_PTR{0b10}, DWORD_PTR{0b11}));

TEST(SetThreadAffinityMaskOfNothing, Fails)
{
    EXPECT_EQ(SetThreadAffinityMask(nullptr, 1), DWORD_PTR{0});
}

class SleepTest : public testing::TestWithParam<DWORD> {};

TEST_P(SleepTest, LastsAtLeastItsTime)
{
    const auto start = std::chrono::steady_clock::now();
    Sleep(GetParam());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Durations, SleepTest, testing::Values(DWORD{0}, DWORD{1}, DWORD{50}, DWORD{250}));

void ignore_signal(int) {}

TEST(SleepInterrupted, StillLastsItsTime)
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

TEST_F(CreateThreadTest, SleepSuspendsTheCallerAloneWhileOtherThreadsRun)
{
    spins = 0;
    ASSERT_NE(CreateThread(nullptr, 0, spin_until_told, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return spins > 0; }));
    const long before = spins;
    Sleep(100);
    EXPECT_GT(spins, before);
}

}  // namespace
