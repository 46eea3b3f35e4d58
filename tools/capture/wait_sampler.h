// Looks at the program's waiting threads from outside, as often as asked, with no privilege beyond
// what its own user has: each thread that is asleep is read from /proc (its system call and
// arguments, the kernel function it sleeps in, the descriptor it waits on) and its user stack is
// unwound from the stack and instruction pointers /proc gives, by each binary's call frame
// information (elfutils' libdw, with memory read by process_vm_readv), and named by symbol, file and
// line. A thread that ran while it was read is not kept: its stack may already be another.
// A process is looked at only once a thread of it has waited from one look to the next; its binaries
// are opened once for every process that maps them, while any does, and named by once the program
// has ended; nothing is kept of a process that has ended.
#ifndef WAIT_SAMPLER_H
#define WAIT_SAMPLER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "records.h"

namespace capture {

struct WaitSamples {
    std::vector<WaitSite> sites;
    std::vector<WaitSample> samples;  // in time order
    std::vector<LockWords> locks;     // by a sample's `lock`, the first none
    std::uint64_t thrown_away = 0;
    std::vector<ProcessorTimeSample> processor_time;  // in time order
    // The most processes whose stacks were held at once, and binaries open for them.
    std::size_t most_processes_held = 0;
    std::size_t most_binaries_held = 0;
};

class WaitSampler {
public:
    // Starts sampling on a thread of its own, `interval` apart, with no process to look at yet, out of
    // the way of the program, which runs on `programs_processors`; `on_deadlock` is called from that thread, once,
    // where the threads looked at are found waiting on each other's locks in a cycle that stood unchanged for half a
    // second, which none of them can leave.
    WaitSampler(std::chrono::nanoseconds interval, std::vector<int> programs_processors,
                std::function<void()> on_deadlock = nullptr);
    WaitSampler(const WaitSampler &) = delete;
    WaitSampler &operator=(const WaitSampler &) = delete;
    ~WaitSampler();

    // A process of the run to look at from now on, and one that has ended: called by the tracer as
    // each begins and before it is reaped, so its id is never another's while it is looked at.
    void follow(pid_t process);
    void forget(pid_t process);

    // The processes whose stacks are held now, and the binaries open for them, as of the last look.
    std::size_t processes_held() const { return holding_.processes; }
    std::size_t binaries_held() const { return holding_.binaries; }

    // Stops sampling and gives what was found.
    WaitSamples stop();

private:
    class Sampling;
    struct Holding {
        std::atomic<std::size_t> processes{0};
        std::atomic<std::size_t> binaries{0};
    };
    void run();

    std::chrono::nanoseconds interval_;
    std::vector<int> programs_processors_;
    std::function<void()> on_deadlock_;  // the sampling thread's alone
    Holding holding_;
    std::mutex followed_lock_;
    std::set<pid_t> followed_;
    bool ended_ = false;  // under followed_lock_
    std::unique_ptr<Sampling> sampling_;
    std::thread thread_;
};

// Why threads cannot be sampled here, or "": the kernel must show a thread's system call.
std::string wait_sampling_refusal();

}  // namespace capture

#endif
