// The kernel's stacks sampled as threads left their processors, each kept once by its number, and
// named, innermost first, from /proc/kallsyms once the program has ended. Why a thread left is the
// model's to read from the names (reasons.h).
#ifndef KERNEL_STACKS_H
#define KERNEL_STACKS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records.h"

namespace capture {

// The kernel's state of a thread as it left its processor, as the BPF program read it, raw: its
// system call's number (-1 for none), its task state, its switch_state_flag bits, and the call's
// descriptor's inode (its mode, device number and file system in the kernel's own encoding, and its
// number). Not read at all by perf's events.
struct RawLeavingState {
    bool read = false;
    std::int32_t call = -1;
    std::uint32_t state = 0;
    std::uint32_t flags = 0;
    std::uint32_t mode = 0;
    std::uint32_t rdev = 0;
    std::uint32_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const RawLeavingState &other) const;
};

// The state as the model reads it: the call named, the descriptor's kind, its device as stat(2)
// numbers it.
LeavingState leaving_state_of(const RawLeavingState &raw);

class KernelStacks {
public:
    // The number of this stack (innermost first), with the state the thread left in, among those
    // met, from 1; 0 once there are too many. A busy program meets a few dozen stacks millions of
    // times, so a sample is kept as a number while the program runs, and named only at the end.
    std::uint16_t number_of(const std::uint64_t *stack, std::size_t depth, const RawLeavingState &state = {});
    // Reads the kernel's symbols; gives why they cannot be named, or "".
    std::string load();
    // Takes the symbols from a text as /proc/kallsyms gives them, in place of load().
    std::string take_symbols(const std::string &text);
    // Names each stack from the caller of `function` on, where the stack has it: the frames down
    // to it are then the recorder's own, as a BPF program's stack begins in the program and the
    // tracepoint that ran it, however many other programs that tracepoint runs.
    void name_below(std::string function) { named_below_ = std::move(function); }
    // Every stack met, by its number (0 for none), each frame named. After load().
    std::vector<std::vector<std::string>> named_stacks();
    // The state each was met with, by the same number; empty where none was read.
    std::vector<LeavingState> leaving_states() const;

private:
    // A function's symbol: its address, and its name in `names_`.
    struct Symbol {
        std::uint64_t address;
        std::uint32_t name_at;
        std::uint32_t name_size;
    };
    void take_symbol(const char *line, const char *end);
    std::string sort_symbols();
    const std::string &function_at(std::uint64_t address);

    // A stack is its frames: their hash only finds the stacks to compare it with, without a copy.
    std::unordered_multimap<std::uint64_t, std::uint16_t> numbers_by_hash_;
    std::vector<std::vector<std::uint64_t>> stacks_;  // by their number, less one
    std::vector<RawLeavingState> states_;             // the same
    std::vector<Symbol> symbols_;                     // by address
    std::string names_;                               // every symbol's name, one after another
    // The addresses met so far, and the names of the functions they are in, one for each.
    std::unordered_map<std::uint64_t, const std::string *> named_;
    std::deque<std::string> functions_;
    std::string named_below_;
};

}  // namespace capture

#endif
