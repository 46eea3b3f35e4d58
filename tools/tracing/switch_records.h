// The kernel's record of each time a thread was given a processor and each time it left one, read
// without privilege through perf_event_open(2): a recording per thread, begun while the tracer holds
// the thread stopped and ended at its exit, its records read while the program runs.
#ifndef SWITCH_RECORDS_H
#define SWITCH_RECORDS_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tracing {

struct Switch {
    std::uint64_t time_ns = 0;  // on CLOCK_MONOTONIC
    int processor = -1;
    bool in = false;         // given a processor, rather than leaving it
    bool preempted = false;  // left it while still runnable
};

class SwitchRecorder {
public:
    SwitchRecorder();
    SwitchRecorder(const SwitchRecorder &) = delete;
    SwitchRecorder &operator=(const SwitchRecorder &) = delete;
    ~SwitchRecorder();

    // Begins recording a stopped thread. Gives why the kernel will not record it, or "".
    std::string record(pid_t thread);
    // Ends a thread's recording as it stops at its exit: reads what is left, waiting a moment for
    // the switch out that the stop brings, and gives its switches in time order.
    std::vector<Switch> finish(pid_t thread);
    // Records the kernel could not keep, its buffers being full: there are gaps where they were.
    std::uint64_t lost() const;

private:
    struct Recording;

    void read_while_running();
    void read(Recording &recording);

    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    std::map<pid_t, std::unique_ptr<Recording>> recordings_;
    std::uint64_t lost_ = 0;
    bool stop_ = false;
    std::thread reader_;
};

}  // namespace tracing

#endif
