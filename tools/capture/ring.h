// The records of a perf_event_open(2) ring, read in place: as the kernel's own reader does, each
// record is used where it lies, and copied out only when it wraps around the ring's end.
#ifndef RING_H
#define RING_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <linux/perf_event.h>

namespace capture {

// Hands `take(header, record)` each whole record between `tail` and `head` of the ring of `size`
// bytes (a power of two) at `data`, the record starting with its header; gives where reading
// stopped, the new tail. A record cut short by `head` is left for the next read.
template <typename Take>
std::uint64_t read_ring(const char *data, std::uint64_t size, std::uint64_t tail, std::uint64_t head, Take &&take)
{
    std::vector<char> wrapped;
    const auto copy = [&](std::uint64_t from, void *to, std::size_t bytes) {
        const std::uint64_t at = from & (size - 1);
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size - at));
        std::memcpy(to, data + at, first);
        std::memcpy(static_cast<char *>(to) + first, data, bytes - first);
    };
    while (head - tail >= sizeof(perf_event_header)) {
        perf_event_header header{};
        copy(tail, &header, sizeof header);
        if (header.size < sizeof header || head - tail < header.size) {
            break;
        }
        const std::uint64_t at = tail & (size - 1);
        if (at + header.size <= size) {
            take(header, data + at);
        } else {
            wrapped.resize(header.size);
            copy(tail, wrapped.data(), header.size);
            take(header, static_cast<const char *>(wrapped.data()));
        }
        tail += header.size;
    }
    return tail;
}

}  // namespace capture

#endif
