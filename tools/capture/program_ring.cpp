/*
 * Maps a BPF ring buffer's descriptor into memory and owns both. The constructor makes two shared
 * mappings, the reader's position and then the writer's with the data; if either fails, all three
 * pointers stay null and errno tells why. The descriptor is owned even then, and closed by the
 * destructor.
 */
#include "program_ring.h"

#include <cerrno>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace capture {
namespace {

std::size_t page_size()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

ProgramRing::ProgramRing(int ring, std::size_t bytes) : fd_(ring), bytes_(bytes)
{
    const std::size_t page = page_size();
    void *reader = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (reader == MAP_FAILED) {
        return;
    }
    read_ = static_cast<std::uint64_t *>(reader);
    // Read-only, from the second page on: with 4096-byte pages and 65536 bytes of data, 69632
    // bytes, the data starting 4096 in.
    void *writer = mmap(nullptr, page + bytes_, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(page));
    if (writer == MAP_FAILED) {
        // munmap may overwrite errno.
        const int error = errno;
        unmap();
        errno = error;
        return;
    }
    written_ = static_cast<std::uint64_t *>(writer);
    data_ = static_cast<const char *>(writer) + page;
}

ProgramRing::ProgramRing(ProgramRing &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(other.bytes_), read_(std::exchange(other.read_, nullptr)),
      written_(std::exchange(other.written_, nullptr)), data_(std::exchange(other.data_, nullptr)),
      wrapped_(std::move(other.wrapped_))
{
}

// The old mappings and descriptor pass to `other`, whose destructor releases them.
ProgramRing &ProgramRing::operator=(ProgramRing &&other) noexcept
{
    std::swap(fd_, other.fd_);
    std::swap(bytes_, other.bytes_);
    std::swap(read_, other.read_);
    std::swap(written_, other.written_);
    std::swap(data_, other.data_);
    std::swap(wrapped_, other.wrapped_);
    return *this;
}

ProgramRing::~ProgramRing()
{
    unmap();
    if (fd_ >= 0) {
        close(fd_);
    }
}

void ProgramRing::unmap()
{
    const std::size_t page = page_size();
    if (written_ != nullptr) {
        munmap(written_, page + bytes_);
    }
    if (read_ != nullptr) {
        munmap(read_, page);
    }
    read_ = nullptr;
    written_ = nullptr;
    data_ = nullptr;
}

}  // namespace capture
