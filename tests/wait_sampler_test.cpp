// The wait sampler holds what it reads of the processes by their binaries: a process is looked at only
// once a thread of it has waited from one look to the next, its binaries are shared with every other
// process that maps them, and nothing is kept of it once it has ended.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wait_sampler.h"

namespace {

using namespace std::chrono_literals;

// Runs `sleep SECONDS` to its end, looked at by `sampler` from its start until it has ended, as the
// tracer has the sampler follow a process: forgotten before it is reaped.
pid_t sleep_looked_at(capture::WaitSampler &sampler, const char *seconds)
{
    const pid_t child = fork();
    if (child == 0) {
        execlp("sleep", "sleep", seconds, static_cast<char *>(nullptr));
        _exit(127);
    }
    sampler.follow(child);
    siginfo_t ended{};
    waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
    sampler.forget(child);
    waitpid(child, nullptr, 0);
    return child;
}

class WaitSamplerHolding : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = capture::wait_sampling_refusal(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// Processes of the same binaries one after another: each one's sleep is found at its place, while
// what is held stays that of one process at a time, and none once they have all ended.
TEST_F(WaitSamplerHolding, StaysThatOfTheBinariesNotOfTheProcessesAndEndsWithThem)
{
    // Each sleep long enough to be found in many looks, however loaded the machine.
    constexpr int processes = 8;
    capture::WaitSampler sampler(10ms, {});
    std::set<pid_t> sleepers;
    for (int each = 0; each < processes; ++each) {
        sleepers.insert(sleep_looked_at(sampler, "0.25"));
    }
    // Let go of at the next look once ended.
    const auto patience = std::chrono::steady_clock::now() + 10s;
    while ((sampler.processes_held() != 0 || sampler.binaries_held() != 0) &&
           std::chrono::steady_clock::now() < patience) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sampler.processes_held(), 0u);
    EXPECT_EQ(sampler.binaries_held(), 0u);
    const capture::WaitSamples found = sampler.stop();
    // The process ended and the next began between two looks: at most two at once.
    EXPECT_GE(found.most_processes_held, 1u);
    EXPECT_LE(found.most_processes_held, 2u);
    // sleep, the C library and the dynamic loader, shared by both.
    EXPECT_LE(found.most_binaries_held, 6u);
    std::set<pid_t> found_asleep;
    for (const capture::WaitSample &sample : found.samples) {
        const capture::WaitSite &site = found.sites[sample.site];
        if (site.syscall == "clock_nanosleep" && !site.frames.empty() && site.frames.back().module == "sleep") {
            found_asleep.insert(sample.thread);
        }
    }
    EXPECT_EQ(found_asleep, sleepers);
    for (std::size_t at = 1; at < found.samples.size(); ++at) {
        EXPECT_LE(found.samples[at - 1].time_ns, found.samples[at].time_ns);
    }
}

// A process whose waits are each over before the next look is never looked at: its samples are not
// kept, and nothing is read of its binaries.
TEST_F(WaitSamplerHolding, LeavesAloneAProcessThatNeverWaitsFromOneLookToTheNext)
{
    capture::WaitSampler sampler(200ms, {});
    for (int each = 0; each < 10; ++each) {
        sleep_looked_at(sampler, "0.02");
    }
    const capture::WaitSamples found = sampler.stop();
    EXPECT_EQ(found.most_processes_held, 0u);
    EXPECT_EQ(found.most_binaries_held, 0u);
    EXPECT_TRUE(found.samples.empty());
}

}  // namespace
