// What the kernel records of a program's threads, decoded into plain structs: each switch on or off a
// processor, each waking of one thread by another, and where records were lost. Times are on
// CLOCK_MONOTONIC, in nanoseconds.
#ifndef RECORDS_H
#define RECORDS_H

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <sys/types.h>

namespace capture {

constexpr double nanoseconds_per_millisecond = 1e6;

// Packed to 12 bytes, as millions are held: two for each slice of a busy program. Its time takes 61
// bits, 73 years of the monotonic clock, and its three marks the rest of that word.
struct __attribute__((packed)) Switch {
    Switch() : Switch(0, -1, false, false) {}
    Switch(std::uint64_t time, std::int16_t on, bool given, bool left_runnable)
        : time_ns(time & time_bits), in(given), preempted(left_runnable), to_the_woken(false), processor(on)
    {
    }

    static constexpr std::uint64_t time_bits = (std::uint64_t{1} << 61) - 1;
    // One type for every field of the word: Windows' compilers begin a new word at a new type.
    std::uint64_t time_ns : 61;   // on CLOCK_MONOTONIC
    std::uint64_t in : 1;         // given a processor, rather than leaving it
    std::uint64_t preempted : 1;  // left it while still runnable
    // Left it to the next of the program's threads there, one it had woken in the slice.
    std::uint64_t to_the_woken : 1;
    std::int16_t processor;
    std::uint16_t stack = 0;  // the kernel's stack as it left, where it was sampled (kernel_stacks.h)
};
static_assert(sizeof(Switch) == 12);

// A thread's switches, in blocks rather than one array: millions of them grow with no copy, and
// never to twice what they hold.
using Switches = std::deque<Switch>;

// A thread of the program was woken: when, by which thread (0 for an interrupt), and on which
// processor the waking ran.
struct Waking {
    std::uint64_t time_ns = 0;
    pid_t waker = 0;
    std::int16_t processor = -1;
};

// A thread moved to another processor's run queue.
struct Migration {
    std::uint64_t time_ns = 0;
    std::int16_t to = -1;
};

// A task of the machine's that is not one of the program's threads, as a recording of every
// processor saw it: a thread of another process, a kernel thread, or a processor's idle task (ids 0).
struct OtherTask {
    pid_t process = 0;
    pid_t thread = 0;
    std::string process_name;  // "" where it had ended before it could be read
    std::string name;
    bool kernel_thread = false;
};

// Another task's time on a processor, between two switches.
struct OtherSlice {
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    pid_t thread = 0;  // an OtherTask's
    std::int16_t processor = -1;
};

// A thread gave itself a name (prctl, pthread_setname_np), or an exec gave it the program's.
struct Rename {
    std::uint64_t time_ns = 0;
    std::string name;
    bool exec = false;  // the name of a program it ran, not one it gave itself
};

// Records the kernel dropped on a processor, its ring being full, between two times.
struct LostRecords {
    int processor = -1;
    std::uint64_t from_ns = 0;  // the last record kept before them
    std::uint64_t to_ns = 0;    // when the kernel could write again
    std::uint64_t count = 0;
};

// A frame of a waiting thread's user stack, named from its binary: the function's symbol, the
// binary's file name, and the source file and line where it has debugging information.
struct Frame {
    std::string function;  // "" where no symbol covers it
    std::string module;
    std::string file;
    int line = 0;
};

// What a descriptor is, by its inode: a pipe, a socket, a terminal, a regular file, another device,
// something else (an eventfd, a directory); none where the call names no descriptor. Its device and
// inode number say which it is, as stat(2) gives them.
enum class DescriptorKind : std::uint8_t { none, pipe, socket, terminal, file, device, other };
struct Descriptor {
    DescriptorKind kind = DescriptorKind::none;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The kernel's state of a thread as it left its processor or was found waiting, where it was read:
// the system call it was in, by name ("" outside any), its state as sched_switch gives it (0
// running, 1 interruptible, 2 uninterruptible, 8 stopped by its tracer), whether it waited for block
// I/O, whether it was on its way out, and the file of the call's first argument, where that is a
// descriptor's.
struct LeavingState {
    bool known = false;
    std::string call;
    std::uint32_t state = 0;
    bool in_iowait = false;
    bool exiting = false;
    Descriptor descriptor;
};
constexpr std::uint32_t task_interruptible = 1;
constexpr std::uint32_t task_uninterruptible = 2;
constexpr std::uint32_t task_traced = 8;

// Where a thread was found waiting: the system call it was blocked in ("" where none), the kernel
// function it slept in, what the call's descriptor or child was, the process of the run at a pipe's
// other end (0 for none), and its user stack, innermost first.
struct WaitSite {
    std::string syscall;
    std::string kernel_function;
    std::string target;
    pid_t peer = 0;
    std::vector<Frame> frames;
    LeavingState state;  // as /proc showed it
};

// A thread's processor time so far, as the kernel counted it (schedstat), when it was looked at.
struct ProcessorTimeSample {
    std::uint64_t time_ns = 0;
    pid_t thread = 0;
    std::uint64_t ran_ns = 0;
};

// The words of the lock a thread was found waiting on in a futex call, read from the program's
// memory as it waited: the futex word's address, the call's operation and the value the thread
// sleeps while the word holds, and the words from `lock_words_before` before the address, for the
// lock's owner to be read from once its frames say what kind of lock it is. Those from the address
// on are none where they could not be read, those before it where a page before it is not mapped;
// `changed` where they read otherwise once the thread's stack had been.
// Named, where a symbol of the module that maps it covers it, as a static lock is.
constexpr std::size_t lock_words_before = 4;
constexpr std::size_t lock_words_after = 12;  // the futex word's among them
struct LockWords {
    std::uint64_t address = 0;
    std::uint32_t operation = 0;
    std::uint32_t expected = 0;
    bool read = false;
    bool read_before = false;
    bool changed = false;
    std::array<std::uint32_t, lock_words_before + lock_words_after> words{};
    std::string symbol;
    std::string module;
    // The word `offset` bytes from the address, a multiple of four within those read; none where it
    // was not read.
    const std::uint32_t *at(int offset) const
    {
        const int index = offset / 4 + static_cast<int>(lock_words_before);
        return read && offset % 4 == 0 && index >= (read_before ? 0 : static_cast<int>(lock_words_before)) &&
                       index < static_cast<int>(words.size())
                   ? &words[static_cast<std::size_t>(index)]
                   : nullptr;
    }
};

// A thread found waiting at one of the sites, when, in which round of looks at every thread, and
// on which lock's words (in the capture's `lock_words`, 0 for none).
struct WaitSample {
    std::uint64_t time_ns = 0;
    pid_t thread = 0;
    std::uint32_t site = 0;
    std::uint32_t round = 0;
    std::uint32_t lock = 0;
};

}  // namespace capture

#endif
