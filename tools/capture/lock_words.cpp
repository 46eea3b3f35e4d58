/*
 * Reads the words around a futex from the memory of the process whose thread sleeps on it, keeps
 * distinct readings once, finds threads that wait on each other, and names static locks.
 * lock_words_of() turns a call's arguments into a LockWords, which LockTable numbers,
 * lock_words_unchanged() compares with a second reading, and name_lock() completes with a symbol
 * and module. CycleWatch gathers one look's waits through waiting(), then look_ended() searches
 * them and empties them, so the waits of a look must be given before it ends.
 */
#include "lock_words.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <set>

#include <linux/futex.h>
#include <sys/uio.h>

namespace capture {
namespace {

constexpr std::uint64_t word_size = sizeof(std::uint32_t);

// The operations whose thread sleeps on the word at their first argument.
bool waits_on_the_word(std::uint32_t operation)
{
    // The mask drops the private and clock flags, so FUTEX_WAIT with FUTEX_PRIVATE_FLAG set still
    // counts as FUTEX_WAIT.
    switch (operation & static_cast<std::uint32_t>(FUTEX_CMD_MASK)) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_LOCK_PI:
#ifdef FUTEX_LOCK_PI2
    case FUTEX_LOCK_PI2:
#endif
        return true;
    default: return false;
    }
}

// Reads the words from `lock_words_before` before the address, or where the page before it is not
// mapped, those from the address on.
bool read_words(pid_t thread, LockWords &words)
{
    const std::uint64_t before = lock_words_before * word_size;
    words.read = words.read_before = false;
    words.words.fill(0);
    // The address is unsigned: without this test, one lower than `before` would wrap round to the
    // top of the address space.
    if (words.address >= before) {
        iovec local{words.words.data(), sizeof words.words};
        iovec remote{reinterpret_cast<void *>(words.address - before), sizeof words.words};
        if (process_vm_readv(thread, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof words.words)) {
            words.read = words.read_before = true;
            return true;
        }
    }
    // The shorter read lands past the array's first `lock_words_before` entries, so the futex word
    // keeps its index in both cases; `read_before` stays false to tell that the entries ahead of
    // it were not read.
    iovec local{words.words.data() + lock_words_before, lock_words_after * word_size};
    iovec remote{reinterpret_cast<void *>(words.address), lock_words_after * word_size};
    words.read = process_vm_readv(thread, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(local.iov_len);
    return words.read;
}

std::string demangled(const char *symbol)
{
    int status = 0;
    char *readable = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    // A plain C name is no mangled one and gives a nonzero status, so the symbol itself is kept.
    std::string name = status == 0 && readable != nullptr ? readable : symbol;
    std::free(readable);
    return name;
}

}  // namespace

std::uint32_t LockTable::number(const LockWords &words)
{
    Key key{words.address, words.operation, words.expected, words.read, words.read_before, words.changed, words.words};
    // `all_` begins with one empty entry, so its size before the push is the new number: 1 for the
    // first lock. Words already met leave `all_` as it is and get their earlier number.
    const auto [found, added] = numbers_.emplace(std::move(key), static_cast<std::uint32_t>(all_.size()));
    if (added) {
        all_.push_back(words);
    }
    return found->second;
}

std::optional<LockWords> lock_words_of(pid_t thread, const std::array<std::uint64_t, 6> &futex_arguments)
{
    LockWords words;
    words.address = futex_arguments[0];
    words.operation = static_cast<std::uint32_t>(futex_arguments[1]);
    words.expected = static_cast<std::uint32_t>(futex_arguments[2]);
    if (!waits_on_the_word(words.operation) || words.address % word_size != 0) {
        return std::nullopt;
    }
    // The result is not needed here: words that could not be read are still returned, with `read`
    // false, so the wait itself is not lost.
    read_words(thread, words);
    return words;
}

bool lock_words_unchanged(pid_t thread, const LockWords &words)
{
    LockWords again = words;
    return read_words(thread, again) && again.read_before == words.read_before && again.words == words.words;
}

void CycleWatch::waiting(pid_t process, pid_t thread, const LockWords &words, std::uint64_t ran_ns)
{
    const std::uint32_t *word = words.at(0);
    if (word == nullptr || words.changed) {
        return;
    }
    Waiter waiter{process, {}, words.address, words.words, ran_ns};
    const std::uint32_t command = words.operation & static_cast<std::uint32_t>(FUTEX_CMD_MASK);
    if (command == FUTEX_LOCK_PI) {
        waiter.owners.push_back(static_cast<pid_t>(*word & FUTEX_TID_MASK));
    } else if (*word != 0) {
        // A mutex's owner, 8 bytes on; a join's thread, the word itself.
        waiter.owners.push_back(static_cast<pid_t>(*words.at(8)));
        // A join sleeps while the word still holds the thread's number. A mutex word of 2 also
        // passes when 2 was expected, but look_ended() drops that candidate unless a thread 2 of
        // the same process waits too.
        if (*word == words.expected) {
            waiter.owners.push_back(static_cast<pid_t>(*word));
        }
    }
    this_look_[thread] = std::move(waiter);
}

bool CycleWatch::look_ended(std::uint64_t time_ns, std::uint64_t patience_ns)
{
    // The threads on a cycle: from each, along the owners that wait in this look too, of its process.
    std::map<pid_t, Waiter> on_a_cycle;
    for (const auto &looked_at : this_look_) {
        const pid_t start = looked_at.first;
        std::vector<pid_t> path{start};
        std::set<pid_t> seen{start};
        // Each thread's first owner that waits: a mutex's and a join's words rarely name two.
        for (pid_t at = start;;) {
            const Waiter &waiter = this_look_.at(at);
            pid_t next = 0;
            for (const pid_t owner : waiter.owners) {
                const auto found = this_look_.find(owner);
                if (found != this_look_.end() && found->second.process == waiter.process) {
                    next = owner;
                    break;
                }
            }
            // With 11 waiting on 12 and 12 on 11, the path from 11 returns to its start and both
            // are kept. A thread 13 waiting on 12 goes 12, 11, 12 and stops at one already seen:
            // it is stuck behind the cycle, not on it.
            if (next == 0 || next == start || seen.count(next) != 0) {
                if (next == start) {
                    for (const pid_t thread : path) {
                        on_a_cycle.emplace(thread, this_look_.at(thread));
                    }
                }
                break;
            }
            seen.insert(next);
            path.push_back(next);
            at = next;
        }
    }
    this_look_.clear();
    // Any difference restarts the clock, be it a thread more, a changed word or some processor
    // time used. A cycle's first look thus gives false even with a patience of 0.
    if (on_a_cycle.empty() || on_a_cycle != cycle_) {
        cycle_ = std::move(on_a_cycle);
        cycle_since_ns_ = time_ns;
        return false;
    }
    return time_ns - cycle_since_ns_ >= patience_ns;
}

void name_lock(Dwfl *process, LockWords &words)
{
    Dwfl_Module *module = process != nullptr ? dwfl_addrmodule(process, words.address) : nullptr;
    if (module == nullptr) {
        return;
    }
    GElf_Off offset = 0;
    GElf_Sym symbol{};
    const char *name = dwfl_module_addrinfo(module, words.address, &offset, &symbol, nullptr, nullptr, nullptr);
    // A data symbol whose size holds the address: the nearest function's name would mislead.
    if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_OBJECT || offset >= symbol.st_size) {
        return;
    }
    words.symbol = demangled(name);
    const char *main_file = nullptr;
    const char *module_name =
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
    // The main file's path is preferred to the module's own name; a path such as
    // /usr/lib/libc.so.6 is cut to libc.so.6.
    const char *path = main_file != nullptr ? main_file : module_name != nullptr ? module_name : "";
    const char *slash = std::strrchr(path, '/');
    words.module = slash != nullptr ? slash + 1 : path;
}

}  // namespace capture
