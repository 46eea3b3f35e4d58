// A wait site's reason and its place in the program's own code, read from its frames and its call;
// and each thread's samples set in its timeline, from runs made by the test.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "names.h"
#include "wait_sites.h"

namespace {

using model::WaitReason;

struct ReasonCase {
    const char *name;
    std::vector<std::string> functions;  // innermost first
    const char *syscall;
    WaitReason reason;
};

void PrintTo(const ReasonCase &given, std::ostream *out)
{
    *out << given.name;
}

capture::WaitSite site_of(const std::vector<std::string> &functions, const char *syscall)
{
    capture::WaitSite site{syscall, "", "", 0, {}, {}};
    for (const std::string &function : functions) {
        site.frames.push_back({function, "libc.so.6", "", 0});
    }
    return site;
}

class WaitSiteReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(WaitSiteReason, IsReadFromTheInnermostFrameThatSaysThenTheCall)
{
    EXPECT_EQ(model::id_of(model::reason_of(site_of(GetParam().functions, GetParam().syscall))),
              std::string(model::id_of(GetParam().reason)));
}

INSTANTIATE_TEST_SUITE_P(
    Sites, WaitSiteReason,
    testing::Values(
        ReasonCase{"ConditionVariable",
                   {"__futex_abstimed_wait_common", "pthread_cond_wait@@GLIBC_2.3.2", "main"},
                   "futex",
                   WaitReason::condition_variable},
        ReasonCase{"Mutex", {"__GI___lll_lock_wait", "__pthread_mutex_lock@GLIBC_2.2.5"}, "futex", WaitReason::mutex},
        // Woken from a condition variable, it waits for the mutex again: the innermost frame says.
        ReasonCase{"MutexTakenBackInAConditionWait",
                   {"__lll_lock_wait", "__pthread_mutex_cond_lock", "pthread_cond_wait@@GLIBC_2.3.2"},
                   "futex",
                   WaitReason::mutex},
        ReasonCase{"Join",
                   {"__futex_abstimed_wait_common", "__pthread_clockjoin_ex", "std::thread::join()"},
                   "futex",
                   WaitReason::join},
        ReasonCase{"Semaphore",
                   {"do_futex_wait", "__new_sem_wait_slow64", "sem_wait@@GLIBC_2.34"},
                   "futex",
                   WaitReason::semaphore},
        ReasonCase{"AFutexOfItsOwn", {"syscall", "wait_on_my_word"}, "futex", WaitReason::futex},
        ReasonCase{"APipeRead", {"read"}, "read", WaitReason::read},
        ReasonCase{"ASocketSend", {"send"}, "sendto", WaitReason::write},
        ReasonCase{"Epoll", {"epoll_wait"}, "epoll_wait", WaitReason::poll},
        ReasonCase{
            "ASleep", {"clock_nanosleep@GLIBC_2.2.5", "__nanosleep", "usleep"}, "clock_nanosleep", WaitReason::sleep},
        ReasonCase{"AChild", {"wait4"}, "wait4", WaitReason::child},
        // A sleep the kernel restarted after a stop of the tracer's.
        ReasonCase{"ASleepRestarted", {"clock_nanosleep", "usleep"}, "restart_syscall", WaitReason::sleep},
        ReasonCase{"ASignal", {"sigwaitinfo"}, "rt_sigtimedwait", WaitReason::signal},
        ReasonCase{"APageFaultOutsideAnyCall", {"memcpy"}, "", WaitReason::other},
        ReasonCase{"AnUnnamedStack", {}, "syscall 999", WaitReason::other}),
    [](const testing::TestParamInfo<ReasonCase> &each) { return std::string(each.param.name); });

TEST(WaitSiteOwnFrame, IsTheFirstNotOfTheRuntimeNorInlinedFromItsHeaders)
{
    capture::WaitSite site{"futex", "", "", 0, {}, {}};
    site.frames = {{"__futex_abstimed_wait_common", "libc.so.6", "./nptl/futex-internal.c", 57},
                   {"pthread_cond_wait@@GLIBC_2.3.2", "libc.so.6", "./nptl/pthread_cond_wait.c", 458},
                   {"std::condition_variable::wait", "program", "/usr/include/c++/12/condition_variable", 102},
                   {"", "libstdc++.so.6.0.30", "", 0},
                   {"wait_for_work", "program", "/home/me/program.cpp", 28},
                   {"start_thread", "libc.so.6", "./nptl/pthread_create.c", 442}};
    ASSERT_TRUE(model::own_frame_of(site));
    EXPECT_EQ(*model::own_frame_of(site), 4u);
    // A library of the program's own is its own code too.
    site.frames[2] = {"lzma_worker", "liblzma.so.5.4.1", "", 0};
    EXPECT_EQ(model::own_frame_of(site), 2u);
    // Where every frame is the runtime's, or unnamed, there is none.
    site.frames = {{"read", "libc.so.6", "", 0}, {"", "", "", 0}, {"_start", "ld-linux-x86-64.so.2", "", 0}};
    EXPECT_FALSE(model::own_frame_of(site));
}

constexpr model::Nanoseconds ms = 1'000'000;

model::ThreadFigures thread_with(pid_t id, std::vector<std::pair<int, int>> slices_ms)
{
    model::ThreadFigures thread;
    thread.id = id;
    model::Slices slices;
    for (const auto &[from, to] : slices_ms) {
        slices.push_back({from * ms, to * ms, 0, model::SliceEnd::waited, 0});
    }
    thread.timeline = std::move(slices);
    return thread;
}

// Samples of two sites, A and B, on a thread whose slices are 10 to 20 ms and 60 to 70 ms, and on
// one with no timeline: each sample is kept in the wait it fell in, each wait at the site most of its
// samples found, and one in a slice, or of no thread of the run, is thrown away.
TEST(WaitSitesOfARun, SetEachSampleInTheWaitItFellInAndThrowAwayThoseInASlice)
{
    constexpr std::uint64_t start_ns = 1'000'000'000;
    capture::Capture captured;
    captured.start_ns = start_ns;
    captured.wait_sample_interval_ns = 10 * ms;
    captured.wait_sites = {site_of({"pthread_cond_wait"}, "futex"), site_of({"read"}, "read")};
    const auto at = [](int time_ms) { return start_ns + static_cast<std::uint64_t>(time_ms * ms); };
    constexpr pid_t timed = 11;
    constexpr pid_t untimed = 12;
    constexpr std::uint32_t a = 0;
    constexpr std::uint32_t b = 1;
    captured.wait_samples = {{at(5), timed, b},     // before its first slice
                             {at(15), timed, a},    // in a slice: thrown away
                             {at(30), timed, a},    // the wait after the first slice: A twice, B once
                             {at(40), timed, b},    //
                             {at(50), timed, a},    //
                             {at(80), timed, b},    // after the last
                             {at(30), untimed, b},  //
                             {at(40), 99, a}};      // of no thread of the run: thrown away
    model::Run run;
    run.main_thread = thread_with(timed, {{10, 20}, {60, 70}});
    run.threads.push_back(model::ThreadFigures{});
    run.threads.back().id = untimed;
    model::add_wait_sites(run, captured);

    ASSERT_EQ(run.wait_sites.size(), 2u);
    EXPECT_EQ(run.wait_sites[a].reason, WaitReason::condition_variable);
    EXPECT_EQ(run.wait_sites[b].reason, WaitReason::read);
    EXPECT_EQ(run.wait_sample_interval, 10 * ms);
    EXPECT_EQ(run.wait_samples_thrown_away, 2u);

    const std::vector<model::SiteTime> &sites = run.main_thread->wait_sites;
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].site, b);  // three samples, longest first
    EXPECT_EQ(sites[0].samples, 3u);
    EXPECT_EQ(sites[0].time, 30 * ms);
    EXPECT_EQ(sites[1].site, a);
    EXPECT_EQ(sites[1].samples, 2u);

    const std::vector<model::SampledWait> &waits = run.main_thread->sampled_waits;
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_FALSE(waits[0].after_slice);
    EXPECT_EQ(waits[0].site, b);
    EXPECT_EQ(waits[1].after_slice, 0u);
    EXPECT_EQ(waits[1].site, a);
    EXPECT_EQ(waits[2].after_slice, 1u);
    EXPECT_EQ(waits[2].site, b);

    ASSERT_EQ(run.threads[0].wait_sites.size(), 1u);
    EXPECT_EQ(run.threads[0].wait_sites[0].site, b);
    EXPECT_TRUE(run.threads[0].sampled_waits.empty());
}

}  // namespace
