// The thread services' contract: built against the layer on Linux and against kernel32 on Windows,
// with the same assertions. What the layer refuses where Windows honours it is tested on the layer
// alone, in winthreads_posix_test.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>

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
std::atomic<int> threads_returned{0};
std::atomic<bool> ran{false};

// Every routine returns through here, so that a test can wait for its threads to be done.
DWORD returned()
{
    ++threads_returned;
    return 0;
}

DWORD WINAPI record_argument(LPVOID parameter)
{
    argument_seen = reinterpret_cast<std::intptr_t>(parameter);
    return returned();
}

DWORD WINAPI record_stack_size(LPVOID)
{
    stack_seen = observer::current_stack_size();
    return returned();
}

DWORD WINAPI wait_until_told(LPVOID)
{
    thread_seen = observer::current_thread();
    while (!may_end) {
        Sleep(1);
    }
    return returned();
}

DWORD WINAPI spin_until_told(LPVOID)
{
    while (!may_end) {
        ++spins;
    }
    return returned();
}

DWORD WINAPI return_at_once(LPVOID)
{
    thread_seen = observer::current_thread();
    return returned();
}

DWORD WINAPI note_that_it_ran(LPVOID)
{
    ran = true;
    return returned();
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

// Every test leaves the process's processors as it found them, and waits for the threads it
// started to return, so that none of them runs on into the next test.
class ThreadServices : public testing::Test {
protected:
    void SetUp() override
    {
        argument_seen = 0;
        thread_seen = 0;
        stack_seen = 0;
        spins = 0;
        may_end = false;
        threads_returned = 0;
        ran = false;
        processors_ = observer::process_processors();
    }
    void TearDown() override
    {
        may_end = true;
        EXPECT_TRUE(eventually([this] { return threads_returned == threads_started_; }))
            << threads_started_ - threads_returned << " threads did not return";
        observer::confine_process(processors_);
    }

    // CreateThread with the default attributes and flags, counting the threads it starts.
    HANDLE start(LPTHREAD_START_ROUTINE routine, LPVOID parameter = nullptr, LPDWORD id = nullptr,
                 SIZE_T stack_size = 0)
    {
        HANDLE thread = CreateThread(nullptr, stack_size, routine, parameter, 0, id);
        threads_started_ += thread != nullptr ? 1 : 0;
        return thread;
    }

private:
    DWORD_PTR processors_ = 0;
    int threads_started_ = 0;
};

using CreateThreadTest = ThreadServices;

TEST_F(CreateThreadTest, RunsTheRoutineAtOnceWithItsArgumentByValue)
{
    ASSERT_NE(start(record_argument, reinterpret_cast<LPVOID>(std::intptr_t{-42})), nullptr);
    ASSERT_TRUE(eventually([] { return argument_seen != 0; }));
    EXPECT_EQ(argument_seen, -42);
}

// Identifiers are unique among the process's threads while they exist. That none is 0 is not
// documented; neither platform gives one.
TEST_F(CreateThreadTest, WritesAnIdentifierOfItsOwnForEachLiveThread)
{
    constexpr int threads = 8;
    std::set<DWORD> identifiers;
    for (int thread = 0; thread < threads; ++thread) {
        DWORD id = 0;
        ASSERT_NE(start(wait_until_told, nullptr, &id), nullptr);
        EXPECT_NE(id, DWORD{0});
        identifiers.insert(id);
    }
    EXPECT_EQ(identifiers.size(), std::size_t{threads});
}

// With the caller and the new thread on one processor, the new thread runs only once the caller
// gives the processor up or is preempted. Which of them goes on first is not documented: the layer's
// caller nearly always does, while on Wine the caller's own calls to its server often let the new
// thread run first. What both must do is not wait for it: some creations return, with the
// identifier in its place, before their thread has run.
TEST_F(CreateThreadTest, ReturnsWithoutWaitingForTheNewThreadToRun)
{
    constexpr int creations = 50;
#ifdef BUILT_WITH_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer's pthread_create waits for the new thread to start, to register it";
#endif
    if (!processors_available(1)) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    ASSERT_TRUE(observer::confine_process(1));
    int returned_first = 0;
    for (int creation = 0; creation < creations; ++creation) {
        ran = false;
        const std::set<DWORD> threads_before = observer::threads();
        DWORD id = 0;
        HANDLE thread = start(note_that_it_ran, nullptr, &id);
        ASSERT_NE(thread, nullptr);
        returned_first += observer::has_run(thread, threads_before) ? 0 : 1;
        EXPECT_NE(id, DWORD{0});
        ASSERT_TRUE(eventually([] { return ran.load(); }));
    }
    RecordProperty("returned_before_their_thread_ran", returned_first);
    EXPECT_GT(returned_first, 0) << "every creation waited for its thread to run";
}

TEST_F(CreateThreadTest, NeedsNoPlaceForTheIdentifier)
{
    ASSERT_NE(start(record_argument, reinterpret_cast<LPVOID>(std::intptr_t{7})), nullptr);
    ASSERT_TRUE(eventually([] { return argument_seen == 7; }));
}

TEST_F(CreateThreadTest, GivesTheThreadAtLeastTheStackSizeAsked)
{
    constexpr SIZE_T asked = 3 * 1024 * 1024 + 5;
    ASSERT_NE(start(record_stack_size, nullptr, nullptr, asked), nullptr);
    ASSERT_TRUE(eventually([] { return stack_seen != 0; }));
    EXPECT_GE(stack_seen, asked);
}

TEST_F(CreateThreadTest, FailsWhenTheStackCannotFitInTheAddressSpace)
{
    // Three quarters of all addresses there are, in one piece.
    constexpr SIZE_T too_large = std::numeric_limits<SIZE_T>::max() / 4 * 3;
    EXPECT_EQ(start(return_at_once, nullptr, nullptr, too_large), nullptr);
}

using SetThreadAffinityMaskTest = ThreadServices;

// The handle stays valid after its thread has ended. What a pin of it does then is not
// documented; both platforms refuse it and touch no other thread.
TEST_F(SetThreadAffinityMaskTest, OfAThreadThatHasEndedFailsAndTouchesNoOtherThread)
{
    HANDLE thread = start(return_at_once);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return thread_seen != 0 && !observer::thread_exists(thread_seen); }));
    const DWORD_PTR before = observer::processors_of_caller();
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), DWORD_PTR{0});
    EXPECT_EQ(observer::processors_of_caller(), before);
}

