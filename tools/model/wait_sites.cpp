/*
 * Turns samples of waiting threads into figures a run can show: a reason and an own frame for each
 * captured site, time per site for each thread, and the likeliest site of each sampled wait. Sites
 * are moved into the run first, in the capture's order, because samples refer to them by index.
 * Samples are then matched to a thread by id and time, placed against its timeline, tallied in a
 * local map, and written out to the threads at the end. The text tables at the top drive the
 * classification, and the run's count of samples thrown away takes in those that cannot be placed.
 */
#include "wait_sites.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace model {
namespace {

// What a wait was, from the functions on its stack: the first frame, innermost first, that one of
// these begins names it. The C library's names and the C++ library's wrappers alike.
struct FrameRule {
    std::string_view prefix;
    WaitReason reason;
};
// Matched by prefix, so "pthread_cond_" covers both pthread_cond_wait and pthread_cond_timedwait.
constexpr FrameRule frame_rules[] = {
    {"pthread_cond_", WaitReason::condition_variable},
    {"__pthread_cond_", WaitReason::condition_variable},
    {"cnd_", WaitReason::condition_variable},
    {"std::condition_variable", WaitReason::condition_variable},
    {"std::_V2::condition_variable_any", WaitReason::condition_variable},
    {"pthread_mutex_", WaitReason::mutex},
    {"__pthread_mutex_", WaitReason::mutex},
    {"__lll_lock_wait", WaitReason::mutex},
    {"pthread_rwlock_", WaitReason::mutex},
    {"__pthread_rwlock_", WaitReason::mutex},
    {"mtx_", WaitReason::mutex},
    {"sem_", WaitReason::semaphore},
    {"__new_sem_", WaitReason::semaphore},
    {"pthread_join", WaitReason::join},
    {"__pthread_clockjoin", WaitReason::join},
    {"pthread_timedjoin", WaitReason::join},
    {"pthread_clockjoin", WaitReason::join},
    {"thrd_join", WaitReason::join},
    {"std::thread::join", WaitReason::join},
    // A sleep the kernel restarts after a stop is in restart_syscall, whose number says nothing.
    {"clock_nanosleep", WaitReason::sleep},
    {"__clock_nanosleep", WaitReason::sleep},
    {"__nanosleep", WaitReason::sleep},
    {"nanosleep", WaitReason::sleep},
};

// And where no frame says, the call.
struct CallRule {
    std::string_view call;
    WaitReason reason;
};
// Compared as whole names, unlike the frames: as prefixes, "read" would also take readlink, and
// "poll" any longer name that starts so.
constexpr CallRule call_rules[] = {
    {"futex", WaitReason::futex},
    {"read", WaitReason::read},
    {"readv", WaitReason::read},
    {"pread64", WaitReason::read},
    {"recvfrom", WaitReason::read},
    {"recvmsg", WaitReason::read},
    {"write", WaitReason::write},
    {"writev", WaitReason::write},
    {"pwrite64", WaitReason::write},
    {"sendto", WaitReason::write},
    {"sendmsg", WaitReason::write},
    {"poll", WaitReason::poll},
    {"ppoll", WaitReason::poll},
    {"select", WaitReason::poll},
    {"pselect6", WaitReason::poll},
    {"epoll_wait", WaitReason::poll},
    {"epoll_pwait", WaitReason::poll},
    {"epoll_pwait2", WaitReason::poll},
    {"nanosleep", WaitReason::sleep},
    {"clock_nanosleep", WaitReason::sleep},
    {"wait4", WaitReason::child},
    {"waitid", WaitReason::child},
    {"rt_sigtimedwait", WaitReason::signal},
    {"rt_sigsuspend", WaitReason::signal},
    {"pause", WaitReason::signal},
};

// The runtime's binaries, by the start of their file names.
constexpr std::string_view runtime_binaries[] = {"libc.so",   "libc-",    "ld-linux", "ld64.so",    "libpthread",
                                                 "libstdc++", "libgcc_s", "libm.so",  "linux-vdso", "[vdso]",
                                                 "libasan",   "libtsan",  "libubsan"};

// And the folders of the runtime's headers, whose functions are inlined into the program's own.
constexpr std::string_view runtime_headers[] = {"/usr/include/", "/usr/lib/gcc/"};

bool begins(std::string_view text, std::string_view prefix)
{
    // substr cuts at the end of a shorter text, so a text shorter than the prefix compares unequal
    // instead of being read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// The thread a sample is of, by its id: the one of that id whose timeline had begun by then, as an
// id may be another thread's after the first has ended.
class ThreadsById {
public:
    // Keeps pointers into `run`, so run.threads must not grow or be reordered, nor run.main_thread
    // be replaced, while this object is in use.
    explicit ThreadsById(Run &run)
    {
        if (run.main_thread) {
            threads_[run.main_thread->id].push_back(&*run.main_thread);
        }
        for (ThreadFigures &thread : run.threads) {
            threads_[thread.id].push_back(&thread);
        }
    }
    ThreadFigures *at(pid_t id, Nanoseconds time) const
    {
        const auto found = threads_.find(id);
        if (found == threads_.end()) {
            return nullptr;
        }
        // The fallback where no timeline had begun by then, or none of the threads has one: the
        // first listed under the id, the main thread before others.
        ThreadFigures *chosen = found->second.front();
        for (ThreadFigures *thread : found->second) {
            // No break: the last match in list order wins. With two threads of one id whose
            // timelines begin at 0 and 500, listed in that order, time 600 gives the second and
            // time 400 the first.
            if (thread->timeline && !thread->timeline->empty() && thread->timeline->front().start <= time) {
                chosen = thread;
            }
        }
        return chosen;
    }

private:
    std::map<pid_t, std::vector<ThreadFigures *>> threads_;
};

// Where a sample falls in a timeline: in the wait after a slice (none: before the first), or in a
// slice, where the thread ran.
struct Placed {
    bool in_a_slice = false;
    std::optional<std::size_t> after_slice;
};

Placed place_of(const Slices &slices, Nanoseconds time)
{
    // The first slice that starts after `time`, by binary search, so the slices must be sorted by
    // start. The one before it is the last to start at or before `time`.
    const auto next = std::upper_bound(slices.begin(), slices.end(), time,
                                       [](Nanoseconds at, const Slice &slice) { return at < slice.start; });
    if (next == slices.begin()) {
        return {false, std::nullopt};
    }
    const auto before = std::prev(next);
    // A slice holds its start but not its end. With slices 0 to 10 and 20 to 30, time 20 is in
    // slice 1, time 10 is in the wait after slice 0, and time 35 in the wait after slice 1.
    return {before->end > time, static_cast<std::size_t>(before - slices.begin())};
}

// What each thread's samples found: the samples at each site, and in each wait.
struct Found {
    std::map<std::uint32_t, std::uint64_t> at_site;
    // An empty key sorts before any index, so walking this map gives the waits in timeline order,
    // the one before the first slice leading.
    std::map<std::optional<std::size_t>, std::map<std::uint32_t, std::uint64_t>> in_wait;
};

}  // namespace

WaitReason reason_of(const capture::WaitSite &site)
{
    // Frames are the outer loop, so the innermost frame that matches decides, whatever the order
    // of the rules. A thread inside pthread_mutex_lock called from a condition variable's wait is
    // therefore waiting for a mutex.
    for (const capture::Frame &frame : site.frames) {
        for (const FrameRule &rule : frame_rules) {
            if (begins(frame.function, rule.prefix)) {
                return rule.reason;
            }
        }
    }
    for (const CallRule &rule : call_rules) {
        if (site.syscall == rule.call) {
            return rule.reason;
        }
    }
    return WaitReason::other;
}

std::optional<std::size_t> own_frame_of(const capture::WaitSite &site)
{
    for (std::size_t at = 0; at < site.frames.size(); ++at) {
        const std::string &module = site.frames[at].module;
        const std::string &file = site.frames[at].file;
        // Both tests are needed: a header's function inlined into the program has the program's
        // module but a runtime file. The module must be a bare file name for the prefixes to
        // match. A frame with no file passes the header test, so its module alone decides.
        if (!module.empty() &&
            std::none_of(std::begin(runtime_binaries), std::end(runtime_binaries),
                         [&](std::string_view runtime) { return begins(module, runtime); }) &&
            std::none_of(std::begin(runtime_headers), std::end(runtime_headers),
                         [&](std::string_view headers) { return begins(file, headers); })) {
            return at;
        }
    }
    return std::nullopt;
}

void add_wait_sites(Run &run, capture::Capture &capture)
{
    run.wait_sites_unavailable = std::move(capture.wait_samples_unavailable);
    run.wait_sample_interval = static_cast<Nanoseconds>(capture.wait_sample_interval_ns);
    run.wait_samples_thrown_away = capture.wait_samples_thrown_away;
    for (capture::WaitSite &captured : capture.wait_sites) {
        // Only the captured part is moved across; the reason and own frame are then read from
        // `site`, since `captured` has been emptied. A sample's site number indexes this list, so
        // it must be empty on entry and keep the capture's order.
        WaitSite site;
        static_cast<capture::WaitSite &>(site) = std::move(captured);
        site.reason = reason_of(site);
        site.own_frame = own_frame_of(site);
        run.wait_sites.push_back(std::move(site));
    }
    const ThreadsById threads(run);
    std::map<ThreadFigures *, Found> found;
    for (const capture::WaitSample &sample : capture.wait_samples) {
        // Counted from the capture's start, the scale on which the slices' times are.
        const Nanoseconds time = static_cast<Nanoseconds>(sample.time_ns) - static_cast<Nanoseconds>(capture.start_ns);
        ThreadFigures *thread = threads.at(sample.thread, time);
        // Checked before anything is tallied, so that later steps can use the thread pointer and
        // the site index as they are.
        if (thread == nullptr || sample.site >= run.wait_sites.size()) {
            ++run.wait_samples_thrown_away;
            continue;
        }
        Found &its = found[thread];
        // Without a timeline there is no telling whether the thread ran, so the sample counts at
        // its site but in no wait. An empty timeline puts it in the wait before the first slice.
        if (thread->timeline) {
            const Placed placed = place_of(*thread->timeline, time);
            if (placed.in_a_slice) {
                ++run.wait_samples_thrown_away;
                continue;
            }
            ++its.in_wait[placed.after_slice][sample.site];
        }
        ++its.at_site[sample.site];
    }
    // A thread with no timeline has its processor time between the looks in its place.
    std::map<ThreadFigures *, const capture::ProcessorTimeSample *> last;
    for (const capture::ProcessorTimeSample &sample : capture.processor_time_samples) {
        const Nanoseconds time = static_cast<Nanoseconds>(sample.time_ns) - static_cast<Nanoseconds>(capture.start_ns);
        ThreadFigures *thread = threads.at(sample.thread, time);
        if (thread == nullptr || thread->timeline) {
            continue;
        }
        // ran_ns is a running total, so a span needs two samples of the same thread: 5 at time 100
        // and 12 at time 200 give 7 between 100 and 200. The first sample only sets the base.
        // Where the total falls, no span is made, which keeps the subtraction from going below
        // zero, and the lower sample becomes the new base.
        if (const auto before = last.find(thread); before != last.end() && sample.ran_ns >= before->second->ran_ns) {
            thread->sampled_processor_time.push_back(
                {static_cast<Nanoseconds>(before->second->time_ns) - static_cast<Nanoseconds>(capture.start_ns), time,
                 static_cast<Nanoseconds>(sample.ran_ns - before->second->ran_ns)});
        }
        last[thread] = &sample;
    }
    for (auto &[thread, its] : found) {
        for (const auto &[site, samples] : its.at_site) {
            // An estimate: each sample stands for one whole interval, so 3 samples taken 10 ms
            // apart count as 30 ms.
            thread->wait_sites.push_back({site, samples, static_cast<Nanoseconds>(samples) * run.wait_sample_interval});
        }
        // Most samples first; the map gave the sites in index order, and the stable sort keeps
        // that order among equals.
        std::stable_sort(thread->wait_sites.begin(), thread->wait_sites.end(),
                         [](const SiteTime &one, const SiteTime &other) { return one.samples > other.samples; });
        for (const auto &[after_slice, sites] : its.in_wait) {
            // `sites` has at least one entry, as a wait is added to the map only along with a
            // sample. On a tie the lowest site index wins: 3 samples each at sites 2 and 5 give
            // site 2.
            const auto most = std::max_element(sites.begin(), sites.end(), [](const auto &one, const auto &other) {
                return one.second < other.second;
            });
            thread->sampled_waits.push_back({after_slice, most->first});
        }
    }
}

}  // namespace model
