// A BPF ring buffer (BPF_MAP_TYPE_RINGBUF), mapped for its reader, as bpf(2)'s map of it lays it
// out: a page of the reader's position, then a page of the writer's and the data. The data is
// mapped once, not twice over as libbpf maps it, as every page mapped counts in this process's
// memory: a record that wraps past the end is copied out whole.
#ifndef PROGRAM_RING_H
#define PROGRAM_RING_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <linux/bpf.h>

namespace capture {

class ProgramRing {
public:
    ProgramRing() = default;
    // Takes the ring `ring`, a descriptor of `bytes` of data (a power of 2 of pages), and maps it:
    // valid(), or errno says why not.
    ProgramRing(int ring, std::size_t bytes);
    ProgramRing(ProgramRing &&other) noexcept;
    ProgramRing &operator=(ProgramRing &&other) noexcept;
    ~ProgramRing();

    bool valid() const { return data_ != nullptr; }
    int fd() const { return fd_; }
    std::size_t bytes() const { return bytes_; }
    // What the writer has written that is not read yet.
    std::uint64_t unread() const { return __atomic_load_n(written_, __ATOMIC_ACQUIRE) - *read_; }
    // Hands `take(record, size)` each record written whole since the last read, or those that
    // begin in its first `most` bytes, and gives their space back; gives whether it stopped short
    // of more.
    template <typename Take>
    bool read(Take &&take, std::uint64_t most = std::numeric_limits<std::uint64_t>::max())
    {
        const std::uint64_t written = __atomic_load_n(written_, __ATOMIC_ACQUIRE);
        const std::uint64_t from = *read_;
        const std::uint64_t until = written - from > most ? from + most : written;
        std::uint64_t at = from;
        while (at < until) {
            // A header is never cut by the end: records are 8 bytes apart, the data whole pages.
            const char *header = data_ + (at & (bytes_ - 1));
            const std::uint32_t length =
                __atomic_load_n(reinterpret_cast<const std::uint32_t *>(header), __ATOMIC_ACQUIRE);
            if ((length & BPF_RINGBUF_BUSY_BIT) != 0) {
                break;  // still being written
            }
            const std::uint32_t size = length & ~BPF_RINGBUF_DISCARD_BIT;
            if ((length & BPF_RINGBUF_DISCARD_BIT) == 0) {
                take(record_at((at + BPF_RINGBUF_HDR_SZ) & (bytes_ - 1), size), static_cast<std::size_t>(size));
            }
            constexpr std::uint64_t alignment = 8;
            at += (size + BPF_RINGBUF_HDR_SZ + alignment - 1) & ~(alignment - 1);
        }
        __atomic_store_n(read_, at, __ATOMIC_RELEASE);
        return at != written && at != from;
    }

private:
    void unmap();
    // The `size` bytes of a record from `offset` in the data, where they lie, or copied out whole
    // where they run past the end.
    const char *record_at(std::size_t offset, std::size_t size)
    {
        if (offset + size <= bytes_) {
            return data_ + offset;
        }
        wrapped_.resize(size);
        const std::size_t first = bytes_ - offset;
        std::memcpy(wrapped_.data(), data_ + offset, first);
        std::memcpy(wrapped_.data() + first, data_, size - first);
        return wrapped_.data();
    }

    int fd_ = -1;
    std::size_t bytes_ = 0;
    std::uint64_t *read_ = nullptr;     // the reader's position, its page mapped to write
    std::uint64_t *written_ = nullptr;  // the writer's, at the start of its page, the data after it
    const char *data_ = nullptr;
    std::vector<char> wrapped_;
};

}  // namespace capture

#endif
