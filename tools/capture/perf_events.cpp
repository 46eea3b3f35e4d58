#include "perf_events.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "proc.h"
#include "tracefs.h"

namespace capture {
namespace {

bool is_refusal(int error)
{
    return error == EACCES || error == EPERM;
}

// What a refusal is, where the setting does not explain it.
constexpr const char *forbidden_by_a_filter = ": a seccomp filter or the container's profile forbids it";

}  // namespace

perf_event_attr of_the_program(std::uint32_t type, std::uint64_t event)
{
    perf_event_attr attributes{};
    attributes.size = sizeof attributes;
    attributes.type = type;
    attributes.config = event;
    attributes.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_IDENTIFIER;
    attributes.sample_id_all = 1;
    attributes.inherit = 1;
    attributes.exclude_hv = 1;
    attributes.use_clockid = 1;
    attributes.clockid = CLOCK_MONOTONIC;
    return attributes;
}

perf_event_attr of_a_processor(std::uint32_t type, std::uint64_t event)
{
    perf_event_attr attributes = of_the_program(type, event);
    attributes.inherit = 0;
    return attributes;
}

PerfEvent::PerfEvent(const perf_event_attr &attributes, pid_t program, int processor)
    : fd_(static_cast<int>(syscall(SYS_perf_event_open, &attributes, program, processor, -1, PERF_FLAG_FD_CLOEXEC)))
{
}

PerfEvent::PerfEvent(PerfEvent &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PerfEvent &PerfEvent::operator=(PerfEvent &&other) noexcept
{
    std::swap(fd_, other.fd_);
    return *this;
}

PerfEvent::~PerfEvent()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::optional<std::uint64_t> PerfEvent::write_into(const PerfEvent &ring) const
{
    if (ioctl(fd_, PERF_EVENT_IOC_SET_OUTPUT, ring.fd()) != 0) {
        return std::nullopt;
    }
    return identifier();
}

std::optional<std::uint64_t> PerfEvent::identifier() const
{
    std::uint64_t identifier = 0;
    if (ioctl(fd_, PERF_EVENT_IOC_ID, &identifier) != 0) {
        return std::nullopt;
    }
    return identifier;
}

MappedRing::MappedRing(const PerfEvent &event, std::size_t data_pages)
    : size_((1 + data_pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
{
    void *mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, event.fd(), 0);
    buffer_ = mapped == MAP_FAILED ? nullptr : mapped;
}

MappedRing::MappedRing(MappedRing &&other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)), size_(other.size_)
{
}

MappedRing &MappedRing::operator=(MappedRing &&other) noexcept
{
    std::swap(buffer_, other.buffer_);
    std::swap(size_, other.size_);
    return *this;
}

MappedRing::~MappedRing()
{
    if (buffer_ != nullptr) {
        munmap(buffer_, size_);
    }
}

bool held_back_by_the_setting(int allowing)
{
    return proc::perf_event_paranoid() > allowing && !proc::perfmon_capable();
}

std::string refusal(int error)
{
    const std::string because = std::string("perf_event_open failed (") + std::strerror(error) + ")";
    const int paranoid = proc::perf_event_paranoid();
    if (is_refusal(error) && held_back_by_the_setting(paranoid_allowing_own_processes)) {
        return because + ": kernel.perf_event_paranoid is " + std::to_string(paranoid) +
               ", where an unprivileged process may record no events; at " +
               std::to_string(paranoid_allowing_own_processes) +
               " (sysctl kernel.perf_event_paranoid=2), or with CAP_PERFMON, it would record the switches";
    }
    if (error == ENOSYS) {
        return because + ": this kernel has no perf events, or a filter forbids the call";
    }
    if (is_refusal(error)) {
        return because + forbidden_by_a_filter;
    }
    if (error == EMFILE || error == ENFILE) {
        return because + ": too many descriptors are open";
    }
    return because;
}

std::string sampling_refusal(int error, const char *doing, int allowing, const char *would)
{
    const std::string because = std::string(doing) + " was refused (" + std::strerror(error) + ")";
    const int paranoid = proc::perf_event_paranoid();
    if (is_refusal(error) && held_back_by_the_setting(allowing)) {
        constexpr int lowest_setting = -1;
        return because + ": kernel.perf_event_paranoid is " + std::to_string(paranoid) +
               "; as root, with CAP_PERFMON, or at " + std::to_string(allowing) +
               (allowing > lowest_setting ? " or lower" : "") +
               " (sysctl kernel.perf_event_paranoid=" + std::to_string(allowing) + "), " + would;
    }
    if (is_refusal(error)) {
        return because + forbidden_by_a_filter;
    }
    return because;
}

namespace {

// The tracepoint `event` and where its `fields` lie, in their order; nothing, and why in `missing`,
// where tracefs lacks one.
template <std::size_t count>
std::optional<std::pair<std::uint64_t, std::array<std::size_t, count>>>
tracepoint_fields(const std::string &event, const std::array<const char *, count> &fields, std::string &missing)
{
    const std::optional<TracepointFormat> format = read_tracepoint(event, missing);
    if (!format) {
        return std::nullopt;
    }
    std::array<std::size_t, count> offsets{};
    for (std::size_t at = 0; at < count; ++at) {
        const auto found = format->offsets.find(fields[at]);
        if (found == format->offsets.end()) {
            missing = "the " + event + " tracepoint has no " + fields[at] + " field in tracefs";
            return std::nullopt;
        }
        offsets[at] = found->second;
    }
    return std::make_pair(format->id, offsets);
}

}  // namespace

std::optional<WakingTracepoint> sched_waking(std::string &missing)
{
    const auto found = tracepoint_fields<2>("sched/sched_waking", {"pid", "common_flags"}, missing);
    if (!found) {
        return std::nullopt;
    }
    return WakingTracepoint{found->first, {found->second[0], found->second[1]}};
}

std::optional<MigrationTracepoint> sched_migrate_task(std::string &missing)
{
    const auto found = tracepoint_fields<2>("sched/sched_migrate_task", {"pid", "dest_cpu"}, missing);
    if (!found) {
        return std::nullopt;
    }
    return MigrationTracepoint{found->first, {found->second[0], found->second[1]}};
}

}  // namespace capture
