#include "switch_records.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tracing {
namespace {

using namespace std::chrono_literals;

// How often the records are read while the program runs: a buffer holds a thousand of them, more
// than the busiest thread here switches in this time.
constexpr auto read_interval = 5ms;
constexpr std::size_t data_pages = 8;
// How long a thread stopped at its exit may take to leave its processor.
constexpr auto last_switch_patience = 50ms;
constexpr const char *paranoid_setting = "/proc/sys/kernel/perf_event_paranoid";
// At this setting and below, a process may record the switches of its own children.
constexpr int paranoid_allowing_own_processes = 2;

// What follows the header of every record, with sample_id_all and these sample_type bits.
struct SampleId {
    std::uint32_t pid;
    std::uint32_t tid;
    std::uint64_t time;
    std::uint32_t cpu;
    std::uint32_t reserved;
};
struct LostRecord {
    std::uint64_t id;
    std::uint64_t lost;
};

int perf_event_paranoid()
{
    std::ifstream setting(paranoid_setting);
    int value = paranoid_allowing_own_processes;
    setting >> value;
    return value;
}

// Why the kernel refused: the setting, a filter, or a kernel without the call.
std::string refusal(int error)
{
    const std::string because = std::string("perf_event_open failed (") + std::strerror(error) + ")";
    const int paranoid = perf_event_paranoid();
    if ((error == EACCES || error == EPERM) && paranoid > paranoid_allowing_own_processes) {
        return because + ": kernel.perf_event_paranoid is " + std::to_string(paranoid) +
               ", where an unprivileged process may record no events; at " +
               std::to_string(paranoid_allowing_own_processes) +
               " (sysctl kernel.perf_event_paranoid=2), or with CAP_PERFMON, it would record the switches";
    }
    if (error == ENOSYS) {
        return because + ": this kernel has no perf events, or a filter forbids the call";
    }
    if (error == EPERM || error == EACCES) {
        return because + ": a seccomp filter or the container's profile forbids it";
    }
    if (error == EMFILE || error == ENFILE) {
        return because + ": too many descriptors are open";
    }
    return because;
}

}  // namespace

struct SwitchRecorder::Recording {
    int fd = -1;
    void *buffer = MAP_FAILED;
    std::size_t buffer_size = 0;
    std::vector<Switch> switches;

    Recording() = default;
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;
    ~Recording()
    {
        if (buffer != MAP_FAILED) {
            munmap(buffer, buffer_size);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    perf_event_mmap_page *meta() const { return static_cast<perf_event_mmap_page *>(buffer); }
    bool left_last_processor() const { return !switches.empty() && !switches.back().in; }
};

SwitchRecorder::SwitchRecorder() : reader_([this] { read_while_running(); }) {}

SwitchRecorder::~SwitchRecorder()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    stopping_.notify_all();
    reader_.join();
}

std::string SwitchRecorder::record(pid_t thread)
{
    perf_event_attr attributes{};
    attributes.size = sizeof attributes;
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_DUMMY;
    attributes.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU;
    attributes.sample_id_all = 1;
    attributes.context_switch = 1;
    // What an unprivileged process may ask of the kernel; the switches are recorded all the same.
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    attributes.use_clockid = 1;
    attributes.clockid = CLOCK_MONOTONIC;

    auto recording = std::make_unique<Recording>();
    recording->fd = static_cast<int>(syscall(SYS_perf_event_open, &attributes, thread, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (recording->fd < 0) {
        return refusal(errno);
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    recording->buffer_size = (1 + data_pages) * page;
    recording->buffer = mmap(nullptr, recording->buffer_size, PROT_READ | PROT_WRITE, MAP_SHARED, recording->fd, 0);
    if (recording->buffer == MAP_FAILED) {
        return std::string("the switch records' buffer could not be mapped (") + std::strerror(errno) +
               "): the memory a user may lock for them (kernel.perf_event_mlock_kb) is used up";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    recordings_[thread] = std::move(recording);
    return "";
}

std::vector<Switch> SwitchRecorder::finish(pid_t thread)
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = recordings_.find(thread);
    if (found == recordings_.end()) {
        return {};
    }
    Recording &recording = *found->second;
    const auto deadline = std::chrono::steady_clock::now() + last_switch_patience;
    read(recording);
    while (!recording.left_last_processor() && !recording.switches.empty() &&
           std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        std::this_thread::sleep_for(50us);
        lock.lock();
        read(recording);
    }
    std::vector<Switch> switches = std::move(recording.switches);
    recordings_.erase(found);
    return switches;
}

std::uint64_t SwitchRecorder::lost() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

void SwitchRecorder::read_while_running()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_.wait_for(lock, read_interval, [this] { return stop_; })) {
        for (auto &[thread, recording] : recordings_) {
            read(*recording);
        }
    }
}

// Takes every record the kernel has written since the last read, records wrapping around the end
// of the buffer, and gives their space back.
void SwitchRecorder::read(Recording &recording)
{
    perf_event_mmap_page *meta = recording.meta();
    const std::uint64_t head = __atomic_load_n(&meta->data_head, __ATOMIC_ACQUIRE);
    std::uint64_t tail = meta->data_tail;
    const char *data = static_cast<const char *>(recording.buffer) + meta->data_offset;
    const std::uint64_t size = meta->data_size;
    const auto copy_out = [&](std::uint64_t at, void *to, std::size_t bytes) {
        for (std::size_t byte = 0; byte < bytes; ++byte) {
            static_cast<char *>(to)[byte] = data[(at + byte) % size];
        }
    };
    while (tail + sizeof(perf_event_header) <= head) {
        perf_event_header header{};
        copy_out(tail, &header, sizeof header);
        if (header.size < sizeof header || tail + header.size > head) {
            break;
        }
        std::array<char, sizeof(LostRecord) + sizeof(SampleId)> body{};
        copy_out(tail + sizeof header, body.data(), std::min<std::size_t>(body.size(), header.size - sizeof header));
        if (header.type == PERF_RECORD_SWITCH && header.size >= sizeof header + sizeof(SampleId)) {
            SampleId sample{};
            std::memcpy(&sample, body.data(), sizeof sample);
            Switch change;
            change.time_ns = sample.time;
            change.processor = static_cast<int>(sample.cpu);
            change.in = (header.misc & PERF_RECORD_MISC_SWITCH_OUT) == 0;
            change.preempted = (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0;
            recording.switches.push_back(change);
        } else if (header.type == PERF_RECORD_LOST && header.size >= sizeof header + sizeof(LostRecord)) {
            LostRecord lost{};
            std::memcpy(&lost, body.data(), sizeof lost);
            lost_ += lost.lost;
        }
        tail += header.size;
    }
    __atomic_store_n(&meta->data_tail, tail, __ATOMIC_RELEASE);
}

}  // namespace tracing
