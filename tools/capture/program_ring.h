// A BPF ring buffer (BPF_MAP_TYPE_RINGBUF), mapped for its reader, as bpf(2)'s map of it lays it
// out: a page of the reader's position, then a page of the writer's and the data, mapped twice
// over so that a record that wraps past the end reads whole.
#ifndef PROGRAM_RING_H
#define PROGRAM_RING_H

#include <cstddef>
#include <cstdint>
#include <limits>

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
            const char *record = data_ + (at & (bytes_ - 1));
            const std::uint32_t length =
                __atomic_load_n(reinterpret_cast<const std::uint32_t *>(record), __ATOMIC_ACQUIRE);
            if ((length & BPF_RINGBUF_BUSY_BIT) != 0) {
                break;  // still being written
            }
            const std::uint32_t size = length & ~BPF_RINGBUF_DISCARD_BIT;
            if ((length & BPF_RINGBUF_DISCARD_BIT) == 0) {
                take(record + BPF_RINGBUF_HDR_SZ, static_cast<std::size_t>(size));
            }
            constexpr std::uint64_t alignment = 8;
            at += (size + BPF_RINGBUF_HDR_SZ + alignment - 1) & ~(alignment - 1);
        }
        __atomic_store_n(read_, at, __ATOMIC_RELEASE);
        return at != written && at != from;
    }

private:
    void unmap();

    int fd_ = -1;
    std::size_t bytes_ = 0;
    std::uint64_t *read_ = nullptr;     // the reader's position, its page mapped to write
    std::uint64_t *written_ = nullptr;  // the writer's, at the start of its page, the data after it
    const char *data_ = nullptr;
};

}  // namespace capture

#endif
