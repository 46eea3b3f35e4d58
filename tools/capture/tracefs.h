// A tracepoint's number and where its record's fields lie, from tracefs: perf_event_open(2) takes a
// tracepoint by number and leaves its fields to be found in its format file. Where no one has
// mounted tracefs and this user may mount it, as root on a machine that started no systemd, it is
// mounted in the mount namespace of a short-lived child of the tool's own, which ends with the child:
// the machine's mounts are left as they were.
#ifndef TRACEFS_H
#define TRACEFS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace capture {

// Where the kernel's documentation mounts tracefs.
inline constexpr const char *tracefs_mount_point = "/sys/kernel/tracing";

struct TracepointFormat {
    std::uint64_t id = 0;
    std::map<std::string, std::size_t> offsets;  // of each field in the record, by its name
};

// From the texts of a tracepoint's id and format files; nothing where they are not what tracefs
// writes.
std::optional<TracepointFormat> parse_tracepoint(std::string_view id, std::string_view format);

// The tracepoint `event` ("sched/sched_waking"), or nothing and why in `missing`: what stands in the
// way (tracefs not mounted, or not readable by this user; no such tracepoint) and what would remove
// it, never naming a privilege the user already has.
std::optional<TracepointFormat> read_tracepoint(const std::string &event, std::string &missing);

}  // namespace capture

#endif
