// The thread services' contract: built against the layer on Linux and against kernel32 on Windows,
// with the same assertions. Where the layer cannot honour what Windows documents, the test says so
// and runs on the layer alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "thread_observer.h"
#include "winthreads.h"

namespace {

using namespace std::chrono_literals;

// Long enough for anything these tests wait for on a loaded two-core machine.
constexpr auto patience = 60s;

std::atomic<std::intptr_t> argument_seen{0};
std::atomic<DWORD> thread_seen{0};
std::atomic<SIZE_T> stack_seen{0};
std::atomic<bool> may_end{false};
std::atomic<long> spins{0};

DWORD WINAPI record_argument(LPVOID parameter)
{
    argument_seen = reinterpret_cast<std::intptr_t>(parameter);
    thread_seen = observer::current_thread_id();
    return 0;
}

DWORD WINAPI record_stack_size(LPVOID)
{
    stack_seen = observer::current_stack_size();
    return 0;
}

DWORD WINAPI wait_until_told(LPVOID)
{
    while (!may_end) {
        Sleep(1);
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
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

bool processors_available(DWORD_PTR processors)
{
    return (observer::process_processors() & processors) == processors;
}

// Every test leaves the process's processors, and its threads, as it found them.
class ThreadServices : public testing::Test {
protected:
    void SetUp() override
    {
        argument_seen = 0;
        thread_seen = 0;
        stack_seen = 0;
        spins = 0;
        may_end = false;
        processors_ = observer::process_processors();
    }
    void TearDown() override
    {
        may_end = true;
        observer::confine_process(processors_);
    }

private:
    DWORD_PTR processors_ = 0;
};

using CreateThreadTest = ThreadServices;

TEST_F(CreateThreadTest, RunsTheRoutineAtOnceWithItsArgumentByValueAndWritesTheIdentifier)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, record_argument, reinterpret_cast<LPVOID>(std::intptr_t{-42}), 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return thread_seen != 0; }));
    EXPECT_EQ(argument_seen, -42);
    EXPECT_EQ(id, thread_seen.load());
}

TEST_F(CreateThreadTest, NeedsNoPlaceForTheIdentifier)
{
    ASSERT_NE(CreateThread(nullptr, 0, record_argument, reinterpret_cast<LPVOID>(std::intptr_t{7}), 0, nullptr),
              nullptr);
    ASSERT_TRUE(eventually([] { return argument_seen == 7; }));
}

TEST_F(CreateThreadTest, GivesTheThreadAtLeastTheStackSizeAsked)
{
    constexpr SIZE_T asked = 3 * 1024 * 1024 + 5;
    ASSERT_NE(CreateThread(nullptr, asked, record_stack_size, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return stack_seen != 0; }));
    EXPECT_GE(stack_seen, asked);
}

TEST_F(CreateThreadTest, FailsWhenTheStackCannotFitInTheAddressSpace)
{
    // Three quarters of all addresses there are, in one piece.
    constexpr SIZE_T too_large = std::numeric_limits<SIZE_T>::max() / 4 * 3;
    EXPECT_EQ(CreateThread(nullptr, too_large, return_at_once, nullptr, 0, nullptr), nullptr);
}

TEST_F(CreateThreadTest, RefusesWhatTheLayerCannotHonour)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows honours these: a suspended thread waits for ResumeThread, and a bad start "
                    "address faults only when the thread runs; the layer has no ResumeThread and refuses both";
#endif
    constexpr DWORD suspended = 4;
    EXPECT_EQ(CreateThread(nullptr, 0, return_at_once, nullptr, suspended, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
}

// What happens to an ended thread's pin is not documented; both refuse it and touch no other thread.
TEST_F(CreateThreadTest, HandleOutlivesItsThread)
{
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, return_at_once, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([id] { return !observer::thread_exists(id); }));
    const DWORD_PTR before = observer::processors_of_caller();
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{0});
    EXPECT_EQ(observer::processors_of_caller(), before);
}

using SetThreadAffinityMaskTest = ThreadServices;

TEST_F(SetThreadAffinityMaskTest, PinsTheThreadAndReturnsItsPreviousMask)
{
    if (!processors_available(1)) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, wait_until_told, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), observer::process_processors());
    EXPECT_EQ(observer::processors_of(thread, id), DWORD_PTR{1});
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{1});
}

TEST_F(SetThreadAffinityMaskTest, OfNoThreadFails)
{
    EXPECT_EQ(SetThreadAffinityMask(nullptr, 1), DWORD_PTR{0});
}

// In a process confined to processor 0, masks that do not fit it fail and change nothing.
class MaskOutsideTheProcess : public ThreadServices, public testing::WithParamInterface<DWORD_PTR> {};

TEST_P(MaskOutsideTheProcess, FailsAndLeavesTheMaskAsItWas)
{
    if (!processors_available(0b11)) {
        GTEST_SKIP() << "needs processors 0 and 1, and the tests may not use both here";
    }
    ASSERT_TRUE(observer::confine_process(1));
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, wait_until_told, nullptr, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SetThreadAffinityMask(thread, GetParam()), DWORD_PTR{0});
    EXPECT_EQ(observer::processors_of(thread, id), DWORD_PTR{1});
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskOutsideTheProcess, testing::Values(DWORD_PTR{0}, DWORD_PTR{0b10}, DWORD_PTR{0b11}));

class SleepTest : public ThreadServices, public testing::WithParamInterface<DWORD> {};

TEST_P(SleepTest, LastsItsTimeToWithinAClockTick)
{
    const DWORD asked = GetParam();
    const DWORD tolerance = observer::sleep_tolerance_ms();
    const auto start = std::chrono::steady_clock::now();
    Sleep(asked);
    const auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(asked > tolerance ? asked - tolerance : 0));
}

INSTANTIATE_TEST_SUITE_P(Durations, SleepTest, testing::Values(DWORD{0}, DWORD{1}, DWORD{50}, DWORD{250}));

TEST_F(ThreadServices, SleepSuspendsTheCallerAloneWhileOtherThreadsRun)
{
    ASSERT_NE(CreateThread(nullptr, 0, spin_until_told, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return spins > 0; }));
    const long before = spins;
    Sleep(100);
    EXPECT_GT(spins, before);
}

// With the caller and a spinning thread on one processor, the spinner runs only when the caller
// lets it: each Sleep(0) should.
TEST_F(ThreadServices, SleepOfZeroGivesTheProcessorToAThreadThatIsReady)
{
    constexpr int yields = 20;
    if (!processors_available(1)) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    ASSERT_TRUE(observer::confine_process(1));
    ASSERT_NE(CreateThread(nullptr, 0, spin_until_told, nullptr, 0, nullptr), nullptr);
    ASSERT_TRUE(eventually([] { return spins > 0; }));
    int handed_over = 0;
    for (int yield = 0; yield < yields; ++yield) {
        const long before = spins;
        Sleep(0);
        handed_over += spins != before ? 1 : 0;
    }
    EXPECT_GT(handed_over, yields / 2);
}

}  // namespace
