// The lock a thread waits on in a futex call, read from outside under the same permission as its
// stack: the words around the futex word, from the program's memory (process_vm_readv), and the
// symbol that names the lock where it is static.
#ifndef LOCK_WORDS_H
#define LOCK_WORDS_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include "records.h"

namespace capture {

// The words of the lock a thread blocked in futex(2) with these arguments waits on; none where the
// call's operation is no wait for a word (a wake, a requeue).
std::optional<LockWords> lock_words_of(pid_t thread, const std::array<std::uint64_t, 6> &futex_arguments);

// The same words read again: false where any has changed since, or can no longer be read.
bool lock_words_unchanged(pid_t thread, const LockWords &words);

// Each lock's words once, numbered from 1 in the order they were first read: the samples of a lock
// held a while read the same words.
class LockTable {
public:
    std::uint32_t number(const LockWords &words);
    // Every lock's words by number, the first none.
    std::vector<LockWords> &all() { return all_; }

private:
    using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, bool, bool, bool,
                           std::array<std::uint32_t, lock_words_before + lock_words_after>>;
    std::map<Key, std::uint32_t> numbers_;
    std::vector<LockWords> all_{LockWords{}};
};

// Watches for threads that wait on each other's locks, look after look: each in a futex wait whose
// lock's words name the next as its owner, by the C library's layouts of a mutex and of a join (the
// model reads each lock by its kind once the frames are named). A cycle whose waiters' words and
// processor time stay as they were is one no thread of it can leave.
class CycleWatch {
public:
    // A thread of `process` found waiting on `words`, having run `ran_ns` so far.
    void waiting(pid_t process, pid_t thread, const LockWords &words, std::uint64_t ran_ns);
    // Ends a look at `time_ns`; true once a cycle has stood unchanged from one look to the next for
    // `patience_ns`.
    bool look_ended(std::uint64_t time_ns, std::uint64_t patience_ns);

private:
    struct Waiter {
        pid_t process;
        std::vector<pid_t> owners;  // those its words may name
        std::uint64_t address;
        std::array<std::uint32_t, lock_words_before + lock_words_after> words;
        std::uint64_t ran_ns;
        bool operator==(const Waiter &other) const
        {
            return process == other.process && owners == other.owners && address == other.address &&
                   words == other.words && ran_ns == other.ran_ns;
        }
    };
    std::map<pid_t, Waiter> this_look_;
    std::map<pid_t, Waiter> cycle_;  // the one that stands, as it first stood
    std::uint64_t cycle_since_ns_ = 0;
};

// Names the lock by the symbol of the module of `process` that covers its address, where one does
// (a static lock's, in .data or .bss), with that module's file name.
void name_lock(Dwfl *process, LockWords &words);

}  // namespace capture

#endif