TEST_F(SetThreadAffinityMaskTest, PinsTheThreadAndReturnsItsPreviousMask)
{
    if (!processors_available(1)) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    HANDLE thread = start(wait_until_told);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return thread_seen != 0; }));
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), observer::process_processors());
    EXPECT_EQ(observer::processors_of(thread, thread_seen), DWORD_PTR{1});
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
    HANDLE thread = start(wait_until_told);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([] { return thread_seen != 0; }));
    EXPECT_EQ(SetThreadAffinityMask(thread, GetParam()), DWORD_PTR{0});
    EXPECT_EQ(observer::processors_of(thread, thread_seen), DWORD_PTR{1});
}

INSTANTIATE_TEST_SUITE_P(Masks, MaskOutsideTheProcess, testing::Values(DWORD_PTR{0}, DWORD_PTR{0b10}, DWORD_PTR{0b11}));

// Sleep(0) is the hand-over tested below, and a sleep of a millisecond is below Windows's clock
// tick, where the documentation allows anything from no time to two ticks.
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

INSTANTIATE_TEST_SUITE_P(Durations, SleepTest, testing::Values(DWORD{50}, DWORD{250}));

TEST_F(ThreadServices, SleepSuspendsTheCallerAloneWhileOtherThreadsRun)
{
    ASSERT_NE(start(spin_until_told), nullptr);
    ASSERT_TRUE(eventually([] { return spins > 0; }));
    const long before = spins;
    Sleep(100);
    EXPECT_GT(spins, before);
}

// With the caller and a spinning thread on one processor, the spinner runs only when the caller
// lets it. Sleep(0) gives the rest of the slice to any thread that is ready: on a loaded machine
// that may be another program's, and the scheduler at times picks the caller again. Measured here,
// idle and with four other spinners on processor 0, on Linux and on Wine: 68 to 91 of 100 yields
// handed over, and 0 of 100 when the call was left out. A tenth tells the two apart with room.
TEST_F(ThreadServices, SleepOfZeroGivesTheProcessorToAThreadThatIsReady)
{
    constexpr int yields = 100;
    constexpr int fewest_handed_over = yields / 10;
    if (!processors_available(1)) {
        GTEST_SKIP() << "needs processor 0, and the tests may not use it here";
    }
    ASSERT_TRUE(observer::confine_process(1));
    ASSERT_NE(start(spin_until_told), nullptr);
    ASSERT_TRUE(eventually([] { return spins > 0; }));
    int handed_over = 0;
    for (int yield = 0; yield < yields; ++yield) {
        const long before = spins;
        Sleep(0);
        handed_over += spins != before ? 1 : 0;
    }
    EXPECT_GE(handed_over, fewest_handed_over);
}

}  // namespace
